// Listening: TCP listeners and their Accept, and bound UDP sockets.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "internal/base/socket.h"
#include "internal/base/socket_internal.h"

namespace kestle {

using namespace sockets;

namespace {

// The socket family and bind address for a listen address.
struct Bindable {
  int family;
  AddrPort addr;
  bool dual;  // unspecified IPv6 taking IPv4 too
};

// Yields the socket family, the bind address and whether an IPv6 socket should take IPv4 too.
Result<Bindable> ResolveBind(std::string_view network, std::string_view address) {
  NetKind k = ParseNetwork(network);
  if (!k.ok || network.starts_with("ip")) return Fail(fmt::format("listen {}: unknown network {}", network, network));
  auto hp = SplitHostPort(address);
  if (!hp) return Fail(hp.error());
  auto port = PortOf(network, hp->second);
  if (!port) return Fail(port.error());
  IPAddr ip;
  if (hp->first.empty()) {
    if (k.family == AF_INET) return Bindable{AF_INET, {IPAddr::V4(0, 0, 0, 0), *port}, false};
    return Bindable{AF_INET6, {IPAddr::V6({}), *port}, k.family != AF_INET6};
  }
  // The background context is never cancelled, so a slow lookup blocks the listen; only the first
  // result is bound.
  auto addrs = LookupIP(Context::Background(), network, hp->first);
  if (!addrs) return Fail(addrs.error());
  ip = addrs->front();
  bool unspecified6 = ip.Is6() && ip.IsUnspecified();
  if (ip.Is4() || ip.Is4In6()) return Bindable{AF_INET, {ip.Unmap(), *port}, false};
  // Only :: under a network without the "6" suffix becomes dual-stack.
  return Bindable{AF_INET6, {ip, *port}, unspecified6 && k.family != AF_INET6};
}

}  // namespace

// addr_ is read after bind, so a port-0 listen reports the port the system chose.
TCPListener::TCPListener(std::unique_ptr<Waiter> w) : w_(std::move(w)) { addr_ = SockName(w_->fd()); }

TCPListener::~TCPListener() { w_->Close(); }

Result<std::unique_ptr<SocketConn>> TCPListener::Accept() {
  WaiterOp op(*w_, kRead);
  if (op.Err()) return Fail(op.Err());
  for (;;) {
    // accept4 makes the new descriptor non-blocking and close-on-exec in the same call; the peer
    // address is left for the SocketConn constructor to read.
    int fd = ::accept4(w_->fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // The family comes from the accepted socket's local address, and the connection's deadlines
      // run on the listener's time source.
      return SocketConn::Adopt(fd, true, SockName(fd).ip.Is4() ? AF_INET : AF_INET6, w_->Time());
    }
    // A connection reset before it was accepted is not the listener's failure.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(SystemError("accept", errno));
    if (Error e = w_->Wait(POLLIN, kRead)) return Fail(e);
  }
}

Error TCPListener::Close() { return w_->Close(); }

Result<std::unique_ptr<TCPListener>> ListenTCP(std::string_view network, std::string_view address, TimeSource& time) {
  // Only a stream network passes: "udp" and the "ip" forms fail here.
  if (!ParseNetwork(network).stream) return Fail(fmt::format("listen {}: unknown network {}", network, network));
  auto b = ResolveBind(network, address);
  if (!b) return Fail(WrapOp("listen", network, address, b.error()));
  int err = 0;
  int fd = NewSocket(b->family, true, err);
  if (fd < 0) return Fail(WrapOp("listen", network, address, SystemError("socket", err)));
  int one = 1, zero = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // IPV6_V6ONLY is set explicitly either way, so dual-stack follows `dual` rather than the
  // system's default.
  if (b->family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, b->dual ? &zero : &one, sizeof one);
  sockaddr_storage ss;
  socklen_t len = 0;
  ToSockaddr(b->addr, b->family, ss, len);
  // A failure of either bind or listen is reported under "bind".
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    err = errno;
    ::close(fd);
    return Fail(WrapOp("listen", network, address, SystemError("bind", err)));
  }
  // The descriptor is closed here if no Waiter can be made, as Adopt does for connections.
  auto w = Waiter::New(fd, time);
  if (!w) {
    ::close(fd);
    return Fail(WrapOp("listen", network, address, w.error()));
  }
  return std::unique_ptr<TCPListener>(new TCPListener(std::move(*w)));
}

Result<std::unique_ptr<SocketConn>> ListenUDP(std::string_view network, std::string_view address) {
  NetKind k = ParseNetwork(network);
  // Only datagram networks pass: "tcp" forms and the "ip" forms fail.
  if (!k.ok || k.stream || network.starts_with("ip"))
    return Fail(fmt::format("listen {}: unknown network {}", network, network));
  auto b = ResolveBind(network, address);
  if (!b) return Fail(WrapOp("listen", network, address, b.error()));
  int err = 0;
  int fd = NewSocket(b->family, false, err);
  if (fd < 0) return Fail(WrapOp("listen", network, address, SystemError("socket", err)));
  int one = 1, zero = 0;
  if (b->family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, b->dual ? &zero : &one, sizeof one);
  sockaddr_storage ss;
  socklen_t len = 0;
  ToSockaddr(b->addr, b->family, ss, len);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    err = errno;
    ::close(fd);
    return Fail(WrapOp("listen", network, address, SystemError("bind", err)));
  }
  // Adopt closes the descriptor itself on failure; this socket's deadlines run on the default
  // SystemTime.
  auto c = SocketConn::Adopt(fd, false, b->family);
  if (!c) return Fail(WrapOp("listen", network, address, c.error()));
  return c;
}

}  // namespace kestle
