#include "internal/base/exec.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include <fmt/format.h>

extern char** environ;

namespace kestle {

const Error ErrNotFound("executable file not found in $PATH");

namespace {

// Nothing when `path` is a regular file this process may execute.
Error executable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return SystemError(errno);
  if (!S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0 || ::access(path.c_str(), X_OK) != 0) return SystemError(EACCES);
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

// Wakes a poll on the child when the context ends, through an eventfd that the poll watches. The
// context's deadline bounds the poll: on the system's time as its timeout, on a stepped clock by
// each move of the clock waking the poll to look again.
class endWake {
 public:
  explicit endWake(const Context& ctx) : ctx_(ctx), fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (fd_ < 0) return;
    onEnd_.emplace(ctx.Token(), std::function<void()>([this] { signal(); }));
    watch_ = ctx.Time().Watch([this] { signal(); });
  }
  ~endWake() {
    watch_.reset();
    onEnd_.reset();
    if (fd_ >= 0) ::close(fd_);
  }
  endWake(const endWake&) = delete;
  endWake& operator=(const endWake&) = delete;

  int fd() const { return fd_; }
  // The poll's timeout in milliseconds (-1: none).
  int timeout() const {
    auto dl = ctx_.Deadline();
    if (!dl || ctx_.Time().Stepped()) return -1;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*dl - ctx_.Time().Monotonic()).count();
    return static_cast<int>(std::clamp<int64_t>(left, 0, INT_MAX));
  }
  void clear() {
    uint64_t v;
    (void)!::read(fd_, &v, sizeof v);
  }

 private:
  void signal() {
    uint64_t one = 1;
    (void)!::write(fd_, &one, sizeof one);
  }
  Context ctx_;
  int fd_;
  std::optional<std::stop_callback<std::function<void()>>> onEnd_;
  std::unique_ptr<TimeWatch> watch_;
};

// Starts `path` with `args`; fds[i] becomes descriptor i of the child (-1: /dev/null). The child
// starts with no blocked signals and default dispositions, whatever this process set. Returns 0 or
// the error number.
int spawn(pid_t* pid, const std::string& path, const std::vector<std::string>& args, std::array<int, 3> fds) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int i = 0; i < 3; ++i) {
    if (fds[i] < 0) {
      posix_spawn_file_actions_addopen(&actions, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
    } else {
      posix_spawn_file_actions_adddup2(&actions, fds[i], i);
    }
  }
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
  int rc = ::posix_spawn(pid, path.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return rc;
}

// Reaps the child; its exit error, wrapping `ended` (the context's error) when this process killed it.
Error reap(pid_t pid, const std::string& path, bool killed, const Error& ended) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return SystemError("wait", path, errno);
  }
  Error e = exitError(status);
  if (killed && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
    e = Error::Wrap(e.Text(), ended, ExitStatus{-1, SIGKILL});
  return e;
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
  endWake wake(ctx);
  if (wake.fd() < 0) {
    out.Err = SystemError("eventfd", path, errno);
    return out;
  }
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) {
    out.Err = SystemError("pipe", path, errno);
    return out;
  }
  pid_t pid = 0;
  int rc = spawn(&pid, path, args, {-1, pipefd[1], pipefd[1]});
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
    if (killed && out_fd >= 0) {  // stop collecting what is not there yet: a grandchild may hold the pipe open
      uint8_t buf[4096];
      for (pollfd p{out_fd, POLLIN, 0}; ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);) {
        ssize_t r = ::read(out_fd, buf, sizeof buf);
        if (r <= 0) break;
        out.Output.insert(out.Output.end(), buf, buf + r);
      }
      ::close(out_fd);
      out_fd = -1;
    }
    pollfd p[3] = {{out_fd, POLLIN, 0}, {exited ? -1 : pidfd, POLLIN, 0}, {killed ? -1 : wake.fd(), POLLIN, 0}};
    int n = ::poll(p, 3, killed ? -1 : wake.timeout());
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    if (p[2].revents != 0) wake.clear();  // the loop looks at the context again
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
  out.Err = reap(pid, path, killed, ended);
  return out;
}

namespace {

// Closes a descriptor when the scope ends, unless reset before.
struct Fd {
  int fd = -1;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Reads what is there without blocking; closes the descriptor at the end of the stream.
void drain(Fd& fd, std::string& keep, size_t limit, uint64_t* total) {
  char buf[16384];
  while (fd.fd >= 0) {
    ssize_t n = ::read(fd.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
      fd.reset();
      return;
    }
    keep.append(buf, std::min(limit - std::min(limit, keep.size()), static_cast<size_t>(n)));
    if (total) *total += static_cast<uint64_t>(n);
  }
}

}  // namespace

PipedOutput RunPiped(const Context& ctx, const std::string& path, const std::vector<std::string>& args,
                     const PipedInput& in) {
  PipedOutput out;
  if (Error e = ctx.Err()) {
    out.Err = e;
    return out;
  }
  // Standard input is a socket, so that writing after the child has gone fails with EPIPE instead of
  // raising SIGPIPE in this process.
  int ends[2], o[2], e[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    out.Err = SystemError("socketpair", path, errno);
    return out;
  }
  Fd stdin_w{ends[0]}, stdin_r{ends[1]};
  if (::pipe2(o, O_CLOEXEC) != 0) {
    out.Err = SystemError("pipe", path, errno);
    return out;
  }
  Fd stdout_r{o[0]}, stdout_w{o[1]};
  if (::pipe2(e, O_CLOEXEC) != 0) {
    out.Err = SystemError("pipe", path, errno);
    return out;
  }
  Fd stderr_r{e[0]}, stderr_w{e[1]};
  endWake wake(ctx);
  if (wake.fd() < 0) {
    out.Err = SystemError("eventfd", path, errno);
    return out;
  }
  pid_t pid = 0;
  if (int rc = spawn(&pid, path, args, {stdin_r.fd, stdout_w.fd, stderr_w.fd}); rc != 0) {
    out.Err = SystemError("fork/exec", path, rc);
    return out;
  }
  stdin_r.reset();
  stdout_w.reset();
  stderr_w.reset();
  for (int fd : {stdin_w.fd, stdout_r.fd, stderr_r.fd}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  if (in.Stdin.empty()) stdin_w.reset();

  // The child is not reaped before its pidfd is open, so the pid cannot name another process.
  Fd pidfd{static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))};
  bool exited = pidfd.fd < 0, killed = false;
  Error ended;
  size_t written = 0;
  while (!killed && (!exited || stdout_r.fd >= 0 || stderr_r.fd >= 0)) {
    pollfd p[5] = {{wake.fd(), POLLIN, 0},
                   {exited ? -1 : pidfd.fd, POLLIN, 0},
                   {stdout_r.fd, POLLIN, 0},
                   {stderr_r.fd, POLLIN, 0},
                   {stdin_w.fd, POLLOUT, 0}};
    if (::poll(p, 5, wake.timeout()) < 0) {
      if (errno == EINTR) continue;
      ended = SystemError("poll", path, errno);
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    if (p[0].revents != 0) wake.clear();
    if (ctx.Done()) {  // a grandchild may hold the pipes: stop collecting
      ended = ctx.Err();
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    if (p[4].revents != 0) {
      ssize_t n = ::send(stdin_w.fd, in.Stdin.data() + written, in.Stdin.size() - written, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) written += static_cast<size_t>(n);
      if ((n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) || written == in.Stdin.size())
        stdin_w.reset();
    }
    if (p[2].revents != 0) drain(stdout_r, out.Stdout, in.StdoutLimit, &out.StdoutSize);
    if (p[3].revents != 0) drain(stderr_r, out.Stderr, in.StderrLimit, nullptr);
    if (p[1].revents != 0) exited = true;
  }
  drain(stdout_r, out.Stdout, in.StdoutLimit, &out.StdoutSize);
  drain(stderr_r, out.Stderr, in.StderrLimit, nullptr);
  out.Err = reap(pid, path, killed, ended);
  return out;
}

}  // namespace kestle
