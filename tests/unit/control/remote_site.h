// The other computer of the remote-control tests, inside this test process's own namespaces: a
// private network namespace (loopback only) and a private mount namespace in which
//   - /run (so /var/run) is an empty tmpfs: the radio daemon's socket lives there;
//   - /usr/local is an empty tmpfs with libexec/kestle-radio pointing at the built program;
//   - /etc/ssh/ssh_config is this site's client configuration (throwaway client key and known-hosts
//     file; the host aliases below), and the user's ~/.ssh, if any, is hidden;
// and Debian's sshd on 127.0.0.1:22 with a throwaway host key, accepting the client key for root.
// Nothing of the real system is touched; the namespaces end with the process. Needs root.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/unix.h"
#include "tests/unit/tempdir.h"

namespace kestle::control::testing {

namespace fs = std::filesystem;
using kestle::testing::TempDir;

inline constexpr const char* kHost = "kestle-remote";              // the sshd of the site
inline constexpr const char* kUnreachable = "kestle-unreachable";  // 127.0.0.2: nothing listens

// Sets the site up once per process (call from the main thread before starting any thread). Returns
// "" when it is ready, else why not (the test skips).
std::string SiteUnavailable();

// A started program that dies with the test process; Stop (or the destructor) ends it with SIGTERM.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const fs::path& log);
  ~Child() { Stop(); }
  int Stop();  // wait status
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// A scripted radio daemon on a socket path: for each connection it reads one line, records it and
// answers with the next scripted reply (nothing at all for an empty one: it holds the connection until
// the client goes).
class ScriptedDaemon {
 public:
  ScriptedDaemon(std::string path, std::vector<std::string> replies);
  ~ScriptedDaemon();
  // The request lines received so far, line feeds included.
  std::vector<std::string> Requests();

 private:
  std::unique_ptr<UnixListener> listener_;
  std::vector<std::string> replies_;
  void serve(SocketConn& c, const std::string& reply);

  std::mutex mu_;  // guards requests_
  std::vector<std::string> requests_;
  // Owned by the accepting thread until it has ended; then the destructor closes and joins them.
  std::vector<std::shared_ptr<SocketConn>> conns_;
  std::vector<std::thread> serving_;
  std::thread thread_;  // accepts
};

// Living or unreaped children of this process.
int ChildProcesses();

std::string Slurp(const fs::path& path);

// A stand-in for ssh first on PATH while the object lives: it records its arguments and its standard
// input, writes $FAKE_SSH_STDERR on standard error and exits with status 3.
class FakeSSH {
 public:
  FakeSSH();
  ~FakeSSH();
  bool Ran() const { return fs::exists(fs::path(dir_.path) / "args"); }
  std::string Args() const { return Slurp(fs::path(dir_.path) / "args"); }  // one per line
  std::string Stdin() const { return Slurp(fs::path(dir_.path) / "stdin"); }
  fs::path dir() const { return dir_.path; }

 private:
  TempDir dir_;
  std::string old_path_;
};

// Tests on the site; skipped where it cannot be set up.
class SiteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = SiteUnavailable(); !why.empty()) GTEST_SKIP() << why;
  }
};

}  // namespace kestle::control::testing
