// The check of IPv6 extension-header chains that stands before lwIP's own parsing.
#include <gtest/gtest.h>

#include "internal/ipstack/exthdr.h"
#include "tests/unit/ipstack/packets.h"

namespace kestle::ipstack::testing {
namespace {

Bytes Hex(std::string_view h) { return *Unhex(h); }

// A packet with the given first next header and payload, and a payload length field of its own.
Bytes Raw(uint8_t next, ByteView payload, int plen = -1) {
  Bytes p = {0x60, 0, 0, 0};
  // The payload length field goes in bytes 4 and 5, big-endian: a negative plen writes the real
  // payload size, otherwise plen as given, so a case can claim more or fewer bytes than follow
  // (plen 3 over a 2-byte payload).
  AppendBE(p, plen < 0 ? payload.size() : static_cast<size_t>(plen), 2);
  // Byte 6 is the first next header, where the chain under test begins, and byte 7 the hop limit.
  p.push_back(next);
  p.push_back(64);
  // Fills the source and destination addresses with ones up to the 40-byte fixed header; their
  // value plays no part in the check.
  p.resize(40, 1);
  // The payload directly follows the fixed header, so the packet's length is 40 plus the payload's
  // size.
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

TEST(ExtensionHeaders, SoundAndUnsoundChains) {
  struct Case {
    const char* what;
    uint8_t next;
    std::string payload;  // hex
    // The verdict ExtensionHeadersSound must give for the whole packet.
    bool sound;
    // Left at -1 unless a case needs a length field that disagrees with its payload.
    int plen = -1;
  };
  const Case cases[] = {
      {"no payload, no next header", 59, "", true},
      {"no payload, UDP", 17, "", true},  // the transport's own checks drop it
      {"payload length past the packet", 17, "0000", false, 3},
      {"bytes past the payload length are not read", 59, "00", true, 0},
      {"hop-by-hop missing", 0, "", false},
      {"routing missing", 43, "", false},
      {"destination options missing", 60, "", false},
      {"fragment missing", 44, "", false},
      {"hop-by-hop cut short", 0, "3b000000", false},
      {"hop-by-hop padded with Pad1", 0, "3b00000000000000", true},
      {"hop-by-hop PadN to the end", 0, "3b00010400000000", true},
      {"option type at the last byte, length past the header", 0, "3b00000000000004", false},
      {"option length past the header", 0, "3b00010500000000", false},
      {"option length past the header, more bytes after", 0, "3b0001050000000011111111", false},
      {"header length past the payload", 0, "3b01000000000000", false},
      {"two-unit header", 60,
       "3b01"
       "0104000000000000"
       "010400000000",
       true},
      {"options then routing then UDP", 0,
       "2b00010400000000"
       "1100000000000000",
       true},
      {"routing header length past the payload", 43, "1101000000000000", false},
      {"atomic fragment then hop-by-hop cut short", 44,
       "0000000012345678"
       "3b00",
       false},
      {"first fragment, chain ends inside it", 44,
       "3c000001abcdef01"
       "1100010400000000"
       "0000",
       true},
      {"first fragment, chain cut at its end", 44,
       "3c000001abcdef01"
       "1101010400000000",
       false},
      {"later fragment of UDP", 44, "110000081234567800", true},
      {"later fragment naming destination options", 44, "3c0000081234567800", false},
      {"later fragment naming hop-by-hop", 44, "000000091234567800", false},
      {"ICMPv6 after a hop-by-hop header", 0,
       "3a00050200000100"
       "8000",
       true},
  };
  for (const Case& c : cases) {
    Bytes payload = Hex(c.payload);
    // Each case is built through Raw and judged alone; on failure its description names it.
    EXPECT_EQ(ExtensionHeadersSound(Raw(c.next, payload, c.plen)), c.sound) << c.what;
  }
  // Thirty-nine bytes, one short of the fixed header, all 0x60 so the first still reads as version
  // 6.
  EXPECT_FALSE(ExtensionHeadersSound(Bytes(39, 0x60))) << "shorter than the fixed header";
}

}  // namespace
}  // namespace kestle::ipstack::testing
