// The engine's pure parts: records and their JSON, data wrapping, the transmit queue's rules, and the
// routing of destinations and dials.
#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/base/socket.h"
#include "internal/mesh/address.h"
#include "internal/node/assemble.h"
#include "internal/node/engine.h"
#include "internal/node/engine_internal.h"
#include "tests/unit/node/engine_fixture.h"

namespace kestle::mesh {
namespace {

using namespace testing;

TEST(EngineRecords, StatusJSONKeysInOrderAndBack) {
  Status s;
  s.Name = "laptop";
  s.State = "up";
  s.GID = kMaxGID;
  s.QueuedFrames = 3;
  s.Error = "a<b>&c";
  const std::string line = JSONLine(ToJSON(s));
  EXPECT_EQ(
      line,
      "{\"name\":\"laptop\",\"dnsName\":\"\",\"nativeInterface\":false,\"state\":\"up\",\"interfaceName\":\"\","
      "\"serial\":\"\",\"gid\":281474976710655,\"ipv4\":\"\",\"ipv6\":\"\",\"socks\":\"\",\"shareInternet\":false,"
      "\"gateway\":0,\"peers\":[],\"txFrames\":0,\"rxFrames\":0,\"txIP\":0,\"rxIP\":0,\"dropped\":0,\"rejected\":0,"
      "\"filtered\":0,\"sendRetries\":0,\"sendFailures\":0,\"queuedFrames\":3,"
      "\"lastError\":\"a\\u003cb\\u003e\\u0026c\"}\n");
  // A peer is added only after the line check, so the round trip also covers the peers list.
  Peer p;
  p.Name = "pi";
  p.GID = 7;
  s.Peers = {p};
  Status back;
  // FromJSON returns an Error, which is false on success.
  ASSERT_FALSE(FromJSON(nlohmann::json::parse(JSONString(ToJSON(s))), back));
  // LastSeen is copied from the original before comparing, so the equality check leaves that field
  // out of the round trip.
  back.Peers[0].LastSeen = p.LastSeen;
  EXPECT_EQ(back, s);
}

// Key names match in any case, and unknown keys such as "other" are ignored without error.
TEST(EngineRecords, UpdateParsing) {
  struct Case {
    std::string text;
    Update want;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {R"({"shareInternet":true,"gatewayPriority":7,"preferredGateway":9})", {true, 7, 9}, nullptr},
      {R"({"SHAREINTERNET":true})", {true, 0, 0}, nullptr},
      {R"({})", {}, nullptr},
      {R"({"gatewayPriority":70000,"other":1})", {false, 70000, 0}, nullptr},  // range is the engine's check
      {R"({"shareInternet":"yes"})", {}, "invalid update: \"shareInternet\" must be true or false"},
      {R"({"preferredGateway":-1})", {}, "invalid update: \"preferredGateway\" must be an unsigned 64-bit integer"},
      {R"([1])", {}, "invalid update: not a JSON object"},
      {"stop", {}, "invalid update JSON: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Update u;
    Error e = ParseUpdate(c.text, u);
    if (c.error) {
      // Only the prefix is compared, since a JSON syntax error carries the parser's own text after
      // "invalid update JSON: ".
      EXPECT_EQ(TextOf(e).substr(0, std::string(c.error).size()), c.error);
      EXPECT_EQ(u, Update{}) << "unchanged on error";
    } else {
      EXPECT_FALSE(e) << TextOf(e);
      EXPECT_EQ(u, c.want);
    }
  }
  // Serializing an Update writes all three keys in a fixed order.
  EXPECT_EQ(JSONString(ToJSON(Update{true, 5, 6})),
            R"({"shareInternet":true,"gatewayPriority":5,"preferredGateway":6})");
}

TEST(EngineFrames, WrapAndUnwrap) {
  const Bytes frag = Filler(20);
  Bytes wrapped = WrapData(frag);
  // The wrapped form is a three-byte header of 'M', 'D' and 2, followed by the fragment unchanged.
  EXPECT_EQ(Bytes(wrapped.begin(), wrapped.begin() + 3), (Bytes{'M', 'D', 2}));
  auto inner = UnwrapData(wrapped);
  ASSERT_TRUE(inner);
  EXPECT_EQ(Bytes(inner->begin(), inner->end()), frag);

  // Whole payloads of 15 to 200 bytes are accepted: the header plus 12 filler bytes is the
  // smallest and plus 197 the largest. A wrong version byte or first byte is refused too, and
  // every refusal is ErrPacket.
  struct Case {
    Bytes payload;
    bool ok;
  } cases[] = {
      {WrapData(Filler(11)), false},   // 14 bytes
      {WrapData(Filler(12)), true},    // 15
      {WrapData(Filler(197)), true},   // 200
      {WrapData(Filler(198)), false},  // 201
      {[] {
         Bytes b = WrapData(Filler(20));
         b[2] = 1;
         return b;
       }(),
       false},
      {[] {
         Bytes b = WrapData(Filler(20));
         b[0] = 'G';
         return b;
       }(),
       false},
  };
  for (const auto& c : cases) {
    auto r = UnwrapData(c.payload);
    EXPECT_EQ(r.has_value(), c.ok) << c.payload.size();
    if (!c.ok) {
      EXPECT_TRUE(r.error().Is(ErrPacket));
    }
  }
}

// The table expects the delay to start at the interval at retry 0 or 1 and double each retry (500
// ms, 1 s, 2 s, 4 s), then stop at 8 s from retry 5. It never falls below the interval: 2 s stays
// 2 s until retry 4, and 10 s is not cut to 8 s. The random byte adds r/1024 of the delay: 500 ms
// × (1 + 255/1024) is 624511718 ns, and 10 s × (1 + 128/1024) is 11.25 s.
TEST(EngineQueue, RetryDelay) {
  struct Case {
    Duration interval;
    int retries;
    uint8_t r;
    Duration want;
  } cases[] = {
      {500ms, 1, 0, 500ms},
      {500ms, 2, 0, 1s},
      {500ms, 3, 0, 2s},
      {500ms, 4, 0, 4s},
      {500ms, 5, 0, 8s},
      {500ms, 9, 0, 8s},
      {500ms, 0, 0, 500ms},
      {500ms, 1, 255, 624511718ns},
      {500ms, 4, 255, 4996093750ns},
      {2s, 1, 0, 2s},
      {2s, 3, 0, 2s},
      {2s, 4, 0, 4s},
      {10s, 4, 128, 11250ms},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sendRetryDelay(c.interval, c.retries, c.r), c.want)
        << c.interval.count() << " " << c.retries << " " << int(c.r);
}

// Destination 0 is the broadcast here. The table fixes the preference: an entry with retries
// pending wins even when not yet due, then the first due broadcast, then the first due unicast.
// Nothing is chosen when no entry is due, and a zero At counts as due.
TEST(EngineQueue, ChoosingTheNextTransmission) {
  const Time now = Time::Now();
  const Time later = now + 1s;
  auto tx = [](uint64_t to, Time at, uint8_t retries = 0) { return transmission{to, {}, at, 6, retries}; };
  struct Case {
    const char* what;
    std::vector<transmission> queue;
    std::optional<size_t> want;
  } cases[] = {
      {"empty", {}, std::nullopt},
      {"nothing due", {tx(5, later), tx(0, later)}, std::nullopt},
      {"first due unicast", {tx(5, later), tx(6, now), tx(7, now)}, 1},
      {"broadcast before due unicasts", {tx(5, now), tx(6, now), tx(0, now)}, 2},
      {"a broadcast not yet due waits", {tx(0, later), tx(6, now)}, 1},
      {"pending retry first, due or not", {tx(0, now), tx(5, now), tx(6, later, 1)}, 2},
      {"the zero time is due", {tx(5, Time())}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(chooseTransmission(c.queue, now), c.want) << c.what;
}

// Discovery with peers learned from their hellos: "laptop" (owning 10.77.x addresses), "gw" sharing
// its Internet connection, and two nodes both named "twin".
struct Routing {
  // Each Routing holds its own discovery, so hellos learned for one case never reach another.
  Config cfg = NodeConfig(kSelfGID);
  Discovery d = NewDiscovery(cfg);
  Time now = Time::Now();
  static constexpr uint64_t kLaptop = kPeerGID, kGateway = 0x0000C0C0C0C0C0C0;

  // The hello is built as the other node's own discovery would send it, and a rejected hello fails
  // the test at once.
  void learn(uint64_t gid, std::string name, bool internet = false) {
    Message m = HelloFrom(gid, std::move(name), internet);
    ASSERT_TRUE(d.Accept(m.Data, now)) << gid;
  }
  Routing& withLaptop() {
    learn(kLaptop, "laptop");
    return *this;
  }
  Routing& withGateway() {
    learn(kGateway, "gw", true);
    return *this;
  }
  // The result is a node's configured IPv4 or IPv6, or its proxy form, joined with the port as
  // JoinHostPort does (an IPv6 host is bracketed).
  std::string addr(uint64_t gid, bool v6, uint16_t port, bool proxy = false) {
    NodeAddrs a = cfg.Address(gid);
    IPAddr ip = v6 ? a.IPv6 : a.IPv4;
    if (proxy) ip = ProxyAddress(ip);
    return JoinHostPort(ip.String(), std::to_string(port));
  }
};

// "stack ADDR" means the dial goes through the mesh stack and "direct ADDR" means it goes straight
// to the host network. Names match in any case, with or without a trailing dot, and a hello 421 s
// old no longer names the laptop.
TEST(EngineRouting, DialDecisions) {
  Routing r;
  r.withLaptop();
  const std::string laptop6 = r.addr(Routing::kLaptop, true, 22);
  struct Case {
    const char* what;
    std::function<void(Routing&)> setup;
    bool sharing;
    std::string address;
    std::string want;  // "direct ADDR", "stack ADDR" or the error text
    Duration later{};
  } cases[] = {
      {"name any case, trailing dot", {}, false, "Laptop.MESH.:22", "stack " + laptop6},
      {"identity name", {}, false, IdentityName(Routing::kLaptop) + ":22", "stack " + laptop6},
      {"expired name", {}, false, "laptop.mesh:22", ErrMeshNameUnknown.Text(), 421s},
      {"ambiguous name",
       [](Routing& x) {
         x.learn(0x0000D1D1D1D1D1D1, "twin");
         x.learn(0x0000D2D2D2D2D2D2, "twin");
       },
       false, "twin.mesh:80", ErrMeshNameAmbiguous.Text()},
      {"peer's proxy address",
       {},
       false,
       r.addr(Routing::kLaptop, false, 80, true),
       "stack " + r.addr(Routing::kLaptop, false, 80, true)},
      {"unknown mesh address", {}, false, "10.78.1.1:80", "mesh peer is unknown or its IPv4 alias conflicts"},
      {"Internet address, no gateway", {}, false, "192.0.2.10:80", "no Internet gateway is currently advertised"},
      {"DNS name, no gateway", {}, false, "example.com:80", "no Internet gateway for DNS"},
      {"Internet address via gateway", [](Routing& x) { x.withGateway(); }, false, "192.0.2.10:80",
       "stack 192.0.2.10:80"},
      {"DNS name via gateway", [](Routing& x) { x.withGateway(); }, false, "example.com:80", "stack example.com:80"},
      {"sharing: name goes direct", {}, true, "example.com:443", "direct example.com:443"},
      {"sharing: Internet address direct", {}, true, "[2001:db8::1]:443", "direct [2001:db8::1]:443"},
      {"sharing: mesh address over the mesh",
       {},
       true,
       r.addr(Routing::kLaptop, false, 22),
       "stack " + r.addr(Routing::kLaptop, false, 22)},
      {"sharing: mesh name over the mesh", {}, true, "laptop.mesh:22", "stack " + laptop6},
      {"no port", {}, false, "laptop.mesh", "address laptop.mesh: missing port in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh Routing per case keeps one case's setup, such as the twin hellos or the gateway, out
    // of the others.
    Routing x;
    x.withLaptop();
    if (c.setup) c.setup(x);
    // `later` moves the dial's time forward, which is how the expired-name case ages the laptop's
    // hello.
    auto route = routeDial(x.cfg, x.d, c.sharing, c.address, x.now + c.later);
    std::string got = route ? (route->direct ? "direct " : "stack ") + route->address : route.error().Text();
    EXPECT_EQ(got, c.want);
  }
}

TEST(EngineRouting, DestinationsAndDNSServer) {
  Routing r;
  r.withLaptop();
  const NodeAddrs laptop = r.cfg.Address(Routing::kLaptop);
  // A mesh address, plain or in its proxy form, resolves to the peer that owns it. An Internet
  // address needs an advertised gateway, which also serves DNS at its proxy IPv6, port 53.
  EXPECT_EQ(destination(r.cfg, r.d, laptop.IPv4, r.now).value_or(0), Routing::kLaptop);
  EXPECT_EQ(destination(r.cfg, r.d, ProxyAddress(laptop.IPv6), r.now).value_or(0), Routing::kLaptop);
  EXPECT_EQ(TextOf(destination(r.cfg, r.d, IPAddr::V4(198, 51, 100, 1), r.now)),
            "no Internet gateway is currently advertised");
  EXPECT_EQ(TextOf(dnsServer(r.d, r.now)), "no Internet gateway for DNS");

  r.withGateway();
  EXPECT_EQ(destination(r.cfg, r.d, IPAddr::V4(198, 51, 100, 1), r.now).value_or(0), Routing::kGateway);
  auto dns = dnsServer(r.d, r.now);
  ASSERT_TRUE(dns);
  EXPECT_EQ(dns->String(), r.addr(Routing::kGateway, true, 53, true)) << "the gateway's proxy IPv6, port 53";

  // In peer mode with no hellos, every destination (Internet, mesh or IPv6) maps to the configured
  // peer. A DNS name still cannot be dialed, though, and an IP literal dial keeps its address.
  Config peer = NodeConfig(kSelfGID, true);
  Discovery none = NewDiscovery(peer);
  for (const char* ip : {"198.51.100.1", "10.77.9.9", "fd00::1"})
    EXPECT_EQ(destination(peer, none, *IPAddr::Parse(ip), r.now).value_or(0), kPeerGID) << ip;
  EXPECT_EQ(TextOf(routeDial(peer, none, false, "example.com:80", r.now)), "no Internet gateway for DNS");
  EXPECT_EQ(routeDial(peer, none, false, "198.51.100.1:80", r.now).value_or(dialRoute{}).address, "198.51.100.1:80");
}

TEST(EngineRouting, SharingNodeDialsOutDirectly) {
  Config cfg = NodeConfig(kSelfGID);
  cfg.ShareInternet = true;
  // The engine is built from cfg alone. The dial to a loopback listener reaches it directly, while
  // a mesh name fails because no hello was learned.
  auto engine = Assemble(cfg);
  auto ln = ListenTCP("tcp", "127.0.0.1:0");
  ASSERT_TRUE(ln);
  auto conn = engine->DialContext(Context::Background(), "tcp", (*ln)->Addr().String());
  ASSERT_TRUE(conn) << TextOf(conn);
  auto accepted = (*ln)->Accept();
  ASSERT_TRUE(accepted);
  EXPECT_EQ((*conn)->RemoteAddr(), (*ln)->Addr());
  EXPECT_EQ(TextOf(engine->DialContext(Context::Background(), "tcp", "laptop.mesh:22")), ErrMeshNameUnknown.Text());
}

TEST(EngineParts, RunNamesAMissingPartAndTouchesNoOther) {
  ManualTime time;
  ipstack::FakeIPSide ip;
  auto modem = std::make_shared<ScriptedModem>(time);
  Parts parts = TestParts(
      time, [] { return uint8_t{0}; }, modem, ip);
  // With the SOCKS listener part removed, Run must name that part and return before touching the
  // radio: no close and no send.
  parts.Listen = nullptr;
  auto engine = NewEngine(NodeConfig(kSelfGID), parts);
  EXPECT_EQ(TextOf(engine->Run(Context::Background())), "incomplete engine parts: SOCKS listener");
  EXPECT_EQ(modem->Closes(), 0);
  EXPECT_TRUE(modem->Attempts().empty());
}

}  // namespace
}  // namespace kestle::mesh
