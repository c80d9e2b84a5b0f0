// TCP streams over lwIP's raw API, as blocking thread-safe Conns. Internal to the ipstack library.
#pragma once

#include <memory>

#include "internal/base/conn.h"
#include "internal/ipstack/state.h"

struct tcp_pcb;

namespace kestle::ipstack {

// Opens a TCP connection from interface 1 to remote; ctx cancels the attempt.
Result<ConnPtr> DialTCP(const std::shared_ptr<StackState>& st, const Context& ctx, const AddrPort& remote);

// Core mutex held: a Conn over a connection that lwIP accepted (its handshake complete); it takes over
// the pcb's callbacks and is ended by the stack's Close like a dialed one.
ConnPtr AdoptTCPLocked(const std::shared_ptr<StackState>& st, tcp_pcb* pcb);

}  // namespace kestle::ipstack
