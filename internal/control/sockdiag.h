// The user owning the other end of a TCP connection within this computer, asked of the kernel's socket
// diagnostics (NETLINK_SOCK_DIAG, inet_diag: the interface of `ss`) by the connection's addresses and
// ports. The request and the reply are built and read by pure functions; peerOwners does the I/O.
#pragma once

#include <cstdint>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"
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

// Asks the kernel who owns the socket at the other end of a connection, over one netlink socket kept
// between questions (opening one costs more than the question). Calls from several threads take turns.
class peerOwners {
 public:
  peerOwners() = default;
  ~peerOwners();
  peerOwners(const peerOwners&) = delete;
  peerOwners& operator=(const peerOwners&) = delete;

  Result<uint32_t> Of(const tcpEnds& c);

 private:
  Result<uint32_t> ask(const tcpEnds& c) REQUIRES(mu_);  // the socket open

  Mutex mu_;
  int fd_ GUARDED_BY(mu_) = -1;
  uint32_t seq_ GUARDED_BY(mu_) = 0;
};

}  // namespace kestle::control
