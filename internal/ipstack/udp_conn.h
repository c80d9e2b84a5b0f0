// Connected UDP endpoints over lwIP's raw API, as blocking thread-safe Conns. Internal to the ipstack
// library.
#pragma once

#include <memory>

#include "internal/base/conn.h"
#include "internal/ipstack/state.h"

namespace kestle::ipstack {

// Opens a UDP endpoint on interface 1 connected to remote.
Result<ConnPtr> DialUDP(const std::shared_ptr<StackState>& st, const Context& ctx, const AddrPort& remote);

// Core mutex held: an endpoint for a flow that a remote node started towards local (any address, the
// stack answers from it), connected to remote.
Result<ConnPtr> BindUDPLocked(const std::shared_ptr<StackState>& st, const AddrPort& local, const AddrPort& remote);

}  // namespace kestle::ipstack
