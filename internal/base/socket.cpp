/*
 * Wraps non-blocking sockets, each owned by a Waiter, as connections, listeners and a dialer.
 * Every read or write opens a WaiterOp for its direction, retries the system call on EINTR, and on
 * EAGAIN waits on the Waiter and tries again. The Waiter's error, shaped by the deadlines
 * SetReadDeadline and SetWriteDeadline store, ends the loop. Listening runs ResolveBind, then
 * socket and bind. Dialing resolves through LookupIP, which runs getaddrinfo on a detached thread,
 * and then tries each address in order.
 */
#include "internal/base/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "internal/base/waiter.h"

namespace kestle {

namespace {

Error OpError(std::string_view op, int code) {
  Error cause = SystemError(code);
  // The cause stays attached, so callers can match it even though the text reads "op: cause".
  return Error::Wrap(fmt::format("{}: {}", op, cause.Text()), cause);
}

constexpr auto kRead = Waiter::kRead;
constexpr auto kWrite = Waiter::kWrite;

// Other families give the default AddrPort: an invalid address and port 0.
AddrPort FromSockaddr(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    const auto& s = reinterpret_cast<const sockaddr_in&>(ss);
    auto* b = reinterpret_cast<const uint8_t*>(&s.sin_addr);
    return {IPAddr::V4(b[0], b[1], b[2], b[3]), ntohs(s.sin_port)};
  }
  if (ss.ss_family == AF_INET6) {
    const auto& s = reinterpret_cast<const sockaddr_in6&>(ss);
    return {IPAddr::FromBytes(ByteView(reinterpret_cast<const uint8_t*>(&s.sin6_addr), 16)), ntohs(s.sin6_port)};
  }
  return {};
}

// The sockaddr of `a` for a socket of `family`; false if the address does not fit that family.
bool ToSockaddr(const AddrPort& a, int family, sockaddr_storage& ss, socklen_t& len) {
  std::memset(&ss, 0, sizeof ss);
  if (family == AF_INET) {
    // An AF_INET socket accepts V4 or mapped V6; As4 reads the last four bytes in both cases.
    if (!a.ip.Is4() && !a.ip.Is4In6()) return false;
    auto& s = reinterpret_cast<sockaddr_in&>(ss);
    s.sin_family = AF_INET;
    s.sin_port = htons(a.port);
    auto b = a.ip.As4();
    std::memcpy(&s.sin_addr, b.data(), 4);
    len = sizeof s;
    return true;
  }
  // An AF_INET6 socket takes any valid address, and a V4 goes in as ::ffff:a.b.c.d.
  if (!a.ip.Valid()) return false;
  auto& s = reinterpret_cast<sockaddr_in6&>(ss);
  s.sin6_family = AF_INET6;
  s.sin6_port = htons(a.port);
  std::memcpy(&s.sin6_addr, a.ip.As16().data(), 16);  // IPv4 is held in its mapped form
  len = sizeof s;
  return true;
}

AddrPort SockName(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // On failure, such as getpeername on an unconnected UDP socket, the result is an invalid
  // AddrPort.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return FromSockaddr(ss);
}

AddrPort PeerName(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return FromSockaddr(ss);
}

struct NetKind {
  bool ok = false;
  bool stream = false;
  int family = AF_UNSPEC;  // AF_INET / AF_INET6 for the "4"/"6" forms
};

NetKind ParseNetwork(std::string_view n) {
  NetKind k;
  std::string_view base = n;
  if (n.ends_with('4') || n.ends_with('6')) {
    // For example, "tcp4" gives AF_INET and "udp6" gives AF_INET6, while "tcp" keeps AF_UNSPEC.
    k.family = n.back() == '4' ? AF_INET : AF_INET6;
    base = n.substr(0, n.size() - 1);
  }
  if (base == "tcp") k.ok = true, k.stream = true;
  if (base == "udp") k.ok = true;
  // "ip" networks are accepted for LookupIP only; the listen and dial functions refuse them by
  // their prefix.
  if (base == "ip") k.ok = true;
  return k;
}

Result<uint16_t> ParsePort(std::string_view network, std::string_view p) {
  unsigned v = 0;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
  if (p.empty() || ec != std::errc() || end != p.data() + p.size() || v > 65535)
    return Fail(fmt::format("address {}: unknown port", p.empty() ? network : p));
  return static_cast<uint16_t>(v);
}

bool FamilyFits(int want, const IPAddr& ip) {
  if (want == AF_INET) return ip.Is4() || ip.Is4In6();
  if (want == AF_INET6) return ip.Is6() && !ip.Is4In6();
  // AF_UNSPEC takes any valid address.
  return ip.Valid();
}

int NewSocket(int family, bool stream, int& err) {
  int fd = ::socket(family, (stream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  // errno is saved at once, before later calls can overwrite it; it means something only when fd
  // is negative.
  err = errno;
  return fd;
}

// The socket family and bind address for a listen address.
struct Bindable {
  int family;
  AddrPort addr;
  bool dual;  // unspecified IPv6 taking IPv4 too
};

Result<Bindable> ResolveBind(std::string_view network, std::string_view address) {
  NetKind k = ParseNetwork(network);
  if (!k.ok || network.starts_with("ip")) return Fail(fmt::format("listen {}: unknown network {}", network, network));
  auto hp = SplitHostPort(address);
  if (!hp) return Fail(hp.error());
  auto port = ParsePort(network, hp->second);
  if (!port) return Fail(port.error());
  IPAddr ip;
  if (hp->first.empty()) {
    if (k.family == AF_INET) return Bindable{AF_INET, {IPAddr::V4(0, 0, 0, 0), *port}, false};
    return Bindable{AF_INET6, {IPAddr::V6({}), *port}, k.family != AF_INET6};
  }
  // The background context means this lookup is never canceled.
  auto addrs = LookupIP(Context::Background(), network, hp->first);
  if (!addrs) return Fail(addrs.error());
  ip = addrs->front();
  bool unspecified6 = ip.Is6() && ip == IPAddr::V6({});
  if (ip.Is4() || ip.Is4In6()) return Bindable{AF_INET, {ip.Unmap(), *port}, false};
  return Bindable{AF_INET6, {ip, *port}, unspecified6 && k.family != AF_INET6};
}

Error WrapOp(std::string_view op, std::string_view network, std::string_view address, const Error& cause) {
  return Error::Wrap(fmt::format("{} {} {}: {}", op, network, address, cause.Text()), cause);
}

}  // namespace

// ---- SocketConn ----

SocketConn::SocketConn(std::unique_ptr<Waiter> w, bool stream, int family)
    : w_(std::move(w)), stream_(stream), family_(family) {
  // For a connect still in progress, FinishConnect reads these names again once the connection
  // completes.
  local_ = SockName(w_->fd());
  remote_ = PeerName(w_->fd());
}

SocketConn::~SocketConn() { w_->Close(); }

// Adopt takes ownership of fd and closes it if the Waiter cannot be made.
Result<std::unique_ptr<SocketConn>> SocketConn::Adopt(int fd, bool stream, int family) {
  auto w = Waiter::New(fd);
  if (!w) {
    ::close(fd);
    return Fail(w.error());
  }
  return std::unique_ptr<SocketConn>(new SocketConn(std::move(*w), stream, family));
}

Result<size_t> SocketConn::Read(std::span<uint8_t> buf) {
  WaiterOp op(*w_, kRead);
  // The op's error, such as one after Close, is returned before any system call.
  if (op.Err()) return Fail(op.Err());
  for (;;) {
    ssize_t n = ::recv(w_->fd(), buf.data(), buf.size(), 0);
    if (n >= 0) {
      // Zero bytes on a stream into a non-empty buffer means the peer closed; a datagram may
      // legitimately be empty and returns 0.
      if (n == 0 && stream_ && !buf.empty()) return Fail(ErrEOF);
      return static_cast<size_t>(n);
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(OpError("read", errno));
    if (Error e = w_->Wait(POLLIN, kRead)) return Fail(e);
  }
}

Result<size_t> SocketConn::Write(ByteView buf) {
  WaiterOp op(*w_, kWrite);
  if (op.Err()) return Fail(op.Err());
  size_t done = 0;
  for (;;) {
    // MSG_NOSIGNAL makes a write to a closed peer return EPIPE instead of raising SIGPIPE.
    ssize_t n = ::send(w_->fd(), buf.data() + done, buf.size() - done, MSG_NOSIGNAL);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      // A stream keeps sending until every byte is gone, for example 8192 bytes and then 1808 of
      // 10000; a datagram returns after one send.
      if (!stream_ || done == buf.size()) return done;
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(OpError("write", errno));
    if (Error e = w_->Wait(POLLOUT, kWrite)) return Fail(e);
  }
}

Error SocketConn::CloseWrite() {
  if (!stream_) return Error("close-write is not supported on a datagram socket");
  // A passed write deadline does not stop the half-close.
  WaiterOp op(*w_, kWrite, false);
  if (op.Err()) return op.Err();
  if (::shutdown(w_->fd(), SHUT_WR) != 0) return OpError("shutdown", errno);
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
    if (n >= 0) return std::pair<size_t, AddrPort>{static_cast<size_t>(n), FromSockaddr(ss)};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(OpError("read", errno));
    if (Error e = w_->Wait(POLLIN, kRead)) return Fail(e);
  }
}

Result<size_t> SocketConn::WriteTo(ByteView buf, const AddrPort& to) {
  sockaddr_storage ss;
  socklen_t len = 0;
  // The address is checked before any waiting; for example, ::1 sent from an AF_INET socket fails
  // here.
  if (!ToSockaddr(to, family_, ss, len))
    return Fail(fmt::format("write to {}: address does not fit the socket's family", to.String()));
  WaiterOp op(*w_, kWrite);
  if (op.Err()) return Fail(op.Err());
  for (;;) {
    ssize_t n = ::sendto(w_->fd(), buf.data(), buf.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&ss), len);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(OpError("write", errno));
    if (Error e = w_->Wait(POLLOUT, kWrite)) return Fail(e);
  }
}

// ---- TCPListener ----

TCPListener::TCPListener(std::unique_ptr<Waiter> w) : w_(std::move(w)) { addr_ = SockName(w_->fd()); }

TCPListener::~TCPListener() { w_->Close(); }

Result<std::unique_ptr<SocketConn>> TCPListener::Accept() {
  WaiterOp op(*w_, kRead);
  if (op.Err()) return Fail(op.Err());
  for (;;) {
    // Accepted sockets come out non-blocking and close-on-exec, and the new SocketConn reads the
    // peer through getpeername.
    int fd = ::accept4(w_->fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // On a dual-stack listener, an IPv4 peer shows a mapped V6 local address, so the family
      // becomes AF_INET6.
      return SocketConn::Adopt(fd, true, SockName(fd).ip.Is4() ? AF_INET : AF_INET6);
    }
    // A connection reset before it was accepted is not the listener's failure.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(OpError("accept", errno));
    if (Error e = w_->Wait(POLLIN, kRead)) return Fail(e);
  }
}

Error TCPListener::Close() { return w_->Close(); }

Result<std::unique_ptr<TCPListener>> ListenTCP(std::string_view network, std::string_view address) {
  if (!ParseNetwork(network).stream) return Fail(fmt::format("listen {}: unknown network {}", network, network));
  auto b = ResolveBind(network, address);
  if (!b) return Fail(WrapOp("listen", network, address, b.error()));
  int err = 0;
  int fd = NewSocket(b->family, true, err);
  if (fd < 0) return Fail(WrapOp("listen", network, address, OpError("socket", err)));
  int one = 1, zero = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // V6ONLY is set explicitly either way, so the result does not depend on the system's default.
  if (b->family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, b->dual ? &zero : &one, sizeof one);
  sockaddr_storage ss;
  socklen_t len = 0;
  // ResolveBind pairs each family with an address that fits it, so this conversion succeeds.
  ToSockaddr(b->addr, b->family, ss, len);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    err = errno;
    ::close(fd);
    return Fail(WrapOp("listen", network, address, OpError("bind", err)));
  }
  auto w = Waiter::New(fd);
  if (!w) {
    ::close(fd);
    return Fail(WrapOp("listen", network, address, w.error()));
  }
  return std::unique_ptr<TCPListener>(new TCPListener(std::move(*w)));
}

Result<std::unique_ptr<SocketConn>> ListenUDP(std::string_view network, std::string_view address) {
  NetKind k = ParseNetwork(network);
  if (!k.ok || k.stream || network.starts_with("ip"))
    return Fail(fmt::format("listen {}: unknown network {}", network, network));
  auto b = ResolveBind(network, address);
  if (!b) return Fail(WrapOp("listen", network, address, b.error()));
  int err = 0;
  int fd = NewSocket(b->family, false, err);
  if (fd < 0) return Fail(WrapOp("listen", network, address, OpError("socket", err)));
  int one = 1, zero = 0;
  if (b->family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, b->dual ? &zero : &one, sizeof one);
  sockaddr_storage ss;
  socklen_t len = 0;
  ToSockaddr(b->addr, b->family, ss, len);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    err = errno;
    ::close(fd);
    return Fail(WrapOp("listen", network, address, OpError("bind", err)));
  }
  // A listening UDP socket has no peer, so its remote address stays invalid.
  auto c = SocketConn::Adopt(fd, false, b->family);
  if (!c) return Fail(WrapOp("listen", network, address, c.error()));
  return c;
}

// ---- lookup and dial ----

Result<std::vector<IPAddr>> LookupIP(const Context& ctx, std::string_view network, std::string_view host) {
  NetKind k = ParseNetwork(network);
  if (!k.ok) return Fail(fmt::format("lookup {}: unknown network {}", host, network));
  // Literal addresses skip the resolver but must still fit the family; for example, "tcp4" with
  // "::1" fails.
  if (auto ip = IPAddr::Parse(host)) {
    if (!FamilyFits(k.family, *ip)) return Fail(fmt::format("lookup {}: no suitable address", host));
    return std::vector<IPAddr>{*ip};
  }
  if (host.empty()) return Fail(std::string("lookup: empty host name"));

  struct Lookup {
    std::mutex mu;
    std::condition_variable_any cv;
    bool done = false;
    int rc = 0;
    std::vector<IPAddr> addrs;
  };
  // The state is shared, so the detached thread can still write into it after this call has
  // returned.
  auto st = std::make_shared<Lookup>();
  // getaddrinfo cannot be interrupted; the helper thread finishes on its own if the caller gives up.
  auto resolve = [st, name = std::string(host), family = k.family] {
    addrinfo hints{};
    hints.ai_family = family;
    // Without a socket type, getaddrinfo lists each address once per type.
    hints.ai_socktype = SOCK_STREAM;  // one entry per address
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &res);
    std::vector<IPAddr> addrs;
    for (addrinfo* a = res; rc == 0 && a != nullptr; a = a->ai_next) {
      sockaddr_storage ss{};
      std::memcpy(&ss, a->ai_addr, std::min<size_t>(a->ai_addrlen, sizeof ss));
      IPAddr ip = FromSockaddr(ss).ip;
      if (ip.Valid()) addrs.push_back(ip);
    }
    if (res) ::freeaddrinfo(res);
    std::lock_guard l(st->mu);
    st->rc = rc;
    st->addrs = std::move(addrs);
    st->done = true;
    st->cv.notify_all();
  };
  try {
    std::thread(std::move(resolve)).detach();
  } catch (const std::system_error& e) {
    return Fail(fmt::format("lookup {}: {}", host, e.what()));
  }

  std::unique_lock l(st->mu);
  // Waits until the thread is done or a stop is requested on the context's token; done still false
  // means the wait was stopped.
  st->cv.wait(l, ctx.Token(), [&] { return st->done; });
  if (!st->done) {
    // The token can stop before ctx.Err reports anything, in which case ErrCanceled stands in.
    Error cause = ctx.Err() ? ctx.Err() : ErrCanceled;
    return Fail(Error::Wrap(fmt::format("lookup {}: {}", host, cause.Text()), cause));
  }
  if (st->rc != 0) {
    // EAI_NONAME and EAI_NODATA read as "no such host"; other codes use gai_strerror's text with a
    // lowercase first letter.
    std::string text = st->rc == EAI_NONAME || st->rc == EAI_NODATA ? "no such host" : gai_strerror(st->rc);
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return Fail(fmt::format("lookup {}: {}", host, text));
  }
  std::vector<IPAddr> out;
  // AF_INET keeps V4 and mapped addresses, AF_INET6 drops mapped ones, and AF_UNSPEC keeps
  // everything.
  for (const IPAddr& ip : st->addrs)
    if (FamilyFits(k.family, ip)) out.push_back(ip);
  if (out.empty()) return Fail(fmt::format("lookup {}: no suitable address", host));
  return out;
}

// After a non-blocking connect, writability marks completion, and SO_ERROR gives the result; the
// names are read again only on success.
Error SocketConn::FinishConnect() {
  WaiterOp op(*w_, kWrite);
  if (op.Err()) return op.Err();
  if (Error e = w_->Wait(POLLOUT, kWrite)) return e;
  int soerr = 0;
  socklen_t len = sizeof soerr;
  if (::getsockopt(w_->fd(), SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) soerr = errno;
  if (soerr != 0) return OpError("connect", soerr);
  local_ = SockName(w_->fd());
  remote_ = PeerName(w_->fd());
  return {};
}

Result<std::unique_ptr<SocketConn>> DialSocket(const Context& ctx, std::string_view network, std::string_view address) {
  NetKind k = ParseNetwork(network);
  if (!k.ok || network.starts_with("ip")) return Fail(fmt::format("dial {}: unknown network {}", network, network));
  auto fail = [&](const Error& cause) -> Result<std::unique_ptr<SocketConn>> {
    return Fail(WrapOp("dial", network, address, cause));
  };
  auto hp = SplitHostPort(address);
  if (!hp) return fail(hp.error());
  auto port = ParsePort(network, hp->second);
  if (!port) return fail(port.error());
  // A context that has already ended fails before any lookup starts.
  if (ctx.Err()) return fail(ctx.Err());
  auto ips = LookupIP(ctx, network, hp->first);
  if (!ips) return fail(ips.error());

  // The first per-address failure is kept and returned if no address connects.
  Error first;
  for (const IPAddr& candidate : *ips) {
    if (ctx.Err()) return fail(ctx.Err());
    // A mapped address is dialed as plain IPv4 over an AF_INET socket.
    IPAddr ip = candidate.Unmap();
    int family = ip.Is4() ? AF_INET : AF_INET6;
    AddrPort to{ip, *port};
    std::string target = to.String();
    int err = 0;
    int fd = NewSocket(family, k.stream, err);
    if (fd < 0) return fail(OpError("socket", err));
    sockaddr_storage ss;
    socklen_t len = 0;
    ToSockaddr(to, family, ss, len);
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len);
    err = errno;
    // EINPROGRESS means a stream connect is still under way; any other failure moves on to the
    // next address.
    if (rc != 0 && err != EINPROGRESS) {
      ::close(fd);
      if (!first) first = WrapOp("dial", network, target, OpError("connect", err));
      continue;
    }
    // Adopt closes fd itself when it fails.
    auto adopted = SocketConn::Adopt(fd, k.stream, family);
    if (!adopted) return fail(adopted.error());
    std::unique_ptr<SocketConn> c = std::move(*adopted);
    if (rc != 0) {
      Error e;
      std::atomic<bool> closed = false;
      {
        // Cancellation (or the context's deadline) closes the half-made socket, which ends the wait.
        SocketConn* raw = c.get();
        // A stop_callback runs at once if a stop was already requested; leaving the block removes
        // it, so it cannot fire after that.
        std::stop_callback hook(ctx.Token(), [raw, &closed] {
          closed = true;
          raw->Close();
        });
        e = c->FinishConnect();
      }
      // The hook may also have fired just after the connect completed: the socket is gone then too.
      if (e || closed) {
        // An ended context ends the whole dial instead of trying the remaining addresses.
        if (Error ce = ctx.Err()) return Fail(WrapOp("dial", network, target, ce));
        if (!first) first = WrapOp("dial", network, target, e);
        continue;
      }
    }
    // Dialed TCP connections also have Nagle's algorithm turned off.
    if (k.stream) {
      int one = 1;
      ::setsockopt(c->w_->fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    return c;
  }
  return Fail(first);
}

Result<ConnPtr> SystemDialer::DialContext(const Context& ctx, std::string_view network, std::string_view address) {
  auto c = DialSocket(ctx, network, address);
  if (!c) return Fail(c.error());
  return ConnPtr(std::move(*c));
}

}  // namespace kestle
