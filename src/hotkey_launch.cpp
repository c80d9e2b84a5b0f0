// Process handling of nibwork-hotkey: fire-and-forget launches and the bounded service manager call.
#include "rmt/hotkey_launch.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace rmt::hotkeys {

void redirect_to_null() {
  const int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (fd < 0) return;
  // dup2 clears close-on-exec on the copies, so the program keeps its three streams.
  ::dup2(fd, 0);
  ::dup2(fd, 1);
  ::dup2(fd, 2);
  if (fd > 2) ::close(fd);
}

pid_t spawn(const std::vector<std::string>& argv) {
  if (argv.empty()) return -1;
  // Built before the fork: the child only calls async-signal-safe functions.
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::signal(SIGPIPE, SIG_DFL);  // ignored by this process (standard_streams.h), not by what it starts
  redirect_to_null();
  ::execv(args[0], args.data());
  ::_exit(127);
}

int run_wait(const std::vector<std::string>& argv, int timeout_seconds) {
  const pid_t pid = spawn(argv);
  if (pid < 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return status;
    if (done < 0 && errno != EINTR) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return -1;
}

void notify_daemon(bool custom) {
  if (custom) return;
  run_wait({service_manager, "kill", "--kill-whom=main", "--signal=HUP", "nibwork-hotkey.service"}, 6);
}

pid_t launch_terminal() { return spawn({launcher, "show"}); }

pid_t launch_binding(const Binding& binding) {
  std::vector<std::string> argv{launcher, binding.mode};
  argv.insert(argv.end(), binding.command.begin(), binding.command.end());
  return spawn(argv);
}

pid_t emergency_recover() { return spawn({launcher, "recover"}); }

}  // namespace rmt::hotkeys
