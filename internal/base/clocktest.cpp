/*
 * Implements ManualTime: Set and Advance change the stored time under mu_ and, once mu_ is
 * released, call every registered wake under watchMu_. Watches add and remove their wake pointer
 * under watchMu_, so destroying one waits out a wakeAll in progress. AwaitWatchers lets a test
 * block until enough waits have registered.
 */
#include "internal/base/clocktest.h"

namespace kestle {

class ManualTime::watch final : public TimeWatch {
 public:
  watch(ManualTime& t, std::function<void()> wake) : t_(t), wake_(std::move(wake)) {
    MutexLock l(t_.watchMu_);
    it_ = t_.watches_.insert(t_.watches_.end(), &wake_);
    // Lets AwaitWatchers see the new count.
    t_.watchCv_.notify_all();
  }
  // Waits for a wake in progress, which holds watchMu_.
  ~watch() override {
    MutexLock l(t_.watchMu_);
    t_.watches_.erase(it_);
  }

 private:
  ManualTime& t_;
  std::function<void()> wake_;
  std::list<std::function<void()>*>::iterator it_;
};

void ManualTime::Set(Time t) {
  {
    MutexLock l(mu_);
    now_ = t;
  }
  wakeAll();
}

void ManualTime::Advance(Duration d) {
  {
    MutexLock l(mu_);
    now_ = now_ + d;
  }
  wakeAll();
}

void ManualTime::Pass(Duration total, Duration step) {
  // With total 10s and step 4s, the clock advances by 4, 4, then 2.
  for (Duration done{}; done < total; done += step) Advance(std::min(step, total - done));
}

void ManualTime::wakeAll() {
  MutexLock l(watchMu_);
  for (auto* wake : watches_) (*wake)();
}

std::unique_ptr<TimeWatch> ManualTime::Watch(std::function<void()> wake) {
  return std::make_unique<watch>(*this, std::move(wake));
}

size_t ManualTime::Watchers() {
  MutexLock l(watchMu_);
  return watches_.size();
}

void ManualTime::AwaitWatchers(size_t n) {
  MutexLock l(watchMu_);
  watchCv_.wait(l, [&]() REQUIRES(watchMu_) { return watches_.size() >= n; });
}

}  // namespace kestle
