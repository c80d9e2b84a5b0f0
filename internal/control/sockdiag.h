// The user owning the other end of a TCP connection within this computer, asked of the kernel's socket
// diagnostics (NETLINK_SOCK_DIAG, inet_diag: the interface of `ss`) by the connection's addresses and
// ports. The request and the reply are built and read by pure functions; PeerOwner does the I/O.
#pragma once

#include <cstdint>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/base/netaddr.h"

namespace kestle::control {

// A TCP connection as one of its ends sees it.
struct tcpEnds {
  AddrPort local;
  AddrPort peer;
};

// The netlink message asking for the socket at the other end of `c`: bound to `c.peer` and connected
// to `c.local`.
Bytes OwnerRequest(const tcpEnds& c, uint32_t seq);

// The uid owning that socket, from the kernel's reply to OwnerRequest(c, seq). A socket that no
// process holds any more (closed, or left in TIME-WAIT, which the kernel reports as owned by uid 0)
// has no owner: an error, as is any reply that is not exactly about that socket.
Result<uint32_t> ParseOwnerReply(ByteView reply, const tcpEnds& c, uint32_t seq);

// Asks the kernel who owns the socket at the other end of `c`.
Result<uint32_t> PeerOwner(const tcpEnds& c);

}  // namespace kestle::control
