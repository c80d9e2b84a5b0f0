// TCP streams over lwIP's raw API, as blocking thread-safe Conns. Internal to the ipstack library.
#pragma once

#include <memory>

#include "internal/base/conn.h"
#include "internal/ipstack/state.h"

namespace kestle::ipstack {

// Opens a TCP connection from interface 1 to remote; ctx cancels the attempt.
Result<ConnPtr> DialTCP(const std::shared_ptr<StackState>& st, const Context& ctx, const AddrPort& remote);

}  // namespace kestle::ipstack
