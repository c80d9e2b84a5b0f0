// The deadlines and the closing of a blocking connection, written once for the Conns that block on
// their own state (the stack's TCP and UDP connections, the in-memory pipe) and for the Waiter under
// the system's sockets.
//
// A gate lives under its owner's mutex and condition variable; every call but SetDeadline expects
// that mutex held. Deadlines are measured on the owner's TimeSource, so a test that moves a
// ManualTime past one ends the waits on it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

#include "internal/base/clock.h"
#include "internal/base/conn.h"

namespace kestle {

class ConnGate {
 public:
  enum Direction { kRead = 0, kWrite = 1 };

  ConnGate(std::mutex& mu, std::condition_variable& cv, TimeSource& time) : mu_(mu), cv_(cv), time_(time) {}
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
  void Wait(std::unique_lock<std::mutex>& l, Direction d, Pred ready) {
    const uint64_t gen = gen_[d];
    time_.WaitUntil(l, cv_, dl_[d], [&] { return ready() || closed_ || gen_[d] != gen; });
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
  // The same, taking the mutex.
  void SetDeadline(Direction d, std::optional<TimePoint> t) {
    std::lock_guard g(mu_);
    Set(d, t);
  }

  // The close happens once: the first BeginClose returns true, and its caller lets go of what the
  // connection holds and then calls EndClose. A later BeginClose (say, a closing hook racing the
  // owner) returns false once that has happened, so its caller may free the connection at once.
  bool BeginClose(std::unique_lock<std::mutex>& l) {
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
  std::mutex& mu_;
  std::condition_variable& cv_;
  TimeSource& time_;
  std::optional<TimePoint> dl_[2];
  uint64_t gen_[2] = {0, 0};  // bumped by Set: a Wait in progress looks at the new deadline
  bool closed_ = false, released_ = false;
};

}  // namespace kestle
