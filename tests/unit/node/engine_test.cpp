// The engine loop against a scripted radio and the fake IP side, with a clock the test moves.
#include "internal/node/engine.h"

#include <gtest/gtest.h>

#include "internal/mesh/address.h"
#include "internal/mesh/discovery.h"
#include "internal/mesh/modemtest/modemtest.h"
#include "internal/mesh/radio.h"
#include "tests/unit/node/engine_fixture.h"

namespace kestle::mesh {
namespace {

using namespace testing;

// The refusal the engine treats as busy and retries; another code, such as 0x83 below, is not
// retried. Its text in the status reads "radio rejected command 03: c3 ".
Error Busy() { return MakeCommandError({opcode::kSend, 0xC3, {}}); }

// A hello here is a broadcast (To 0) with TTL 1 and more than 27 bytes of data starting "MC";
// RoleOf reads which kind of hello it is, so one check covers node, withdrawal and Internet
// hellos.
bool IsHello(const ScriptedModem::Sent& s, HelloRole role) {
  return s.To == 0 && s.TTL == 1 && s.Data.size() > 27 && s.Data[0] == 'M' && s.Data[1] == 'C' &&
         RoleOf(s.Data) == static_cast<uint8_t>(role);
}

// A mesh-mode engine that knows one peer, has sent its own first hello and relayed the peer's; its
// next send is due 500 ms later.
struct MeshWithPeer : EngineRun {
  // The peer's hello is delivered before Start so the first poll already finds it. Send 1 is our
  // own hello from the first pass, and send 2, 500 ms later, is the relay of the peer's hello,
  // which keeps its size.
  explicit MeshWithPeer(uint8_t random = 0, bool peerShares = false, Config config = NodeConfig(kSelfGID))
      : EngineRun(std::move(config), random) {
    modem->Deliver(HelloFrom(kPeerGID, "laptop", peerShares));
    Start();
    WaitStatus([](const Status& s) { return s.Peers.size() == 1; }, "the peer in the table");
    Sent(1);
    Advance(500ms);
    auto sent = Sent(2);
    EXPECT_EQ(sent[1].Data.size(), HelloFrom(kPeerGID, "laptop").Data.size()) << "the relayed hello";
  }
  // Addresses are derived from the config and the GID, so they are the same ones the engine
  // computes for itself and for the peer.
  NodeAddrs self() { return engine->Config.Address(kSelfGID); }
  NodeAddrs peer() { return engine->Config.Address(kPeerGID); }
};

TEST(Engine, FirstPassSendsHelloAndPublishesUp) {
  EngineRun run(NodeConfig(kSelfGID));
  const Time start = run.time.Peek();
  run.Start();
  auto sent = run.Sent(1);
  EXPECT_TRUE(IsHello(sent[0], HelloRole::Node));
  // Equal times prove the hello left during the first pass: the test clock only moves when the
  // test moves it.
  EXPECT_EQ(sent[0].At, start) << "sent in the first pass, before the clock moved";
  Status first = run.WaitStatus([](const Status&) { return true; });
  EXPECT_EQ(first.State, "up");
  EXPECT_EQ(first.Serial, "SCRIPTED1");
  // rfind from position 0 is a prefix test: the SOCKS listener is on loopback, whatever port it
  // got.
  EXPECT_EQ(first.SOCKS.rfind("127.0.0.1:", 0), 0u);
  EXPECT_EQ(first.TXFrames, 1u);
}

TEST(Engine, CancelStopsWithOneWithdrawalAndFinalStatus) {
  for (bool peerMode : {false, true}) {
    SCOPED_TRACE(peerMode ? "peer mode" : "mesh mode");
    EngineRun run(NodeConfig(kSelfGID, peerMode));
    run.Start();
    run.WaitStatus([](const Status& s) { return s.State == "up"; });
    // Settle lets the running engine go idle, so the sends counted after Stop are all of them.
    run.Settle();
    EXPECT_FALSE(run.Stop()) << "a requested stop is no error";

    auto sent = run.modem->Attempts();
    size_t withdrawals = 0;
    for (const auto& s : sent) withdrawals += IsHello(s, HelloRole::Withdraw);
    // Only mesh mode says goodbye, and it does so exactly once, even though Stop also ends the
    // receive loop.
    EXPECT_EQ(withdrawals, peerMode ? 0u : 1u);
    if (peerMode) {
      EXPECT_TRUE(sent.empty()) << "peer mode sends no hellos";
    } else {
      EXPECT_TRUE(IsHello(sent.back(), HelloRole::Withdraw)) << "the goodbye is the last send";
    }
    EXPECT_EQ(run.modem->Closes(), 1);
    // The run's own context is already cancelled at stop, so the withdrawal is sent under a new
    // context; peer mode sends nothing and so never asks for one.
    EXPECT_EQ(run.modem->Contexts().size(), peerMode ? 0u : 1u) << "the goodbye runs on a fresh context";

    Status last = run.Statuses().back();
    EXPECT_EQ(last.State, "stopped");
    EXPECT_EQ(last.QueuedFrames, 0);
    EXPECT_EQ(last.Interface, "");
    EXPECT_TRUE(run.ip.Closed());
  }
}

TEST(Engine, RadioFailureEndsRunAsFailed) {
  EngineRun run(NodeConfig(kSelfGID));
  // The first receive returns this error, so the run fails before any peer traffic; it still
  // closes the modem exactly once.
  run.modem->Deliver(Fail(Error("radio disconnected")));
  run.Start();
  Error e = run.Wait();
  EXPECT_EQ(TextOf(e), "radio disconnected");
  Status last = run.Statuses().back();
  EXPECT_EQ(last.State, "failed");
  EXPECT_EQ(last.Error, "radio disconnected");
  EXPECT_EQ(run.modem->Closes(), 1);
  for (const auto& s : run.modem->Attempts()) EXPECT_FALSE(IsHello(s, HelloRole::Withdraw)) << "no goodbye on failure";
}

TEST(Engine, MalformedReceiveIsCountedNotFatal) {
  EngineRun run(NodeConfig(kSelfGID));
  // ErrPacket from a receive only counts as a drop; the state must stay "up" in the same status
  // that shows the drop.
  run.modem->Deliver(Fail(ErrPacket));
  run.Start();
  run.WaitStatus([](const Status& s) { return s.Dropped == 1 && s.State == "up"; }, "one drop");
  EXPECT_FALSE(run.Stop());
}

// A refused unicast in peer mode (no hellos to interleave): the send times and the counters.
TEST(Engine, BusyRefusalsAreRetriedOnSchedule) {
  struct Case {
    int64_t intervalMS;
    uint8_t random;
    // Each delay is max(interval, 500 ms × 2^k) × (1 + r/1024). For r = 128 the factor is 1.125,
    // so 500 ms becomes 562.5 ms. With a 3000 ms interval the backoff of 500, 1000 and 2000 ms is
    // raised to 3 s, and only 4 s exceeds it.
    std::vector<Duration> delays;  // before each retry
  } cases[] = {
      {500, 0, {500ms, 1s, 2s, 4s}},
      {500, 128, {562500us, 1125ms, 2250ms, 4500ms}},  // plus r/1024
      {3000, 0, {3s, 3s, 3s, 4s}},                     // never sooner than the interval
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.intervalMS) + " ms, r=" + std::to_string(c.random));
    Config cfg = NodeConfig(kSelfGID, true);
    cfg.IntervalMS = c.intervalMS;
    EngineRun run(cfg, c.random);
    // Five refusals cover the first attempt and four retries, so the frame is given up after the
    // fourth retry. That gives SendRetries 4, Rejected 5 and one drop, and nothing is counted as
    // transmitted.
    run.modem->ScriptSends({Busy(), Busy(), Busy(), Busy(), Busy()});
    run.Start();
    run.WaitStatus([](const Status& s) { return s.State == "up"; });
    run.ip.PushOutbound(UDP4(IPAddr::V4(10, 78, 1, 1), IPAddr::V4(10, 78, 1, 2)));
    auto sent = run.Sent(1);
    for (size_t i = 0; i < c.delays.size(); ++i) {
      // Stopping 1 ms short of the due time shows that no retry leaves early; the last millisecond
      // then makes it due exactly at the expected delay.
      run.Advance(c.delays[i] - 1ms);
      EXPECT_EQ(run.modem->Attempts().size(), i + 1) << "retry " << i + 1 << " too early";
      run.time.Advance(1ms);
      sent = run.Sent(i + 2);
      // A retry resends the very same bytes; the frame is not rebuilt.
      EXPECT_EQ(sent[i + 1].Data, sent[0].Data);
      EXPECT_EQ(sent[i + 1].At - sent[i].At, c.delays[i]);
    }
    Status s = run.WaitStatus([](const Status& s) { return s.SendFailures == 1; }, "the frame given up");
    EXPECT_EQ(s.SendRetries, 4u);
    EXPECT_EQ(s.Rejected, 5u);
    EXPECT_EQ(s.Dropped, 1u);
    EXPECT_EQ(s.TXFrames, 0u);
    EXPECT_EQ(s.Error, "radio rejected command 03: c3 ");
    EXPECT_EQ(s.QueuedFrames, 0);
  }
}

TEST(Engine, OtherRefusalIsNotRetriedAndARetrySuccessClearsTheError) {
  EngineRun run(NodeConfig(kSelfGID, true));
  // In order: a refusal with code 0x83 and one extra byte, then a busy refusal, then success (an
  // empty Error).
  run.modem->ScriptSends({MakeCommandError({opcode::kSend, 0x83, {0x01}}), Busy(), Error()});
  run.Start();
  run.WaitStatus([](const Status& s) { return s.State == "up"; });
  run.ip.PushOutbound(UDP4(IPAddr::V4(10, 78, 1, 1), IPAddr::V4(10, 78, 1, 2)));
  run.Sent(1);
  Status s = run.WaitStatus([](const Status& s) { return s.SendFailures == 1; });
  // The 0x83 refusal is rejected and dropped at once, with no retry, and its extra byte shows in
  // the error text.
  EXPECT_EQ(s.Rejected, 1u);
  EXPECT_EQ(s.SendRetries, 0u);
  EXPECT_EQ(s.Dropped, 1u);
  EXPECT_EQ(s.Error, "radio rejected command 03: 83 01");

  run.ip.PushOutbound(UDP4(IPAddr::V4(10, 78, 1, 1), IPAddr::V4(10, 78, 1, 2)));
  // The second packet's first attempt is refused as busy; its retry goes out one interval later as
  // send 3 and succeeds.
  run.Advance(500ms);
  run.Sent(2);
  run.Advance(500ms);
  run.Sent(3);
  s = run.WaitStatus([](const Status& s) { return s.TXFrames == 1; });
  EXPECT_EQ(s.Error, "") << "a retry that went out clears the last refusal";
  EXPECT_EQ(s.SendRetries, 1u);
}

TEST(Engine, PendingRetryGoesFirstThenBroadcastsBeforeDueUnicasts) {
  MeshWithPeer run;
  // Unicasts go between the two nodes' proxy IPv4 addresses, so the engine routes them to the
  // peer's GID.
  const IPAddr from = ProxyAddress(run.self().IPv4), to = ProxyAddress(run.peer().IPv4);
  run.modem->ScriptSends({Busy()});
  run.ip.PushOutbound(UDP4(from, to, 1));
  // The fixture's next send slot is now; the first unicast takes it and is refused, which leaves a
  // pending retry.
  run.Advance(500ms);
  auto sent = run.Sent(3);  // the first unicast, refused
  const Bytes first = sent[2].Data;
  EXPECT_EQ(sent[2].To, kPeerGID);
  for (uint8_t i = 2; i <= 4; ++i) run.ip.PushOutbound(UDP4(from, to, i));
  run.WaitStatus([](const Status& s) { return s.TXIP == 4; }, "four packets queued");
  // An immediate announcement queues a hello behind the three unicasts, so five entries wait: the
  // retry, three unicasts and the hello.
  run.engine->Updates.TryPut(Update{false, 100, 0});  // announces at once: a hello behind the unicasts
  run.WaitStatus([](const Status& s) { return s.QueuedFrames == 5; }, "the hello queued");

  run.Advance(600ms);  // the retry is due only now, every other entry was due before
  sent = run.Sent(4);
  // Order rule: a pending retry goes before everything, then broadcasts before unicasts that are
  // already due, then the unicasts one per interval.
  EXPECT_EQ(sent[3].Data, first) << "the pending retry goes first";
  run.Advance(500ms);
  sent = run.Sent(5);
  EXPECT_TRUE(IsHello(sent[4], HelloRole::Node)) << "the broadcast overtakes the due unicasts";
  for (size_t n = 6; n <= 8; ++n) {
    run.Advance(500ms);
    sent = run.Sent(n);
    EXPECT_EQ(sent[n - 1].To, kPeerGID);
  }
}

TEST(Engine, OutgoingPacketsFilteredDroppedAndWrapped) {
  MeshWithPeer run;
  const IPAddr self4 = ProxyAddress(run.self().IPv4);
  struct Case {
    const char* what;
    Bytes packet;
    uint64_t filtered, dropped, txip;
  } cases[] = {
      {"mDNS multicast", UDP4(self4, IPAddr::V4(224, 0, 0, 251)), 1, 0, 0},
      {"IPv4 link-local", UDP4(self4, IPAddr::V4(169, 254, 1, 1)), 1, 0, 0},
      {"IPv6 link-local",
       IPv6Packet({.next = 17, .src = ProxyAddress(run.self().IPv6), .dst = *IPAddr::Parse("fe80::1")},
                  UDP(1, 2, 0, Filler(4))),
       1, 0, 0},
      {"not IP", Filler(30), 0, 1, 0},
      {"mesh address nobody owns", UDP4(self4, IPAddr::V4(10, 78, 9, 9)), 0, 1, 0},
      {"Internet without gateway", UDP4(self4, IPAddr::V4(192, 0, 2, 10)), 0, 1, 0},
      {"to the peer", UDP4(self4, ProxyAddress(run.peer().IPv4)), 0, 0, 1},
  };
  Status before = run.engine->Snapshot();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    run.ip.PushOutbound(c.packet);
    // Each packet must move exactly one of the three counters; the wait ends once their sum grows
    // by one, and the case then checks which counter it was.
    Status s = run.WaitStatus([&](const Status& s) {
      return s.Filtered + s.Dropped + s.TXIP == before.Filtered + before.Dropped + before.TXIP + 1;
    });
    EXPECT_EQ(s.Filtered - before.Filtered, c.filtered);
    EXPECT_EQ(s.Dropped - before.Dropped, c.dropped);
    EXPECT_EQ(s.TXIP - before.TXIP, c.txip);
    before = s;
  }
  // Only the "to the peer" case queued a frame, so the next slot sends it: unicast to the peer
  // with TTL 6, wrapped as mesh data.
  run.Advance(500ms);
  auto sent = run.Sent(3);
  EXPECT_EQ(sent[2].To, kPeerGID);
  EXPECT_EQ(sent[2].TTL, 6);
  ASSERT_TRUE(UnwrapData(sent[2].Data)) << "mesh data carries the wrapper";
  run.Advance(500ms);
  EXPECT_EQ(run.modem->Attempts().size(), 3u) << "only the packet to the peer went out";
}

TEST(Engine, ReceivedPacketsSourceCheckAndDelivery) {
  struct Case {
    const char* what;
    bool peerShares;
    std::function<IPAddr(const NodeAddrs&self, const NodeAddrs&peer)> src, dst;
    bool injected;
  } cases[] = {
      {"peer's proxy IPv4 to our proxy", false, [](auto&, auto& p) { return ProxyAddress(p.IPv4); },
       [](auto& s, auto&) { return ProxyAddress(s.IPv4); }, true},
      {"peer's mesh IPv6 to our proxy", false, [](auto&, auto& p) { return p.IPv6; },
       [](auto& s, auto&) { return ProxyAddress(s.IPv6); }, true},
      {"foreign source", false, [](auto&, auto&) { return IPAddr::V4(198, 51, 100, 7); },
       [](auto& s, auto&) { return ProxyAddress(s.IPv4); }, false},
      {"foreign source from a sharing peer", true, [](auto&, auto&) { return IPAddr::V4(198, 51, 100, 7); },
       [](auto& s, auto&) { return ProxyAddress(s.IPv4); }, true},
      {"to our mesh address without tunnel", false, [](auto&, auto& p) { return p.IPv4; },
       [](auto& s, auto&) { return s.IPv4; }, false},
      {"to someone else", false, [](auto&, auto& p) { return p.IPv4; },
       [](auto&, auto&) { return IPAddr::V4(192, 0, 2, 1); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MeshWithPeer run(0, c.peerShares);
    // The destination's family picks an IPv4 or IPv6 packet. A 300-byte payload is too large for
    // one radio frame, so the packet is fragmented.
    const Bytes packet =
        c.dst(run.self(), run.peer()).Is4()
            ? UDP4(c.src(run.self(), run.peer()), c.dst(run.self(), run.peer()), 300)
            : IPv6Packet({.next = 17, .src = c.src(run.self(), run.peer()), .dst = c.dst(run.self(), run.peer())},
                         UDP(1, 2, 0, Filler(300)));
    auto messages = DataFrom(run.engine->Config, kPeerGID, packet);
    ASSERT_GT(messages.size(), 1u) << "several fragments";
    for (auto& m : messages) run.modem->Deliver(m);
    while (run.modem->Pending() > 0) run.Advance(100ms);
    run.Settle();
    Status s = run.engine->Snapshot();
    // One extra frame is the peer's hello received in the fixture; every fragment counts as a
    // frame even when the reassembled packet is dropped.
    EXPECT_EQ(s.RXFrames, 1 + messages.size());
    auto injected = run.ip.Injected();
    if (c.injected) {
      ASSERT_EQ(injected.size(), 1u);
      EXPECT_EQ(injected[0].Data, packet);
      // The protocol given to the IP side is the EtherType of the IP version in the first nibble:
      // 0x86DD for IPv6, 0x0800 for IPv4.
      EXPECT_EQ(injected[0].Protocol, packet[0] >> 4 == 6 ? 0x86DD : 0x0800);
      EXPECT_EQ(s.RXIP, 1u);
      EXPECT_EQ(s.Dropped, 0u);
    } else {
      EXPECT_TRUE(injected.empty());
      EXPECT_EQ(s.Dropped, 1u);
    }
  }
}

// In native mode the packet device is this computer's side of the node: what the computer sends to
// a peer goes out on the radio, and what the peer sends to this node's own address comes out of the
// device whole. The device is named in the status while the node runs and closed when it stops.
TEST(Engine, NativeDeviceCarriesThisComputersPackets) {
  Config cfg = NodeConfig(kSelfGID);
  cfg.NativeInterface = true;
  MeshWithPeer run(0, false, cfg);
  const NodeAddrs self = run.self(), peer = run.peer();
  // While the node runs, the status names the device, here the in-memory one.
  EXPECT_EQ(run.engine->Snapshot().Interface, "mem0");

  const Bytes out = UDP4(self.IPv4, peer.IPv4);
  run.device->Push(Filler(30));  // not IP: the device refuses it, and the reader goes on
  run.device->Push(out);
  run.WaitStatus([](const Status& s) { return s.TXIP == 1; }, "the computer's packet queued");
  run.Advance(500ms);
  auto sent = run.Sent(3);
  EXPECT_EQ(sent[2].To, kPeerGID);
  auto fragment = UnwrapData(sent[2].Data);
  ASSERT_TRUE(fragment);
  // The reassembler is built from the peer's side, with the two nodes' addresses swapped, so it
  // decodes what this node sent.
  Reassembler atPeer = NewReassembler(Codec{peer.IPv4, self.IPv4, peer.IPv6, self.IPv6, false});
  auto got = atPeer.Feed(*fragment, TimePoint{});
  // Feed must succeed and must also return a finished packet: one frame holds this whole small
  // packet.
  ASSERT_TRUE(got && *got) << "one whole packet in one frame";
  EXPECT_EQ(**got, out);
  EXPECT_TRUE(run.ip.Read().empty()) << "nothing came from the IP side";

  const Bytes in = UDP4(peer.IPv4, self.IPv4, 300);
  for (auto& m : DataFrom(run.engine->Config, kPeerGID, in)) run.modem->Deliver(m);
  while (run.modem->Pending() > 0) run.Advance(100ms);
  auto written = run.device->WaitWritten(Context::WithTimeout(Context::Background(), kWait).first, 1);
  ASSERT_TRUE(written);
  EXPECT_EQ(written->size(), 1u);
  EXPECT_EQ((*written)[0], in);
  // Traffic for this node's own mesh address goes to the native device; the IP side gets nothing.
  EXPECT_TRUE(run.ip.Injected().empty()) << "our own address is the device's, not the stack's";
  EXPECT_EQ(run.engine->Snapshot().RXIP, 1u);

  EXPECT_FALSE(run.Stop());
  EXPECT_TRUE(run.device->Closed());
  EXPECT_EQ(run.Statuses().back().Interface, "");
  EXPECT_EQ(run.engine->Snapshot().Dropped, 0u);
}

TEST(Engine, DataFromStrangersAndPeerModeSenders) {
  {
    SCOPED_TRACE("mesh mode: a sender not in the table");
    EngineRun run(NodeConfig(kSelfGID));
    Config cfg = NodeConfig(kSelfGID);
    const Bytes packet = UDP4(ProxyAddress(cfg.Address(kPeerGID).IPv4), ProxyAddress(cfg.Address(kSelfGID).IPv4));
    // The peer's hello was never received, so its GID is not in the table and its data is dropped.
    // It is still counted as a received frame.
    for (auto& m : DataFrom(cfg, kPeerGID, packet)) run.modem->Deliver(m);
    run.Start();
    Status s = run.WaitStatus([](const Status& s) { return s.Dropped == 1; }, "the stranger's frame dropped");
    EXPECT_EQ(s.RXFrames, 1u);
    EXPECT_EQ(s.RXIP, 0u);
  }
  {
    SCOPED_TRACE("peer mode: any source from PeerGID, nothing from others");
    Config cfg = NodeConfig(kSelfGID, true);
    EngineRun run(cfg);
    const NodeAddrs self = cfg.Address(kSelfGID);
    // The source is outside every mesh range; in peer mode, data from PeerGID is accepted from any
    // source.
    const Bytes packet = UDP4(IPAddr::V4(198, 51, 100, 7), ProxyAddress(self.IPv4));
    for (auto& m : DataFrom(cfg, kPeerGID, packet)) run.modem->Deliver(m);
    auto other = DataFrom(cfg, kPeerGID, packet);
    for (auto& m : other) {
      // The same packet from a GID other than PeerGID is ignored without counting as a drop.
      m.Sender = 0x0000C3C3C3C3C3C3;
      run.modem->Deliver(m);
    }
    run.Start();
    auto injected = run.ip.WaitInjected(Context::WithTimeout(Context::Background(), kWait).first, 1);
    ASSERT_TRUE(injected);
    EXPECT_EQ((*injected)[0].Data, packet);
    while (run.modem->Pending() > 0) run.Advance(100ms);
    run.Settle();
    Status s = run.engine->Snapshot();
    EXPECT_EQ(s.RXIP, 1u);
    EXPECT_EQ(s.Dropped, 0u) << "messages of other senders are ignored without a count";
  }
}

TEST(Engine, UpdatesAreValidatedAndAnnounced) {
  struct Case {
    bool peerMode;
    Update u;
    const char* error;
  } cases[] = {
      {false, {false, 65536, 0}, "invalid runtime radio settings"},
      {false, {false, -1, 0}, "invalid runtime radio settings"},
      {false, {false, 10, uint64_t{1} << 48}, "invalid runtime radio settings"},
      {true, {true, 100, 0}, "Internet sharing requires mesh mode"},
      {true, {false, 100, 0}, nullptr},
      {false, {true, 65535, kMaxGID}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error ? c.error : "valid");
    EngineRun run(NodeConfig(kSelfGID, c.peerMode));
    run.Start();
    run.WaitStatus([](const Status& s) { return s.State == "up"; });
    // Peer mode sends no hello at start, so zero sends are expected there.
    const size_t sentBefore = run.Sent(c.peerMode ? 0 : 1).size();
    ASSERT_TRUE(run.engine->Updates.TryPut(c.u));
    if (c.error) {
      // An invalid update ends the run: Wait returns the error and the last status is "failed"
      // with the same text.
      EXPECT_EQ(TextOf(run.Wait()), c.error);
      Status last = run.Statuses().back();
      EXPECT_EQ(last.State, "failed");
      EXPECT_EQ(last.Error, c.error);
      continue;
    }
    Status s = run.WaitStatus([&](const Status& s) { return s.Internet == c.u.ShareInternet && s.State == "up"; });
    EXPECT_EQ(s.Internet, c.u.ShareInternet);
    if (!c.peerMode) {
      run.Advance(500ms);
      auto sent = run.Sent(sentBefore + 1);
      // The new sharing setting is announced with an Internet hello in the next slot, not at the
      // regular hello time.
      EXPECT_TRUE(IsHello(sent[sentBefore], HelloRole::Internet)) << "the change is announced at once";
    }
    EXPECT_FALSE(run.Stop());
  }
}

TEST(Engine, IntakeStopsAtFiftySixQueuedFrames) {
  Config cfg = NodeConfig(kSelfGID, true);
  EngineRun run(cfg);
  run.Start();
  run.WaitStatus([](const Status& s) { return s.State == "up"; });
  const NodeAddrs self = cfg.Address(kSelfGID), peer = cfg.Address(kPeerGID);
  // Seventy packets are offered at once, more than the queue limit plus the one that can leave at
  // once.
  for (int i = 0; i < 70; ++i) run.ip.PushOutbound(UDP4(ProxyAddress(self.IPv4), ProxyAddress(peer.IPv4)));
  // The first packet goes out at once; 56 more fill the queue.
  run.WaitStatus([](const Status& s) { return s.TXIP == 57 && s.QueuedFrames == 56; }, "a full queue");
  run.Settle();
  Status s = run.engine->Snapshot();
  EXPECT_EQ(s.TXIP, 57u) << "no packet taken at 56 queued";
  EXPECT_EQ(s.QueuedFrames, 56);
  // Packets beyond the limit stay unread in the IP side, not taken and dropped.
  EXPECT_LT(run.ip.Read().size(), 70u) << "the stack's packets wait";
  // One send brings the queue to 55, so intake takes exactly one more packet and the queue is back
  // at 56.
  run.time.Advance(500ms);  // one send: 55 queued, one more packet taken
  s = run.WaitStatus([](const Status& s) { return s.TXIP == 58; }, "intake again below 56");
  run.Settle();
  s = run.engine->Snapshot();
  EXPECT_EQ(s.TXIP, 58u);
  EXPECT_EQ(s.QueuedFrames, 56);
}

TEST(Engine, PeersExpireAndTheirHelloIsRelayed) {
  // With r = 10 the relay delay is 250 + 4 × 10 = 290 ms, which the two advances below bracket.
  MeshWithPeer run(/*random=*/10);
  // A hello of a third node, relayed by the peer: forwarded after 250 ms + 4 ms * r.
  Message far = HelloFrom(0x0000C3C3C3C3C3C3, "far");
  run.modem->Deliver(far);
  // The far hello is read in this poll, and the 290 ms relay delay is counted from here, from the
  // time saved below.
  run.Advance(500ms);  // polled now, and the pacing leaves the relay's own delay to show
  run.WaitStatus([](const Status& s) { return s.Peers.size() == 2; }, "the far node");
  const Time got = run.time.Peek();
  run.Advance(289ms);
  EXPECT_EQ(run.modem->Attempts().size(), 2u);
  run.time.Advance(1ms);
  auto sent = run.Sent(3);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2].At - got, 290ms);
  EXPECT_EQ(sent[2].Data.size(), far.Data.size());
  // The relay goes out the way hellos do, as a broadcast with TTL 1 and the original size.
  EXPECT_EQ(sent[2].To, 0u);
  EXPECT_EQ(sent[2].TTL, 1);
  // Silent for more than 420 s: gone from the status at the next notify.
  run.Advance(421s);
  run.WaitStatus([](const Status& s) { return s.Peers.empty(); }, "the peers expired");
}

}  // namespace
}  // namespace kestle::mesh

namespace kestle::mesh {
namespace {

using namespace testing;

// Two engines on in-memory radios (the real radio code over the simulator's firmware and air): they
// find each other, and a packet one stack sends arrives whole in the other's.
TEST(EngineMesh, TwoEnginesCarryAPacketOverTheAir) {
  // Full(2) lets each of the two radios hear the other. The engines run on real time and real
  // random numbers, so the waits below are polls bounded by kWait.
  modemtest::MemoryMesh mesh(modemtest::MemoryMesh::Full(2));
  const uint64_t gids[2] = {kSelfGID, kPeerGID};
  ipstack::FakeIPSide sides[2];
  std::unique_ptr<Engine> engines[2];
  std::thread runs[2];
  std::pair<Context, Context::CancelFunc> scopes[2] = {Context::WithCancel(Context::Background()),
                                                       Context::WithCancel(Context::Background())};
  for (int i = 0; i < 2; ++i) {
    const Context& ctx = scopes[i].first;
    Config c = NodeConfig(gids[i]);
    c.NodeName = i == 0 ? "alpha" : "bravo";
    // A 100 ms interval makes the hellos and fragments move fast enough for the real-time waits.
    c.IntervalMS = 100;
    engines[i] = NewEngine(
        c, TestParts(SystemTime(), RandomNumber<uint8_t>, std::shared_ptr<Modem>(mesh.Open(i, ctx)), sides[i]));
    // Each thread takes its own copy of the context. Run must return no error when that context is
    // cancelled.
    runs[i] = std::thread([&e = *engines[i], ctx = ctx] { EXPECT_FALSE(e.Run(ctx)); });
  }
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while ((engines[0]->Snapshot().Peers.empty() || engines[1]->Snapshot().Peers.empty()) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(engines[1]->Snapshot().Peers.size(), 1u);
  EXPECT_EQ(engines[1]->Snapshot().Peers[0].Name, "alpha");

  const Config& c0 = engines[0]->Config;
  // A 900-byte UDP payload between the two nodes' proxy IPv6 addresses needs several radio frames.
  const Bytes packet = IPv6Packet(
      {.next = 17, .src = ProxyAddress(c0.Address(gids[0]).IPv6), .dst = ProxyAddress(c0.Address(gids[1]).IPv6)},
      UDP(1000, 2000, 0x1234, Filler(900)));
  sides[0].PushOutbound(packet);
  auto got = sides[1].WaitInjected(Context::WithTimeout(Context::Background(), kWait).first, 1);
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)[0].Data, packet);
  EXPECT_EQ((*got)[0].Protocol, 0x86DD);
  EXPECT_GT(engines[0]->Snapshot().TXFrames, 5u) << "several fragments";
  // Cancelling the first engine makes it send its withdrawal. The second engine's table then
  // empties long before the 420 s expiry.
  scopes[0].second();
  runs[0].join();
  const auto gone = std::chrono::steady_clock::now() + kWait;
  while (!engines[1]->Snapshot().Peers.empty() && std::chrono::steady_clock::now() < gone)
    std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(engines[1]->Snapshot().Peers.empty()) << "the goodbye reached the other node";
  scopes[1].second();
  runs[1].join();
}

}  // namespace
}  // namespace kestle::mesh
