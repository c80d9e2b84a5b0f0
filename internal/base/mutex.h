// A mutex the compiler can check: clang's thread-safety analysis (-Wthread-safety, `make lint`) warns
// where a member marked GUARDED_BY(mu) is touched without mu held, or a function marked REQUIRES(mu) is
// called without it. Under GCC the annotations expand to nothing.
//
// The names follow the standard library's (lock, unlock, wait, notify_all ...), so a MutexLock goes
// wherever generic code expects a std::unique_lock (TimeSource::WaitUntil, Context::Wait, and
// std::condition_variable_any for a wait on a stop_token).
//
// The analysis looks at each function alone, a lambda included: a predicate handed to a wait reads the
// guarded state with the lock held, which it says as `[&]() REQUIRES(mu_) { ... }`.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define KESTLE_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KESTLE_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) KESTLE_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY KESTLE_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) KESTLE_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) KESTLE_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) KESTLE_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) KESTLE_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) KESTLE_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) KESTLE_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) KESTLE_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS KESTLE_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace kestle {

// A std::mutex that the analysis knows as a capability.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  friend class MutexLock;
  std::mutex mu_;
};

// Holds a Mutex for its scope; unlock and lock let go of it and take it again inside the scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(&mu), lock_(mu.mu_) {}
  ~MutexLock() RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void lock() ACQUIRE() { lock_.lock(); }
  void unlock() RELEASE() { lock_.unlock(); }
  Mutex* mutex() const { return mu_; }

 private:
  friend class CondVar;
  Mutex* mu_;
  std::unique_lock<std::mutex> lock_;
};

// A condition variable waited on with a MutexLock held. A wait lets go of the lock meanwhile and holds it
// again when it returns, which the analysis takes as held throughout.
class CondVar {
 public:
  void notify_one() { cv_.notify_one(); }
  void notify_all() { cv_.notify_all(); }

  void wait(MutexLock& l) { cv_.wait(l.lock_); }
  template <class Pred>
  void wait(MutexLock& l, Pred done) {
    cv_.wait(l.lock_, done);
  }
  template <class Clock, class Dur, class Pred>
  bool wait_until(MutexLock& l, const std::chrono::time_point<Clock, Dur>& t, Pred done) {
    return cv_.wait_until(l.lock_, t, done);
  }
  template <class Rep, class Period, class Pred>
  bool wait_for(MutexLock& l, const std::chrono::duration<Rep, Period>& d, Pred done) {
    return cv_.wait_for(l.lock_, d, done);
  }

 private:
  std::condition_variable cv_;
};

}  // namespace kestle
