// A fake IPSide for engine tests: it records what the engine injects, lets the test queue packets
// for ReadOutbound, and dials through a Dialer the test gives (a conntest dialer, or the system's).
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/ipstack/link.h"

namespace kestle::ipstack {

class FakeIPSide final : public IPSide {
 public:
  struct Packet {
    uint16_t Protocol = 0;
    Bytes Data;
  };

  // `dialer` is used, not owned; without one dialing fails.
  explicit FakeIPSide(Dialer* dialer = nullptr) : dialer_(dialer) {}

  Result<ConnPtr> DialContext(const Context& ctx, std::string_view network, std::string_view address) override {
    if (dialer_ == nullptr) return Fail("dial " + std::string(network) + " " + std::string(address) + ": no dialer");
    return dialer_->DialContext(ctx, network, address);
  }

  Result<Bytes> ReadOutbound(const Context& ctx) override {
    MutexLock l(mu_);
    ctx.Wait(l, cv_, [&]() REQUIRES(mu_) { return closed_ || !outbound_.empty(); });
    if (closed_) return Fail(ErrNetClosed);
    if (outbound_.empty()) return Fail(ctx.Err() ? ctx.Err() : ErrCanceled);
    Bytes p = std::move(outbound_.front());
    outbound_.pop_front();
    read_.push_back(p);
    cv_.notify_all();
    return p;
  }

  void InjectInbound(uint16_t protocol, ByteView packet) override {
    MutexLock l(mu_);
    injected_.push_back({protocol, Bytes(packet.begin(), packet.end())});
    cv_.notify_all();
  }

  void Close() override {
    MutexLock l(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  // Queues a packet "sent by the stack" for ReadOutbound.
  void PushOutbound(Bytes packet) {
    MutexLock l(mu_);
    outbound_.push_back(std::move(packet));
    cv_.notify_all();
  }

  // Waits until at least n packets were injected (false if ctx ends first), then returns them all.
  std::optional<std::vector<Packet>> WaitInjected(const Context& ctx, size_t n) {
    MutexLock l(mu_);
    if (!ctx.Wait(l, cv_, [&]() REQUIRES(mu_) { return injected_.size() >= n; })) return std::nullopt;
    return injected_;
  }
  std::vector<Packet> Injected() const {
    MutexLock l(mu_);
    return injected_;
  }
  // Packets ReadOutbound has handed out, in order.
  std::vector<Bytes> Read() const {
    MutexLock l(mu_);
    return read_;
  }
  bool Closed() const {
    MutexLock l(mu_);
    return closed_;
  }

 private:
  Dialer* dialer_;
  mutable Mutex mu_;
  CondVar cv_;
  std::deque<Bytes> outbound_ GUARDED_BY(mu_);
  std::vector<Bytes> read_ GUARDED_BY(mu_);
  std::vector<Packet> injected_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace kestle::ipstack
