// A TimeSource for tests: time stands still until the test moves it.
#pragma once

#include <mutex>

#include "internal/base/clock.h"

namespace kestle {

class ManualTime final : public TimeSource {
 public:
  // Starts at the system's current time, monotonic reading included, so intervals to times taken
  // from the system clock stay meaningful.
  ManualTime() : now_(Time::Now()) {}
  explicit ManualTime(Time start) : now_(start) {}

  Time Now() override {
    std::lock_guard l(mu_);
    return now_;
  }
  void Set(Time t) {
    std::lock_guard l(mu_);
    now_ = t;
  }
  // Moves both readings by d (a negative d steps back).
  void Advance(Duration d) {
    std::lock_guard l(mu_);
    now_ = now_ + d;
  }

 private:
  std::mutex mu_;
  Time now_;
};

}  // namespace kestle
