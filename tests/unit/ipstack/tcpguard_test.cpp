// The guard against TCP segments that lwIP 2.1.3 mishandles.
#include <gtest/gtest.h>

#include "internal/ipstack/tcpguard.h"

namespace kestle::ipstack {
namespace {

// The cases mark the exact edges of what is refused. A segment 0x7fffffff behind rcvNxt passes,
// one 0x80000000 behind fails, and one 0x80000001 behind counts as ahead. Past the window, n+100
// with length w-100 ends exactly at n+w and passes, while length w-99 reaches n+w+1 and fails.
TEST(SegmentAcceptable, RefusesOnlyWhatLwipMishandles) {
  struct Case {
    const char* what;
    uint32_t rcvNxt, rcvWnd, seqno, tcplen;
    bool ok;
  };
  // n is large enough that n - 0x80000000 wraps in uint32_t, so the half-space cases also cross
  // zero. The rcvNxt=5 case checks the same edge from the other side of the wrap.
  const uint32_t n = 1001, w = 8192;
  const Case cases[] = {
      {"in order", n, w, n, 100, true},
      {"in order, longer than the window (lwIP trims it)", n, w, n, w + 500, true},
      {"overlapping the start (lwIP trims it)", n, w, n - 50, 100, true},
      {"an old duplicate", n, w, n - 100, 100, true},
      {"FIN 2^31 behind", n, w, n - 0x80000000u, 1, false},
      {"data 2^31 behind", n, w, n - 0x80000000u, 1, false},
      {"FIN 2^31 - 1 behind", n, w, n - 0x7fffffff, 1, true},
      {"FIN 2^31 + 1 behind (ahead, in lwIP's order)", n, w, n - 0x80000001u, 1, true},
      {"the same across the wrap", 5, w, 5u - 0x80000000u, 1, false},
      {"out of order, inside the window", n, w, n + 100, w - 100, true},
      {"out of order, one past the right edge", n, w, n + 100, w - 99, false},
      {"out of order FIN at the right edge", n, w, n + w - 1, 1, true},
      {"out of order data and FIN past the right edge", n, w, n + w - 10, 11, false},
      {"beyond the window altogether (lwIP drops it)", n, w, n + w, 100, true},
      {"zero window, a probe at the next byte", n, 0, n, 1, true},
      {"zero window, data further on", n, 0, n + 1, 1, true},
  };
  // Each failure is labelled with its case's description, so a broken edge can be identified.
  for (const Case& c : cases) {
    EXPECT_EQ(SegmentAcceptable(c.rcvNxt, c.rcvWnd, c.seqno, c.tcplen), c.ok) << c.what;
  }
}

TEST(TCPOptionsSound, LengthsInsideTheOptions) {
  struct Case {
    const char* hex;
    bool ok;
  };
  // Unknown kinds of length 5 through 10 pass whenever they fit. The last case declares 10 bytes
  // but supplies only 9.
  const Case cases[] = {
      {"", true},
      {"020405b4", true},    // MSS
      {"01010402", true},    // two no-ops, SACK permitted
      {"00ffffff", true},    // End: the rest is not read
      {"0204", false},       // MSS cut short
      {"01010102", false},   // a kind at the last byte, its length outside
      {"fe", false},         // the same alone
      {"fe01", false},       // length below 2
      {"fe05000000", true},  // unknown kind, length 5
      {"fe0600000000", true},
      {"fe07000000000000", true},
      {"fe0900000000000000", true},
      {"fe0a0000000000000000", true},
      {"fe0a00000000000000", false},  // length past the end
  };
  for (const Case& c : cases) EXPECT_EQ(TCPOptionsSound(*Unhex(c.hex)), c.ok) << c.hex;
}

TEST(HasMSSOption, FindsItAmongTheOthers) {
  for (const char* hex : {"020405b4", "0101020405b4", "0402020405b4", "fe05000000020405b4"}) {
    EXPECT_TRUE(HasMSSOption(*Unhex(hex))) << hex;
  }
  // The third case places the MSS bytes after End, which the earlier test shows stops the reading,
  // so it must not be found.
  for (const char* hex : {"", "01010402", "00020405b4", "fe0502000000", "080a0000000200000000"}) {
    EXPECT_FALSE(HasMSSOption(*Unhex(hex))) << hex;
  }
}

}  // namespace
}  // namespace kestle::ipstack
