// Cancellation with optional deadlines, in the manner of Go's context: a tree of scopes where
// cancelling a parent cancels every child, and a deadline ends the scope when it passes.
//
// A deadline is measured on the scope's TimeSource (the root's: the system's, or one a test drives)
// and has no timer behind it: it is noticed by whoever looks (Err, Done) or waits (Wait, WaitUntil),
// and noticing it cancels the scope, which runs the closing hooks registered on its Token. Every wait
// on a context therefore goes through Wait or WaitUntil, which end at the deadline.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/monotonic.h"
#include "internal/base/mutex.h"

namespace kestle {

extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

class Context {
 public:
  using CancelFunc = std::function<void()>;

  // The root: never cancelled, no deadline; deadlines below it are measured on the system's time.
  static Context Background();
  // A root whose deadlines (and its children's) are measured on `time`, which must outlive them.
  static Context Background(TimeSource& time);
  static std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  // The earlier of the parent's deadline and `deadline` applies.
  static std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint deadline);
  static std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
    return WithDeadline(parent, parent.Time().Monotonic() + timeout);
  }

  std::optional<TimePoint> Deadline() const;
  TimeSource& Time() const;
  // Done is true once the scope is cancelled or its deadline has passed.
  bool Done() const { return static_cast<bool>(Err()); }
  // ErrCanceled, ErrDeadlineExceeded, or no error.
  Error Err() const;
  // Requested when the scope ends; use it with std::stop_callback for closing hooks.
  std::stop_token Token() const;

  // Blocks until the scope ends or `until` passes on its time source; true if the scope ended.
  bool WaitUntil(TimePoint until) const;

  // Waits on cv with `lock` (a MutexLock or a std::unique_lock) held until done() or the scope ends
  // (cancelled, or its deadline passed); returns done(). A wait lets go of the lock meanwhile, as any wait
  // on a condition variable does. Not analysed, as TimeSource::WaitUntil.
  template <class Lock, class CV, class Pred>
  bool Wait(Lock& lock, CV& cv, Pred done) const NO_THREAD_SAFETY_ANALYSIS;

  struct State;  // shared by a scope's handles; defined in context.cpp

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

template <class Lock, class CV, class Pred>
bool Context::Wait(Lock& lock, CV& cv, Pred done) const {
  if (done()) return true;
  if (Err()) return false;
  // The hook takes the lock, so it is made and dropped without it (it may run at once, or be running).
  auto* mu = lock.mutex();
  std::stop_token token = Token();
  lock.unlock();
  std::optional<std::stop_callback<std::function<void()>>> wake;
  wake.emplace(token, std::function<void()>([mu, &cv] {
                 { std::lock_guard g(*mu); }
                 cv.notify_all();
               }));
  lock.lock();
  Time().WaitUntil(lock, cv, Deadline(), [&]() NO_THREAD_SAFETY_ANALYSIS { return done() || token.stop_requested(); });
  lock.unlock();
  wake.reset();
  lock.lock();
  return done();
}

}  // namespace kestle
