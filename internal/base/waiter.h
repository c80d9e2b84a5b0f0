// Waiting on a non-blocking descriptor that another thread can interrupt: poll() on the descriptor
// and on a wake-up eventfd, with a read and a write deadline.
//
// Every operation on the descriptor runs inside an Op (Enter ... Leave); when it would block it calls
// Wait. Close wakes every Wait for good (they fail with ErrNetClosed), waits until no operation is
// inside, and only then releases the descriptor, so a descriptor number is never reused under a
// running call, and a second Close returns only after the first has finished.
//
// Deadlines are measured on the TimeSource given to New: a poll on the system's time times out by
// itself; on a stepped clock a Wait watches the clock, whose moves wake the polls to look again.
#pragma once

#include <poll.h>

#include <memory>
#include <optional>

#include "internal/base/clock.h"
#include "internal/base/conn.h"
#include "internal/base/conngate.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"

namespace kestle {

extern const Error ErrWoken;  // "wait interrupted": a Wake ended the wait

class Waiter {
 public:
  using Direction = ConnGate::Direction;
  static constexpr Direction kRead = ConnGate::kRead, kWrite = ConnGate::kWrite;

  // Takes `fd` (released by Close). On failure the descriptor stays the caller's.
  static Result<std::unique_ptr<Waiter>> New(int fd, TimeSource& time = SystemTime());
  ~Waiter() { Close(); }
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  int fd() const { return fd_; }
  TimeSource& Time() const { return time_; }

  // Starts an operation: ErrNetClosed once closed, ErrTimeout when the direction's deadline has
  // passed (unless `deadline` is false). A successful Enter must be paired with Leave; Op does that.
  Error Enter(Direction dir, bool deadline = true);
  void Leave();

  // Waits until the descriptor reports `events` (POLLIN, POLLOUT) or an error condition the next call
  // on it will report. Ends with ErrNetClosed after Close, ErrTimeout at the direction's deadline,
  // ErrWoken after Wake.
  Error Wait(short events, Direction dir);

  // No value: no deadline. Moving a deadline earlier wakes a Wait in progress to look at it.
  void SetDeadline(Direction dir, std::optional<TimePoint> t);

  // Ends the Wait in progress with ErrWoken, or the next Wait if none is in progress (one wake-up,
  // taken by the first Wait that sees it).
  void Wake();

  // Idempotent; see above.
  Error Close();

 private:
  Waiter(int fd, int efd, TimeSource& time) : fd_(fd), efd_(efd), time_(time), gate_(cv_, time) {}
  // Makes every poll in progress return and look again (they wait until it is done).
  void rouseLocked(MutexLock& l) REQUIRES(mu_);

  const int fd_, efd_;
  TimeSource& time_;
  Mutex mu_;
  CondVar cv_;
  ConnGate gate_ GUARDED_BY(mu_);
  bool waking_ GUARDED_BY(mu_) = false, woken_ GUARDED_BY(mu_) = false;
  int busy_ GUARDED_BY(mu_) = 0, polling_ GUARDED_BY(mu_) = 0;
};

// One operation inside a Waiter: Enter on construction, Leave on destruction when Enter succeeded.
class WaiterOp {
 public:
  WaiterOp(Waiter& w, Waiter::Direction dir, bool deadline = true) : w_(w), err_(w.Enter(dir, deadline)) {}
  ~WaiterOp() {
    if (!err_) w_.Leave();
  }
  WaiterOp(const WaiterOp&) = delete;
  WaiterOp& operator=(const WaiterOp&) = delete;
  // Why the operation could not start, or no error.
  const Error& Err() const { return err_; }

 private:
  Waiter& w_;
  Error err_;
};

}  // namespace kestle
