// The deadlines and the closing of a blocking connection, written once for the Conns that block on
// their own state (the stack's TCP and UDP connections, the in-memory pipe) and for the Waiter under
// the system's sockets.
//
// A gate lives under its owner's mutex and condition variable: the owner declares it GUARDED_BY that
// mutex, so the analysis checks that every call on it holds the lock. Deadlines are measured on the
// owner's TimeSource, so a test that moves a ManualTime past one ends the waits on it.
#pragma once

#include <cstdint>
#include <optional>

#include "internal/base/clock.h"
#include "internal/base/conn.h"
#include "internal/base/mutex.h"

namespace kestle {

class ConnGate {
 public:
  enum Direction { kRead = 0, kWrite = 1 };

  ConnGate(CondVar& cv, TimeSource& time) : cv_(cv), time_(time) {}
  ConnGate(const ConnGate&) = delete;
  ConnGate& operator=(const ConnGate&) = delete;

  TimeSource& Time() const { return time_; }
  bool Closed() const { return closed_; }
  std::optional<TimePoint> Deadline(Direction d) const { return dl_[d]; }
  // ErrNetClosed once the close has begun, ErrTimeout once the direction's deadline has passed.
  Error Check(Direction d) const {
    if (closed_) return ErrNetClosed;
    if (dl_[d] && time_.Monotonic() >= *dl_[d]) return ErrTimeout;
    return {};
  }

  // Waits until ready(), the close, the direction's deadline, or a new deadline for it; the caller
  // then looks again, Check first.
  template <class Pred>
  void Wait(MutexLock& l, Direction d, Pred ready) {
    const uint64_t gen = gen_[d];
    // Runs under the owner's lock, which the gate cannot name.
    time_.WaitUntil(l, cv_, dl_[d], [&]() NO_THREAD_SAFETY_ANALYSIS { return ready() || closed_ || gen_[d] != gen; });
  }

  // No value: no deadline. Wakes the Waits to look at it; true when it moved earlier (a wait that
  // is not in Wait, such as a poll, must then be woken by the owner).
  bool Set(Direction d, std::optional<TimePoint> t) {
    const auto old = dl_[d];
    dl_[d] = t;
    ++gen_[d];
    cv_.notify_all();
    return t && (!old || *t < *old);
  }

  // The close happens once: the first BeginClose returns true, and its caller lets go of what the
  // connection holds and then calls EndClose. A later BeginClose (say, a closing hook racing the
  // owner) returns false once that has happened, so its caller may free the connection at once.
  bool BeginClose(MutexLock& l) {
    if (closed_) {
      cv_.wait(l, [&] { return released_; });
      return false;
    }
    closed_ = true;
    cv_.notify_all();
    return true;
  }
  void EndClose() {
    released_ = true;
    cv_.notify_all();
  }

 private:
  CondVar& cv_;
  TimeSource& time_;
  std::optional<TimePoint> dl_[2];
  uint64_t gen_[2] = {0, 0};  // bumped by Set: a Wait in progress looks at the new deadline
  bool closed_ = false, released_ = false;
};

}  // namespace kestle
