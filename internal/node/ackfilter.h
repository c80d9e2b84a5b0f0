// Fewer bare acknowledgements on the air (RFC 3449, ACK filtering at the link's queue). Every
// message costs the whole channel a pacing interval, and a receiver acknowledges each segment by
// itself when segments arrive further apart than its delayed-ACK timer. So a TCP segment that only
// acknowledges waits a short, bounded time in the transmit queue, and a later segment of the same
// flow that acknowledges as much or more takes its place (a later bare ACK keeps the first one's
// deadline, so an ACK stream is never held longer than the bound). What the other end must see
// every time goes at once and is never replaced: duplicate acknowledgements and SACK (the sender's
// loss signal) and the acknowledgement that ends a recovery, a window reopened after zero, SYN,
// FIN and RST. Nothing else changes: the packets that go are the packets the stack made.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/walltime.h"
#include "internal/node/engine_internal.h"

namespace kestle::mesh {

// The TCP fields the filter reads from an IP packet.
struct tcpSegment {
  std::array<uint8_t, 36> flow{};  // source and destination address (IPv4 as 16 bytes) and ports
  uint32_t seq = 0, ack = 0;
  uint16_t window = 0;
  uint8_t flags = 0;
  size_t payload = 0;
  bool sack = false;  // carries SACK blocks
};
// The segment of a TCP packet over IPv4 or IPv6 (no extension headers, not fragmented); nothing for
// any other packet.
std::optional<tcpSegment> parseTCP(ByteView packet);

class ackFilter {
 public:
  // `interval`: the pacing of sends; the hold is a number of intervals, bounded so that a full
  // segment's round trip stays clear of the stack's 5 s minimum retransmission timeout.
  explicit ackFilter(Duration interval);
  Duration Hold() const { return hold_; }

  // Appends the transmissions of one outgoing IP packet (its frames, in order) to the queue, holding
  // or replacing as above.
  void Enqueue(std::vector<transmission>& queue, ByteView packet, std::vector<transmission> frames, Time now);

 private:
  struct flowState {
    bool seen = false;          // an acknowledgement of the flow went or waits
    uint32_t ack = 0;           // the highest one
    uint16_t window = 0;        // and its window
    bool recovering = false;    // a duplicate or SACK went: the next advance goes at once
    std::optional<Bytes> held;  // the frame of the held acknowledgement, while it may still wait
  };
  void forgetIdle();

  Duration interval_, hold_;
  std::map<std::array<uint8_t, 36>, flowState> flows_;
};

}  // namespace kestle::mesh
