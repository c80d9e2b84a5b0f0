#include "internal/ipstack/exthdr.h"

namespace kestle::ipstack {
namespace {

constexpr size_t kHeader = 40;
constexpr uint8_t kHopByHop = 0, kRouting = 43, kFragment = 44, kNoNext = 59, kDestOpts = 60;
constexpr uint8_t kPad1 = 0;

bool Walked(uint8_t next) { return next == kHopByHop || next == kRouting || next == kFragment || next == kDestOpts; }

// Type-length-value options fill an options header from byte 2 to its end; Pad1 is one byte alone.
bool OptionsSound(ByteView h) {
  for (size_t o = 2; o < h.size();) {
    if (h[o] == kPad1) {
      o++;
      continue;
    }
    if (o + 2 > h.size()) return false;
    o += 2 + size_t{h[o + 1]};
    if (o > h.size()) return false;
  }
  return true;
}

}  // namespace

bool ExtensionHeadersSound(ByteView packet) {
  if (packet.size() < kHeader) return false;
  const size_t end = kHeader + LoadBE(packet.subspan(4, 2));
  if (end > packet.size()) return false;
  ByteView rest = packet.subspan(kHeader, end - kHeader);
  uint8_t next = packet[6];
  for (;;) {
    switch (next) {
      case kNoNext: return true;
      case kHopByHop:
      case kDestOpts:
      case kRouting: {
        if (rest.size() < 8) return false;
        size_t len = 8 * (1 + size_t{rest[1]});
        if (len > rest.size()) return false;
        if (next != kRouting && !OptionsSound(rest.first(len))) return false;
        next = rest[0];
        rest = rest.subspan(len);
        break;
      }
      case kFragment: {
        if (rest.size() < 8) return false;
        const bool later = (LoadBE(rest.subspan(2, 2)) & 0xfff8) != 0;
        next = rest[0];
        rest = rest.subspan(8);
        if (later) return !Walked(next);
        break;  // a first fragment or a whole packet: the chain goes on here
      }
      default: return true;  // an upper-layer header: lwIP's protocol checks take over
    }
  }
}

}  // namespace kestle::ipstack
