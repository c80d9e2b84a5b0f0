/*
 * Opens Unix-domain stream sockets for dialing and listening, and wraps them as SocketConn or
 * UnixListener. UnixAddr checks and copies each address, and OpError formats errors as "OP unix
 * PATH: CALL: cause". DialUnix connects in blocking mode, bounded by the context's deadline, then
 * makes the descriptor non-blocking before SocketConn::Adopt takes it. ListenUnix binds and
 * listens on a non-blocking socket and hands it to a Waiter. Accept waits through that Waiter and
 * Close interrupts it; the socket file that bind created is unlinked on any later failure and by
 * the first Close.
 */
#include "internal/base/unix.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "internal/base/waiter.h"

namespace kestle {

namespace {

Error OpError(std::string_view op, std::string_view path, std::string_view call, const Error& cause) {
  return Error::Wrap(fmt::format("{} unix {}: {}: {}", op, path, call, cause.Text()), cause);
}

// Fills a zeroed sockaddr_un; rejects an empty path, a path that leaves no room for the
// terminating NUL, and a path with an embedded NUL.
bool UnixAddr(std::string_view path, sockaddr_un& a) {
  a = {};
  a.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof a.sun_path || path.find('\0') != std::string_view::npos) return false;
  std::memcpy(a.sun_path, path.data(), path.size());
  return true;
}

}  // namespace

Result<std::unique_ptr<SocketConn>> DialUnix(const Context& ctx, std::string_view path) {
  auto fail = [&](const Error& cause) {
    return Fail(Error::Wrap(fmt::format("dial unix {}: {}", path, cause.Text()), cause));
  };
  // A context that has already ended fails before any socket is made.
  if (Error e = ctx.Err()) return fail(e);
  sockaddr_un a;
  if (!UnixAddr(path, a)) return Fail(OpError("dial", path, "connect", SystemError(EINVAL)));
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(OpError("dial", path, "socket", SystemError(errno)));
  // A connect to a full backlog blocks; the send timeout bounds it.
  if (auto dl = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(*dl - Clock::now());
    // A zero timeval would mean no timeout at all, so an expired deadline becomes 1 µs.
    if (left.count() <= 0) left = std::chrono::microseconds(1);
    timeval tv{static_cast<time_t>(left.count() / 1000000), static_cast<suseconds_t>(left.count() % 1000000)};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    int err = errno;
    ::close(fd);
    // A connect cut short by SO_SNDTIMEO reports EAGAIN or EINPROGRESS, which is returned as
    // ErrTimeout behind the dial prefix.
    if (err == EAGAIN || err == EINPROGRESS) return fail(ErrTimeout);
    return Fail(OpError("dial", path, "connect", SystemError(err)));
  }
  // The timeout is cleared and the descriptor made non-blocking before SocketConn takes it.
  timeval zero{};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &zero, sizeof zero);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  auto c = SocketConn::Adopt(fd, true, AF_UNIX);
  if (!c) return fail(c.error());
  return c;
}

Result<std::unique_ptr<UnixListener>> ListenUnix(std::string_view path) {
  sockaddr_un a;
  if (!UnixAddr(path, a)) return Fail(OpError("listen", path, "bind", SystemError(EINVAL)));
  // Non-blocking, so accept4 in Accept returns EAGAIN instead of blocking, and the wait happens in
  // the Waiter, where Close can reach it.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail(OpError("listen", path, "socket", SystemError(errno)));
  // A failed bind leaves no file to remove, so nothing is unlinked; once bind succeeds, every
  // later failure removes the file it created.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    int err = errno;
    ::close(fd);
    return Fail(OpError("listen", path, "bind", SystemError(err)));
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(std::string(path).c_str());
    return Fail(OpError("listen", path, "listen", SystemError(err)));
  }
  auto w = Waiter::New(fd);
  if (!w) {
    ::close(fd);
    ::unlink(std::string(path).c_str());
    return Fail(OpError("listen", path, "eventfd", w.error()));
  }
  return std::unique_ptr<UnixListener>(new UnixListener(std::move(*w), std::string(path)));
}

UnixListener::UnixListener(std::unique_ptr<Waiter> w, std::string path) : w_(std::move(w)), path_(std::move(path)) {}

UnixListener::~UnixListener() { Close(); }

Result<std::unique_ptr<SocketConn>> UnixListener::Accept() {
  // Fails at once with ErrNetClosed after Close or ErrTimeout past the read deadline, and keeps
  // Close from releasing the descriptor while Accept runs.
  WaiterOp op(*w_, Waiter::kRead);
  if (op.Err()) return Fail(op.Err());
  for (;;) {
    int fd = ::accept4(w_->fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) return SocketConn::Adopt(fd, true, AF_UNIX);
    // An interrupted call, or a connection aborted before it was accepted, is retried.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(OpError("accept", path_, "accept", SystemError(errno)));
    // Waits for a pending connection; ErrNetClosed, ErrTimeout or ErrWoken from the wait end
    // Accept.
    if (Error e = w_->Wait(POLLIN, Waiter::kRead)) return Fail(e);
  }
}

Error UnixListener::Close() {
  // The first Close removes the socket file; Waiter::Close is a barrier for a second one.
  bool first = !closed_.exchange(true);
  Error e = w_->Close();
  if (first) ::unlink(path_.c_str());
  return e;
}

}  // namespace kestle
