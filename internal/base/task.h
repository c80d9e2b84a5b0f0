// Task helpers: threads started without exceptions, and a group of running tasks with an optional
// slot limit that can be waited on.
#pragma once

#include <system_error>
#include <thread>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/mutex.h"

namespace kestle {

// Counts running tasks; Wait blocks until none is left.
class TaskGroup {
 public:
  // Takes a slot if fewer than `limit` tasks run (a limit's semaphore).
  bool TryAdd(int limit) {
    MutexLock l(mu_);
    if (running_ >= limit) return false;
    ++running_;
    return true;
  }
  void Add() {
    MutexLock l(mu_);
    ++running_;
  }
  void Done() {
    MutexLock l(mu_);
    if (--running_ == 0) cv_.notify_all();
  }
  void Wait() {
    MutexLock l(mu_);
    cv_.wait(l, [&]() REQUIRES(mu_) { return running_ == 0; });
  }

 private:
  Mutex mu_;
  CondVar cv_;
  int running_ GUARDED_BY(mu_) = 0;
};

// Starts a detached task; false if the system has no thread to give.
template <class F>
bool Go(F&& f) {
  try {
    std::thread(std::forward<F>(f)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

// Starts a task the caller joins.
template <class F>
bool Go(std::thread& t, F&& f) {
  try {
    t = std::thread(std::forward<F>(f));
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

// Now on `time` plus d, saturating instead of overflowing (for limits without an upper bound).
TimePoint deadlineAfter(Duration d, TimeSource& time = SystemTime());

}  // namespace kestle
