/*
 * Builds a temporary tree under /tmp with a home directory, a run directory and a systemctl
 * recorder, and starts test processes in a private mount namespace where these are bind-mounted
 * over /home, /run and /usr/bin/systemctl. Each recorder script appends its argument vector as one
 * line to a shared calls file. calls() splits those lines back into vectors, and wait_calls()
 * polls that file. The destructor kills and reaps every process start() launched before it removes
 * the tree.
 */
#include "sandbox.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace hotkey_test {

bool is_root() { return ::geteuid() == 0; }

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The data goes to a sibling ".writing" file that is renamed over the target, so a reader sees
// either the old file or the new one whole. Permissions are set before the rename, so a script is
// already executable when it appears.
void write_file(const fs::path& path, const std::string& data, unsigned mode) {
  fs::create_directories(path.parent_path());
  const fs::path tmp = path.string() + ".writing";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << data;
  }
  fs::permissions(tmp, static_cast<fs::perms>(mode));
  fs::rename(tmp, path);
}

// service_manager() runs here because start() bind-mounts root_/systemctl, and a bind mount fails
// when its source does not exist.
Sandbox::Sandbox() {
  char pattern[] = "/tmp/hotkey-sandbox-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = pattern;
  fs::create_directories(home());
  fs::create_directories(run());
  service_manager();
}

// SIGKILL followed by waitpid reaps each child, so none is left as a zombie or holding files in
// the tree being removed.
Sandbox::~Sandbox() {
  for (pid_t pid : started_) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  std::error_code ec;
  fs::remove_all(root_, ec);
}

// The calls path is the host path under /tmp. Processes inside the namespace still reach it
// because only /home, /run and systemctl are rebound.
void Sandbox::recorder(const fs::path& path, const std::string& tail) const {
  // One write per call, so concurrent stand-ins never interleave their lines.
  write_file(path,
             "#!/bin/sh\n"
             "sep=$(printf '\\037')\n"
             "line=\"$0\"\n"
             "for a in \"$@\"; do line=\"$line$sep$a\"; done\n"
             "printf '%s\\n' \"$line\" >> '" +
                 (root_ / "calls").string() + "'\n" + tail + "\n",
             0755);
}

void Sandbox::nibwork_scripts() const {
  recorder(scripts() / "shortcut-launch.sh");
  recorder(scripts() / "power-control.sh");
  recorder(scripts() / "icon/enable.sh");
}

namespace {

// The child uses _exit, so the parent's atexit handlers and stdio buffers copied by fork are not
// run or flushed twice. Status 126 marks a setup failure.
[[noreturn]] void child_fail(const char* what) {
  std::fprintf(stderr, "sandbox: %s: %s\n", what, std::strerror(errno));
  ::_exit(126);
}

void bind(const fs::path& from, const char* to) {
  if (::mount(from.c_str(), to, nullptr, MS_BIND, nullptr) != 0) child_fail(to);
}

}  // namespace

// Both argument and environment arrays are built before fork, so the child only uses pointers that
// are already prepared. Parent variables starting with NIBWORK_ are dropped, and env is appended
// after the rest.
pid_t Sandbox::start(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& out,
                     const fs::path& err) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "NIBWORK_", 8) != 0) environment.emplace_back(*e);
  }
  environment.insert(environment.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid > 0) {
    started_.push_back(pid);
    return pid;
  }
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (!out.empty()) {
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::dup2(fd, 1) < 0) child_fail("stdout");
  }
  if (!err.empty()) {
    const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::dup2(fd, 2) < 0) child_fail("stderr");
  }
  // unshare(CLONE_NEWNS) needs privilege, and without it the child exits with status 126.
  if (::unshare(CLONE_NEWNS) != 0) child_fail("unshare");
  // Nothing mounted here may propagate back to the host.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) child_fail("make-private");
  bind(root_ / "home", "/home");
  bind(root_ / "run", "/run");
  bind(root_ / "systemctl", "/usr/bin/systemctl");
  ::execve(args[0], args.data(), envp.data());
  child_fail("exec");
}

// Fields are split at the separator byte. For a line "a<sep>b<sep>", the loop gives "a", "b" and
// an empty last field, and a line with no separator gives one field. A missing calls file reads as
// empty and gives no calls.
std::vector<Call> Sandbox::calls() const {
  std::vector<Call> result;
  std::istringstream in(read_file(root_ / "calls"));
  std::string line;
  while (std::getline(in, line)) {
    Call call;
    std::size_t start = 0;
    for (;;) {
      const std::size_t sep = line.find('\037', start);
      call.push_back(line.substr(start, sep - start));
      if (sep == std::string::npos) break;
      start = sep + 1;
    }
    result.push_back(std::move(call));
  }
  return result;
}

// Returns after the deadline even when fewer than n calls arrived. The 300 ms settle always runs,
// so calls made beyond n are also returned.
std::vector<Call> Sandbox::wait_calls(std::size_t n, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (calls().size() < n && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return calls();
}

// Only numeric /proc entries are processes. The stat fields are parsed after the last ')' because
// the command name inside the parentheses may itself contain spaces or ')'. A process that exits
// during the scan reads as empty and is skipped.
int zombie_children(pid_t parent) {
  int zombies = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_file(entry.path() / "stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent && state == 'Z') {
      ++zombies;
    }
  }
  return zombies;
}

}  // namespace hotkey_test
