// SocketConn: reads, writes, half-close, deadlines and Close of a connected or bound socket.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "internal/base/socket.h"
#include "internal/base/socket_internal.h"

namespace kestle {

using namespace sockets;

// local_ and remote_ are read once here; while a non-blocking connect is still in progress
// PeerName fails and remote_ stays empty until FinishConnect reads both again.
SocketConn::SocketConn(std::unique_ptr<Waiter> w, bool stream, int family)
    : w_(std::move(w)), stream_(stream), family_(family) {
  local_ = SockName(w_->fd());
  remote_ = PeerName(w_->fd());
}

SocketConn::~SocketConn() { w_->Close(); }

// Adopt owns `fd` from the moment it is called: if the Waiter cannot be made, the descriptor is
// closed here, so a caller must not close it again after a failure.
Result<std::unique_ptr<SocketConn>> SocketConn::Adopt(int fd, bool stream, int family, TimeSource& time) {
  auto w = Waiter::New(fd, time);
  if (!w) {
    ::close(fd);
    return Fail(w.error());
  }
  return std::unique_ptr<SocketConn>(new SocketConn(std::move(*w), stream, family));
}

Result<size_t> SocketConn::Read(std::span<uint8_t> buf) {
  // The WaiterOp is held for the whole call, which lets Close wait for this read to leave; its Err
  // fails the call before any recv when the socket is already closed or the read deadline has
  // passed.
  WaiterOp op(*w_, kRead);
  if (op.Err()) return Fail(op.Err());
  for (;;) {
    ssize_t n = ::recv(w_->fd(), buf.data(), buf.size(), 0);
    if (n >= 0) {
      // On a stream a zero-byte recv means the peer shut down its side, reported as ErrEOF; an
      // empty buffer also gets 0 from recv, so it returns 0 instead, and on a datagram socket 0 is
      // an empty datagram.
      if (n == 0 && stream_ && !buf.empty()) return Fail(ErrEOF);
      return static_cast<size_t>(n);
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(SystemError("read", errno));
    // Nothing to read yet: block in poll until the descriptor is readable, Close wakes it or the
    // read deadline passes, then retry recv.
    if (Error e = w_->Wait(POLLIN, kRead)) return Fail(e);
  }
}

Result<size_t> SocketConn::Write(ByteView buf) {
  WaiterOp op(*w_, kWrite);
  if (op.Err()) return Fail(op.Err());
  size_t done = 0;
  for (;;) {
    // MSG_NOSIGNAL turns a send to a closed peer into an EPIPE error instead of a SIGPIPE that
    // would end the process.
    ssize_t n = ::send(w_->fd(), buf.data() + done, buf.size() - done, MSG_NOSIGNAL);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      // A stream loops over partial sends: 10000 bytes sent as 6000 then 4000 returns 10000; a
      // datagram returns after its one send.
      if (!stream_ || done == buf.size()) return done;
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(SystemError("write", errno));
    if (Error e = w_->Wait(POLLOUT, kWrite)) return Fail(e);
  }
}

Error SocketConn::CloseWrite() {
  if (!stream_) return Error("close-write is not supported on a datagram socket");
  // A passed write deadline does not stop the half-close.
  WaiterOp op(*w_, kWrite, false);
  if (op.Err()) return op.Err();
  // After the half-close the peer's reads see end of stream while this side can still read.
  if (::shutdown(w_->fd(), SHUT_WR) != 0) return SystemError("shutdown", errno);
  return {};
}

Error SocketConn::Close() { return w_->Close(); }

void SocketConn::SetReadDeadline(std::optional<TimePoint> t) { w_->SetDeadline(kRead, t); }
void SocketConn::SetWriteDeadline(std::optional<TimePoint> t) { w_->SetDeadline(kWrite, t); }

Result<std::pair<size_t, AddrPort>> SocketConn::ReadFrom(std::span<uint8_t> buf) {
  WaiterOp op(*w_, kRead);
  if (op.Err()) return Fail(op.Err());
  for (;;) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ssize_t n = ::recvfrom(w_->fd(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&ss), &len);
    // The source address comes from what recvfrom filled in; an unknown family gives an empty
    // AddrPort.
    if (n >= 0) return std::pair<size_t, AddrPort>{static_cast<size_t>(n), FromSockaddr(ss)};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(SystemError("read", errno));
    if (Error e = w_->Wait(POLLIN, kRead)) return Fail(e);
  }
}

Result<size_t> SocketConn::WriteTo(ByteView buf, const AddrPort& to) {
  sockaddr_storage ss;
  socklen_t len = 0;
  // The destination is checked against the socket's family before the socket is touched: an IPv6
  // destination on an AF_INET socket fails here.
  if (!ToSockaddr(to, family_, ss, len))
    return Fail(fmt::format("write to {}: address does not fit the socket's family", to.String()));
  WaiterOp op(*w_, kWrite);
  if (op.Err()) return Fail(op.Err());
  for (;;) {
    ssize_t n = ::sendto(w_->fd(), buf.data(), buf.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&ss), len);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(SystemError("write", errno));
    if (Error e = w_->Wait(POLLOUT, kWrite)) return Fail(e);
  }
}

}  // namespace kestle
