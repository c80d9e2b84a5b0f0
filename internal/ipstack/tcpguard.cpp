#include "internal/ipstack/tcpguard.h"

namespace kestle::ipstack {
namespace {

// Sequence-number order, as lwIP's TCP_SEQ_* macros compute it.
int32_t Diff(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b); }
bool Between(uint32_t a, uint32_t lo, uint32_t hi) { return Diff(a, lo) >= 0 && Diff(a, hi) <= 0; }

// Walks TCP options up to End or their end, calling each(kind) for every option but No-operation;
// false as soon as an option's length byte or length lies outside the options.
template <typename F>
bool WalkOptions(ByteView options, F each) {
  for (size_t i = 0; i < options.size();) {
    if (options[i] == 0) return true;  // End of options
    if (options[i] == 1) {             // No-operation
      i++;
      continue;
    }
    if (i + 1 >= options.size() || options[i + 1] < 2 || i + options[i + 1] > options.size()) return false;
    each(options[i]);
    i += options[i + 1];
  }
  return true;
}

}  // namespace

bool SegmentAcceptable(uint32_t rcvNxt, uint32_t rcvWnd, uint32_t seqno, uint32_t tcplen) {
  // lwIP trims the start when this holds; it is meant only for a start less than tcplen behind.
  if (Between(rcvNxt, seqno + 1, seqno + tcplen - 1) && rcvNxt - seqno >= tcplen) return false;
  // lwIP queues a segment out of order when its start lies inside the window.
  const uint32_t edge = rcvNxt + rcvWnd;
  if (Diff(seqno, rcvNxt) > 0 && rcvWnd > 0 && Between(seqno, rcvNxt, edge - 1) && Diff(seqno + tcplen, edge) > 0) {
    return false;
  }
  return true;
}

bool PastQueuedFin(uint32_t end, uint32_t fin) { return Diff(end, fin) > 0; }

bool TCPOptionsSound(ByteView options) {
  return WalkOptions(options, [](uint8_t) {});
}

bool HasMSSOption(ByteView options) {
  bool mss = false;
  WalkOptions(options, [&mss](uint8_t kind) { mss |= kind == 2; });
  return mss;
}

}  // namespace kestle::ipstack
