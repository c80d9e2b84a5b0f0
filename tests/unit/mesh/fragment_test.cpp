/*
 * Tests for the Fragmenter, which turns one packet into frames no larger than its size limit, and
 * the Reassembler, which rebuilds packets from frames fed in any order together with an arrival
 * time. Link gives a send and a receive Codec whose local and peer addresses are swapped, so what
 * one side compresses the other side decompresses. Whole frames have an 11-byte header: "GI",
 * version 3, a 4-byte ID and a CRC32 of the uncompressed packet. Chunk frames have a 15-byte
 * header (version 2, or 1 in legacy mode) that adds a 2-byte offset and a 2-byte total. The
 * Reassembler keeps unfinished packets in Pending, keyed by ID, and recent deliveries in Done;
 * both expire after 180 seconds.
 */
#include "internal/mesh/fragment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "internal/mesh/address.h"
#include "tests/unit/mesh/packets.h"

namespace kestle::mesh {
namespace {

using namespace std::chrono_literals;
using testing::Filler;
using testing::IPv4Packet;

IPAddr IP(const char* s) { return IPAddr::Parse(s).value(); }

struct Link {
  Codec send;
  Codec recv;
  // recv's local addresses are send's peer addresses, so a packet compressed from Local4 to Peer4
  // on send decompresses on recv back to the same addresses.
  explicit Link(bool legacy = false) {
    send = {IP("10.77.1.1"), IP("10.77.2.2"), IP("fd11:2233:4455::a1"), IP("fd11:2233:4455::b2"), legacy};
    recv = {send.Peer4, send.Local4, send.Peer6, send.Local6, legacy};
  }
};

// An IPv4 TCP packet between the pair whose compressed form is 3 bytes plus the payload.
Bytes PacketCompressingTo(const Link& l, size_t compressed, uint8_t seed = 0) {
  // The payload is compressed - 3 filler bytes, so compressed must be at least 3. For example, 186
  // gives 183 payload bytes, which fill a 197-byte whole frame exactly (11 + 186).
  return IPv4Packet({.id = 0, .proto = 6, .src = l.send.Local4, .dst = l.send.Peer4}, Filler(compressed - 3, seed));
}

// A chunk frame with any header values.
Bytes ChunkFrame(uint8_t version, uint32_t id, size_t offset, size_t total, uint32_t crc, ByteView chunk) {
  // Header layout: magic, version, ID (4 bytes), offset (2), total (2), CRC (4), which is 15 bytes
  // before the chunk data.
  Bytes f = {'G', 'I', version};
  AppendBE(f, id, 4);
  AppendBE(f, offset, 2);
  AppendBE(f, total, 2);
  AppendBE(f, crc, 4);
  f.insert(f.end(), chunk.begin(), chunk.end());
  return f;
}

// A fixed start time, 1000 hours past the clock's zero, shared by the reassembly tests.
const TimePoint t0 = TimePoint() + 1000h;

TEST(Fragment, FrameLayout) {
  Link l;
  Fragmenter f = NewFragmenter(l.send, 197);
  // Encode advances ID before stamping it, so the frames below carry 42, and then 43 for the next
  // packet.
  f.ID = 41;

  Bytes p186 = PacketCompressingTo(l, 186);
  auto one = f.Encode(p186);
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  const Bytes& w = (*one)[0];
  EXPECT_EQ(w.size(), 197u);
  // Bytes 3..6 hold the ID 42; the next four bytes hold the CRC of the uncompressed packet, not of
  // the compressed bytes.
  EXPECT_EQ(Bytes(w.begin(), w.begin() + 7), Bytes({'G', 'I', 3, 0, 0, 0, 42}));
  EXPECT_EQ(LoadBE(ByteView(w).subspan(7, 4)), Crc32(p186));
  EXPECT_EQ(Bytes(w.begin() + 11, w.end()), *l.send.Compress(p186));

  // 187 compressed bytes need 198 bytes as a whole frame, one more than the limit, so the packet
  // goes as chunks of 197 - 15 = 182 bytes: 182 + 5.
  Bytes p187 = PacketCompressingTo(l, 187);
  auto two = f.Encode(p187);
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 2u);
  const Bytes &a = (*two)[0], &b = (*two)[1];
  EXPECT_EQ(a.size(), 15u + 182);
  EXPECT_EQ(b.size(), 15u + 5);
  Bytes c = *l.send.Compress(p187);
  EXPECT_EQ(a, ChunkFrame(2, 43, 0, 187, Crc32(p187), ByteView(c).first(182)));
  EXPECT_EQ(b, ChunkFrame(2, 43, 182, 187, Crc32(p187), ByteView(c).subspan(182)));

  // Legacy: even the smallest packet travels in a version-1 chunk frame.
  Link legacy(true);
  // Legacy mode accepts a 200-byte limit, which mesh mode refuses above 197; ID 0xFFFFFFFF + 1
  // wraps to 0.
  Fragmenter g = NewFragmenter(legacy.send, 200);
  g.ID = 0xFFFFFFFF;
  Bytes small = PacketCompressingTo(legacy, 3);
  auto v1 = g.Encode(small);
  ASSERT_TRUE(v1);
  ASSERT_EQ(v1->size(), 1u);
  EXPECT_EQ((*v1)[0], ChunkFrame(1, 0, 0, 3, Crc32(small), *legacy.send.Compress(small))) << "the ID wraps to 0";

  // The largest packet: 8 frames in mesh mode, 7 in peer mode.
  Bytes big =
      IPv4Packet({.proto = 6, .src = IP("192.0.2.1"), .dst = IP("192.0.2.2"), .options = {1, 1, 1, 0}}, Filler(1256));
  // The counts follow the data per chunk frame: 182 bytes at a 197-byte limit and 185 bytes at a
  // 200-byte legacy limit.
  EXPECT_EQ(f.Encode(big)->size(), 8u);
  EXPECT_EQ(g.Encode(big)->size(), 7u);
}

TEST(Fragment, FrameSizeLimits) {
  Bytes packet = PacketCompressingTo(Link(), 40);
  // Limits taken by Encode: mesh mode 16..197, legacy 16..231. A 15-byte frame would carry only a
  // chunk header and no data.
  struct Case {
    size_t size;
    bool legacy;
    bool ok;
  } cases[] = {{15, false, false}, {16, false, true}, {197, false, true}, {198, false, false}, {231, false, false},
               {15, true, false},  {16, true, true},  {198, true, true},  {231, true, true},   {232, true, false}};
  for (const auto& tc : cases) {
    Fragmenter f = NewFragmenter(Link(tc.legacy).send, tc.size);
    uint32_t id = f.ID;
    auto frames = f.Encode(packet);
    EXPECT_EQ(frames.has_value(), tc.ok) << tc.size << " legacy " << tc.legacy;
    if (!tc.ok) {
      EXPECT_TRUE(frames.error().Is(ErrPacket));
      // The ID is checked to be unchanged after a refusal.
      EXPECT_EQ(f.ID, id) << "a refused packet uses no identifier";
    }
    for (const Bytes& fr : frames.value_or(std::vector<Bytes>{})) EXPECT_LE(fr.size(), tc.size);
  }
  Fragmenter f = NewFragmenter(Link().send, 197);
  // Filler bytes are not a packet the codec takes, so Encode refuses them even at a valid limit.
  EXPECT_TRUE(f.Encode(Filler(30)).error().Is(ErrPacket));
}

// Many packets, their frames shuffled together and some fed twice: each packet comes out once.
TEST(Fragment, AnyOrderWithDuplicatesYieldsEachPacketOnce) {
  // A fixed seed makes every shuffle and size repeatable.
  std::mt19937_64 rng(7);
  for (bool legacy : {false, true}) {
    Link l(legacy);
    Fragmenter f = NewFragmenter(l.send, legacy ? 200 : 197);
    Reassembler r = NewReassembler(l.recv);
    for (int round = 0; round < 30; ++round) {
      std::vector<Bytes> packets;
      std::vector<Bytes> frames;
      for (int i = 0; i < 6; ++i) {
        // Compressed sizes range from 4 to 1203 bytes, so packets span from one frame to several.
        packets.push_back(PacketCompressingTo(l, 4 + rng() % 1200, static_cast<uint8_t>(rng())));
        auto fr = f.Encode(packets.back());
        ASSERT_TRUE(fr);
        for (const Bytes& x : *fr) {
          frames.push_back(x);
          // About a third of the frames are fed twice, both before and after their packet
          // completes.
          if (rng() % 3 == 0) frames.push_back(x);
        }
      }
      std::shuffle(frames.begin(), frames.end(), rng);
      std::vector<Bytes> out;
      for (const Bytes& x : frames) {
        // Rounds are one second apart, so across 30 rounds nothing reaches the 180-second expiry;
        // the Done records absorb the duplicates that arrive after a delivery.
        auto got = r.Feed(x, t0 + std::chrono::seconds(round));
        ASSERT_TRUE(got) << TextOf(got);
        if (*got) out.push_back(**got);
      }
      std::sort(packets.begin(), packets.end());
      std::sort(out.begin(), out.end());
      ASSERT_EQ(out, packets) << "round " << round;
      // Every packet of the round was completed, so no partial entry is left over.
      EXPECT_TRUE(r.Pending.empty());
    }
  }
}

TEST(Fragment, DeliveredPacketsAreSuppressedFor180Seconds) {
  Link l;
  Fragmenter f = NewFragmenter(l.send, 197);
  Reassembler r = NewReassembler(l.recv);
  // 300 compressed bytes make two chunk frames at the 197-byte limit: 182 + 118.
  Bytes packet = PacketCompressingTo(l, 300);
  auto frames = *f.Encode(packet);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_FALSE(*r.Feed(frames[1], t0));
  EXPECT_EQ(**r.Feed(frames[0], t0 + 1s), packet);

  // The delivery happened at t0 + 1s, so t0 + 180s is still inside the window, and each frame is
  // swallowed without starting a Pending entry.
  for (const Bytes& x : frames) {
    auto again = r.Feed(x, t0 + 1s + 179s);
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
  }
  EXPECT_TRUE(r.Pending.empty());

  // 180 seconds after delivery the record is gone: the frames start a new packet.
  EXPECT_FALSE(*r.Feed(frames[0], t0 + 181s));
  // Only the frame fed at 181 s is pending; it is a new entry, not the old one brought back.
  EXPECT_EQ(r.Pending.size(), 1u);
  EXPECT_EQ(**r.Feed(frames[1], t0 + 182s), packet);
}

TEST(Fragment, IncompletePacketsExpire) {
  Link l;
  Fragmenter f = NewFragmenter(l.send, 100);
  Reassembler r = NewReassembler(l.recv);
  // At a 100-byte limit each chunk carries 85 bytes, so 250 bytes make 85 + 85 + 80, which is
  // three frames.
  Bytes packet = PacketCompressingTo(l, 250);
  auto frames = *f.Encode(packet);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_FALSE(*r.Feed(frames[0], t0));
  EXPECT_FALSE(*r.Feed(frames[1], t0 + 179s));  // does not refresh the first arrival
  EXPECT_FALSE(*r.Feed(frames[1], t0 + 179s));
  // At 180 s the pending packet is dropped before the last frame is looked at.
  EXPECT_FALSE(*r.Feed(frames[2], t0 + 180s));
  // Expiry counts from the first frame's arrival and takes effect at exactly 180 s.
  ASSERT_EQ(r.Pending.size(), 1u);
  EXPECT_EQ(r.Pending.begin()->second.Parts.size(), 1u) << "the late frame started afresh";
  EXPECT_FALSE(*r.Feed(frames[0], t0 + 181s));
  EXPECT_EQ(**r.Feed(frames[1], t0 + 182s), packet);

  // Expiry happens on any call, even for a frame that is refused.
  EXPECT_FALSE(*r.Feed(frames[0], t0 + 200s));  // still remembered as delivered
  // The delivery at 182 s is still held in Done at 200 s.
  EXPECT_EQ(r.Done.size(), 1u);
  EXPECT_TRUE(r.Feed(Bytes{'x'}, t0 + 1000s).error().Is(ErrPacket));
  EXPECT_TRUE(r.Pending.empty());
  EXPECT_TRUE(r.Done.empty());
}

TEST(Fragment, RefusedFrames) {
  Link l, legacy(true);
  Bytes c = *l.send.Compress(PacketCompressingTo(l, 40));
  // Frames built by hand with a CRC of 0: v2 is a single chunk covering all 40 bytes, v3 is a
  // whole frame with ID 1.
  Bytes v2 = ChunkFrame(2, 1, 0, 40, 0, c);
  Bytes v3 = {'G', 'I', 3, 0, 0, 0, 1, 0, 0, 0, 0};
  v3.insert(v3.end(), c.begin(), c.end());
  struct Case {
    const char* name;
    Bytes frame;
    bool legacy = false;
  } cases[] = {
      {"11 bytes", Bytes(v3.begin(), v3.begin() + 11)},
      {"198 bytes without legacy", ChunkFrame(2, 1, 0, 1281, 0, Filler(183))},
      {"232 bytes with legacy", ChunkFrame(1, 1, 0, 1281, 0, Filler(217)), true},
      {"magic", Bytes({'G', 'J', 3, 0, 0, 0, 1, 0, 0, 0, 0, 0x00})},
      {"version 1 without legacy", ChunkFrame(1, 1, 0, 40, 0, c)},
      {"version 4", ChunkFrame(4, 1, 0, 40, 0, c)},
      {"version 2 with legacy", v2, true},
      {"version 3 with legacy", v3, true},
      {"chunk frame of 15 bytes", Bytes(v2.begin(), v2.begin() + 15)},
      {"total 0", ChunkFrame(2, 1, 0, 0, 0, Filler(1))},
      {"total 1282", ChunkFrame(2, 1, 0, 1282, 0, Filler(10))},
      {"past the total", ChunkFrame(2, 1, 35, 40, 0, Filler(10))},
  };
  // The cases cover: a header with no data, sizes above the 197-byte and 231-byte ceilings, a
  // wrong magic, versions that don't match the mode, a chunk with no data, totals outside 1..1281,
  // and a chunk ending past its total (35 + 10 > 40). None of them leaves a Pending entry.
  for (const auto& tc : cases) {
    Reassembler r = NewReassembler(tc.legacy ? legacy.recv : l.recv);
    auto got = r.Feed(tc.frame, t0);
    ASSERT_FALSE(got) << tc.name;
    EXPECT_TRUE(got.error().Is(ErrPacket)) << tc.name;
    EXPECT_TRUE(r.Pending.empty()) << tc.name;
  }
  // Bounds that hold: a 12-byte whole frame, a 231-byte legacy frame.
  Reassembler r = NewReassembler(l.recv);
  // 15 + 182 = 197 bytes with a total of 1281 is accepted and waits in Pending; the legacy frame
  // below is 15 + 216 = 231 bytes.
  EXPECT_FALSE(*r.Feed(ChunkFrame(2, 9, 0, 1281, 0, Filler(182)), t0));
  Reassembler rl = NewReassembler(legacy.recv);
  EXPECT_FALSE(*rl.Feed(ChunkFrame(1, 9, 0, 1281, 0, Filler(216)), t0));
  auto tiny = r.Feed(Bytes({'G', 'I', 3, 0, 0, 0, 1, 0, 0, 0, 0, 0x00}), t0);
  EXPECT_TRUE(tiny.error().Is(ErrPacket)) << "a 1-byte packet passes the frame check, not decompression";
}

TEST(Fragment, ConflictingFramesDiscardThePacket) {
  Link l;
  Reassembler r = NewReassembler(l.recv);
  Bytes a = Filler(20), b = Filler(20, 1);
  // Overlap at another offset.
  EXPECT_FALSE(*r.Feed(ChunkFrame(2, 5, 0, 100, 7, a), t0));
  // The chunk at 10..30 overlaps the stored chunk at 0..20; the whole pending packet is dropped,
  // not just the new frame.
  EXPECT_TRUE(r.Feed(ChunkFrame(2, 5, 10, 100, 7, a), t0).error().Is(ErrPacket));
  EXPECT_TRUE(r.Pending.empty());
  // Same offset, other bytes.
  EXPECT_FALSE(*r.Feed(ChunkFrame(2, 5, 0, 100, 7, a), t0));
  EXPECT_TRUE(r.Feed(ChunkFrame(2, 5, 0, 100, 7, b), t0).error().Is(ErrPacket));
  // Same offset, shorter chunk.
  EXPECT_FALSE(*r.Feed(ChunkFrame(2, 5, 0, 100, 7, a), t0));
  EXPECT_TRUE(r.Feed(ChunkFrame(2, 5, 0, 100, 7, ByteView(a).first(10)), t0).error().Is(ErrPacket));
  // Other total length or CRC.
  EXPECT_FALSE(*r.Feed(ChunkFrame(2, 5, 0, 100, 7, a), t0));
  EXPECT_TRUE(r.Feed(ChunkFrame(2, 5, 20, 101, 7, a), t0).error().Is(ErrPacket));
  EXPECT_TRUE(r.Pending.empty());
  // Adjacent chunks do not overlap.
  EXPECT_FALSE(*r.Feed(ChunkFrame(2, 5, 0, 100, 7, a), t0));
  // The chunks at 0..20 and 20..40 touch without overlapping, so both are kept under ID 5.
  EXPECT_FALSE(*r.Feed(ChunkFrame(2, 5, 20, 100, 7, a), t0));
  EXPECT_EQ(r.Pending.at(5).Parts.size(), 2u);
}

TEST(Fragment, SameIdentifierOtherCRC) {
  Link l;
  Fragmenter f = NewFragmenter(l.send, 100);
  Reassembler r = NewReassembler(l.recv);
  Bytes p1 = PacketCompressingTo(l, 150, 1), p2 = PacketCompressingTo(l, 150, 2);
  auto f1 = *f.Encode(p1);
  f.ID--;  // the next packet reuses the identifier
  auto f2 = *f.Encode(p2);
  // Bytes 3..6 are the ID field, which both packets share.
  ASSERT_EQ(LoadBE(ByteView(f1[0]).subspan(3, 4)), LoadBE(ByteView(f2[0]).subspan(3, 4)));
  EXPECT_FALSE(*r.Feed(f1[0], t0));
  // An ID already pending with another CRC discards the old entry, and the new frame is not stored
  // either, so Pending is empty.
  EXPECT_TRUE(r.Feed(f2[0], t0).error().Is(ErrPacket));
  EXPECT_TRUE(r.Pending.empty());
  // Feeding the second frame first and then the refused one again completes p2.
  EXPECT_FALSE(*r.Feed(f2[1], t0));
  EXPECT_EQ(**r.Feed(f2[0], t0), p2);
}

TEST(Fragment, CRCMismatchIsRefusedAndNotRemembered) {
  Link l;
  Codec other = l.recv;
  other.Peer4 = IP("10.77.9.9");  // rebuilds another source address
  Fragmenter f = NewFragmenter(l.send, 197);
  Reassembler wrong = NewReassembler(other);
  auto frames = *f.Encode(PacketCompressingTo(l, 50));
  // The rebuilt packet carries another source address, so its CRC32 no longer matches the frame's
  // CRC.
  EXPECT_TRUE(wrong.Feed(frames[0], t0).error().Is(ErrPacket));
  EXPECT_TRUE(wrong.Done.empty());
  EXPECT_TRUE(wrong.Pending.empty());
}

TEST(Fragment, EvictionFollowsArrivalTimes) {
  Link l;
  Reassembler r = NewReassembler(l.recv);
  // ID 101 arrives at t0, ID 100 at t0+5s and the other 30 at t0+10s, which fills Pending to its
  // 32 entries.
  for (uint32_t id = 0; id < 32; ++id)
    ASSERT_FALSE(*r.Feed(ChunkFrame(2, 100 + id, 0, 100, 0, Filler(20)), t0 + std::chrono::seconds(id == 0   ? 5
                                                                                                   : id == 1 ? 0
                                                                                                             : 10)));
  // Identifier 101 arrived first (t0): the 33rd evicts it.
  EXPECT_FALSE(*r.Feed(ChunkFrame(2, 200, 0, 100, 0, Filler(20)), t0 + 20s));
  EXPECT_EQ(r.Pending.size(), 32u);
  EXPECT_FALSE(r.Pending.contains(101));
  // A single-frame packet also evicts the oldest (now 100), though it completes at once.
  Fragmenter f = NewFragmenter(l.send, 197);
  Bytes packet = PacketCompressingTo(l, 50);
  EXPECT_EQ(**r.Feed((*f.Encode(packet))[0], t0 + 21s), packet);
  EXPECT_EQ(r.Pending.size(), 31u);
  EXPECT_FALSE(r.Pending.contains(100));

  // Done keeps at most 256 deliveries, dropping the oldest.
  Reassembler d = NewReassembler(l.recv);
  std::vector<Bytes> first;
  // Each Encode gets a fresh ID, so the 257 deliveries of the same bytes are separate Done
  // records.
  for (int i = 0; i < 257; ++i) {
    auto fr = *f.Encode(packet);
    if (i == 0) first = fr;
    // Arrival times 1 ms apart give the records a strict order from oldest to newest.
    ASSERT_TRUE(*d.Feed(fr[0], t0 + std::chrono::milliseconds(i)));
  }
  EXPECT_EQ(d.Done.size(), 256u);
  EXPECT_EQ(**d.Feed(first[0], t0 + 257ms), packet) << "the oldest delivery was forgotten";
}

}  // namespace
}  // namespace kestle::mesh
