#include "internal/base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace kestle {

const Error ErrCanceled("context canceled");
const Error ErrDeadlineExceeded("context deadline exceeded");

struct Context::State {
  std::stop_source source;
  std::optional<TimePoint> deadline;
  std::shared_ptr<State> parent;  // keeps the chain alive for Err()
  std::optional<std::stop_callback<std::function<void()>>> link;
  mutable std::mutex mu;
  std::condition_variable_any cv;
  Error reason;
  bool timed = false;  // registered with the deadline timer

  ~State();

  void Cancel(const Error& why) {
    {
      std::lock_guard lock(mu);
      if (reason) return;
      reason = why;
    }
    source.request_stop();
    cv.notify_all();
  }
};

namespace {

// One thread fires every deadline; it sleeps until the earliest one.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* timer = new DeadlineTimer();  // lives for the process
    return *timer;
  }
  void Add(TimePoint when, const std::shared_ptr<Context::State>& s);
  // Forgets a scope that ends before its deadline, so short-lived scopes leave nothing behind.
  void Remove(TimePoint when, const Context::State* s);
  size_t Pending() {
    std::lock_guard lock(mu_);
    return pending_.size();
  }

 private:
  DeadlineTimer() {
    std::thread([this] { Loop(); }).detach();
  }
  void Loop();
  std::mutex mu_;
  std::condition_variable cv_;
  struct Entry {
    const Context::State* owner;  // identifies the entry once the scope is gone
    std::weak_ptr<Context::State> state;
  };
  std::multimap<TimePoint, Entry> pending_;
};

}  // namespace

void DeadlineTimer::Add(TimePoint when, const std::shared_ptr<Context::State>& s) {
  {
    std::lock_guard lock(mu_);
    pending_.emplace(when, Entry{s.get(), s});
  }
  cv_.notify_one();
}

void DeadlineTimer::Remove(TimePoint when, const Context::State* s) {
  std::lock_guard lock(mu_);
  auto [first, last] = pending_.equal_range(when);
  for (auto it = first; it != last; ++it) {
    if (it->second.owner == s) {
      pending_.erase(it);
      return;
    }
  }
}

void DeadlineTimer::Loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (pending_.empty()) {
      cv_.wait(lock);
      continue;
    }
    auto first = pending_.begin();
    if (TimePoint when = first->first; when > Clock::now()) {
      cv_.wait_until(lock, when);  // a copy: Remove may erase the entry while this waits
      continue;
    }
    auto state = first->second.state.lock();
    pending_.erase(first);
    if (state) {
      lock.unlock();
      state->Cancel(ErrDeadlineExceeded);
      state.reset();  // a last reference ends the scope here, whose destructor takes mu_
      lock.lock();
    }
  }
}

Context::State::~State() {
  if (timed) DeadlineTimer::Get().Remove(*deadline, this);
}

size_t Context::PendingDeadlines() { return DeadlineTimer::Get().Pending(); }

Context Context::Background() {
  static const std::shared_ptr<State> root = std::make_shared<State>();
  return Context(root);
}

std::pair<Context, Context::CancelFunc> Context::WithCancel(const Context& parent) {
  auto s = std::make_shared<State>();
  s->parent = parent.state_;
  s->deadline = parent.state_->deadline;
  if (Error e = parent.Err()) {
    s->Cancel(e);
  } else {
    std::weak_ptr<State> weak = s;
    std::weak_ptr<State> weak_parent = parent.state_;
    s->link.emplace(parent.state_->source.get_token(), std::function<void()>([weak, weak_parent] {
                      auto child = weak.lock();
                      auto par = weak_parent.lock();
                      if (child && par) child->Cancel(par->reason ? par->reason : ErrCanceled);
                    }));
  }
  std::weak_ptr<State> weak = s;
  return {Context(s), [weak] {
            if (auto c = weak.lock()) c->Cancel(ErrCanceled);
          }};
}

std::pair<Context, Context::CancelFunc> Context::WithDeadline(const Context& parent, TimePoint deadline) {
  auto [ctx, cancel] = WithCancel(parent);
  if (!ctx.state_->deadline || deadline < *ctx.state_->deadline) {
    ctx.state_->deadline = deadline;
    if (deadline <= Clock::now()) {
      ctx.state_->Cancel(ErrDeadlineExceeded);
    } else {
      ctx.state_->timed = true;
      DeadlineTimer::Get().Add(deadline, ctx.state_);
    }
  }
  return {ctx, cancel};
}

std::optional<TimePoint> Context::Deadline() const { return state_->deadline; }

Error Context::Err() const {
  {
    std::lock_guard lock(state_->mu);
    if (state_->reason) return state_->reason;
  }
  if (state_->deadline && Clock::now() >= *state_->deadline) {
    state_->Cancel(ErrDeadlineExceeded);
    return ErrDeadlineExceeded;
  }
  return {};
}

std::stop_token Context::Token() const { return state_->source.get_token(); }

bool Context::WaitUntil(TimePoint until) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_until(lock, until, [&] { return static_cast<bool>(state_->reason); });
}

}  // namespace kestle
