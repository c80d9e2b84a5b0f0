// Where everything that waits or stamps takes its time from: the running system, or a clock a test
// drives (clocktest.h). Contexts, connection deadlines, the stack's timers, the engine, discovery
// expiry and fragment reassembly take a TimeSource instead of reading a clock, so tests step time
// instead of sleeping.
//
// Deadlines are TimePoints on the source's monotonic reading. A wait on the system's time is an
// ordinary timed wait; a clock a test moves has no timer behind it, so a wait on it asks to be woken
// (Watch) whenever the clock moves and looks again.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "internal/base/mutex.h"
#include "internal/base/walltime.h"

namespace kestle {

// A registration made by TimeSource::Watch; destroying it ends the calls (and waits for one running).
class TimeWatch {
 public:
  virtual ~TimeWatch() = default;
};

class TimeSource {
 public:
  virtual ~TimeSource() = default;
  // The current time. The system's carries a monotonic reading; safe from any thread.
  virtual Time Now() = 0;
  // Now's monotonic reading: what deadlines are measured against.
  TimePoint Monotonic() { return Now().Monotonic(); }

  // True for a clock that moves only when told: a wait on it cannot time out by itself, it must
  // Watch the clock. The system's time passes by itself: a timed wait on it ends on its own.
  virtual bool Stepped() const { return false; }
  // For a stepped clock, a watch that calls `wake` after every move, on the moving thread, until it is
  // destroyed; null for the system's. `wake` may take a mutex that guards a wait, but the watch must
  // then be made and destroyed without that mutex held (WaitUntil does so).
  virtual std::unique_ptr<TimeWatch> Watch(std::function<void()>) { return nullptr; }

  // Waits on cv with `lock` (a MutexLock or a std::unique_lock) held until done() or until this source
  // reaches `until` (no value: no limit), and returns done(). Like any wait on a condition variable it
  // lets go of the lock meanwhile; callers must look at their state again afterwards. The analysis
  // cannot follow a lock handed in by reference, so it is off here; the caller's lock is held on return.
  template <class Lock, class CV, class Pred>
  bool WaitUntil(Lock& lock, CV& cv, std::optional<TimePoint> until, Pred done) NO_THREAD_SAFETY_ANALYSIS;
};

// The running system's clock (Time::Now); lives for the process.
TimeSource& SystemTime();

template <class Lock, class CV, class Pred>
bool TimeSource::WaitUntil(Lock& lock, CV& cv, std::optional<TimePoint> until, Pred done) {
  if (done()) return true;
  if (!until) {
    cv.wait(lock, done);
    return true;
  }
  if (!Stepped()) return cv.wait_until(lock, *until, done);
  // Made without the lock: a move of the clock calls wake, which takes it.
  auto* mu = lock.mutex();
  lock.unlock();
  auto watch = Watch([mu, &cv] {
    { std::lock_guard g(*mu); }  // a waiter between its look at the clock and its sleep is asleep now
    cv.notify_all();
  });
  lock.lock();
  while (!done() && Monotonic() < *until) cv.wait(lock);
  lock.unlock();
  watch.reset();
  lock.lock();
  return done();
}

}  // namespace kestle
