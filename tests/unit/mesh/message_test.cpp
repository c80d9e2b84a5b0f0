/*
 * Tests TLV parsing and the message codec: ParseTLV splits bytes into type, length and value
 * records keyed by type, and EncodeMessage builds such records from a payload, a 48-bit sender and
 * destination, a sequence number and a hop limit. DecodeMessage returns the Message together with
 * an error, and keeps the raw input and any fields read before a failure.
 */
#include <gtest/gtest.h>

#include "internal/mesh/message.h"

using namespace kestle;
using namespace kestle::mesh;

namespace {

Bytes Payload(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7);
  return b;
}

// Both addresses fit in 48 bits; EncodeMessage refuses 1 << 48 for either one.
constexpr uint64_t kA = 0x0000A1B2C3D4E5F6ull & 0xFFFFFFFFFFFFull;
constexpr uint64_t kB = 0x123456789ABCull;

}  // namespace

TEST(TLV, ParsesExactlyAndKeepsLastRepeat) {
  // Records: 0x01 with AA, 0x02 with no bytes, then 0x01 again with BB CC, which replaces the
  // first value.
  auto ok = ParseTLV(Bytes{0x01, 0x01, 0xAA, 0x02, 0x00, 0x01, 0x02, 0xBB, 0xCC});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->at(0x01), (Bytes{0xBB, 0xCC}));
  EXPECT_TRUE(ok->at(0x02).empty());
  EXPECT_TRUE(ParseTLV({})->empty());
  // The three inputs are a type with no length, a length of 2 with only one byte, and a record
  // followed by a type with no length.
  for (Bytes bad : {Bytes{0x01}, Bytes{0x01, 0x02, 0xAA}, Bytes{0x01, 0x00, 0x02}})
    EXPECT_TRUE(ParseTLV(bad).error().Is(ErrPacket)) << Hex(bad);
}

TEST(Message, EncodingLimitsAndLayout) {
  // A 203-byte payload is the largest accepted and encodes to 249 bytes; hop limits 0 and 16 are
  // refused.
  auto full = EncodeMessage(Payload(203), kA, kB, 1, 3, 0);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->size(), 249u);
  for (auto bad : {EncodeMessage(Payload(204), kA, kB, 1, 3, 0), EncodeMessage(Payload(1), kA, kB, 1, 0, 0),
                   EncodeMessage(Payload(1), kA, kB, 1, 16, 0), EncodeMessage(Payload(1), 1ull << 48, kB, 1, 3, 0),
                   EncodeMessage(Payload(1), kA, 1ull << 48, 1, 3, 0)})
    EXPECT_TRUE(bad.error().Is(ErrPacket));

  // A broadcast: short address record, no 0x04 record, hop limit forced to 1.
  auto bc = EncodeMessage(Payload(4), kA, 0, 9, 6, 0x01020304);
  ASSERT_TRUE(bc);
  auto tlv = ParseTLV(*bc);
  EXPECT_EQ(tlv->at(0x06), (Bytes{0x02, 0x73, 0x58}));
  EXPECT_FALSE(tlv->contains(0x04));
  EXPECT_EQ(tlv->at(0x22), Bytes{1});
  EXPECT_EQ(Bytes(bc->begin(), bc->begin() + 5), (Bytes{0x06, 0x03, 0x02, 0x73, 0x58}));

  // Sequence numbers touch only payload offsets 15..17, and 17 repeats 16.
  auto s1 = *EncodeMessage(Payload(10), kA, kB, 0x1234, 3, 77);
  auto s2 = *EncodeMessage(Payload(10), kA, kB, 0x5678, 3, 77);
  auto p1 = ParseTLV(s1)->at(0x05), p2 = ParseTLV(s2)->at(0x05);
  for (size_t i = 0; i < p1.size(); ++i) EXPECT_EQ(p1[i] != p2[i], i >= 15 && i <= 17) << i;
  EXPECT_EQ(p1[17], p1[16]);
  // 0x1234 is stored big-endian at offsets 15..16, so offset 16 holds 0x34, and offset 17 copies
  // it.
  EXPECT_EQ(p1[17], 0x34);
}

TEST(Message, RoundTripAndDecodingFailures) {
  for (uint64_t dst : {kB, uint64_t{0}}) {
    auto enc = *EncodeMessage(Payload(50), kA, dst, 5, 4, 123);
    auto [m, err] = DecodeMessage(enc);
    ASSERT_FALSE(err);
    EXPECT_EQ(m.Sender, kA);
    EXPECT_EQ(m.Destination, dst);
    EXPECT_EQ(m.App, kAppNumber);
    EXPECT_EQ(m.Data, Payload(50));
    // Without a 0x20 record, Hops stays 0.
    EXPECT_EQ(m.Hops, 0);
    EXPECT_EQ(m.Raw, enc);
  }
  auto enc = *EncodeMessage(Payload(20), kA, kB, 5, 4, 123);
  // The payload CRC is the last two bytes of the 0x05 record, which sits before the 3-byte hop record.
  Bytes bad_crc = enc;
  bad_crc[bad_crc.size() - 4] ^= 1;
  auto [m1, e1] = DecodeMessage(bad_crc);
  EXPECT_TRUE(e1.Is(ErrPacket));
  EXPECT_EQ(m1.Raw, bad_crc);
  EXPECT_EQ(m1.Sender, kA) << "fields found before the failure are kept";

  Bytes bad_marker = enc;
  size_t payload_at = 2 + 10 + 2 + 3 + 2;  // address and 0x04 records, then the 0x05 header
  // Changing payload byte 18 does not fail the decode; it only leaves Data empty.
  bad_marker[payload_at + 18] = 'X';
  auto [m2, e2] = DecodeMessage(bad_marker);
  EXPECT_FALSE(e2);
  EXPECT_TRUE(m2.Data.empty());

  Bytes hops = enc;
  // An appended 0x20 record with value 03 00 sets Hops to 3.
  hops.insert(hops.end(), {0x20, 0x02, 0x03, 0x00});
  EXPECT_EQ(DecodeMessage(hops).first.Hops, 3);

  EXPECT_TRUE(DecodeMessage(Bytes{0x06, 0x09, 0, 0x73, 0x58, 1, 2, 3, 4, 5, 6}).second.Is(ErrPacket));
  auto [bc, e3] = DecodeMessage(Bytes{0x06, 0x03, 0x02, 0x73, 0x58});
  EXPECT_FALSE(e3);
  EXPECT_EQ(bc.Destination, 0u);
  EXPECT_EQ(bc.App, 0x7358);
  auto [empty, e4] = DecodeMessage({});
  EXPECT_FALSE(e4);
  EXPECT_TRUE(empty.Empty());
  EXPECT_TRUE(DecodeMessage(Bytes{0x05, 0x02, 0xFB, 0x10}).second.Is(ErrPacket)) << "short payload record";
}
