// A private mount namespace for nibwork-hotkey's fixed paths: temp directories stand in for /home
// (so /home/root), /run and /usr/bin/systemctl, and stand-in scripts record the argument vectors
// they are started with. Only processes started through start() see the redirection; the namespace
// ends with them, and the temp tree is removed by the destructor.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace hotkey_test {

namespace fs = std::filesystem;
using Call = std::vector<std::string>;

bool is_root();

class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const fs::path& root() const { return root_; }
  fs::path home() const { return root_ / "home/root"; }  // /home/root inside
  fs::path run() const { return root_ / "run"; }         // /run inside
  fs::path shortcuts() const { return home() / ".config/nibwork/shortcuts.d"; }
  fs::path scripts() const { return home() / ".local/share/nibwork/current"; }

  // A stand-in at `path` (host side) that records its argument vector, then runs `tail` (shell).
  void recorder(const fs::path& path, const std::string& tail = "") const;
  // The three Nibwork scripts as recorders.
  void nibwork_scripts() const;
  // Replaces the service manager inside the namespace with a recorder.
  void service_manager(const std::string& tail = "") const { recorder(root_ / "systemctl", tail); }

  // Starts argv inside a fresh mount namespace; stdout/stderr go to the given files when not empty.
  pid_t start(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}, const fs::path& out = {},
              const fs::path& err = {});

  // Argument vectors recorded so far, in order of recording.
  std::vector<Call> calls() const;
  // Waits (bounded) until at least n calls are recorded, then a short settle time for stray ones.
  std::vector<Call> wait_calls(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

 private:
  fs::path root_;
  std::vector<pid_t> started_;
};

// Zombie children of a process (ended but not reaped).
int zombie_children(pid_t parent);
std::string read_file(const fs::path& path);
void write_file(const fs::path& path, const std::string& data, unsigned mode = 0644);

}  // namespace hotkey_test
