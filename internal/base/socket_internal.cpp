/*
 * Converts between the kernel's sockaddr structures and AddrPort, reads a socket's own and peer
 * address, parses network names into a NetKind, and makes the sockets and error texts that the
 * dial and listen code share. FromSockaddr and ToSockaddr are the two directions of one mapping,
 * with IPv4 held as IPv4-mapped in IPv6 sockaddrs. Sockets are created non-blocking and
 * close-on-exec, which the poll-based waits rely on.
 */
#include "internal/base/socket_internal.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace kestle::sockets {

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
  // Any other family yields an empty AddrPort whose IP is invalid.
  return {};
}

bool ToSockaddr(const AddrPort& a, int family, sockaddr_storage& ss, socklen_t& len) {
  std::memset(&ss, 0, sizeof ss);
  if (family == AF_INET) {
    // An IPv4 socket takes a plain or IPv4-mapped address; As4 gives its four bytes.
    if (!a.ip.Is4() && !a.ip.Is4In6()) return false;
    auto& s = reinterpret_cast<sockaddr_in&>(ss);
    s.sin_family = AF_INET;
    s.sin_port = htons(a.port);
    auto b = a.ip.As4();
    std::memcpy(&s.sin_addr, b.data(), 4);
    len = sizeof s;
    return true;
  }
  // Every family other than AF_INET is filled as IPv6.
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
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return FromSockaddr(ss);
}

AddrPort PeerName(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return FromSockaddr(ss);
}

NetKind ParseNetwork(std::string_view n) {
  NetKind k;
  std::string_view base = n;
  // A trailing digit picks the family and is cut off: "tcp6" gives AF_INET6 with base "tcp";
  // "foo4" stays not ok.
  if (n.ends_with('4') || n.ends_with('6')) {
    k.family = n.back() == '4' ? AF_INET : AF_INET6;
    base = n.substr(0, n.size() - 1);
  }
  if (base == "tcp") k.ok = true, k.stream = true;
  if (base == "udp") k.ok = true;
  if (base == "ip") k.ok = true;
  return k;
}

Result<uint16_t> PortOf(std::string_view network, std::string_view p) {
  auto v = ParsePort(p);
  // An empty port names the network instead: "address tcp: unknown port".
  if (!v) return Fail(fmt::format("address {}: unknown port", p.empty() ? network : p));
  return *v;
}

bool FamilyFits(int want, const IPAddr& ip) {
  if (want == AF_INET) return ip.Is4() || ip.Is4In6();
  // IPv4-mapped addresses count as IPv4 only, so a "6" network rejects them.
  if (want == AF_INET6) return ip.Is6() && !ip.Is4In6();
  return ip.Valid();
}

int NewSocket(int family, bool stream, int& err) {
  int fd = ::socket(family, (stream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  // errno is copied even on success; it is meaningful only when fd is -1.
  err = errno;
  return fd;
}

Error WrapOp(std::string_view op, std::string_view network, std::string_view address, const Error& cause) {
  return Error::Wrap(fmt::format("{} {} {}: {}", op, network, address, cause.Text()), cause);
}

}  // namespace kestle::sockets
