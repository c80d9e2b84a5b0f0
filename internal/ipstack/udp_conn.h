// Connected UDP endpoints over lwIP's raw API, as blocking thread-safe Conns. Internal to the ipstack
// library.
#pragma once

#include <memory>

#include "internal/base/conn.h"
#include "internal/ipstack/state.h"

namespace kestle::ipstack {

// Opens a UDP endpoint on interface 1 connected to remote.
Result<ConnPtr> DialUDP(const std::shared_ptr<StackState>& st, const Context& ctx, const AddrPort& remote);

}  // namespace kestle::ipstack
