// An in-memory packet device for engine tests, beside the TUN one: the test plays this computer's
// side, queueing packets for Read and taking what the engine writes. It keeps PacketDevice's rules:
// Read and Write validate, Close ends a waiting Read, and nothing moves after Close.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/mutex.h"
#include "internal/mesh/address.h"
#include "internal/node/device.h"

namespace kestle::mesh {

class MemoryDevice final : public PacketDevice {
 public:
  explicit MemoryDevice(std::string name = "mem0") : name_(std::move(name)) {}

  const std::string& Name() const override { return name_; }

  Result<size_t> Read(std::span<uint8_t> p) override {
    MutexLock l(mu_);
    cv_.wait(l, [&]() REQUIRES(mu_) { return closed_ || !queued_.empty(); });
    if (closed_) return Fail(closedError("read"));
    const Bytes packet = std::move(queued_.front());
    queued_.pop_front();
    if (Error e = ValidateIP(packet)) return Fail(e);
    const size_t n = std::min(p.size(), packet.size());
    std::copy_n(packet.begin(), n, p.begin());
    return n;
  }

  Result<size_t> Write(ByteView p) override {
    if (Error e = ValidateIP(p)) return Fail(e);
    MutexLock l(mu_);
    if (closed_) return Fail(closedError("write"));
    written_.emplace_back(p.begin(), p.end());
    cv_.notify_all();
    return p.size();
  }

  Error Close() override {
    MutexLock l(mu_);
    closed_ = true;
    cv_.notify_all();
    return {};
  }

  // Queues a packet "sent by this computer" for Read.
  void Push(Bytes packet) {
    MutexLock l(mu_);
    queued_.push_back(std::move(packet));
    cv_.notify_all();
  }
  // Waits until at least n packets were written (nothing if ctx ends first), then returns them all.
  std::optional<std::vector<Bytes>> WaitWritten(const Context& ctx, size_t n) {
    MutexLock l(mu_);
    if (!cv_.wait(l, ctx.Token(), [&]() REQUIRES(mu_) { return written_.size() >= n; })) return std::nullopt;
    return written_;
  }
  std::vector<Bytes> Written() const {
    MutexLock l(mu_);
    return written_;
  }
  bool Closed() const {
    MutexLock l(mu_);
    return closed_;
  }

 private:
  Error closedError(std::string_view op) const {
    return Error::Wrap(std::string(op) + " " + name_ + ": " + ErrFileClosed.Text(), ErrFileClosed);
  }

  const std::string name_;
  mutable Mutex mu_;
  std::condition_variable_any cv_;  // WaitWritten waits on a stop_token too
  std::deque<Bytes> queued_ GUARDED_BY(mu_);
  std::vector<Bytes> written_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace kestle::mesh
