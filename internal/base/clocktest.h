// A TimeSource for tests: time stands still until the test moves it, and every move wakes the waits
// on it (deadlines of contexts and connections, the stack's timers) so they look at the new time.
#pragma once

#include <list>

#include "internal/base/clock.h"
#include "internal/base/mutex.h"

namespace kestle {

class ManualTime final : public TimeSource {
 public:
  // Starts at the system's current time, monotonic reading included, so intervals to times taken
  // from the system clock stay meaningful.
  ManualTime() : now_(Time::Now()) {}
  explicit ManualTime(Time start) : now_(start) {}

  Time Now() override {
    MutexLock l(mu_);
    return now_;
  }
  void Set(Time t);
  // Moves both readings by d (a negative d steps back). Returns once every watcher has been woken
  // (a stack's due timers have run).
  void Advance(Duration d);
  // Moves by `total` in steps of at most `step`, waking the watchers after each, as time passing
  // would: lwIP runs a periodic timer once for a jump of any length, and sets it again from the
  // step it ran in (so a step that divides its period keeps the period).
  void Pass(Duration total, Duration step);

  bool Stepped() const override { return true; }
  std::unique_ptr<TimeWatch> Watch(std::function<void()> wake) override;
  // Watches made and not yet destroyed (a finished wait leaves none behind).
  size_t Watchers();
  // Blocks until at least n watches stand: a thread has reached its wait, so a move made now is
  // seen by it rather than passing before its deadline was set.
  void AwaitWatchers(size_t n);

 private:
  class watch;
  void wakeAll();

  Mutex mu_;
  Time now_ GUARDED_BY(mu_);
  // Lock order: watchMu_, then whatever a wake takes; never mu_ while calling a wake.
  Mutex watchMu_;
  CondVar watchCv_;
  std::list<std::function<void()>*> watches_ GUARDED_BY(watchMu_);
};

}  // namespace kestle
