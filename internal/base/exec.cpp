#include "internal/base/exec.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

extern char** environ;

namespace kestle {

const Error ErrNotFound("executable file not found in $PATH");

namespace {

// Nothing when `path` is a regular file this process may execute.
Error executable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return SystemError(errno);
  if (!S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0 || ::access(path.c_str(), X_OK) != 0)
    return SystemError(EACCES);
  return {};
}

Error lookupError(std::string_view name, const Error& cause) {
  return Error::Wrap(fmt::format("exec: \"{}\": {}", name, cause.Text()), cause);
}

Error exitError(int status) {
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    std::string name = ::strsignal(sig);
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    if (WCOREDUMP(status)) name += " (core dumped)";
    return Error("signal: " + name, ExitStatus{-1, sig});
  }
  int code = WEXITSTATUS(status);
  if (code == 0) return {};
  return Error(fmt::format("exit status {}", code), ExitStatus{code, 0});
}

// Milliseconds to wait in one poll: at most 100, so a cancelled scope is noticed promptly, and never
// past the deadline.
int pollSlice(const Context& ctx) {
  auto slice = std::chrono::milliseconds(100);
  if (auto dl = ctx.Deadline()) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*dl - Clock::now());
    slice = std::clamp(left, std::chrono::milliseconds(0), slice);
  }
  return static_cast<int>(slice.count());
}

}  // namespace

Result<std::string> lookPathIn(std::string_view name, std::string_view search_path) {
  if (name.find('/') != std::string_view::npos) {
    if (Error e = executable(std::string(name))) return Fail(lookupError(name, e));
    return std::string(name);
  }
  if (name.empty()) return Fail(lookupError(name, ErrNotFound));
  for (size_t start = 0; start <= search_path.size();) {
    size_t end = std::min(search_path.find(':', start), search_path.size());
    std::string_view dir = search_path.substr(start, end - start);
    start = end + 1;
    if (dir.empty() || dir[0] != '/') continue;
    std::string path = fmt::format("{}/{}", dir, name);
    if (!executable(path)) return path;
  }
  return Fail(lookupError(name, ErrNotFound));
}

Result<std::string> LookPath(std::string_view name) {
  const char* path = std::getenv("PATH");
  return lookPathIn(name, path ? path : "");
}

CommandOutput CombinedOutput(const Context& ctx, const std::string& path, const std::vector<std::string>& args) {
  CommandOutput out;
  if (Error e = ctx.Err()) {
    out.Err = e;
    return out;
  }
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) {
    out.Err = SystemError("pipe", path, errno);
    return out;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], 2);
  // The child starts with no blocked signals and default dispositions, whatever this process set.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(pipefd[1]);
  if (rc != 0) {
    ::close(pipefd[0]);
    out.Err = SystemError("fork/exec", path, rc);
    return out;
  }

  // The child is not reaped before its pidfd is open, so the pid cannot name another process. (The
  // system call directly: the C library's declaration lacks C linkage in some versions.)
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  int out_fd = pipefd[0];
  bool exited = pidfd < 0, killed = false;
  Error ended;
  while (out_fd >= 0 || !exited) {
    if (!killed && (ended = ctx.Err())) {
      ::kill(pid, SIGKILL);
      killed = true;
    }
    if (killed && out_fd >= 0) {  // stop collecting: a grandchild may hold the pipe open
      ::close(out_fd);
      out_fd = -1;
    }
    pollfd p[2] = {{out_fd, POLLIN, 0}, {exited ? -1 : pidfd, POLLIN, 0}};
    int n = ::poll(p, 2, killed ? -1 : pollSlice(ctx));
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    if (p[0].revents != 0) {
      uint8_t buf[4096];
      ssize_t r = ::read(out_fd, buf, sizeof buf);
      if (r > 0) {
        out.Output.insert(out.Output.end(), buf, buf + r);
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        ::close(out_fd);
        out_fd = -1;
      }
    }
    if (p[1].revents != 0) exited = true;
  }
  if (out_fd >= 0) ::close(out_fd);
  if (pidfd >= 0) ::close(pidfd);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      out.Err = SystemError("wait", path, errno);
      return out;
    }
  }
  out.Err = exitError(status);
  if (killed && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
    out.Err = Error::Wrap(out.Err.Text(), ended, ExitStatus{-1, SIGKILL});
  return out;
}

}  // namespace kestle
