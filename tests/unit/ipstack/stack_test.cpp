// The stack on its own, without a network: New's and DialContext's checks and messages, Close, the
// link queue. The kernel-facing behaviour is in netns_test.cpp.
#include <gtest/gtest.h>

#include <pthread.h>

#include <chrono>
#include <optional>
#include <thread>

#include "internal/base/clocktest.h"
#include "internal/ipstack/stack.h"
#include "tests/unit/ipstack/packets.h"

namespace kestle::ipstack {
namespace {

using namespace std::chrono_literals;

const std::vector<std::string> kAddrs = {"10.78.1.2", "fd12:3456:789a:1::1:2"};
const std::string kLimits = "MTU must be 1280..4096 and minimum TCP RTO must be >0 and <=60s";
const std::string kDNS = "DNS must be a literal IP:port (e.g. 10.77.0.2:53)";

std::unique_ptr<Stack> MustNew(std::string_view dns = "", TimeSource& time = SystemTime()) {
  auto s = Stack::New(kAddrs, 1280, 5s, dns, time);
  EXPECT_TRUE(s) << TextOf(s);
  return s ? std::move(*s) : nullptr;
}

TEST(StackNew, ChecksInOrderWithTheirMessages) {
  struct Case {
    std::vector<std::string> addrs;
    uint32_t mtu;
    Duration rto;
    std::string dns;
    std::string want;  // empty: accepted
  };
  const Case cases[] = {
      {kAddrs, 1279, 5s, "", kLimits},
      {kAddrs, 4097, 5s, "", kLimits},
      {kAddrs, 1280, 0s, "", kLimits},
      {kAddrs, 1280, -1s, "", kLimits},
      {kAddrs, 1280, 60s + 1ns, "", kLimits},
      {{}, 1279, 5s, "bad", kLimits},  // limits come first
      {kAddrs, 1280, 60s, "", ""},
      {kAddrs, 4096, 1ns, "", ""},
      {{}, 1280, 5s, "", "at least one local IP address is required"},
      {{"0.0.0.0"}, 1280, 5s, "", "invalid local address: 0.0.0.0"},
      {{"::"}, 1280, 5s, "", "invalid local address: ::"},
      {{"224.0.0.1"}, 1280, 5s, "", "invalid local address: 224.0.0.1"},
      {{"ff02::1"}, 1280, 5s, "", "invalid local address: ff02::1"},
      {{"fe80::1%eth0"}, 1280, 5s, "", "invalid local address: fe80::1%eth0"},
      {{"::ffff:10.0.0.1"}, 1280, 5s, "", "invalid local address: ::ffff:10.0.0.1"},
      {{"10.78.1.2", "radio"}, 1280, 5s, "", "invalid local address: radio"},
      {{"10.78.1.2", "10.78.1.2"}, 1280, 5s, "", "add address: duplicate address"},
      {{"bad"}, 1280, 5s, "also bad", "invalid local address: bad"},  // addresses before DNS
      {kAddrs, 1280, 5s, "10.77.0.2", kDNS},
      {kAddrs, 1280, 5s, "10.77.0.2:0", kDNS},
      {kAddrs, 1280, 5s, "dns.example:53", kDNS},
      {kAddrs, 1280, 5s, "[fe80::1%eth0]:53", kDNS},
      {kAddrs, 1280, 5s, "10.77.0.2:53", ""},
      {kAddrs, 1280, 5s, "[fd12::2]:5353", ""},
  };
  for (const Case& c : cases) {
    auto s = Stack::New(c.addrs, c.mtu, c.rto, c.dns);
    EXPECT_EQ(TextOf(s), c.want) << "mtu " << c.mtu << " dns " << c.dns;
    if (s) {
      EXPECT_EQ((*s)->MTU(), c.mtu);
    }
  }
}

TEST(StackNew, OneStackAtATime) {
  auto first = MustNew();
  auto udp = first->DialContext(Context::Background(), "udp", "10.77.1.2:53");
  ASSERT_TRUE(udp);
  auto second = Stack::New(kAddrs, 1280, 5s, "");
  EXPECT_EQ(TextOf(second), "create NIC: another userspace stack is running in this process");
  EXPECT_TRUE((*udp)->Write(View("still mine"))) << "the refused stack must not touch the running one";
  EXPECT_TRUE(first->ReadOutbound(Context::Background()));
  first->Close();
  EXPECT_TRUE(Stack::New(kAddrs, 1280, 5s, "")) << "Close must leave lwIP ready for the next New";
}

TEST(StackDial, ErrorTexts) {
  auto s = MustNew();
  auto ctx = Context::Background();
  struct Case {
    std::string network, address, want;
  };
  const Case cases[] = {
      {"tcp", "10.77.1.2", "address 10.77.1.2: missing port in address"},
      {"tcp", "10.77.1.2:0", "destination port must be 1..65535"},
      {"tcp", "10.77.1.2:65536", "destination port must be 1..65535"},
      {"tcp", "10.77.1.2:http", "destination port must be 1..65535"},
      {"tcp", "10.77.1.2:+80", "destination port must be 1..65535"},
      {"tcp", "[fe80::1%eth0]:80", "scoped destination addresses unsupported"},
      {"tcp", "example.com:80", "domain request requires --dns IP:port reachable over the mesh"},
      {"ip", "10.77.1.2:80", "unsupported network \"ip\""},
      {"unix", "[fd12::1]:80", "unsupported network \"unix\""},
      {"tcp\n", "10.77.1.2:80", "unsupported network \"tcp\\n\""},
  };
  for (const Case& c : cases) EXPECT_EQ(TextOf(s->DialContext(ctx, c.network, c.address)), c.want) << c.address;
  auto [done, cancel] = Context::WithCancel(ctx);
  cancel();
  EXPECT_TRUE(s->DialContext(done, "tcp", "10.77.1.2:80").error().Is(ErrCanceled));
  // Nothing was sent for any of them.
  auto [quick, stop] = Context::WithTimeout(ctx, 50ms);
  EXPECT_TRUE(s->ReadOutbound(quick).error().Is(ErrDeadlineExceeded));
}

// Destinations that nothing on the mesh carries are refused at once, as a gateway refuses what it
// will not reach, and nothing is sent: no caller waits for a connection that cannot come.
TEST(StackDial, DestinationsNothingCarriesAreRefusedAtOnce) {
  auto s = MustNew();
  auto [ctx, stop] = Context::WithTimeout(Context::Background(), 10s);  // a bound for a dial that waits
  struct Case {
    std::string address, shown;
  };
  const Case cases[] = {
      {"127.0.0.1:80", "127.0.0.1:80"},
      {"[::1]:80", "[::1]:80"},  // loopback
      {"0.0.0.0:80", "0.0.0.0:80"},
      {"[::]:80", "[::]:80"},  // unspecified
      {"169.254.1.1:80", "169.254.1.1:80"},
      {"[fe80::1]:80", "[fe80::1]:80"},  // link-local
      {"224.0.0.1:80", "224.0.0.1:80"},
      {"[ff02::1]:80", "[ff02::1]:80"},              // multicast
      {"255.255.255.255:80", "255.255.255.255:80"},  // broadcast
      {"[::127.0.0.1]:80", "[::7f00:1]:80"},
      {"[::198.51.100.7]:80", "[::c633:6407]:80"},  // ::/96
      {"[::ffff:127.0.0.1]:80", "127.0.0.1:80"},
      {"[::ffff:224.0.0.1]:80", "224.0.0.1:80"},  // mapped
  };
  for (const Case& c : cases) {
    for (std::string network : {"tcp", "udp"}) {
      EXPECT_EQ(TextOf(s->DialContext(ctx, network, c.address)),
                "dial " + network + " " + c.shown + ": connection refused");
    }
  }
  auto [quick, quickStop] = Context::WithTimeout(Context::Background(), 50ms);
  EXPECT_TRUE(s->ReadOutbound(quick).error().Is(ErrDeadlineExceeded));
  // A private address is the gateway's to refuse: the SYN leaves.
  auto [once, onceStop] = Context::WithTimeout(Context::Background(), 200ms);
  EXPECT_TRUE(s->DialContext(once, "tcp", "192.168.1.1:80").error().Is(ErrDeadlineExceeded));
  EXPECT_TRUE(s->ReadOutbound(Context::Background()));
}

TEST(StackDial, NoSourceAddressOfTheFamily) {
  auto s = Stack::New({"10.78.1.2"}, 1280, 5s, "");
  ASSERT_TRUE(s);
  EXPECT_EQ(TextOf((*s)->DialContext(Context::Background(), "tcp", "[fd12::1]:80")),
            "dial tcp [fd12::1]:80: no route to host");
  EXPECT_TRUE((*s)->DialContext(Context::Background(), "udp", "10.77.1.2:53"));
  EXPECT_EQ(TextOf((*s)->DialContext(Context::Background(), "ip", "[fd12::1]:80")), "unsupported network \"ip\"");
}

TEST(StackDial, MeshResolverErrorsReturnUnchanged) {
  auto s = MustNew();
  const Error noGateway("no Internet gateway for DNS");
  s->SetMeshResolver([&]() -> Result<AddrPort> { return Fail(noGateway); });
  auto c = s->DialContext(Context::Background(), "tcp", "example.com:443");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), noGateway);

  // Also when the server choice fails on a later attempt: the first server is unreachable (this
  // stack has no IPv6 address), the retry finds no gateway. A and AAAA are asked on two threads.
  s->Close();
  auto v4only = Stack::New({"10.78.1.3"}, 1280, 5s, "");
  ASSERT_TRUE(v4only) << TextOf(v4only);
  (*v4only)->SetMeshResolver([&]() -> Result<AddrPort> {
    thread_local int calls = 0;
    if (calls++ == 0) return AddrPort{*IPAddr::Parse("fd12::53"), 53};
    return Fail(noGateway);
  });
  c = (*v4only)->DialContext(Context::Background(), "tcp", "example.com:443");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), noGateway) << c.error().Text();
}

TEST(StackDial, MappedAddressLeavesAsIPv4AndCancels) {
  auto s = MustNew();
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread canceller([&] {
    auto syn = s->ReadOutbound(Context::Background());  // nobody answers the SYN
    ASSERT_TRUE(syn);
    ASSERT_GE(syn->size(), 40u);
    EXPECT_EQ((*syn)[0] >> 4, 4);
    EXPECT_EQ(IPAddr::FromBytes(ByteView(*syn).subspan(16, 4)).String(), "10.77.1.2");
    EXPECT_EQ(IPAddr::FromBytes(ByteView(*syn).subspan(12, 4)).String(), "10.78.1.2");
    cancel();
  });
  auto start = Clock::now();
  auto c = s->DialContext(ctx, "tcp6", "[::ffff:10.77.1.2]:22");
  canceller.join();
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(ErrCanceled)) << c.error().Text();
  EXPECT_LT(Clock::now() - start, 3s);

  auto [short_ctx, stop] = Context::WithTimeout(Context::Background(), 200ms);
  auto t = s->DialContext(short_ctx, "tcp", "10.77.1.2:22");
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().Is(ErrDeadlineExceeded)) << t.error().Text();
}

TEST(StackClose, TwiceFromAnyThreadEndsEverything) {
  auto s = MustNew();
  auto udp = s->DialContext(Context::Background(), "udp", "10.77.1.2:53");
  ASSERT_TRUE(udp) << TextOf(udp);
  EXPECT_EQ((*udp)->LocalAddr().ip.String(), "10.78.1.2");
  EXPECT_NE((*udp)->LocalAddr().port, 0);

  std::atomic<bool> readReturned{false}, linkReturned{false};
  Error readErr, linkErr;
  std::thread reader([&] {
    uint8_t b[64];
    readErr = (*udp)->Read(b).error();
    readReturned = true;
  });
  std::thread link([&] {
    for (;;) {  // the stack may have queued nothing or something; the reader ends with Close
      auto p = s->ReadOutbound(Context::Background());
      if (!p) {
        linkErr = p.error();
        break;
      }
    }
    linkReturned = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(readReturned);
  std::thread a([&] { s->Close(); });
  std::thread b([&] { s->Close(); });
  a.join();
  b.join();
  s->Close();
  reader.join();
  link.join();
  EXPECT_EQ(readErr, ErrNetClosed);
  EXPECT_EQ(linkErr, ErrNetClosed);
  EXPECT_EQ((*udp)->Write(View("late")).error(), ErrNetClosed);
  EXPECT_FALSE(s->DialContext(Context::Background(), "udp", "10.77.1.2:53"));
  EXPECT_FALSE((*udp)->Close());
  s.reset();
  udp->reset();  // a connection may outlive its stack
}

TEST(StackClose, CloseOfAConnWakesItsBlockedRead) {
  auto s = MustNew();
  auto udp = s->DialContext(Context::Background(), "udp6", "[fd12:3456:789a::1]:53");
  ASSERT_TRUE(udp);
  EXPECT_EQ((*udp)->LocalAddr().ip.String(), "fd12:3456:789a:1::1:2");
  Clock::time_point returned;
  std::thread reader([&] {
    uint8_t b[64];
    EXPECT_EQ((*udp)->Read(b).error(), ErrNetClosed);
    returned = Clock::now();
  });
  std::this_thread::sleep_for(100ms);
  auto closed = Clock::now();
  (*udp)->Close();
  reader.join();
  EXPECT_LT(returned - closed, 100ms);
}

TEST(Stack, FullAddressAndProtocol) {
  auto v4 = FullAddress(AddrPort{IPAddr::V4(10, 77, 1, 2), 80});
  EXPECT_EQ(v4, (EndpointAddress{1, Bytes{10, 77, 1, 2}, 80}));
  auto v6 = FullAddress(AddrPort{*IPAddr::Parse("fd12::1"), 53});
  EXPECT_EQ(v6.NIC, 1);
  EXPECT_EQ(v6.Addr.size(), 16u);
  EXPECT_EQ(v6.Port, 53);
  EXPECT_EQ(NetworkProtocol(Bytes{0x60, 0}), kProtoIPv6);
  EXPECT_EQ(NetworkProtocol(Bytes{0x45, 0}), kProtoIPv4);
  EXPECT_EQ(NetworkProtocol(Bytes{}), kProtoIPv4);
}

}  // namespace
}  // namespace kestle::ipstack

namespace kestle::ipstack {
namespace {

// Anything in radio range can inject segments, so sequence numbers and ports must not be guessable:
// lwIP's own ISN grows with its clock by small steps; ours is a keyed hash plus a 4 us clock.
TEST(StackSafety, InitialSequenceNumbersAndPortsAreUnpredictable) {
  auto s = MustNew();
  std::vector<uint32_t> isns;
  std::vector<uint16_t> ports;
  for (int i = 0; i < 4; ++i) {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    std::thread dial([&, ctx = ctx] { (void)s->DialContext(ctx, "tcp", "10.77.1.2:22"); });
    auto syn = s->ReadOutbound(Context::Background());
    cancel();
    dial.join();
    ASSERT_TRUE(syn);
    ASSERT_GE(syn->size(), 40u);
    ports.push_back(static_cast<uint16_t>(LoadBE(ByteView(*syn).subspan(20, 2))));
    isns.push_back(static_cast<uint32_t>(LoadBE(ByteView(*syn).subspan(24, 4))));
  }
  int smallSteps = 0;
  for (size_t i = 1; i < isns.size(); ++i) {
    uint32_t step = isns[i] - isns[i - 1];
    if (step < (1u << 24) || step > 0u - (1u << 24)) smallSteps++;
  }
  EXPECT_LT(smallSteps, 3) << "initial sequence numbers follow each other closely";
  for (uint16_t p : ports) EXPECT_GE(p, 49152);

  // Each stack starts its ephemeral ports somewhere else.
  s->Close();
  std::vector<uint16_t> firsts;
  for (int i = 0; i < 3; ++i) {
    auto t = MustNew();
    auto u = t->DialContext(Context::Background(), "udp", "10.77.1.2:53");
    ASSERT_TRUE(u);
    firsts.push_back((*u)->LocalAddr().port);
  }
  EXPECT_FALSE(firsts[0] == firsts[1] && firsts[1] == firsts[2]) << firsts[0];
}

// One packet from any mesh node must not make the stack read past it: IPv6 extension headers whose
// length lies beyond the packet, and options whose length lies beyond their header, are dropped
// before lwIP parses them (under AddressSanitizer these packets read out of bounds otherwise).
TEST(StackSafety, MalformedExtensionHeadersAreDropped) {
  using namespace testing;
  auto s = MustNew();
  auto udp = s->DialContext(Context::Background(), "udp6", "[fd12:3456:789a::1]:53");
  ASSERT_TRUE(udp) << TextOf(udp);
  const IPAddr self = *IPAddr::Parse("fd12:3456:789a:1::1:2"), peer = *IPAddr::Parse("fd12:3456:789a::1");
  auto datagram = [&](std::string_view text, std::string_view hopByHop) {
    return IPPacket(peer, self, kUDP, UDPSegment(53, (*udp)->LocalAddr().port, View(text)), *Unhex(hopByHop), 0);
  };
  std::vector<Bytes> bad;
  for (uint8_t next : {0, 43, 60}) {  // a header named but no payload to hold it
    Bytes p = IPPacket(peer, self, 59, {});
    p[6] = next;
    bad.push_back(p);
  }
  Bytes pad1Last = IPPacket(peer, self, 59, {});
  pad1Last[6] = 0;
  Bytes hopByHop = *Unhex("3b00000000000004");
  pad1Last.insert(pad1Last.end(), hopByHop.begin(), hopByHop.end());
  pad1Last[5] = 8;
  bad.push_back(pad1Last);
  bad.push_back(datagram("option past its header", "1100010500000000"));
  // lwIP takes a reassembled packet's next header from whichever fragment came first: a later
  // fragment naming destination options would make it walk the first fragment's data as options.
  auto fragment = [&](std::string_view header, std::string_view data) {
    Bytes p = IPPacket(peer, self, 59, {});
    p[6] = 44;
    Bytes tail = *Unhex(std::string(header) + std::string(data));
    p.insert(p.end(), tail.begin(), tail.end());
    p[5] = static_cast<uint8_t>(tail.size());
    return p;
  };
  bad.push_back(fragment("3c00000800c0ffee", "0000000000000000"));
  bad.push_back(fragment("1100000100c0ffee", "3b00000000000004"));
  for (const Bytes& p : bad) s->InjectInbound(kProtoIPv6, p);
  Bytes good = datagram("sound", "1100010400000000");
  s->InjectInbound(kProtoIPv6, good);

  uint8_t buf[64];
  (*udp)->SetReadDeadline(Clock::now() + 5s);
  auto n = (*udp)->Read(buf);
  ASSERT_TRUE(n) << TextOf(n);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "sound") << "a malformed packet was delivered first";
}

// A long TCP transfer waiting for the radio must leave room for datagrams (DNS queries, relayed UDP,
// ping replies), and the count of lost packets holds only what was really lost.
TEST(StackLink, DatagramsKeepRoomWhileTCPWaits) {
  using namespace testing;
  auto s = MustNew();
  const IPAddr self = IPAddr::V4(10, 78, 1, 2), peer = IPAddr::V4(10, 77, 1, 2);
  std::vector<ConnPtr> tcp;
  for (int i = 0; i < 10; ++i) {
    tcp.push_back(Handshake(*s, self, peer, static_cast<uint16_t>(2000 + i)));
    ASSERT_TRUE(tcp.back());
  }
  Drain(*s);  // the handshakes' ACKs
  // Each connection sends four full segments at once (lwIP's first congestion window): 40 in all,
  // more than the queue holds.
  const Bytes data(4 * 536, 'x');
  for (auto& c : tcp) ASSERT_TRUE(c->Write(data));
  auto udp = s->DialContext(Context::Background(), "udp", "10.77.0.1:53");
  ASSERT_TRUE(udp);
  ASSERT_TRUE((*udp)->Write(View("query")));
  s->InjectInbound(kProtoIPv4, IPPacket(peer, self, 1, *Unhex("0800000012340001")));  // ping
  EXPECT_EQ(s->OutboundDropped(), 0u) << "TCP segments that wait are not lost";
  for (int i = 0; i < 10; ++i) ASSERT_TRUE((*udp)->Write(View("more")));
  EXPECT_EQ(s->OutboundDropped(), 4u) << "the datagrams beyond the free room";

  int segments = 0, queries = 0, replies = 0;
  for (int round = 0; round < 100 && segments < 40; ++round) {
    for (const Bytes& p : Drain(*s)) {
      segments += TCPPayload(p) > 0;
      queries += p[9] == kUDP;
      replies += p[9] == 1 && p[20] == 0;
    }
  }
  EXPECT_EQ(segments, 40) << "every held-back segment goes out once there is room";
  EXPECT_EQ(queries, 1 + 6);
  EXPECT_EQ(replies, 1);
}

// Segments that lwIP 2.1.3 mishandles never reach it: data out of order past the window's right
// edge makes its window count wrap once the gap fills (the peer may then send without limit), a
// FIN whose sequence number lies 2^31 behind passes its trimming test by wrapping round and closes
// the connection, and data past a FIN held out of order gets that FIN.
TEST(StackSafety, SegmentsThatBreakLwipAreDropped) {
  using namespace testing;
  testing::HandPlayed t;
  ASSERT_TRUE(t.c);
  auto& s = t.s;
  auto& c = t.c;
  uint32_t next = t.kPeerNext;
  auto inject = [&](uint32_t seq, uint8_t flags, ByteView data) {
    t.inject(TCPSegment(2200, t.local, seq, 0, flags, data));
  };
  // Reads what the connection has and the acknowledgement that follows.
  auto exchange = [&](size_t want) {
    std::vector<uint8_t> buf(20000);
    size_t got = 0;
    c->SetReadDeadline(Clock::now() + 5s);
    while (got < want) {
      auto n = c->Read(std::span(buf).subspan(got));
      if (!n) break;
      got += *n;
    }
    c->SetReadDeadline(Clock::now() + 100ms);  // nothing more may come
    while (auto n = c->Read(std::span(buf).subspan(got))) got += *n;
    EXPECT_EQ(got, want) << "bytes delivered";
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 5s);
    auto ack = s->ReadOutbound(ctx);  // delayed or not
    while (ack && TCPPayload(*ack) < 0) ack = s->ReadOutbound(ctx);
    EXPECT_TRUE(ack) << TextOf(ack);
    return ack ? *ack : Bytes(40);
  };

  const Bytes late(8192, 'b'), early(100, 'a');
  inject(next + 100, 0, late);  // reaches 100 bytes past the window
  inject(next, 0, early);
  Bytes ack = exchange(early.size());
  next += early.size();
  EXPECT_EQ(LoadBE(ByteView(ack).subspan(28, 4)), next);
  EXPECT_LE(LoadBE(ByteView(ack).subspan(34, 2)), 8192u) << "window";

  inject(next - 0x80000000u, 0x01, {});  // FIN
  inject(next, 0, early);
  ack = exchange(early.size());
  next += early.size();
  EXPECT_EQ(LoadBE(ByteView(ack).subspan(28, 4)), next) << "no FIN counted";

  const Bytes ten(10, 'c');
  inject(next + 10, 0x01, ten);  // held out of order, its FIN at next + 20
  inject(next, 0, early);        // data past that FIN
  inject(next, 0, ten);          // fills the gap
  ack = exchange(2 * ten.size());
  if (LoadBE(ByteView(ack).subspan(28, 4)) == next) ack = exchange(0);  // the held segment drew a duplicate ACK
  EXPECT_EQ(LoadBE(ByteView(ack).subspan(28, 4)), next + 21) << "the held FIN ends the stream";
}

// A peer that acknowledges a window probe's byte while still offering no window leaves nothing to
// send: the persist timer stops instead of ticking over an empty queue (which lwIP asserts on).
TEST(StackSafety, AcknowledgedWindowProbeStopsThePersistTimer) {
  using namespace testing;
  ManualTime time;
  testing::HandPlayed t(time);
  ASSERT_TRUE(t.c);
  auto& s = t.s;
  auto& c = t.c;
  // The next data segment of ours within 10 s of the stack's time; its sequence number.
  auto nextData = [&] {
    for (Duration moved{}; moved <= 10s; moved += 50ms) {
      for (const Bytes& p : Drain(*s))
        if (TCPPayload(p) > 0) return static_cast<uint32_t>(LoadBE(ByteView(p).subspan(24, 4)));
      time.Advance(50ms);  // the timers it makes due have run when it returns (lwIP's period is 250 ms)
    }
    ADD_FAILURE() << "no data segment";
    return 0u;
  };
  auto ackWithNoWindow = [&](uint32_t ack) { t.inject(TCPSegment(2200, t.local, t.kPeerNext, ack, kACK, {}, 0)); };
  ASSERT_TRUE(c->Write(View("x")));
  const uint32_t first = nextData();
  ackWithNoWindow(first + 1);  // the window closes
  ASSERT_TRUE(c->Write(View("y")));
  ::testing::internal::CaptureStderr();
  const uint32_t probe = nextData();  // the persist timer sends the queued byte as a probe
  EXPECT_EQ(probe, first + 1);
  ackWithNoWindow(probe + 1);
  // lwIP's slow timer ticks every 500 ms; three ticks would show a timer left running.
  time.Pass(1600ms, 50ms);
  EXPECT_EQ(Drain(*s).size(), 0u) << "nothing is left to send";
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// A maximum segment size in a segment of an established connection is dropped with the segment: lwIP
// would take the smaller size while its send queue holds room sized for the old one.
TEST(StackSafety, MSSOptionOutsideSYNIsDropped) {
  using namespace testing;
  testing::HandPlayed t;
  ASSERT_TRUE(t.c);
  auto& s = t.s;
  auto& c = t.c;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(c->Write(Bytes(100, 'a')));  // goes at once
  auto sent = s->ReadOutbound(Context::Background());
  ASSERT_TRUE(sent && TCPPayload(*sent) == 100);
  ASSERT_TRUE(c->Write(Bytes(100, 'b')));  // waits for its acknowledgement, in a segment with room
  // The acknowledgement of 'a' closes the window and names a maximum segment size of 32.
  Bytes ack = TCPSegment(2200, t.local, t.kPeerNext, LoadBE(ByteView(*sent).subspan(24, 4)) + 100, kACK, {}, 0);
  ack[12] = 6 << 4;
  ack.insert(ack.begin() + 20, {0x02, 0x04, 0x00, 0x20});
  t.inject(ack);
  ASSERT_TRUE(c->Write(Bytes(100, 'c')));  // joins 'b' in the queue
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// Writes that follow each other within a few milliseconds while nothing is in flight leave as one
// segment (autocorking): the gateway hands a response over 1024 bytes at a time, and the rest would
// otherwise wait a round trip on the radio for the first part's acknowledgement.
TEST(StackTCP, QuickWritesLeaveAsOneSegment) {
  using namespace testing;
  HandPlayed t;
  ASSERT_TRUE(t.c);
  ASSERT_TRUE(t.c->Write(Bytes(300, 'a')));  // the hand-played peer offers no MSS: 536 bytes a segment
  ASSERT_TRUE(t.c->Write(Bytes(60, 'b')));
  auto sent = t.s->ReadOutbound(Context::Background());
  ASSERT_TRUE(sent) << TextOf(sent);
  EXPECT_EQ(TCPPayload(*sent), 360);
}

// A flow that has lost a segment sends segments of two radio messages from then on: a lost message
// then loses less, and more segments in flight draw duplicate acknowledgements.
TEST(StackTCP, AFlowThatLostASegmentSendsShortOnes) {
  using namespace testing;
  HandPlayed t;
  ASSERT_TRUE(t.c);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10s);
  // The payload and sequence number of the stack's next segment with data.
  auto nextData = [&]() -> std::pair<int, uint32_t> {
    for (auto p = t.s->ReadOutbound(ctx); p; p = t.s->ReadOutbound(ctx))
      if (TCPPayload(*p) > 0) return {TCPPayload(*p), static_cast<uint32_t>(LoadBE(ByteView(*p).subspan(24, 4)))};
    return {0, 0};
  };
  ASSERT_TRUE(t.c->Write(Bytes(4 * 536, 'a')));  // lwIP's first window: four segments
  const auto [size, first] = nextData();
  EXPECT_EQ(size, 536) << "full segments while nothing was lost";
  for (int i = 1; i < 4; ++i) EXPECT_EQ(nextData().first, 536);
  auto ack = [&](uint32_t n) { t.inject(TCPSegment(2200, t.local, t.kPeerNext, n, kACK, {}, 65535)); };
  for (int i = 0; i < 3; ++i) ack(first);  // the first segment was lost
  EXPECT_EQ(nextData(), std::make_pair(536, first)) << "sent again, at its old size";
  ack(first + 4 * 536);
  ASSERT_TRUE(t.c->Write(Bytes(1000, 'b')));
  const int shorter = nextData().first;
  EXPECT_GT(shorter, 0);
  EXPECT_LE(shorter, 330);
}

// The resolver asks for A and AAAA records at once on two threads; without a thread to give, the
// lookup fails with an error (the driver never throws).
TEST(StackDial, LookupWithoutAThreadFails) {
  auto s = MustNew("10.77.0.2:53");
  // Every thread started from here on asks for a stack larger than the address space.
  pthread_attr_t huge, saved;
  ASSERT_EQ(pthread_getattr_default_np(&saved), 0);
  pthread_attr_init(&huge);
  pthread_attr_setstacksize(&huge, size_t{1} << 60);
  ASSERT_EQ(pthread_setattr_default_np(&huge), 0);
  auto c = s->DialContext(Context::Background(), "tcp", "example.com:80");
  pthread_setattr_default_np(&saved);
  pthread_attr_destroy(&huge);
  pthread_attr_destroy(&saved);
  EXPECT_EQ(TextOf(c), "lookup example.com: cannot start a task for the query");
}

}  // namespace
}  // namespace kestle::ipstack
