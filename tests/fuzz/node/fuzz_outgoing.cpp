// The engine's path of an IP packet from this computer's tunnel to the radio and on to the other end,
// through the real engine loop: two engines in native mode on in-memory radios that hear each other
// (the radio code over the simulator's firmware and air), each with an in-memory packet device, all
// on one clock the target moves. The receiver shares its Internet connection, so the sender routes
// every address that is not a peer's to it. Each input is one packet this computer writes to the
// sender's device (its IPv4 total length and header checksum, or IPv6 payload length, made to fit,
// as a packet the tunnel hands over does); the target moves the clock until the sender has dealt
// with it and its frames have reached the receiver. A packet from the sender's address to the
// receiver's comes out of the receiver's device as it went in, any other from the sender's addresses
// goes into the receiver's stack as it went in, one from any other source comes out nowhere, and
// nothing queued is lost on the way.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "internal/base/clocktest.h"
#include "internal/ipstack/linktest.h"
#include "internal/mesh/address.h"
#include "internal/mesh/modemtest/modemtest.h"
#include "internal/node/devicetest.h"
#include "internal/node/engine.h"
#include "internal/socks/server.h"

namespace {

using namespace kestle;
using namespace kestle::mesh;
using namespace std::chrono_literals;

constexpr uint64_t kSender = 0x0000A1A1A1A1A1A1, kReceiver = 0x0000C0C0C0C0C0C0;
constexpr auto kStep = 100ms;     // one send interval and one radio poll of the loop
constexpr auto kRealLimit = 10s;  // what the target waits for on the system's clock before calling it a hang
constexpr int kInterval = 100;    // the shortest send interval a configuration allows

// One node's view of the shared clock, counting the loop's readings: after a move the target waits
// until the loop has looked at the new time, rather than for a guessed while.
class CountedTime final : public TimeSource {
 public:
  explicit CountedTime(ManualTime& t) : t_(t) {}
  Time Now() override {
    reads_.fetch_add(1);
    return t_.Now();
  }
  bool Stepped() const override { return true; }
  std::unique_ptr<TimeWatch> Watch(std::function<void()> wake) override { return t_.Watch(std::move(wake)); }
  uint64_t Reads() const { return reads_.load(); }

 private:
  ManualTime& t_;
  std::atomic<uint64_t> reads_{0};
};

[[noreturn]] void Finding(const char* what) {
  std::fprintf(stderr, "engine_outgoing: %s\n", what);
  std::abort();
}

class Node {
 public:
  Node(ManualTime& clock, modemtest::MemoryMesh& air, size_t radio, uint64_t gid, bool internet) : time(clock) {
    Config c = DefaultConfig();
    c.GID = gid;
    c.NodeName = internet ? "gw" : "self";
    c.DevicePath = "/dev/ttyACM0";
    c.SOCKSPort = 1080;  // the listener below takes any free port
    c.IntervalMS = kInterval;
    c.NativeInterface = true;
    c.ShareInternet = internet;
    static SystemDialer host;
    Parts parts{
        .Time = &time,
        .Random = [] { return uint8_t{7}; },
        .Host = &host,
        .Radio = [&air, radio](const Context& ctx, const Config&) -> Result<std::shared_ptr<Modem>> {
          return std::shared_ptr<Modem>(air.Open(radio, ctx));
        },
        .IP = [this](const Context&, const NodeAddrs&, DNSChoice) -> Result<IPParts> {
          return IPParts{std::shared_ptr<ipstack::IPSide>(&ip, [](ipstack::IPSide*) {}), nullptr};
        },
        .Device = [d = device](const Config&) -> Result<std::shared_ptr<PacketDevice>> { return d; },
        .Listen = [](std::string_view) { return socks::Listen("127.0.0.1:0"); },
    };
    engine = NewEngine(c, std::move(parts));
    addrs = engine->Config.Address(gid);
    auto [ctx, cancel] = Context::WithCancel(Context::Background(clock));
    cancel_ = cancel;
    run_ = std::thread([this, ctx] {
      if (Error e = engine->Run(ctx)) {
        std::fprintf(stderr, "engine_outgoing: the engine ended: %s\n", e.Text().c_str());
        std::abort();
      }
    });
  }
  void Stop() {
    cancel_();
    run_.join();
  }
  // Packets that went through the loop: to the radio (sender) or out of it (receiver), and dropped.
  uint64_t Handled(const Status& s) const { return s.TXIP + s.RXIP + s.Dropped + s.Filtered; }

  CountedTime time;
  ipstack::FakeIPSide ip;
  std::shared_ptr<MemoryDevice> device = std::make_shared<MemoryDevice>();
  std::unique_ptr<Engine> engine;
  NodeAddrs addrs;

 private:
  Context::CancelFunc cancel_;
  std::thread run_;
};

class Mesh {
 public:
  Mesh() {
    // Both nodes know each other, and the sender has chosen the receiver as its gateway.
    Until(
        [&] {
          Status s = sender.engine->Snapshot(), r = receiver.engine->Snapshot();
          return s.Gateway == kReceiver && s.Peers.size() == 1 && r.Peers.size() == 1;
        },
        "the nodes never found each other");
  }
  // Ends both runs; the clock keeps moving meanwhile, as the goodbye's radio commands wait on it.
  ~Mesh() {
    std::atomic<bool> stopped = false;
    std::thread ticking([&] {
      while (!stopped) {
        clock.Advance(10ms);
        std::this_thread::sleep_for(1ms);
      }
    });
    sender.Stop();
    receiver.Stop();
    stopped = true;
    ticking.join();
  }

  // Moves the clock by steps until done() holds; a hang past kRealLimit is a finding.
  template <class F>
  void Until(F done, const char* hang) {
    const auto limit = std::chrono::steady_clock::now() + kRealLimit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > limit) Finding(hang);
      Step();
    }
  }

  ManualTime clock;
  modemtest::MemoryMesh air{modemtest::MemoryMesh::Full(2), clock};
  Node sender{clock, air, 0, kSender, false};
  Node receiver{clock, air, 1, kReceiver, true};

 private:
  // One step of the clock, then a few readings of it by each loop (a pass starts with one).
  void Step() {
    const uint64_t s = sender.time.Reads(), r = receiver.time.Reads();
    clock.Advance(kStep);
    const auto limit = std::chrono::steady_clock::now() + kRealLimit;
    while (sender.time.Reads() < s + 3 || receiver.time.Reads() < r + 3) {
      if (std::chrono::steady_clock::now() > limit) Finding("a loop stopped reading the clock");
      std::this_thread::sleep_for(50us);
    }
  }
};

// Lengths and the header checksum as they must be for the whole input to be one packet.
void FitHeader(Bytes& p) {
  if (p[0] >> 4 == 4) {
    const size_t ihl = static_cast<size_t>(p[0] & 0x0F) * 4;
    if (ihl < 20 || ihl > p.size()) return;
    StoreBE(std::span<uint8_t>(p).subspan(2, 2), p.size());
    p[10] = p[11] = 0;
    StoreBE(std::span<uint8_t>(p).subspan(10, 2), static_cast<uint16_t>(~Sum16(ByteView(p).first(ihl))));
  } else if (p[0] >> 4 == 6 && p.size() >= 40) {
    StoreBE(std::span<uint8_t>(p).subspan(4, 2), p.size() - 40);
  }
}

bool Either(const IPAddr& a, const NodeAddrs& n) { return a == n.IPv4 || a == n.IPv6; }
NodeAddrs Proxies(const NodeAddrs& n) { return {ProxyAddress(n.IPv4), ProxyAddress(n.IPv6)}; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Mesh mesh;
  if (size < 20 || size > kMaxPacket) return 0;  // the tunnel never hands such a packet over
  Bytes packet(data, data + size);
  FitHeader(packet);
  auto addrs = Addresses(packet);
  if (!addrs) return 0;  // the device refuses it before the loop sees it
  Node &from = mesh.sender, &to = mesh.receiver;

  const Status sent0 = from.engine->Snapshot(), got0 = to.engine->Snapshot();
  const size_t written0 = to.device->Written().size(), injected0 = to.ip.Injected().size();
  from.device->Push(packet);
  Status sent = sent0, got = got0;
  // The sender sends it or drops it; then every frame it queued is sent and the receiver delivers
  // or drops the packet.
  mesh.Until(
      [&] {
        sent = from.engine->Snapshot();
        got = to.engine->Snapshot();
        if (from.Handled(sent) == from.Handled(sent0)) return false;
        return sent.TXIP == sent0.TXIP || (sent.QueuedFrames == 0 && to.Handled(got) > to.Handled(got0));
      },
      "a packet from the tunnel was neither dropped nor delivered");
  if (sent.TXIP == sent0.TXIP) return 0;

  // The receiver takes a packet only from the sender's own addresses; it hands one for its address
  // to its device and, as it shares its Internet connection, every other one to its stack.
  const bool fromSender = Either(addrs->Src, from.addrs) || Either(addrs->Src, Proxies(from.addrs));
  const auto written = to.device->Written();
  const auto injected = to.ip.Injected();
  const bool toDevice = fromSender && Either(addrs->Dst, to.addrs), toStack = fromSender && !toDevice;
  if (written.size() != written0 + toDevice || injected.size() != injected0 + toStack)
    Finding("the packet did not come out where it should, or came out where it should not");
  if (toDevice && written.back() != packet) Finding("the packet out of the peer's device differs");
  if (toStack && injected.back().Data != packet) Finding("the packet into the peer's stack differs");
  return 0;
}
