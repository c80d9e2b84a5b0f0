// A running engine for the loop's tests: a scripted radio, the fake IP side, the in-memory packet
// device, a clock the test moves and a fixed random byte. The test waits for what the radio, the
// device or the status shows, never for a guessed time.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/clocktest.h"
#include "internal/base/socket.h"
#include "internal/ipstack/linktest.h"
#include "internal/mesh/address.h"
#include "internal/mesh/fragment.h"
#include "internal/mesh/modem.h"
#include "internal/node/devicetest.h"
#include "internal/node/engine.h"
#include "internal/socks/server.h"
#include "tests/unit/mesh/packets.h"

namespace kestle::mesh::testing {

using namespace std::chrono_literals;

inline constexpr uint64_t kSelfGID = 0x0000A1A1A1A1A1A1;
inline constexpr uint64_t kPeerGID = 0x0000B2B2B2B2B2B2;
inline constexpr auto kWait = 10s;  // the longest a test waits for something that must happen

// Counts the loop's readings, so a test can wait until the loop has run whole passes after a step.
class SteppedTime final : public TimeSource {
 public:
  Time Now() override {
    reads_.fetch_add(1);
    return manual_.Now();
  }
  void Advance(Duration d) { manual_.Advance(d); }
  Time Peek() { return manual_.Now(); }
  uint64_t Reads() const { return reads_.load(); }

 private:
  ManualTime manual_;
  std::atomic<uint64_t> reads_{0};
};

// A radio whose answers the test scripts: Receive hands out queued results (empty messages when none
// are queued), Send takes queued results (success when none are queued) and records every attempt.
class ScriptedModem final : public Modem {
 public:
  struct Sent {
    Bytes Data;
    uint64_t To = 0;
    uint8_t TTL = 0;
    Time At;
  };

  explicit ScriptedModem(TimeSource& time) : time_(time) {}

  Error Close() override {
    std::lock_guard l(mu_);
    ++closes_;
    cv_.notify_all();
    return {};
  }
  Error Configure(uint64_t gid) override {
    std::lock_guard l(mu_);
    gid_ = gid;
    return {};
  }
  Result<RadioInfo> Info() override { return RadioInfo{"SCRIPTED1", "1.1.12", 0}; }
  Result<Message> Receive() override {
    std::lock_guard l(mu_);
    if (inbox_.empty()) return Message{};
    auto r = std::move(inbox_.front());
    inbox_.pop_front();
    return r;
  }
  Error Send(ByteView data, uint64_t destination, uint8_t hop_limit) override {
    std::lock_guard l(mu_);
    sent_.push_back({Bytes(data.begin(), data.end()), destination, hop_limit, time_.Now()});
    Error e;
    if (!sendResults_.empty()) {
      e = sendResults_.front();
      sendResults_.pop_front();
    }
    cv_.notify_all();
    return e;
  }
  void SetContext(Context ctx) override {
    std::lock_guard l(mu_);
    contexts_.push_back(std::move(ctx));
  }
  void SetLog(ByteSink) override {}

  void Deliver(Result<Message> m) {
    std::lock_guard l(mu_);
    inbox_.push_back(std::move(m));
  }
  void ScriptSends(std::vector<Error> results) {
    std::lock_guard l(mu_);
    sendResults_.insert(sendResults_.end(), results.begin(), results.end());
  }
  // Waits until `n` send attempts were made; returns all of them.
  std::vector<Sent> WaitSent(size_t n) {
    std::unique_lock l(mu_);
    EXPECT_TRUE(cv_.wait_for(l, kWait, [&] { return sent_.size() >= n; })) << "waiting for send " << n;
    return sent_;
  }
  std::vector<Sent> Attempts() {
    std::lock_guard l(mu_);
    return sent_;
  }
  int Closes() {
    std::lock_guard l(mu_);
    return closes_;
  }
  size_t Pending() {
    std::lock_guard l(mu_);
    return inbox_.size();
  }
  std::vector<Context> Contexts() {
    std::lock_guard l(mu_);
    return contexts_;
  }

 private:
  TimeSource& time_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Result<Message>> inbox_;
  std::deque<Error> sendResults_;
  std::vector<Sent> sent_;
  std::vector<Context> contexts_;
  uint64_t gid_ = 0;
  int closes_ = 0;
};

// A loopback port that was free a moment ago, for the engine's SOCKS5 listener.
inline int64_t FreePort() {
  auto ln = ListenTCP("tcp", "127.0.0.1:0");
  EXPECT_TRUE(ln.has_value());
  return ln ? (*ln)->Addr().port : 0;
}

inline Config NodeConfig(uint64_t gid, bool peerMode = false) {
  Config c = DefaultConfig();
  c.GID = gid;
  c.NodeName = "self";
  c.DevicePath = "/dev/ttyACM0";
  c.SOCKSPort = FreePort();
  c.IntervalMS = 500;
  if (peerMode) {
    c.PeerGID = kPeerGID;
    c.LocalIPv4 = "10.77.1.1";
    c.PeerIPv4 = "10.77.1.2";
    c.LocalIPv6 = "fd00:77::1";
    c.PeerIPv6 = "fd00:77::2";
  }
  return c;
}

// A hello of another node, as its own discovery would send it.
inline Message HelloFrom(uint64_t gid, std::string name, bool internet = false) {
  Config c = NodeConfig(gid);
  c.NodeName = std::move(name);
  c.ShareInternet = internet;
  Discovery d = NewDiscovery(c);
  Message m;
  m.Sender = gid;
  m.App = kAppNumber;
  m.Data = d.Hello(false);
  m.Hops = 1;
  return m;
}

// The data messages that carry `packet` from `from` to `to`, fragmented as that node's engine would.
inline std::vector<Message> DataFrom(const Config& toConfig, uint64_t from, ByteView packet) {
  const NodeAddrs a = toConfig.Address(from), b = toConfig.Address(toConfig.GID);
  const bool peer = toConfig.PeerMode();
  Fragmenter f = NewFragmenter(Codec{a.IPv4, b.IPv4, a.IPv6, b.IPv6, peer}, peer ? 200 : kMaxMeshFrameSize);
  auto frames = f.Encode(packet);
  EXPECT_TRUE(frames.has_value());
  std::vector<Message> out;
  for (const Bytes& fr : frames.value_or(std::vector<Bytes>{})) {
    Message m;
    m.Sender = from;
    m.Destination = toConfig.GID;
    m.App = kAppNumber;
    m.Data = peer ? fr : WrapData(fr);
    out.push_back(std::move(m));
  }
  return out;
}

// A small UDP/IPv4 packet.
inline Bytes UDP4(IPAddr src, IPAddr dst, size_t size = 8) {
  return IPv4Packet(V4{.proto = 17, .src = src, .dst = dst}, UDP(4000, 5000, 0, Filler(size)));
}

// Hands the engine a test-owned FakeIPSide, which outlives the run.
class ForwardIPSide final : public ipstack::IPSide {
 public:
  explicit ForwardIPSide(ipstack::FakeIPSide& to) : to_(to) {}
  Result<ConnPtr> DialContext(const Context& ctx, std::string_view network, std::string_view address) override {
    return to_.DialContext(ctx, network, address);
  }
  Result<Bytes> ReadOutbound(const Context& ctx) override { return to_.ReadOutbound(ctx); }
  void InjectInbound(uint16_t protocol, ByteView packet) override { to_.InjectInbound(protocol, packet); }
  void Close() override { to_.Close(); }

 private:
  ipstack::FakeIPSide& to_;
};

// An engine's parts for tests: `modem`, the test's IP side (no gateway), `device` for native mode,
// a SOCKS5 listener on loopback and the system's dialer; the clock and random source as given.
inline Parts TestParts(TimeSource& time, std::function<uint8_t()> random, std::shared_ptr<Modem> modem,
                       ipstack::FakeIPSide& ip, std::shared_ptr<PacketDevice> device = nullptr) {
  static SystemDialer host;
  return Parts{
      .Time = &time,
      .Random = std::move(random),
      .Host = &host,
      .Radio = [modem](const Context&, const Config&) -> Result<std::shared_ptr<Modem>> { return modem; },
      .IP = [&ip](const Context&, const NodeAddrs&, DNSChoice) -> Result<IPParts> {
        return IPParts{std::make_shared<ForwardIPSide>(ip), nullptr};
      },
      .Device = [device](const Config&) -> Result<std::shared_ptr<PacketDevice>> {
        if (!device) return Fail(Error("no packet device in this test"));
        return device;
      },
      .Listen = [](std::string_view address) { return socks::Listen(address); },
  };
}

// The hello role byte (offset 27 of a discovery frame).
inline uint8_t RoleOf(const Bytes& frame) { return frame.size() > 27 ? frame[27] : 0xFF; }

class EngineRun {
 public:
  explicit EngineRun(Config config, uint8_t random = 0) : modem(std::make_shared<ScriptedModem>(time)) {
    engine = NewEngine(config, TestParts(
                                   time, [random] { return random; }, modem, ip, device));
    engine->Notify = [this](const Status& s) {
      std::lock_guard l(mu_);
      statuses_.push_back(s);
      cv_.notify_all();
    };
  }
  ~EngineRun() { Stop(); }

  void Start() {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    cancel_ = cancel;
    thread_ = std::thread([this, ctx] {
      Error e = engine->Run(ctx);
      std::lock_guard l(mu_);
      result_ = e;
      done_ = true;
      cv_.notify_all();
    });
  }
  // Cancels the run (if it is still going) and returns what Run returned.
  Error Stop() {
    if (cancel_) cancel_();
    if (thread_.joinable()) thread_.join();
    return result_;
  }
  // Waits for Run to end by itself.
  Error Wait() {
    std::unique_lock l(mu_);
    EXPECT_TRUE(cv_.wait_for(l, kWait, [&] { return done_; })) << "waiting for Run to end";
    return result_;
  }
  // Waits for a status that satisfies `pred`, notified or taken with Snapshot; returns it.
  Status WaitStatus(const std::function<bool(const Status&)>& pred, const char* what = "a status") {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    for (;;) {
      for (const auto& s : Statuses())
        if (pred(s)) return s;
      Status now = engine->Snapshot();
      if (pred(now)) return now;
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "waiting for " << what;
        return now;
      }
      std::this_thread::sleep_for(1ms);
    }
  }
  // Waits for `n` send attempts and for the loop to finish the pass that made the last one.
  std::vector<ScriptedModem::Sent> Sent(size_t n) {
    auto sent = modem->WaitSent(n);
    Settle();
    sent.resize(std::max(sent.size(), n));  // a missing send has failed the test already; keep indexing safe
    return sent;
  }
  // Moves the clock and waits until the loop has run whole passes with the new time.
  void Advance(Duration d) {
    time.Advance(d);
    Settle();
  }
  void Settle() {
    const uint64_t start = time.Reads();
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (time.Reads() < start + 12 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  }
  std::vector<Status> Statuses() {
    std::lock_guard l(mu_);
    return statuses_;
  }

  SteppedTime time;
  std::shared_ptr<ScriptedModem> modem;
  ipstack::FakeIPSide ip;
  std::shared_ptr<MemoryDevice> device = std::make_shared<MemoryDevice>();
  std::unique_ptr<Engine> engine;

 private:
  std::thread thread_;
  Context::CancelFunc cancel_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Status> statuses_;
  Error result_;
  bool done_ = false;
};

}  // namespace kestle::mesh::testing
