#include "internal/ipstack/tcpguard.h"

#include <algorithm>

namespace kestle::ipstack {
namespace {

// Sequence-number order, as lwIP's TCP_SEQ_* macros compute it.
int32_t Diff(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b); }
bool Between(uint32_t a, uint32_t lo, uint32_t hi) { return Diff(a, lo) >= 0 && Diff(a, hi) <= 0; }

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
  for (size_t i = 0; i < options.size();) {
    if (options[i] == 0) return true;  // End of options
    if (options[i] == 1) {             // No-operation
      i++;
      continue;
    }
    if (i + 1 >= options.size() || options[i + 1] < 2 || i + options[i + 1] > options.size()) return false;
    i += options[i + 1];
  }
  return true;
}

bool HasMSSOption(ByteView options) {
  for (size_t i = 0; i < options.size() && options[i] != 0;) {
    if (options[i] == 2) return true;
    i += options[i] == 1 || i + 1 >= options.size() ? 1 : std::max<size_t>(options[i + 1], 1);
  }
  return false;
}

}  // namespace kestle::ipstack
