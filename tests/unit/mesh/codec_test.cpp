/*
 * Tests Codec header compression. Compress writes a form byte (0x00 raw, 0x01 IPv4, 0x02 IPv6), a
 * flags byte, a protocol or UDP port-mode byte, the header fields the flags mark present, and then
 * the transport bytes; Decompress must rebuild the exact packet. Pair gives sender and receiver
 * the same addresses with local and peer swapped, so an address elided at one end is restored at
 * the other. Table cases pin the byte layout, reject cases cover malformed and oversized input,
 * and a seeded generator checks the round trip on random packets.
 */
#include "internal/mesh/codec.h"

#include <gtest/gtest.h>

#include <random>

#include "internal/mesh/address.h"
#include "tests/unit/mesh/packets.h"

namespace kestle::mesh {
namespace {

using testing::Filler;
using testing::IPv4Packet;
using testing::IPv6Packet;
using testing::UDP;

IPAddr IP(const char* s) { return IPAddr::Parse(s).value(); }

// Node L talks to node P; each side's codec has the other as peer.
struct Pair {
  Codec send;  // at L, towards P
  Codec recv;  // at P, from L
  explicit Pair(bool legacy = false) {
    send = {IP("10.77.1.1"), IP("10.77.2.2"), IP("fd11:2233:4455::a1"), IP("fd11:2233:4455::b2"), legacy};
    // Both codecs get the same legacy setting, since a legacy receiver refuses the proxy flags.
    recv = {send.Peer4, send.Local4, send.Peer6, send.Local6, legacy};
  }
};

Bytes B(std::initializer_list<int> v) {
  Bytes b;
  for (int x : v) b.push_back(static_cast<uint8_t>(x));
  return b;
}

Bytes Cat(Bytes a, ByteView b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(Codec, WorkedExampleIPv6UDP) {
  Pair pr;
  Bytes packet =
      IPv6Packet({.next = 17, .src = pr.send.Local6, .dst = pr.send.Peer6}, UDP(61617, 61631, 0xBEEF, View("abc")));
  // 40-byte IPv6 header, 8-byte UDP header and 3 payload bytes.
  ASSERT_EQ(packet.size(), 51u);
  auto c = pr.send.Compress(packet);
  ASSERT_TRUE(c);
  // In flags 0x43, 0x01 marks the local source, 0x02 the peer destination and 0x40 compressed UDP.
  // Port mode 1 replaces the protocol byte, and 0x1F gives both ports as offsets from 0xF0B0
  // (0xF0B1 and 0xF0BF), followed by the checksum; the UDP length is not sent.
  EXPECT_EQ(*c, B({0x02, 0x43, 0x01, 0x1F, 0xBE, 0xEF, 'a', 'b', 'c'}));
  auto d = pr.recv.Decompress(*c);
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, packet);
}

TEST(Codec, WorkedExampleIPv4TCP) {
  Pair pr;
  Bytes tcp = Filler(20, 9);
  Bytes packet = IPv4Packet({.id = 0xA1B2, .proto = 6, .src = pr.send.Local4, .dst = pr.send.Peer4}, tcp);
  auto c = pr.send.Compress(packet);
  ASSERT_TRUE(c);
  // Flags 0x13 add 0x10 for the nonzero id A1 B2; the default TOS, TTL and fragment field are left
  // out.
  EXPECT_EQ(*c, Cat(B({0x01, 0x13, 0x06, 0xA1, 0xB2}), tcp));
  auto d = pr.recv.Decompress(*c);
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, packet);
}

TEST(Codec, FieldsAndFlags) {
  Pair pr;
  const IPAddr other4 = IP("192.0.2.7"), other6 = IP("2001:db8::7");
  Bytes data = Filler(30);
  struct Case {
    const char* name;
    Bytes packet;
    Bytes want_prefix;  // form, flags, protocol and fields before the transport part
    Bytes transport;
    bool legacy = false;
  } cases[] = {
      {"ipv4 all defaults, no elision", IPv4Packet({.id = 0, .proto = 6, .src = other4, .dst = other4}, data),
       B({0x01, 0x00, 0x06, 192, 0, 2, 7, 192, 0, 2, 7}), data},
      {"ipv4 tos ttl id frag",
       IPv4Packet(
           {.tos = 0xB8, .id = 7, .frag = 0x2000, .ttl = 3, .proto = 6, .src = pr.send.Local4, .dst = pr.send.Peer4},
           data),
       B({0x01, 0x3F, 0x06, 0xB8, 3, 0, 7, 0x20, 0x00}), data},
      {"ipv4 udp wide ports",
       IPv4Packet({.id = 0, .proto = 17, .src = pr.send.Local4, .dst = pr.send.Peer4}, UDP(53, 61616, 0, data)),
       B({0x01, 0x43, 0x00, 0, 53, 0xF0, 0xB0, 0, 0}), data},
      {"ipv4 udp fragment keeps its header",
       IPv4Packet({.id = 0, .frag = 0x2000, .proto = 17, .src = pr.send.Local4, .dst = pr.send.Peer4},
                  UDP(61616, 61617, 0x1234, data)),
       B({0x01, 0x23, 17, 0x20, 0x00}), UDP(61616, 61617, 0x1234, data)},
      {"ipv4 udp with trailing bytes",
       IPv4Packet({.id = 0, .proto = 17, .src = pr.send.Local4, .dst = pr.send.Peer4},
                  Cat(UDP(1, 2, 3, data), B({9, 9}))),
       B({0x01, 0x03, 17}), Cat(UDP(1, 2, 3, data), B({9, 9}))},
      {"ipv6 proxy source and destination",
       IPv6Packet({.next = 6, .src = ProxyAddress(pr.send.Local6), .dst = ProxyAddress(pr.send.Peer6)}, data),
       B({0x02, 0x33, 6}), data},
      {"ipv6 proxy source, legacy",
       IPv6Packet({.next = 6, .src = ProxyAddress(pr.send.Local6), .dst = pr.send.Peer6}, data),
       Cat(B({0x02, 0x02, 6}), ProxyAddress(pr.send.Local6).Bytes()), data, true},
      {"ipv6 traffic class and hop limit",
       IPv6Packet({.first = 0x6B812345, .next = 58, .hops = 255, .src = pr.send.Local6, .dst = other6}, data),
       Cat(B({0x02, 0x0D, 58, 0x6B, 0x81, 0x23, 0x45, 255}), other6.Bytes()), data},
      {"ipv6 extension header is payload",
       IPv6Packet({.next = 0, .src = pr.send.Local6, .dst = pr.send.Peer6},
                  Cat(B({17, 0, 0, 0, 0, 0, 0, 0}), UDP(1, 2, 3, data))),
       B({0x02, 0x03, 0}), Cat(B({17, 0, 0, 0, 0, 0, 0, 0}), UDP(1, 2, 3, data))},
  };
  // IPv4 flags read 0x04 TOS, 0x08 TTL, 0x10 id and 0x20 fragment field, sent in that order. Port
  // mode 0 sends both ports in full when either falls outside 0xF0B0..0xF0BF. A fragment, or a UDP
  // length that disagrees with the payload, keeps UDP uncompressed.
  for (const auto& tc : cases) {
    // For IPv6, 0x04 carries the whole first word and 0x08 the hop limit, while 0x10 and 0x20 mark
    // a proxy source or destination; a legacy pair sends the proxy address in full instead. A
    // fresh Pair per case applies each case's legacy setting.
    Pair p(tc.legacy);
    auto c = p.send.Compress(tc.packet);
    ASSERT_TRUE(c) << tc.name;
    EXPECT_EQ(*c, Cat(tc.want_prefix, tc.transport)) << tc.name;
    auto d = p.recv.Decompress(*c);
    ASSERT_TRUE(d) << tc.name;
    EXPECT_EQ(*d, tc.packet) << tc.name;
  }
}

TEST(Codec, UncompressedForm) {
  Pair pr;
  // IPv4 options always travel as form 0x00.
  Bytes with_options = IPv4Packet({.src = pr.send.Local4, .dst = pr.send.Peer4, .options = {1, 1, 1, 0}}, Filler(8));
  auto c = pr.send.Compress(with_options);
  ASSERT_TRUE(c);
  // Form 0x00 is the packet unchanged behind one byte.
  EXPECT_EQ(*c, Cat(B({0x00}), with_options));
  auto d = pr.recv.Decompress(*c);
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, with_options);

  // The worst case, every IPv6 field carried, is exactly as long as the packet: still one byte
  // shorter than form 0x00, so the compressed form is kept.
  Bytes no_gain =
      IPv6Packet({.first = 0x60000001, .next = 6, .hops = 1, .src = IP("2001:db8::1"), .dst = IP("2001:db8::2")}, {});
  // 1 form + 1 flags + 1 next header + 4 first word + 1 hop limit + 32 address bytes = 40.
  c = pr.send.Compress(no_gain);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->size(), no_gain.size());
  EXPECT_EQ((*c)[0], 0x02);

  // Bytes that are not a valid IP packet are refused rather than sent as form 0x00.
  EXPECT_TRUE(pr.send.Compress(Filler(30)).error().Is(ErrPacket));
}

TEST(Codec, DecompressRejects) {
  Pair pr;
  Pair legacy(true);
  Bytes ok6 =
      *pr.send.Compress(IPv6Packet({.next = 6, .src = ProxyAddress(pr.send.Local6), .dst = pr.send.Peer6}, Filler(10)));
  ASSERT_EQ(ok6[1], 0x13);
  Bytes v4 = IPv4Packet({.id = 0, .proto = 6, .src = IP("192.0.2.1"), .dst = IP("192.0.2.2")}, Filler(10));
  Bytes ok4 = *pr.send.Compress(v4);
  // Neither address is local or peer, so ok4 carries both in full; it also serves the truncation
  // and form-3 cases.
  ASSERT_EQ(ok4[1], 0x00);

  Bytes max_raw = Cat(B({0x00}), IPv4Packet({.proto = 6}, Filler(1260)));
  // One form byte plus a 1280-byte packet is the largest raw input.
  ASSERT_EQ(max_raw.size(), 1281u);
  ASSERT_TRUE(pr.recv.Decompress(max_raw));

  struct Case {
    const char* name;
    Bytes in;
    bool legacy = false;
  } cases[] = {
      {"empty", {}},
      {"raw byte alone", B({0x00})},
      {"raw invalid packet", Cat(B({0x00}), Filler(30))},
      {"form 3", Cat(B({0x03}), ByteView(ok4).subspan(1))},
      {"form only", B({0x01})},
      {"flag 0x80", B({0x01, 0x80, 6, 1, 2, 3, 4, 5, 6, 7, 8})},
      {"legacy proxy flag", ok6, true},
      {"ipv6 0x10 without 0x01", B({0x02, 0x12, 6})},
      {"ipv6 0x20 without 0x02", B({0x02, 0x21, 6})},
      {"cut inside an address", Bytes(ok4.begin(), ok4.begin() + 5)},
      {"no protocol", B({0x01, 0x03})},
      {"cut inside ttl", B({0x01, 0x0B, 6})},
      {"udp with fragment offset", B({0x01, 0x63, 0x00, 0x01, 0x00, 0, 1, 0, 2, 0, 0})},
      {"ipv6 version nibble", B({0x02, 0x07, 6, 0x40, 0, 0, 0, 9, 1, 2, 3})},
      {"udp port mode 2", B({0x01, 0x43, 0x02, 0, 0})},
      {"udp cut in ports", B({0x01, 0x43, 0x00, 0, 1, 0})},
      {"udp no checksum", B({0x01, 0x43, 0x01, 0x12, 0})},
      {"1282 bytes", Bytes(1282, 0)},
      {"rebuilt packet too long", Cat(B({0x01, 0x03, 6}), Filler(1261))},
      {"rebuilt udp too long", Cat(B({0x01, 0x43, 0x01, 0x11, 0, 0}), Filler(1253))},
  };
  // Flag 0x80 is undefined, and ok4's first five bytes end inside the source. 0x0B promises a TTL
  // that is missing, and 0x63 joins compressed UDP with fragment offset 0x0100. 0x12 is a
  // short-port byte followed by only one checksum byte. The rebuilt sizes are 20 + 1261 and 20 + 8
  // + 1253, both 1281.
  for (const auto& tc : cases) {
    const Codec& c = tc.legacy ? legacy.recv : pr.recv;
    auto d = c.Decompress(tc.in);
    ASSERT_FALSE(d) << tc.name;
    EXPECT_TRUE(d.error().Is(ErrPacket)) << tc.name;
  }
  // The longest compressed form that still rebuilds to 1280 bytes is accepted.
  EXPECT_TRUE(pr.recv.Decompress(Cat(B({0x01, 0x03, 6}), Filler(1260))));
  EXPECT_TRUE(pr.recv.Decompress(Cat(B({0x01, 0x43, 0x01, 0x11, 0, 0}), Filler(1252))));
}

TEST(Codec, ElidedAddressNeedsAConfiguredOne) {
  Codec empty;  // no addresses known
  // Flags 0x03 name addresses this codec lacks, so both the IPv4 and the IPv6 form fail.
  EXPECT_TRUE(empty.Decompress(B({0x01, 0x03, 6, 1, 2, 3, 4})).error().Is(ErrPacket));
  EXPECT_TRUE(empty.Decompress(B({0x02, 0x03, 6, 1, 2, 3, 4})).error().Is(ErrPacket));
}

// Compress then decompress with the mirrored codec is the identity for every valid packet.
class Generator {
 public:
  // A fixed seed makes every generated packet, and so any failure, reproducible.
  explicit Generator(uint64_t seed) : rng_(seed) {}

  Bytes Packet(const Pair& pr) { return Coin() ? IPv4(pr) : IPv6(pr); }

 private:
  uint32_t N(uint32_t n) { return static_cast<uint32_t>(rng_() % n); }
  bool Coin() { return N(2) == 0; }
  Bytes Random(size_t n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(rng_());
    return b;
  }
  uint16_t Port() {
    switch (N(3)) {
      // 0xF0B0..0xF0BF fits the one-byte port form; case 1 covers 0xF0A0..0xF0CF.
      case 0: return static_cast<uint16_t>(0xF0B0 + N(16));
      case 1: return static_cast<uint16_t>(0xF0A0 + N(48));  // around the short range
      default: return static_cast<uint16_t>(rng_());
    }
  }
  Bytes Transport(uint8_t proto, size_t max) {
    // Length is uniform over 0..min(max, 300). A UDP header is built only for protocol 17 with at
    // least 8 bytes, in four draws of five, and a third of those get checksum 0.
    size_t len = N(static_cast<uint32_t>(std::min<size_t>(max, 300)) + 1);
    if (proto != 17 || len < 8 || N(5) == 0) return Random(len);
    Bytes u = UDP(Port(), Port(), N(3) == 0 ? 0 : static_cast<uint16_t>(rng_()), Random(len - 8));
    // Byte 5 is the low byte of the UDP length.
    if (N(8) == 0) u[5] ^= 1;  // a length field that disagrees with the payload
    return u;
  }
  uint8_t Proto() {
    static constexpr uint8_t kProtos[] = {6, 17, 17, 1, 58, 0, 43, 44, 60, 255};
    // 17 appears twice to double UDP's share; sizeof counts elements because they are single
    // bytes.
    return kProtos[N(sizeof kProtos)];
  }
  IPAddr Pick4(const Pair& pr) {
    switch (N(5)) {
      case 0: return pr.send.Local4;
      case 1: return pr.send.Peer4;
      case 2: return ProxyAddress(pr.send.Local4);
      // Any 10.77 address, including host octets 0 and 255.
      case 3: return IPAddr::V4(10, 77, static_cast<uint8_t>(N(256)), static_cast<uint8_t>(N(256)));
      default: return IPAddr::FromBytes(Random(4));
    }
  }
  IPAddr Pick6(const Pair& pr) {
    switch (N(6)) {
      case 0: return pr.send.Local6;
      case 1: return pr.send.Peer6;
      case 2: return ProxyAddress(pr.send.Local6);
      case 3: return ProxyAddress(pr.send.Peer6);
      default: {
        Bytes b = Random(16);
        // A third of these share only Local6's first 8 bytes, a prefix match without an exact one.
        if (N(3) == 0) std::copy(pr.send.Local6.As16().begin(), pr.send.Local6.As16().begin() + 8, b.begin());
        return IPAddr::FromBytes(b);
      }
    }
  }
  Bytes IPv4(const Pair& pr) {
    testing::V4 h;
    h.tos = N(3) == 0 ? static_cast<uint8_t>(rng_()) : 0;
    h.id = Coin() ? 0 : static_cast<uint16_t>(rng_());
    switch (N(4)) {
      case 0: h.frag = static_cast<uint16_t>(rng_()); break;              // fragments and odd flags
      // More-fragments is set with a 13-bit offset below it.
      case 1: h.frag = static_cast<uint16_t>(0x2000 | N(0x2000)); break;  // MF with an offset
      case 2: h.frag = 0; break;
      default: h.frag = 0x4000;
    }
    h.ttl = Coin() ? 64 : static_cast<uint8_t>(rng_());
    h.proto = Proto();
    h.src = Pick4(pr);
    h.dst = Pick4(pr);
    // 4 to 40 bytes of options in steps of 4, a whole number of header words.
    if (N(6) == 0) h.options = Random(4 * (1 + N(10)));
    // 20 + options + at most 1260 - options keeps the packet within 1280 bytes.
    return IPv4Packet(h, Transport(h.proto, 1260 - h.options.size()));
  }
  Bytes IPv6(const Pair& pr) {
    testing::V6 h;
    // A third get random traffic class and flow label bits under version 6.
    h.first = N(3) == 0 ? 0x60000000 | static_cast<uint32_t>(rng_() & 0x0FFFFFFF) : 0x60000000;
    h.next = Proto();
    h.hops = Coin() ? 64 : static_cast<uint8_t>(rng_());
    h.src = Pick6(pr);
    h.dst = Pick6(pr);
    Bytes payload;
    if (N(4) == 0) {  // extension headers before the transport
      uint8_t inner = Proto();
      // Only the inner next-header byte is set; the rest of each extension header may be random,
      // since the codec passes it through as payload.
      payload = Random(8 * (1 + N(3)));
      payload[0] = inner;
      Bytes t = Transport(inner, 1240 - payload.size());
      payload.insert(payload.end(), t.begin(), t.end());
    } else {
      // 1240 = 1280 minus the 40-byte header.
      payload = Transport(h.next, 1240);
    }
    return IPv6Packet(h, payload);
  }

  std::mt19937_64 rng_;
};

TEST(Codec, CompressDecompressIsTheIdentity) {
  Generator gen(20261216);
  int compressed[3] = {};
  for (bool legacy : {false, true}) {
    Pair pr(legacy);
    for (int i = 0; i < 20000; ++i) {
      Bytes packet = gen.Packet(pr);
      ASSERT_FALSE(ValidateIP(packet));
      auto c = pr.send.Compress(packet);
      ASSERT_TRUE(c) << Hex(packet);
      // No packet grows by more than form 0x00's extra byte.
      ASSERT_LE(c->size(), packet.size() + 1);
      // The form byte indexes the three counters.
      ++compressed[(*c)[0]];
      auto d = pr.recv.Decompress(*c);
      ASSERT_TRUE(d) << "packet " << Hex(packet) << "\ncompressed " << Hex(*c);
      ASSERT_EQ(*d, packet) << "compressed " << Hex(*c);
    }
  }
  // The generator reaches every form.
  EXPECT_GT(compressed[0], 100);
  EXPECT_GT(compressed[1], 1000);
  EXPECT_GT(compressed[2], 1000);
}

// The checksum 0xFFFF is valid where 0x0000 is; the rebuilt header carries the computed form.
TEST(Codec, IPv4ChecksumIsRecomputed) {
  Pair pr;
  // Scans ids for a header whose computed checksum is 0x0000, then stores the equal ones'
  // complement value 0xFFFF, which ValidateIP accepts; the rebuilt header must hold 0x0000 again.
  for (uint16_t id = 0; id != 0xFFFF; ++id) {
    Bytes packet = IPv4Packet({.id = id, .src = pr.send.Local4, .dst = pr.send.Peer4}, Filler(4));
    if (packet[10] != 0 || packet[11] != 0) continue;
    packet[10] = packet[11] = 0xFF;
    ASSERT_FALSE(ValidateIP(packet));
    auto d = pr.recv.Decompress(*pr.send.Compress(packet));
    ASSERT_TRUE(d);
    packet[10] = packet[11] = 0;
    EXPECT_EQ(*d, packet);
    return;
  }
  FAIL() << "no header with a zero checksum found";
}

}  // namespace
}  // namespace kestle::mesh
