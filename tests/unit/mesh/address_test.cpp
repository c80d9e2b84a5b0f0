/*
 * Checks how Config maps GIDs to addresses, which ranges ProxyAddress and isMeshAddress produce
 * and accept, and the packet helpers that checksum, validate and read IP headers. MeshConfig keeps
 * the default zero PeerGID, so addresses are derived from the GID. PeerConfig sets a PeerGID and
 * endpoints, so addresses come from configuration. Packets come from the shared IPv4Packet and
 * IPv6Packet builders.
 */
#include "internal/mesh/address.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "tests/unit/mesh/packets.h"

namespace kestle::mesh {
namespace {

using testing::Filler;
using testing::IPv4Packet;
using testing::IPv6Packet;

// Calls value() without a check, so every literal passed here must parse.
IPAddr IP(const char* s) { return IPAddr::Parse(s).value(); }

Config MeshConfig(uint64_t gid) {
  Config c = DefaultConfig();
  c.GID = gid;
  c.NetworkKey = "zz";  // ignored in mesh mode: the public channel key counts
  return c;
}

// The 64-digit zero key passes key validation, and both IPv6 endpoints sit under fd00:1:2, the
// range isMeshAddress tests in peer mode.
Config PeerConfig() {
  Config c = DefaultConfig();
  c.GID = 0x10;
  c.PeerGID = 0x20;
  c.NetworkKey = std::string(64, '0');
  c.LocalIPv4 = "192.168.1.5";
  c.PeerIPv4 = "192.168.1.6";
  c.LocalIPv6 = "fd00:1:2:3::5";
  c.PeerIPv6 = "fd00:1:2:3::6";
  return c;
}

// Values computed independently (HMAC-SHA-256 and SHA-256 of the public channel key).
TEST(Address, MeshModeKnownValues) {
  // The IPv6 address matches fd plus the first five bytes of the mesh NetworkID checked in
  // config_test, followed by the GID in the low 48 bits, so 0x123456789abc ends in
  // ::1234:5678:9abc.
  Config c = MeshConfig(1);
  auto a = c.Address(0x123456789abc);
  EXPECT_EQ(a.IPv4.String(), "10.77.1.171");
  EXPECT_EQ(a.IPv6.String(), "fdc7:39e8:ee0b::1234:5678:9abc");
  EXPECT_EQ(c.Address(1).IPv4.String(), "10.77.156.127");
  EXPECT_EQ(c.Address(1).IPv6.String(), "fdc7:39e8:ee0b::1");
  EXPECT_EQ(c.String(), "GID 1, 10.77.156.127, fdc7:39e8:ee0b::1");
}

TEST(Address, IPv4OctetsAvoidZeroAnd255AndMayCollide) {
  Config c = MeshConfig(1);
  std::map<IPAddr, uint64_t> seen4;
  std::set<IPAddr> seen6;
  int collisions = 0;
  for (uint64_t gid = 1; gid <= 3000; ++gid) {
    // The multiplier is odd, so multiplication modulo 2^48 keeps the 3000 GIDs distinct while
    // spreading them over the range.
    auto a = c.Address(gid * 0x9E3779B1ULL & kMaxGID);
    auto b = a.IPv4.As4();
    ASSERT_EQ(b[0], 10);
    ASSERT_EQ(b[1], 77);
    ASSERT_TRUE(b[2] >= 1 && b[2] <= 254 && b[3] >= 1 && b[3] <= 254) << a.IPv4.String();
    // A repeated IPv4 address is only counted, whereas a repeated IPv6 address stops the test.
    if (!seen4.emplace(a.IPv4, gid).second) ++collisions;
    ASSERT_TRUE(seen6.insert(a.IPv6).second) << "IPv6 addresses must be unique per GID";
  }
  // 3000 draws from 254*254 values: some IPv4 addresses are shared.
  EXPECT_GT(collisions, 0);
}

TEST(Address, PeerModeUsesConfiguredAddresses) {
  Config c = PeerConfig();
  // Only the local GID 0x10 maps to the local endpoint; every other GID, even 0, maps to the peer.
  EXPECT_EQ(c.Address(0x10).IPv4.String(), "192.168.1.5");
  EXPECT_EQ(c.Address(0x10).IPv6.String(), "fd00:1:2:3::5");
  for (uint64_t gid : {uint64_t{0}, uint64_t{0x20}, uint64_t{0x99}}) {
    EXPECT_EQ(c.Address(gid).IPv4.String(), "192.168.1.6");
    EXPECT_EQ(c.Address(gid).IPv6.String(), "fd00:1:2:3::6");
  }
}

TEST(Address, ProxyAddress) {
  // IPv4 proxies set the second octet to 78; IPv6 proxies set the fourth 16-bit group to 1.
  EXPECT_EQ(ProxyAddress(IP("10.77.3.200")).String(), "10.78.3.200");
  EXPECT_EQ(ProxyAddress(IP("192.168.1.5")).String(), "192.78.1.5");
  EXPECT_EQ(ProxyAddress(IP("fdc7:39e8:ee0b::1")).String(), "fdc7:39e8:ee0b:1::1");
  EXPECT_EQ(ProxyAddress(IP("fd00:1:2:3::5")).String(), "fd00:1:2:1::5");
}

TEST(Address, IsMeshAddress) {
  Config mesh = MeshConfig(0x42);
  Config peer = PeerConfig();
  struct Case {
    const char* ip;
    bool in_mesh;
    bool in_peer;
  } cases[] = {
      {"10.77.0.1", true, true},           {"10.78.0.1", true, true},          {"10.79.0.1", false, false},
      {"11.77.0.1", false, false},         {"fdc7:39e8:ee0b::9", true, false}, {"fdc7:39e8:ee0b:1::9", true, false},
      {"fdc7:39e8:ee0c::9", false, false}, {"fd00:1:2:3::99", false, true},    {"fd00:1:2:ffff::1", false, true},
      {"fd00:1:3::1", false, false},       {"::ffff:10.77.0.1", false, false},
  };
  // IPv4 10.77 and 10.78 count in both modes. IPv6 counts under fdc7:39e8:ee0b::/48 in mesh mode
  // and under fd00:1:2::/48 in peer mode, and an IPv4-mapped address counts in neither.
  for (const auto& tc : cases) {
    EXPECT_EQ(mesh.isMeshAddress(IP(tc.ip)), tc.in_mesh) << tc.ip;
    EXPECT_EQ(peer.isMeshAddress(IP(tc.ip)), tc.in_peer) << tc.ip;
  }
}

TEST(Address, IdentityName) {
  EXPECT_EQ(IdentityName(0x123456789ABC), "radio-123456789abc.mesh");
  EXPECT_EQ(IdentityName(1), "radio-000000000001.mesh");
}

TEST(Address, Sum16) {
  // RFC 1071's example, and an odd length whose last byte is the high byte of a word.
  const uint8_t rfc[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  // Sum16 returns the folded sum, not its complement: 0x0001+0xf203+0xf4f5+0xf6f7 = 0x2ddf0, which
  // folds to 0xddf0+2 = 0xddf2.
  EXPECT_EQ(Sum16(rfc), 0xddf2);
  const uint8_t odd[] = {0x00, 0x01, 0xf2};
  // The odd byte is padded as 0xf200, so 0x0001+0xf200 = 0xf201; below, 0xffff+0x0002 = 0x10001
  // folds to 0x0002.
  EXPECT_EQ(Sum16(odd), 0xf201);
  const uint8_t carry[] = {0xff, 0xff, 0x00, 0x02};
  EXPECT_EQ(Sum16(carry), 0x0002);
}

TEST(Address, ValidateIP) {
  testing::V4 h;
  Bytes good4 = IPv4Packet(h, Filler(44));  // 64 bytes
  testing::V4 opt = h;
  opt.options = {1, 1, 1, 0};
  Bytes with_options = IPv4Packet(opt, Filler(4));

  Bytes short_total = good4;  // total length says 60, 64 bytes arrived
  // Total length sits at offset 2 and the checksum at offset 10; the checksum is recomputed so
  // that only the length mismatch remains.
  StoreBE(std::span<uint8_t>(short_total).subspan(2, 2), 60);
  short_total[10] = short_total[11] = 0;
  StoreBE(std::span<uint8_t>(short_total).subspan(10, 2),
          static_cast<uint16_t>(~Sum16(ByteView(short_total).first(20))));

  Bytes bad_sum = good4;
  bad_sum[11] ^= 1;
  Bytes ihl_short = good4;  // header length 16
  // IHL counts 32-bit words: 4 means 16 bytes, under the 20-byte minimum.
  ihl_short[0] = 0x44;
  Bytes ihl_long = IPv4Packet(h, {});  // header length 60 in a 20-byte packet
  ihl_long[0] = 0x4F;

  testing::V6 h6;
  h6.src = IP("fd00::1");
  h6.dst = IP("fd00::2");
  Bytes bare6 = IPv6Packet(h6, {});
  Bytes v6_len = IPv6Packet(h6, Filler(10));
  // Byte 5 is the low byte of the payload length: 9 is declared while 10 bytes are present.
  v6_len[5] = 9;
  Bytes v5 = good4;
  v5[0] = 0x55;

  // 20 + 1260 = 1280 bytes, the largest size accepted.
  Bytes max4 = IPv4Packet(h, Filler(1260));
  Bytes over4 = IPv4Packet(h, Filler(1261));

  struct Case {
    const char* name;
    Bytes packet;
    bool ok;
  } cases[] = {
      {"ipv4", good4, true},
      {"ipv4 options", with_options, true},
      {"ipv4 1280 bytes", max4, true},
      {"1281 bytes", over4, false},
      {"total length 60 of 64", short_total, false},
      {"bad checksum", bad_sum, false},
      {"header length 16", ihl_short, false},
      {"header length past end", ihl_long, false},
      {"ipv6 40 bytes", bare6, true},
      {"ipv6 payload length off", v6_len, false},
      {"version 5", v5, false},
      {"19 bytes", Bytes(good4.begin(), good4.begin() + 19), false},
      {"empty", {}, false},
  };
  for (const auto& tc : cases) {
    Error e = ValidateIP(tc.packet);
    if (tc.ok) {
      EXPECT_FALSE(e) << tc.name << ": " << TextOf(e);
    } else {
      EXPECT_TRUE(e.Is(ErrPacket)) << tc.name;
    }
  }
}

TEST(Address, Addresses) {
  testing::V4 h;
  auto a = Addresses(IPv4Packet(h, Filler(8)));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Src.String(), "10.77.1.2");
  EXPECT_EQ(a->Dst.String(), "10.77.3.4");

  testing::V6 h6;
  h6.src = IP("fd00::1");
  h6.dst = IP("fd00::2");
  auto b = Addresses(IPv6Packet(h6, Filler(3)));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Src.String(), "fd00::1");
  EXPECT_EQ(b->Dst.String(), "fd00::2");

  auto bad = Addresses(Filler(30));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(ErrPacket));
}

}  // namespace
}  // namespace kestle::mesh
