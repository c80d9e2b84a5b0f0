// What the socket files share: sockaddr conversion, network names and error texts. Only the
// socket_*.cpp files include it.
#pragma once

#include <sys/socket.h>

#include <string_view>

#include "internal/base/error.h"
#include "internal/base/netaddr.h"
#include "internal/base/waiter.h"

namespace kestle::sockets {

AddrPort FromSockaddr(const sockaddr_storage& ss);
// The sockaddr of `a` for a socket of `family`; false if the address does not fit that family.
bool ToSockaddr(const AddrPort& a, int family, sockaddr_storage& ss, socklen_t& len);
AddrPort SockName(int fd);
AddrPort PeerName(int fd);

struct NetKind {
  bool ok = false;
  bool stream = false;
  int family = AF_UNSPEC;  // AF_INET / AF_INET6 for the "4"/"6" forms
};

NetKind ParseNetwork(std::string_view n);
// The port of an address, or "address P: unknown port".
Result<uint16_t> PortOf(std::string_view network, std::string_view p);
// Whether `ip` suits the family of a "4"/"6" network (AF_UNSPEC: any valid address).
bool FamilyFits(int want, const IPAddr& ip);
// A non-blocking, close-on-exec socket, or -1 with err set.
int NewSocket(int family, bool stream, int& err);
// "op network address: cause".
Error WrapOp(std::string_view op, std::string_view network, std::string_view address, const Error& cause);

inline constexpr auto kRead = Waiter::kRead;
inline constexpr auto kWrite = Waiter::kWrite;

}  // namespace kestle::sockets
