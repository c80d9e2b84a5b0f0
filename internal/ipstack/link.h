// The IP side of the engine: the node's IP stack as the engine sees it. The engine carries the
// packets the stack sends over the mesh (ReadOutbound), hands it the packets that arrive
// (InjectInbound), and dials through it. Stack implements it; linktest.h has a fake.
#pragma once

#include <cstdint>

#include "internal/base/bytes.h"
#include "internal/base/conn.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace kestle::ipstack {

class IPSide : public Dialer {
 public:
  // Waits for the next packet the stack sends: fails with the context's error when ctx ends first,
  // with ErrNetClosed once closed. Safe from any thread.
  virtual Result<Bytes> ReadOutbound(const Context& ctx) = 0;
  // Hands one inbound IP packet to the stack; protocol is NetworkProtocol(packet) (0x0800 or 0x86DD).
  virtual void InjectInbound(uint16_t protocol, ByteView packet) = 0;
  // Ends every connection and wakes ReadOutbound. Only the first call acts; safe from any thread.
  virtual void Close() = 0;
};

}  // namespace kestle::ipstack
