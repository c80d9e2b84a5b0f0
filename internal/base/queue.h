// A bounded first-in first-out queue between threads whose blocking calls end with a context.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"

namespace kestle {

template <class T>
class BoundedQueue {
 public:
  // capacity 0 is taken as 1.
  explicit BoundedQueue(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Called (without the queue's lock) after every successful put, so a loop that waits on one
  // condition variable for several queues can be woken. Set it before the queue is shared.
  void SetNotify(std::function<void()> notify) { notify_ = std::move(notify); }

  // Blocks while the queue is full. An ended context wins, even when there is room: the context's
  // error, and `v` is not queued.
  Error Put(const Context& ctx, T v) {
    {
      MutexLock l(mu_);
      if (Error e = ctx.Err()) return e;
      if (!ctx.Wait(l, not_full_, [&]() REQUIRES(mu_) { return items_.size() < capacity_; })) return Ended(ctx);
      items_.push_back(std::move(v));
    }
    not_empty_.notify_one();
    if (notify_) notify_();
    return {};
  }

  // Blocks while the queue is empty. An ended context wins, even when an item waits.
  Result<T> Take(const Context& ctx) {
    std::optional<T> v;
    {
      MutexLock l(mu_);
      if (Error e = ctx.Err()) return Fail(e);
      if (!ctx.Wait(l, not_empty_, [&]() REQUIRES(mu_) { return !items_.empty(); })) return Fail(Ended(ctx));
      v.emplace(std::move(items_.front()));
      items_.pop_front();
    }
    not_full_.notify_one();
    return std::move(*v);
  }

  // False (and `v` dropped) when the queue is full.
  bool TryPut(T v) {
    {
      MutexLock l(mu_);
      if (items_.size() >= capacity_) return false;
      items_.push_back(std::move(v));
    }
    not_empty_.notify_one();
    if (notify_) notify_();
    return true;
  }

  // No value when the queue is empty.
  std::optional<T> TryTake() {
    std::optional<T> v;
    {
      MutexLock l(mu_);
      if (items_.empty()) return std::nullopt;
      v.emplace(std::move(items_.front()));
      items_.pop_front();
    }
    not_full_.notify_one();
    return v;
  }

  size_t Len() const {
    MutexLock l(mu_);
    return items_.size();
  }
  size_t Cap() const { return capacity_; }

 private:
  static Error Ended(const Context& ctx) {
    Error e = ctx.Err();
    return e ? e : ErrCanceled;
  }

  const size_t capacity_;
  mutable Mutex mu_;
  CondVar not_full_, not_empty_;
  std::deque<T> items_ GUARDED_BY(mu_);
  std::function<void()> notify_;
};

}  // namespace kestle
