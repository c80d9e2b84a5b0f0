// The stack's TCP timers over the long run: the retransmission back-off and its cap, the persist
// timer and the SYN retries, keepalive, and the end of a connection whose peer is gone. The test runs lwIP's
// slow timer itself, one 500 ms tick per call, so that the hours a back-off may span pass at once;
// the stack's own timer thread goes on ticking in real time beside it, which only brings a timer a
// little earlier.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "internal/ipstack/core.h"
#include "internal/ipstack/stack.h"
#include "lwip/priv/tcp_priv.h"
#include "tests/unit/ipstack/packets.h"

namespace kestle::ipstack {
namespace {

using namespace std::chrono_literals;
using namespace testing;

constexpr int kMaxRtoTicks = 120;  // 60 s (RFC 6298)

// The TCP segments the stack sent, by the tick in which they left, until lwIP dropped its last
// connection. after, if given, sees each tick's segments once the tick has run (the peer's turn).
struct Schedule {
  std::vector<std::pair<int, Bytes>> sent;
  int ended = -1;  // the tick in which the last connection went; -1 while one is left

  int longestGap(auto keep) const {
    int last = 0, longest = 0;
    for (const auto& [tick, p] : sent) {
      if (!keep(p)) continue;
      if (last) longest = std::max(longest, tick - last);
      last = tick;
    }
    return longest;
  }
  int count(auto keep) const {
    return static_cast<int>(std::count_if(sent.begin(), sent.end(), [&](const auto& e) { return keep(e.second); }));
  }
};

using Peer = std::function<void(int tick, const std::vector<Bytes>& sent)>;

Schedule Tick(Stack& s, int limit, const Peer& after = {}) {
  Schedule r;
  for (int t = 1; t <= limit && r.ended < 0; ++t) {
    bool left;
    {
      std::lock_guard core(core::Mutex());
      core::MendPersistTimers();  // as the stack's timer thread does
      tcp_slowtmr();
      left = tcp_active_pcbs != nullptr;
    }
    std::vector<Bytes> sent;
    for (Bytes& p : Drain(s)) {
      if (TCPPayload(p) >= 0) sent.push_back(std::move(p));
    }
    if (after) after(t, sent);
    for (Bytes& p : sent) r.sent.emplace_back(t, std::move(p));
    if (!left) r.ended = t;
  }
  return r;
}

bool HasData(const Bytes& p) { return TCPPayload(p) > 0; }
bool IsSyn(const Bytes& p) { return p.size() >= 40 && (p[33] & kSYN); }
bool TimedOut(const Error& e) {
  const auto* d = e.As<SysError>();
  return d && d->code == ETIMEDOUT;
}
uint32_t Seq(const Bytes& p) { return static_cast<uint32_t>(LoadBE(ByteView(p).subspan(24, 4))); }

// The peer goes on sending, so it is plainly there, but none of its acknowledgements of our data
// arrive: the data is sent again at most 60 s apart however many times it is lost, and after lwIP's
// TCP_MAXRTX retransmissions the connection ends with a timeout, 12 minutes at most.
TEST(TcpTimers, RetransmissionBackOffStopsAtSixtySeconds) {
  HandPlayed t;
  ASSERT_TRUE(t.c);
  ASSERT_TRUE(t.c->Write(Bytes(100, 'a')));
  auto first = AwaitDrain(*t.s);
  ASSERT_EQ(first.size(), 1u);
  const uint32_t una = Seq(first[0]);
  uint32_t peerNext = t.kPeerNext;
  auto talk = [&](int tick, const std::vector<Bytes>&) {
    if (tick % 100) return;
    t.inject(TCPSegment(2200, t.local, peerNext, una, kACK, View("still here")));
    peerNext += 10;
  };
  Schedule r = Tick(*t.s, 2 * TCP_MAXRTX * kMaxRtoTicks, talk);
  EXPECT_EQ(r.count(HasData), TCP_MAXRTX);
  EXPECT_LE(r.longestGap(HasData), kMaxRtoTicks);
  EXPECT_GE(r.longestGap(HasData), kMaxRtoTicks - 1) << "the back-off reaches the cap";
  EXPECT_GT(r.ended, 0);
  EXPECT_LE(r.ended, TCP_MAXRTX * kMaxRtoTicks + 1);
  t.c->SetReadDeadline(Clock::now() + 5s);  // an ended connection answers at once
  std::vector<uint8_t> buf(1000);
  auto n = t.c->Read(buf);  // what the peer sent, then the end
  while (n && *n > 0) n = t.c->Read(buf);
  EXPECT_TRUE(!n && TimedOut(n.error())) << TextOf(n);
}

// A peer that closed its window and then vanished: window probes come at most 60 s apart and the
// connection ends within minutes.
TEST(TcpTimers, PersistProbesOfAVanishedPeerEnd) {
  HandPlayed t;
  ASSERT_TRUE(t.c);
  ASSERT_TRUE(t.c->Write(View("x")));
  auto first = AwaitDrain(*t.s);
  ASSERT_EQ(first.size(), 1u);
  t.inject(TCPSegment(2200, t.local, t.kPeerNext, Seq(first[0]) + 1, kACK, {}, 0));
  ASSERT_TRUE(t.c->Write(View("y")));
  Schedule r = Tick(*t.s, 2 * TCP_MAXRTX * kMaxRtoTicks);
  EXPECT_GE(r.count(HasData), 3) << "window probes";
  EXPECT_LE(r.longestGap(HasData), kMaxRtoTicks);
  EXPECT_GT(r.ended, 0);
  EXPECT_LE(r.ended, TCP_MAXRTX * kMaxRtoTicks + 1);
}

// A SYN nobody answers is sent again at the RTO floor, TCP_SYNMAXRTX times, and the dial then fails
// with a timeout.
TEST(TcpTimers, UnansweredSynEndsTheDial) {
  auto s = Stack::New({"10.78.1.2"}, 1280, 5s, "");
  ASSERT_TRUE(s) << TextOf(s);
  Result<ConnPtr> c = Fail("not dialed");
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 30s);  // a dial lwIP never ends
  std::thread dial([&, ctx = ctx] { c = (*s)->DialContext(ctx, "tcp", "10.77.1.2:2200"); });
  auto syn = (*s)->ReadOutbound(Context::Background());
  ASSERT_TRUE(syn && IsSyn(*syn));
  Schedule r = Tick(**s, 2 * TCP_SYNMAXRTX * kMaxRtoTicks);
  dial.join();
  EXPECT_EQ(r.count(IsSyn), TCP_SYNMAXRTX);
  EXPECT_LE(r.longestGap(IsSyn), kMaxRtoTicks);
  EXPECT_GT(r.ended, 0);
  EXPECT_LE(r.ended, TCP_SYNMAXRTX * kMaxRtoTicks + 1);
  EXPECT_TRUE(!c && TimedOut(c.error())) << TextOf(c);
}

// A stream's last bytes and its FIN leave in one segment. When that segment is later sent in parts (a
// flow that lost it sends shorter segments; a peer's window smaller than the segment has the persist
// timer send what fits), only the last part carries the FIN: the receiver would otherwise take the
// stream as ending early and drop the rest.
TEST(TcpTimers, ASplitSegmentKeepsItsFinAtTheEnd) {
  constexpr uint8_t kFIN = 0x01;
  constexpr uint32_t kSize = 462;  // more than a shortened segment (330), less than a full one
  struct Case {
    const char* name;
    uint16_t window;  // the peer's window once connected
    bool acks;        // the peer acknowledges what arrives
  };
  for (const Case& c :
       {Case{"lost, then sent again shorter", 65535, false}, Case{"larger than the window", 200, true}}) {
    SCOPED_TRACE(c.name);
    HandPlayed t;
    ASSERT_TRUE(t.c);
    const uint32_t first = t.next;
    t.inject(TCPSegment(2200, t.local, t.kPeerNext, first, kACK, {}, c.window));
    ASSERT_TRUE(t.c->Write(Bytes(kSize, 'a')));
    ASSERT_FALSE(t.c->CloseWrite());  // the FIN joins the data, which waits out its cork
    auto acknowledge = [&](int, const std::vector<Bytes>& sent) {
      for (const Bytes& p : sent) {
        const uint32_t end = Seq(p) + static_cast<uint32_t>(TCPPayload(p)) + (p[33] & kFIN ? 1 : 0);
        if (c.acks) t.inject(TCPSegment(2200, t.local, t.kPeerNext, end, kACK, {}, c.window));
      }
    };
    Schedule r = Tick(*t.s, 4 * kMaxRtoTicks, acknowledge);
    int fins = 0;
    for (const auto& [tick, p] : r.sent) {
      if (!(p[33] & kFIN)) continue;
      ++fins;
      EXPECT_EQ(Seq(p) + static_cast<uint32_t>(TCPPayload(p)), first + kSize) << "a FIN at tick " << tick;
    }
    EXPECT_GE(fins, 1);
  }
}

bool IsKeepalive(const Bytes& p) { return TCPPayload(p) == 0 && !(p[33] & (kSYN | kRST)); }

// A quiet connection is probed after 2 minutes without a segment from its peer. A peer that answers
// is never cut off: three idle hours cost 30 probes and 30 answers an hour. Once it stops answering,
// four probes 30 s apart go unanswered and the connection ends 4 minutes after the peer was last
// heard, with a reset and a timeout.
TEST(TcpTimers, KeepaliveKeepsALivePeerAndEndsADeadOne) {
  HandPlayed t;
  ASSERT_TRUE(t.c);
  constexpr int kHour = 7200;  // ticks
  int answered = 0;
  auto answer = [&](int, const std::vector<Bytes>& sent) {
    for (const Bytes& p : sent) {
      if (!IsKeepalive(p)) continue;
      t.inject(TCPSegment(2200, t.local, t.kPeerNext, Seq(p) + 1, kACK));
      ++answered;
    }
  };
  Schedule live = Tick(*t.s, 3 * kHour, answer);
  EXPECT_EQ(live.ended, -1) << "a live peer stays";
  EXPECT_NEAR(live.count(IsKeepalive), 3 * 30, 2);
  EXPECT_EQ(answered, live.count(IsKeepalive));
  EXPECT_LE(live.longestGap(IsKeepalive), 242);

  Schedule dead = Tick(*t.s, kHour);
  EXPECT_EQ(dead.count(IsKeepalive), 4);
  EXPECT_GT(dead.ended, 0);
  EXPECT_LE(dead.ended, 482) << "4 minutes after the peer was last heard";
  ASSERT_FALSE(dead.sent.empty());
  EXPECT_TRUE(dead.sent.back().second[33] & kRST);
  std::vector<uint8_t> buf(10);
  t.c->SetReadDeadline(Clock::now() + 5s);  // an ended connection answers at once
  auto n = t.c->Read(buf);
  EXPECT_TRUE(!n && TimedOut(n.error())) << TextOf(n);
}

}  // namespace
}  // namespace kestle::ipstack
