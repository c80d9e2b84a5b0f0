// Connected UDP endpoints over lwIP's raw API, as blocking thread-safe Conns. Internal to the ipstack
// library.
#pragma once

#include <cstdint>
#include <memory>

#include "internal/base/conn.h"
#include "internal/ipstack/state.h"

namespace kestle::ipstack {

// Opens a UDP endpoint on interface 1 connected to remote.
Result<ConnPtr> DialUDP(const std::shared_ptr<StackState>& st, const Context& ctx, const AddrPort& remote);

// A gateway flow's endpoint: a Conn that counts the datagrams it has taken in.
class FlowEndpoint : public Conn {
 public:
  // Core mutex held: when the endpoint has taken in no more than `n` datagrams, it takes no more: its
  // control block leaves lwIP, so that the flow's next datagram finds no endpoint and starts a new
  // flow, and its reads and writes fail. True when it stopped. Being atomic with lwIP's input, it
  // leaves no datagram between a check of the count and the end.
  virtual bool StopIfTakenLocked(uint64_t n) = 0;
};

// Core mutex held: an endpoint for a flow that a remote node started towards local (any address, the
// stack answers from it), connected to remote.
Result<std::unique_ptr<FlowEndpoint>> BindUDPLocked(const std::shared_ptr<StackState>& st, const AddrPort& local,
                                                    const AddrPort& remote);

}  // namespace kestle::ipstack
