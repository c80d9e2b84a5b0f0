/*
 * Tests one Discovery engine directly. Each test feeds it hello frames that Body and Frame build
 * from a HelloSpec, apart from Discovery::Hello, and then checks the peer table, the relayed
 * output, the seen cache, name and address lookup, gateway choice and the JSON form. The
 * DiscoveryTest fixture holds a fresh engine for kSelf and a start time t0 for each test.
 * MustAccept wraps Accept for frames that must be taken. Limits are tested at their edges: expiry
 * at 420 s, a full peer table, a full seen cache and sequence-number wrap.
 */
#include "internal/mesh/discovery.h"

#include <cstdlib>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/mesh/address.h"
#include "internal/mesh/message.h"

namespace kestle::mesh {
namespace {

using namespace std::chrono_literals;

constexpr uint64_t kSelf = 0x0000AABBCCDD0001;

// Every engine built here uses the public channel key. HelloSpec takes its default network field
// from this same config, so a default frame carries the network ID that these engines accept.
Config NodeConfig(uint64_t gid, std::string name) {
  Config c;
  c.GID = gid;
  c.NodeName = std::move(name);
  c.NetworkKey = std::string(PublicChannelKey());
  c.GatewayPriority = 100;
  c.MaxHops = 6;
  c.IntervalMS = 500;
  c.SOCKSPort = 1080;
  return c;
}

// A hello built field by field from the frame layout, independent of Discovery::Hello.
struct HelloSpec {
  uint64_t gid = 0x111111111111;
  std::string name = "alpha";
  uint32_t boot = 7;
  uint32_t seq = 100;
  uint8_t role = 0;
  uint16_t priority = 100;
  // Hops already travelled. The receiver stores Hops as travelled + 1 and relays with travelled +
  // 1.
  uint8_t travelled = 0;
  // Hop limit; the refusal cases show that only 1 to 6 is valid and that travelled must stay below
  // it.
  uint8_t limit = 6;
  uint8_t flags = 0;
  std::array<uint8_t, 8> network = NodeConfig(1, "x").NetworkID();
};

// Offsets in the body are magic and version 0–2, network 3–10, GID 11–18, boot 19–22, seq 23–26,
// role 27, priority 28–29, travelled 30, limit 31, flags 32, name length 33, and the name from 34.
// The five-letter default name therefore gives a 39-byte body.
Bytes Body(const HelloSpec& h) {
  Bytes b;
  b.reserve(kMaxHello);
  for (uint8_t c : {uint8_t{'M'}, uint8_t{'C'}, uint8_t{3}}) b.push_back(c);
  b.insert(b.end(), h.network.begin(), h.network.end());
  AppendBE(b, h.gid, 8);
  AppendBE(b, h.boot, 4);
  AppendBE(b, h.seq, 4);
  b.push_back(h.role);
  AppendBE(b, h.priority, 2);
  b.push_back(h.travelled);
  b.push_back(h.limit);
  b.push_back(h.flags);
  // The single length byte must agree with the name bytes that follow; setting it to 4 for "alpha"
  // is refused.
  b.push_back(static_cast<uint8_t>(h.name.size()));
  b.insert(b.end(), h.name.begin(), h.name.end());
  return b;
}

// The frame is the body plus four trailing bytes. A 32-character name gives a 66-byte body and a
// 70-byte frame, and the echo test strips those four bytes before re-framing an edited body.
Bytes Frame(const HelloSpec& h) { return discoveryFrame(Body(h)); }

class DiscoveryTest : public ::testing::Test {
 protected:
  Discovery d = NewDiscovery(NodeConfig(kSelf, "self"));
  Time t0 = Time::Now();

  // On refusal the test is marked failed but an empty Accepted is returned, so the checks that
  // follow fail instead of reading a missing value.
  Discovery::Accepted MustAccept(const HelloSpec& h, Time now) {
    auto r = d.Accept(Frame(h), now);
    EXPECT_TRUE(r) << TextOf(r);
    return r ? *r : Discovery::Accepted{};
  }
  // Points into d.Peers, so the pointer must not be kept across a later Accept or Expire. A null
  // result is how the tests check that a peer was removed.
  const Peer* Find(uint64_t gid) {
    auto it = d.Peers.find(gid);
    return it == d.Peers.end() ? nullptr : &it->second;
  }
};

// Hello advances Seq before it builds the frame, so the three frames carry seq+1, seq+2 and seq+3.
// Role is 0 by default, 1 once ShareInternet is set and 2 for a withdrawal. NativeInterface sets
// flag 1, and priority 0x12345 travels as 0x2345.
TEST_F(DiscoveryTest, HelloIsTheFrameByteForByte) {
  Config c = NodeConfig(0x123456789ABC, "laptop");
  c.GatewayPriority = 0x12345;  // only the low 16 bits travel
  c.MaxHops = 4;
  c.NativeInterface = true;
  Discovery h = NewDiscovery(c);
  const uint32_t seq = h.Seq;
  HelloSpec want{.gid = 0x123456789ABC,
                 .name = "laptop",
                 .boot = h.Boot,
                 .seq = seq + 1,
                 .role = 0,
                 .priority = 0x2345,
                 .travelled = 0,
                 .limit = 4,
                 .flags = 1};
  EXPECT_EQ(h.Hello(false), Frame(want));
  h.Config.ShareInternet = true;
  want.seq = seq + 2, want.role = 1;
  EXPECT_EQ(h.Hello(false), Frame(want));
  want.seq = seq + 3, want.role = 2;
  EXPECT_EQ(h.Hello(true), Frame(want));

  // The sequence number wraps.
  h.Seq = 0xFFFFFFFF;
  // Seq wraps from 0xFFFFFFFF to 0, and the frame carries the new value at offset 23.
  Bytes w = h.Hello(false);
  EXPECT_EQ(h.Seq, 0u);
  EXPECT_EQ(LoadBE(ByteView(w).subspan(23, 4)), 0u);

  // A 32-character name makes the longest hello, 70 bytes, and it is accepted.
  Discovery longest = NewDiscovery(NodeConfig(0x222, std::string(32, 'n')));
  Bytes f = longest.Hello(false);
  // kMaxHello is 70, which is 34 header bytes + 32 name bytes + 4 trailing bytes.
  EXPECT_EQ(f.size(), kMaxHello);
  EXPECT_TRUE(d.Accept(f, t0));
  EXPECT_EQ(d.Peers.at(0x222).Name, std::string(32, 'n'));
}

// With PeerGID left at zero, NewDiscovery replaces the configured key with the public channel key
// and fills an empty name with a generated valid one. With PeerGID set, the key is kept as given.
TEST_F(DiscoveryTest, NewDiscoveryUsesThePublicChannelInMeshModeAndNamesTheNode) {
  Config c = NodeConfig(0x42, "");
  c.NetworkKey = std::string(64, '1');
  Discovery mesh = NewDiscovery(c);
  EXPECT_EQ(mesh.Config.NetworkKey, PublicChannelKey());
  EXPECT_FALSE(mesh.Config.NodeName.empty());
  EXPECT_TRUE(validNodeName(mesh.Config.NodeName)) << mesh.Config.NodeName;
  EXPECT_TRUE(mesh.Peers.empty());
  EXPECT_EQ(mesh.seenCount(), 0u);

  c.PeerGID = 0x43;
  Discovery peer = NewDiscovery(c);
  EXPECT_EQ(peer.Config.NetworkKey, std::string(64, '1'));
  // Boot and Seq come from the random source: two starts differ.
  EXPECT_FALSE(mesh.Boot == peer.Boot && mesh.Seq == peer.Seq);
}

TEST_F(DiscoveryTest, RefusesMalformedAndForeignFrames) {
  // The default frame is 43 bytes, so the 38-byte cut below ends inside the name.
  const Bytes good = Frame({});
  auto body = [&](auto edit) {
    Bytes b = Body({});
    edit(b);
    return discoveryFrame(b);
  };
  auto spec = [](auto edit) {
    HelloSpec h;
    edit(h);
    return Frame(h);
  };
  struct Case {
    const char* what;
    Bytes frame;
    Error want;
  };
  Bytes other_key_net = Frame({.network = [] {
    Config c = NodeConfig(1, "x");
    c.PeerGID = 2;  // peer mode keeps its own key
    c.NetworkKey = std::string(64, 'a');
    return c.NetworkID();
  }()});
  Bytes flipped = good;
  // Offset 36 falls inside "alpha" (offsets 34–38). A checksum mismatch is reported as
  // ErrForeignChannel, the same error as a frame from another network key.
  flipped[40 - 4] ^= 0x01;  // a name byte: the CRC no longer matches
  Bytes long71 = Frame({.name = std::string(32, 'a')});
  // Inserting at offset 66 puts an extra byte between the longest body and its trailing four
  // bytes, which makes the frame one byte over kMaxHello.
  long71.insert(long71.begin() + 66, 'a');
  // Layout, name, GID, role and hop-count faults give ErrPacket. Only a different key or a changed
  // byte under the checksum gives ErrForeignChannel. A GID must lie in 1 to kMaxGID.
  Case cases[] = {
      {"too short", Bytes(good.begin(), good.begin() + 38), ErrPacket},
      {"71 bytes", long71, ErrPacket},
      {"magic", body([](Bytes& b) { b[1] = 'D'; }), ErrPacket},
      {"version", body([](Bytes& b) { b[2] = 2; }), ErrPacket},
      {"name length disagrees", body([](Bytes& b) { b[33] = 4; }), ErrPacket},
      {"unknown flag", spec([](HelloSpec& h) { h.flags = 2; }), ErrPacket},
      {"uppercase name", spec([](HelloSpec& h) { h.name = "Alpha"; }), ErrPacket},
      {"radio- name", spec([](HelloSpec& h) { h.name = "radio-7"; }), ErrPacket},
      {"hyphen first", spec([](HelloSpec& h) { h.name = "-pc"; }), ErrPacket},
      {"other network key", other_key_net, ErrForeignChannel},
      {"altered byte", flipped, ErrForeignChannel},
      {"altered CRC",
       [&] {
         Bytes b = good;
         b.back() ^= 0x80;
         return b;
       }(),
       ErrForeignChannel},
      {"GID 0", spec([](HelloSpec& h) { h.gid = 0; }), ErrPacket},
      {"GID 2^48", spec([](HelloSpec& h) { h.gid = uint64_t{1} << 48; }), ErrPacket},
      {"role 3", spec([](HelloSpec& h) { h.role = 3; }), ErrPacket},
      {"hop limit 0", spec([](HelloSpec& h) { h.limit = 0; }), ErrPacket},
      {"hop limit 7", spec([](HelloSpec& h) { h.limit = 7; }), ErrPacket},
      {"travelled = limit", spec([](HelloSpec& h) { h.travelled = 3, h.limit = 3; }), ErrPacket},
  };
  // No case may be accepted. The checks after the loop show that refused frames leave neither a
  // peer nor a seen entry behind.
  for (const auto& c : cases) {
    auto r = d.Accept(c.frame, t0);
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(r.error().Is(c.want)) << c.what << ": " << r.error().Text();
  }
  EXPECT_EQ(ErrForeignChannel.Text(), "foreign channel or invalid discovery checksum");
  EXPECT_TRUE(d.Peers.empty());
  EXPECT_EQ(d.seenCount(), 0u);  // nothing refused before the cache step is remembered

  // GID 2^48-1 is the largest identity.
  EXPECT_TRUE(d.Accept(Frame({.gid = kMaxGID}), t0));
}

TEST_F(DiscoveryTest, IgnoresItsOwnHelloEchoedBack) {
  Bytes own = d.Hello(false);
  // Sets travelled (offset 30) to 2, as if the node's own hello came back over two relays. The
  // body is then re-framed so the trailing bytes match the edit.
  own[30] = 2;
  auto r = d.Accept(discoveryFrame(Bytes(own.begin(), own.end() - 4)), t0);
  // Its own GID is accepted without error but produces no relay, no change and no seen entry.
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->forward.empty());
  EXPECT_FALSE(r->changed);
  EXPECT_TRUE(d.Peers.empty());
  EXPECT_EQ(d.seenCount(), 0u);
}

TEST_F(DiscoveryTest, RelaysOnceAndKeepsTheShortestHopCount) {
  // Direct first, then the same hello through one relay.
  auto a = MustAccept({.gid = 0xA, .travelled = 0, .limit = 3}, t0);
  EXPECT_TRUE(a.changed);
  ASSERT_EQ(a.forward.size(), Frame({.gid = 0xA}).size());
  EXPECT_EQ(a.forward, Frame({.gid = 0xA, .travelled = 1, .limit = 3}));
  EXPECT_EQ(Find(0xA)->Hops, 1);
  // The same boot and seq through one relay is a duplicate: nothing is relayed, and LastSeen stays
  // at t0 although this copy arrives at t0+1s.
  auto again = MustAccept({.gid = 0xA, .travelled = 1, .limit = 3}, t0 + 1s);
  EXPECT_TRUE(again.forward.empty());
  EXPECT_FALSE(again.changed);
  EXPECT_EQ(Find(0xA)->Hops, 1);
  EXPECT_EQ(Find(0xA)->LastSeen, t0);

  // First after three hops, then directly: the distance drops to 1, nothing is relayed again.
  auto far = MustAccept({.gid = 0xB, .travelled = 2}, t0);
  EXPECT_EQ(Find(0xB)->Hops, 3);
  EXPECT_EQ(far.forward, Frame({.gid = 0xB, .travelled = 3}));
  // A later copy of the same hello is neither relayed nor reported as changed, yet Hops still
  // falls from 3 to 1 because the shorter count is kept.
  auto near = MustAccept({.gid = 0xB, .travelled = 0}, t0 + 1s);
  EXPECT_TRUE(near.forward.empty());
  EXPECT_FALSE(near.changed);
  EXPECT_EQ(Find(0xB)->Hops, 1);

  // The relayed frame is accepted by the next node as one more hop.
  Discovery next = NewDiscovery(NodeConfig(0xC0FFEE, "next"));
  // The relayed frame carries travelled 3, so the next node stores Hops 4.
  ASSERT_TRUE(next.Accept(far.forward, t0));
  EXPECT_EQ(next.Peers.at(0xB).Hops, 4);

  // A hello whose hop count reaches its limit is taken but not relayed.
  auto last = MustAccept({.gid = 0xC, .travelled = 5, .limit = 6}, t0);
  EXPECT_TRUE(last.forward.empty());
  EXPECT_TRUE(last.changed);
  EXPECT_EQ(Find(0xC)->Hops, 6);
  auto single = MustAccept({.gid = 0xD, .travelled = 0, .limit = 1}, t0);
  EXPECT_TRUE(single.forward.empty());
}

TEST_F(DiscoveryTest, StaleAndFreshHellosAcrossBootNumbers) {
  // The steps run in order, and each one is judged against the state that the step before it left
  // behind.
  MustAccept({.gid = 0xA, .boot = 5, .seq = 100, .priority = 10}, t0);
  struct Step {
    const char* what;
    HelloSpec h;
    bool fresh, changed;
  };
  // A different boot always counts as fresh, even with a lower seq. Within one boot, seq is
  // compared modulo 2^32: 100−0x7FFFFFFF is old, 0x80000005 is 0x7FFFFFFF ahead of 6 and so new, 0
  // is newer than 0xFFFFFFFF, and then 0xFFFFFFFE is old. Changed is true here only when boot,
  // name, role or flags differ, not when priority, hops or seq alone differ.
  Step steps[] = {
      {"same sequence number again via another hop count",
       {.gid = 0xA, .boot = 5, .seq = 100, .travelled = 1},
       false,
       false},
      {"older sequence number", {.gid = 0xA, .boot = 5, .seq = 99}, false, false},
      {"much older (half the space back)", {.gid = 0xA, .boot = 5, .seq = 100u - 0x7FFFFFFFu}, false, false},
      {"newer, priority and hops changed only",
       {.gid = 0xA, .boot = 5, .seq = 101, .priority = 1, .travelled = 2},
       true,
       false},
      {"new boot, lower sequence number", {.gid = 0xA, .boot = 6, .seq = 3}, true, true},
      {"name changed", {.gid = 0xA, .name = "beta", .boot = 6, .seq = 4}, true, true},
      {"starts sharing Internet", {.gid = 0xA, .name = "beta", .boot = 6, .seq = 5, .role = 1}, true, true},
      {"native interface", {.gid = 0xA, .name = "beta", .boot = 6, .seq = 6, .role = 1, .flags = 1}, true, true},
      {"far ahead", {.gid = 0xA, .name = "beta", .boot = 6, .seq = 0x80000005, .role = 1, .flags = 1}, true, false},
      {"up to the wrap",
       {.gid = 0xA, .name = "beta", .boot = 6, .seq = 0xFFFFFFFF, .role = 1, .flags = 1},
       true,
       false},
      {"past the wrap", {.gid = 0xA, .name = "beta", .boot = 6, .seq = 0, .role = 1, .flags = 1}, true, false},
      {"before the wrap is now old",
       {.gid = 0xA, .name = "beta", .boot = 6, .seq = 0xFFFFFFFE, .role = 1, .flags = 1},
       false,
       false},
  };
  Time now = t0;
  for (const auto& s : steps) {
    now = now + 1s;
    // A copy, so that stale steps can be checked to leave the record exactly as it was.
    const Peer before = *Find(0xA);
    auto r = MustAccept(s.h, now);
    EXPECT_EQ(r.changed, s.changed) << s.what;
    EXPECT_EQ(!r.forward.empty(), s.fresh) << s.what;
    const Peer& after = *Find(0xA);
    if (!s.fresh) {
      EXPECT_EQ(after, before) << s.what;
      continue;
    }
    EXPECT_EQ(after.LastSeen, now) << s.what;
    EXPECT_EQ(after.Seq, s.h.seq) << s.what;
    EXPECT_EQ(after.Boot, s.h.boot) << s.what;
    EXPECT_EQ(after.Priority, s.h.priority) << s.what;
    EXPECT_EQ(after.Hops, s.h.travelled + 1) << s.what;
    EXPECT_EQ(after.Name, s.h.name) << s.what;
    EXPECT_EQ(after.Internet, s.h.role == 1) << s.what;
    EXPECT_EQ(after.Native, s.h.flags == 1) << s.what;
  }
  // The stored address strings are the engine's own Address mapping of the GID.
  EXPECT_EQ(Find(0xA)->IPv4, d.Config.Address(0xA).IPv4.String());
  EXPECT_EQ(Find(0xA)->IPv6, d.Config.Address(0xA).IPv6.String());
}

TEST_F(DiscoveryTest, WithdrawalRemovesThePeerAndIsRelayed) {
  MustAccept({.gid = 0xA, .seq = 1}, t0);
  // A role-2 withdrawal that is newer than the stored hello removes the peer and is relayed with
  // travelled raised from 1 to 2.
  auto w = MustAccept({.gid = 0xA, .seq = 2, .role = 2, .travelled = 1}, t0 + 1s);
  EXPECT_TRUE(w.changed);
  EXPECT_EQ(w.forward, Frame({.gid = 0xA, .seq = 2, .role = 2, .travelled = 2}));
  EXPECT_EQ(Find(0xA), nullptr);

  // A withdrawal of a node never heard of changes nothing but still travels on.
  auto u = MustAccept({.gid = 0xB, .seq = 9, .role = 2}, t0);
  EXPECT_FALSE(u.changed);
  EXPECT_FALSE(u.forward.empty());
  EXPECT_TRUE(d.Peers.empty());

  // A stale withdrawal (older than the peer's current hello) does not remove it.
  MustAccept({.gid = 0xC, .seq = 10}, t0);
  // Seq 9 is older than the stored 10, so the withdrawal is treated like any stale hello and the
  // peer stays.
  auto stale = MustAccept({.gid = 0xC, .seq = 9, .role = 2}, t0);
  EXPECT_FALSE(stale.changed);
  EXPECT_NE(Find(0xC), nullptr);
}

// GIDs whose mesh IPv4 addresses coincide (and one that takes this node's own IPv4).
struct Aliases {
  // a and b share an IPv4 address, and own shares this node's IPv4. Zero means none was found.
  uint64_t a = 0, b = 0, own = 0;
};
// Searches GIDs upward from 0x100, for at most two million, until both a pair and an own-alias are
// found. The map keeps the first GID seen for each IPv4 string, so a repeat yields the pair. If
// nothing is found the result stays zero, and the test asserts on that.
Aliases FindAliases(const Config& c) {
  Aliases out;
  std::map<std::string, uint64_t> first;
  const std::string self = c.Address(c.GID).IPv4.String();
  for (uint64_t gid = 0x100; gid < 0x100 + 2'000'000 && (out.a == 0 || out.own == 0); ++gid) {
    const std::string v4 = c.Address(gid).IPv4.String();
    if (v4 == self && gid != c.GID && out.own == 0) out.own = gid;
    auto [it, fresh] = first.emplace(v4, gid);
    if (!fresh && out.a == 0) out.a = it->second, out.b = gid;
  }
  return out;
}

// Every peer whose IPv4 equals another peer's or this node's own is flagged. Plain stays unflagged
// because its address is unique.
TEST_F(DiscoveryTest, IPv4AliasCollisions) {
  const Aliases al = FindAliases(d.Config);
  ASSERT_NE(al.a, 0u);
  ASSERT_NE(al.own, 0u);
  const uint64_t plain = 0xABCDEF;
  MustAccept({.gid = al.a, .name = "a"}, t0);
  MustAccept({.gid = plain, .name = "plain"}, t0);
  EXPECT_FALSE(Find(al.a)->Collision);
  MustAccept({.gid = al.b, .name = "b"}, t0);
  MustAccept({.gid = al.own, .name = "own"}, t0);
  EXPECT_TRUE(Find(al.a)->Collision);
  EXPECT_TRUE(Find(al.b)->Collision);
  EXPECT_TRUE(Find(al.own)->Collision);
  EXPECT_FALSE(Find(plain)->Collision);
  EXPECT_EQ(Find(al.a)->IPv4, Find(al.b)->IPv4);

  // Colliding peers are found by IPv6 (mesh or proxy) only.
  for (uint64_t gid : {al.a, al.b, al.own}) {
    const NodeAddrs ad = d.Config.Address(gid);
    EXPECT_EQ(d.Destination(ad.IPv6, t0), gid);
    EXPECT_EQ(d.Destination(ProxyAddress(ad.IPv6), t0), gid);
    EXPECT_EQ(d.Destination(ad.IPv4, t0), 0u);
    EXPECT_EQ(d.Destination(ProxyAddress(ad.IPv4), t0), 0u);
  }
  const NodeAddrs p = d.Config.Address(plain);
  for (const IPAddr& ip : {p.IPv4, p.IPv6, ProxyAddress(p.IPv4), ProxyAddress(p.IPv6)})
    EXPECT_EQ(d.Destination(ip, t0), plain) << ip.String();
  // An address that matches no listed peer, and a default IPAddr, both map to 0.
  EXPECT_EQ(d.Destination(*IPAddr::Parse("10.77.0.0"), t0), 0u);
  EXPECT_EQ(d.Destination(IPAddr(), t0), 0u);

  // When one of the pair leaves, the other is reachable by IPv4 again.
  MustAccept({.gid = al.b, .name = "b", .seq = 101, .role = 2}, t0);
  EXPECT_FALSE(Find(al.a)->Collision);
  EXPECT_EQ(d.Destination(d.Config.Address(al.a).IPv4, t0), al.a);
  // And after expiry too: the survivor's flag is recomputed.
  MustAccept({.gid = al.b, .name = "b", .boot = 8}, t0 + 100s);
  EXPECT_TRUE(Find(al.a)->Collision);
  d.Expire(t0 + 421s);
  ASSERT_NE(Find(al.b), nullptr);
  EXPECT_FALSE(Find(al.b)->Collision);
}

// A name that two peers share, or that matches this node's own name, is listed as radio- followed
// by the twelve-digit lowercase hex GID, then .mesh. A unique name is listed as name.mesh. Here
// the list comes out in ascending GID order.
TEST_F(DiscoveryTest, NamesAmbiguousAndCaseFolded) {
  MustAccept({.gid = 0xA1, .name = "alpha"}, t0);
  MustAccept({.gid = 0xA2, .name = "alpha"}, t0);
  MustAccept({.gid = 0xB0, .name = "beta"}, t0);
  MustAccept({.gid = 0x5E1F, .name = "self"}, t0);  // named like this node

  const auto list = d.List(t0);
  ASSERT_EQ(list.size(), 4u);
  std::vector<std::pair<uint64_t, std::string>> got;
  for (const auto& p : list) got.emplace_back(p.GID, p.DNSName);
  EXPECT_EQ(got, (std::vector<std::pair<uint64_t, std::string>>{{0xA1, "radio-0000000000a1.mesh"},
                                                                {0xA2, "radio-0000000000a2.mesh"},
                                                                {0xB0, "beta.mesh"},
                                                                {0x5E1F, "radio-000000005e1f.mesh"}}));
  // List hands out copies: the table itself keeps no DNS names.
  EXPECT_EQ(d.Peers.at(0xB0).DNSName, "");

  struct Case {
    const char* name;
    uint64_t gid;  // 0: an error
    Error err;
  };
  // Resolve folds case and drops one trailing dot, then returns the peer's IPv6 address. Raw names
  // without .mesh are unknown.
  Case cases[] = {
      {"beta.mesh", 0xB0, {}},
      {"BETA.Mesh.", 0xB0, {}},
      {"radio-0000000000a1.mesh", 0xA1, {}},
      {"RADIO-0000000000A2.MESH.", 0xA2, {}},
      {"alpha.mesh", 0, ErrMeshNameAmbiguous},
      {"ALPHA.mesh.", 0, ErrMeshNameAmbiguous},
      {"self.mesh", 0, ErrMeshNameAmbiguous},
      {"gamma.mesh", 0, ErrMeshNameUnknown},
      {"beta.mesh..", 0, ErrMeshNameUnknown},  // only one trailing dot is dropped
      {"beta", 0, ErrMeshNameUnknown},
      {"", 0, ErrMeshNameUnknown},
  };
  for (const auto& c : cases) {
    auto r = d.Resolve(c.name, t0);
    if (c.gid != 0) {
      ASSERT_TRUE(r) << c.name << ": " << TextOf(r);
      EXPECT_EQ(*r, d.Config.Address(c.gid).IPv6) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(r.error().Is(c.err)) << c.name << ": " << r.error().Text();
    }
  }
  EXPECT_EQ(ErrMeshNameAmbiguous.Text(), "ambiguous mesh name; use the peer's radio-GID.mesh name");
  EXPECT_EQ(ErrMeshNameUnknown.Text(), "mesh name has not been discovered (or its advertisement expired)");

  // Once the second alpha leaves, the first gets its friendly name back.
  MustAccept({.gid = 0xA2, .name = "alpha", .seq = 101, .role = 2}, t0);
  EXPECT_EQ(d.List(t0).front().DNSName, "alpha.mesh");
  EXPECT_EQ(*d.Resolve("alpha.mesh", t0), d.Config.Address(0xA1).IPv6);
  // An expired advertisement no longer resolves.
  EXPECT_TRUE(d.Resolve("beta.mesh", t0 + 421s).error().Is(ErrMeshNameUnknown));
}

// Only peers that share Internet (role 1) are chosen. A sharing preferred gateway wins. Otherwise
// the lowest unsigned priority wins, then the fewest hops, then the lowest GID. The result is 0
// when no peer shares.
TEST_F(DiscoveryTest, GatewayChoice) {
  struct Gw {
    uint64_t gid;
    uint16_t priority;
    uint8_t travelled;
    bool internet = true;
  };
  struct Case {
    const char* what;
    std::vector<Gw> peers;
    uint64_t preferred;
    uint64_t want;
  };
  Case cases[] = {
      {"none shares", {{0x1, 1, 0, false}, {0x2, 1, 0, false}}, 0, 0},
      {"lower priority", {{0x1, 10, 0}, {0x2, 5, 3}}, 0, 0x2},
      {"priorities are unsigned 16-bit", {{0x1, 0xFFFF, 0}, {0x2, 1, 0}}, 0, 0x2},
      {"equal priority: fewer hops", {{0x1, 5, 2}, {0x2, 5, 1}}, 0, 0x2},
      {"equal priority and hops: lower GID", {{0x2, 5, 1}, {0x1, 5, 1}}, 0, 0x1},
      {"preferred beats a better priority", {{0x1, 1, 0}, {0x9, 500, 4}}, 0x9, 0x9},
      {"preferred that does not share is passed over", {{0x1, 7, 0}, {0x9, 1, 0, false}}, 0x9, 0x1},
      {"preferred not in range", {{0x1, 7, 0}, {0x2, 6, 0}}, 0x77, 0x2},
      {"non-sharing peer with a better priority", {{0x1, 7, 0}, {0x2, 1, 0, false}}, 0, 0x1},
  };
  for (const auto& c : cases) {
    // A fresh engine per case, so peers from earlier cases do not compete.
    Discovery g = NewDiscovery(NodeConfig(kSelf, "self"));
    g.Config.PreferredGateway = c.preferred;
    for (const auto& p : c.peers) {
      auto r = g.Accept(Frame({.gid = p.gid,
                               .role = static_cast<uint8_t>(p.internet ? 1 : 0),
                               .priority = p.priority,
                               .travelled = p.travelled}),
                        t0);
      ASSERT_TRUE(r) << c.what;
    }
    EXPECT_EQ(g.Gateway(t0), c.want) << c.what;
  }

  // A gateway that falls silent is no longer chosen.
  MustAccept({.gid = 0x1, .role = 1, .priority = 1}, t0);
  // 0x1 (seen at t0) still wins at exactly t0+420s and has expired one second later. 0x2 (seen at
  // t0+300s) has expired by t0+800s, which leaves no gateway.
  MustAccept({.gid = 0x2, .role = 1, .priority = 9}, t0 + 300s);
  EXPECT_EQ(d.Gateway(t0 + 420s), 0x1u);
  EXPECT_EQ(d.Gateway(t0 + 421s), 0x2u);
  EXPECT_EQ(d.Gateway(t0 + 800s), 0u);
}

// A peer stays listed and routable at exactly 420 s after LastSeen, and its hello stays in the
// seen cache, so a repeat is still a duplicate.
TEST_F(DiscoveryTest, ExpiryAtExactly420Seconds) {
  MustAccept({.gid = 0xA}, t0);
  const Time edge = t0 + 420s;
  EXPECT_EQ(d.List(edge).size(), 1u);
  EXPECT_EQ(d.Destination(d.Config.Address(0xA).IPv6, edge), 0xAu);
  // The hello is still remembered at exactly 420 s: the same frame again is a duplicate.
  auto dup = MustAccept({.gid = 0xA}, edge);
  EXPECT_TRUE(dup.forward.empty());
  EXPECT_EQ(d.Peers.at(0xA).LastSeen, t0);

  // One nanosecond past the edge, Expire drops both the peer and its seen entry.
  d.Expire(edge + 1ns);
  EXPECT_TRUE(d.Peers.empty());
  EXPECT_EQ(d.seenCount(), 0u);
  // Once forgotten, the same hello counts as new again.
  auto back = MustAccept({.gid = 0xA}, edge + 1ns);
  EXPECT_TRUE(back.changed);
  EXPECT_FALSE(back.forward.empty());

  // Every query expires first.
  EXPECT_TRUE(d.List(edge + 1ns + 421s).empty());
}

TEST_F(DiscoveryTest, FullPeerTable) {
  // Fills the table with GIDs 1 to kMaxPeers, one hello each.
  for (uint64_t i = 1; i <= kMaxPeers; ++i) MustAccept({.gid = i, .seq = 1}, t0);
  ASSERT_EQ(d.Peers.size(), kMaxPeers);
  const auto before = d.Peers;

  // A new GID is refused once the table is full, and the table stays as it was. Its hello is still
  // recorded as seen, which is why the relayed copy below is dropped without error.
  auto r = d.Accept(Frame({.gid = 0x999, .seq = 1}), t0 + 1s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrPeerTableFull));
  EXPECT_EQ(r.error().Text(), "peer table full");
  EXPECT_EQ(d.Peers, before);
  // Its hello stays remembered, so a relayed copy of it is quietly dropped.
  auto copy = d.Accept(Frame({.gid = 0x999, .seq = 1, .travelled = 1}), t0 + 1s);
  ASSERT_TRUE(copy);
  EXPECT_TRUE(copy->forward.empty());

  // Known peers keep being refreshed, withdrawals still work.
  auto fresh = MustAccept({.gid = 5, .seq = 2}, t0 + 2s);
  EXPECT_FALSE(fresh.forward.empty());
  EXPECT_EQ(d.Peers.at(5).LastSeen, t0 + 2s);
  // A withdrawal frees one slot, so the newcomer's next, fresh hello fits.
  MustAccept({.gid = 6, .seq = 2, .role = 2}, t0 + 2s);
  EXPECT_EQ(d.Peers.size(), kMaxPeers - 1);
  // With room again, the newcomer's next hello is taken.
  MustAccept({.gid = 0x999, .seq = 2}, t0 + 3s);
  EXPECT_EQ(d.Peers.size(), kMaxPeers);
}

TEST_F(DiscoveryTest, FullSeenCache) {
  // 16 peers with 128 hellos each fill the cache.
  for (uint32_t seq = 1; seq <= kMaxSeen / 16; ++seq)
    for (uint64_t gid = 1; gid <= 16; ++gid) MustAccept({.gid = gid, .seq = seq}, t0 + std::chrono::seconds(seq));
  ASSERT_EQ(d.seenCount(), kMaxSeen);
  const auto before = d.Peers;
  const Time now = t0 + 200s;

  // While the cache is full, a new GID and a new seq from a known GID are both refused, because
  // each would need a new entry.
  for (const HelloSpec& h : {HelloSpec{.gid = 0x999}, HelloSpec{.gid = 3, .seq = 1000}}) {
    auto r = d.Accept(Frame(h), now);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrDiscoveryCacheFull));
    EXPECT_EQ(r.error().Text(), "discovery cache full");
  }
  EXPECT_EQ(d.Peers, before);
  EXPECT_EQ(d.seenCount(), kMaxSeen);
  // Copies of hellos already handled are still recognised.
  auto dup = d.Accept(Frame({.gid = 3, .seq = 128, .travelled = 1}), now);
  ASSERT_TRUE(dup);

  // As entries age out (the first round was recorded at t0 + 1 s), room appears again.
  auto later = MustAccept({.gid = 0x999}, t0 + 1s + 420s + 1ns);
  EXPECT_TRUE(later.changed);
  EXPECT_EQ(d.seenCount(), kMaxSeen - 16 + 1);
}

TEST_F(DiscoveryTest, PeerJSON) {
  // TZ is set to UTC for the checks below and unset at the end of the test.
  setenv("TZ", "UTC", 1);
  tzset();
  // Travelled 1 is listed as hops 2. The nanosecond part 123400000 is written as .1234, with
  // trailing zeros trimmed.
  MustAccept({.gid = 0x123456789ABC, .name = "laptop", .role = 1, .priority = 7, .travelled = 1, .flags = 1},
             Time::FromWall(Time::Wall(std::chrono::nanoseconds(1'700'000'000'123'400'000))));
  // 100 s after the accept, well within 420 s, so the peer is still listed.
  const auto list = d.List(Time::FromWall(Time::Wall(std::chrono::seconds(1'700'000'100))));
  ASSERT_EQ(list.size(), 1u);
  const NodeAddrs a = d.Config.Address(0x123456789ABC);
  // Boot and Seq are not serialised, and the keys appear in this fixed order.
  const std::string want =
      "{\"name\":\"laptop\",\"dnsName\":\"laptop.mesh\",\"nativeInterface\":true,\"gid\":20015998343868,"
      "\"ipv4\":\"" +
      a.IPv4.String() + "\",\"ipv6\":\"" + a.IPv6.String() +
      "\",\"internet\":true,\"priority\":7,\"hops\":2,"
      "\"lastSeen\":\"2023-11-14T22:13:20.1234Z\",\"collision\":false}";
  EXPECT_EQ(JSONString(ToJSON(list[0])), want);
  EXPECT_EQ(JSONLine(ToJSON(list)), "[" + want + "]\n");
  EXPECT_EQ(JSONString(ToJSON(std::vector<Peer>{})), "[]");

  // Reading it back gives the same record, minus what is not serialised.
  Peer back;
  // FromJSON returns a false value on success, as every ASSERT_FALSE here shows. Fields missing
  // from the JSON, such as Boot and Seq, stay zero.
  ASSERT_FALSE(FromJSON(nlohmann::json::parse(want), back));
  Peer expect = list[0];
  expect.Boot = expect.Seq = 0;
  EXPECT_EQ(back, expect);
  EXPECT_EQ(back.LastSeen.RFC3339Nano(), "2023-11-14T22:13:20.1234Z");
  Peer ordered;
  ASSERT_FALSE(FromJSON(ToJSON(list[0]), ordered));
  EXPECT_EQ(ordered, expect);
  Peer keys;
  // Keys match without regard to case, unknown keys are ignored and a null value is skipped.
  ASSERT_FALSE(FromJSON(nlohmann::json::parse(R"({"NAME":"x","Hops":3,"other":1,"ipv4":null})"), keys));
  EXPECT_EQ(keys.Name, "x");
  EXPECT_EQ(keys.Hops, 3);

  // Wrong types, out-of-range numbers, an unparseable time or a non-object all make FromJSON
  // return an error and leave the Peer untouched.
  for (const char* bad : {R"([])", R"({"gid":-1})", R"({"gid":"1"})", R"({"priority":65536})", R"({"hops":1.5})",
                          R"({"lastSeen":"yesterday"})", R"({"internet":1})", R"({"name":5})"}) {
    Peer p = expect;
    EXPECT_TRUE(FromJSON(nlohmann::json::parse(bad), p)) << bad;
    EXPECT_EQ(p, expect) << bad;
  }
  unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace kestle::mesh
