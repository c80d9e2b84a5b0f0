/*
 * Implements Context with one shared State per scope: a stop_source whose stop runs the closing
 * hooks, the deadline and the scope that set it, and a parent pointer that keeps ancestors alive.
 * A stop_callback carries a parent's cancel down to the child. Cancel records the first reason
 * under mu, then requests the stop and wakes waiters. Deadlines have no timer: Err compares the
 * time source's reading with the deadline and cancels the scope then and there.
 */
#include "internal/base/context.h"

namespace kestle {

const Error ErrCanceled("context canceled");
const Error ErrDeadlineExceeded("context deadline exceeded");

struct Context::State {
  std::stop_source source;
  std::optional<TimePoint> deadline;
  State* setter = nullptr;  // the scope whose deadline this is: this one or an ancestor (kept by parent)
  TimeSource* time = &SystemTime();
  std::shared_ptr<State> parent;  // keeps the chain alive for Err()
  std::optional<std::stop_callback<std::function<void()>>> link;
  mutable Mutex mu;
  CondVar cv;
  Error reason GUARDED_BY(mu);

  void Cancel(const Error& why) {
    {
      MutexLock lock(mu);
      // Only the first reason sticks; a later cancel or deadline changes nothing.
      if (reason) return;
      reason = why;
    }
    source.request_stop();
    cv.notify_all();
  }
};

Context Context::Background() {
  // One root shared by the whole process; nothing ever cancels it.
  static const std::shared_ptr<State> root = std::make_shared<State>();
  return Context(root);
}

Context Context::Background(TimeSource& time) {
  auto s = std::make_shared<State>();
  s->time = &time;
  return Context(s);
}

std::pair<Context, Context::CancelFunc> Context::WithCancel(const Context& parent) {
  auto s = std::make_shared<State>();
  s->parent = parent.state_;
  // The child copies the deadline, setter and time source, so its Err sees an ancestor's deadline
  // without walking the chain.
  s->deadline = parent.state_->deadline;
  s->setter = parent.state_->setter;
  s->time = parent.state_->time;
  // A parent that has already ended gives a child that is ended from the start, with the same
  // reason and no link.
  if (Error e = parent.Err()) {
    s->Cancel(e);
  } else {
    std::weak_ptr<State> weak = s;
    std::weak_ptr<State> weak_parent = parent.state_;
    // Weak pointers keep the link from holding the child or the parent alive; on the parent's stop
    // it copies the parent's reason, or ErrCanceled if there is none.
    s->link.emplace(parent.state_->source.get_token(), std::function<void()>([weak, weak_parent] {
                      auto child = weak.lock();
                      auto par = weak_parent.lock();
                      if (!child || !par) return;
                      Error why;
                      {
                        MutexLock l(par->mu);
                        why = par->reason ? par->reason : ErrCanceled;
                      }
                      child->Cancel(why);
                    }));
  }
  std::weak_ptr<State> weak = s;
  // Holds only a weak pointer, so calling it after the scope is gone does nothing.
  return {Context(s), [weak] {
            if (auto c = weak.lock()) c->Cancel(ErrCanceled);
          }};
}

std::pair<Context, Context::CancelFunc> Context::WithDeadline(const Context& parent, TimePoint deadline) {
  auto [ctx, cancel] = WithCancel(parent);
  // A deadline later than the inherited one is ignored: with the parent's at t+5s and t+10s asked
  // for, the child keeps t+5s and the parent as setter.
  if (!ctx.state_->deadline || deadline < *ctx.state_->deadline) {
    ctx.state_->deadline = deadline;
    ctx.state_->setter = ctx.state_.get();
    (void)ctx.Err();  // a deadline already passed ends the scope at once
  }
  return {ctx, cancel};
}

std::optional<TimePoint> Context::Deadline() const { return state_->deadline; }

TimeSource& Context::Time() const { return *state_->time; }

Error Context::Err() const {
  {
    MutexLock lock(state_->mu);
    if (state_->reason) return state_->reason;
  }
  if (state_->deadline && state_->time->Monotonic() >= *state_->deadline) {
    // The scope that set the deadline ends, and with it every scope below it, as if a timer had
    // fired: their closing hooks run now.
    state_->setter->Cancel(ErrDeadlineExceeded);
    // Cancelling this scope directly as well sets its reason even where the setter's stop has not
    // reached it through the links.
    state_->Cancel(ErrDeadlineExceeded);
    MutexLock lock(state_->mu);
    return state_->reason;  // a cancel may have come first
  }
  return {};
}

std::stop_token Context::Token() const { return state_->source.get_token(); }

bool Context::WaitUntil(TimePoint until) const {
  {
    MutexLock lock(state_->mu);
    // The wait ends no later than the scope's deadline; Done then looks again, which cancels the
    // scope if that deadline has passed.
    TimePoint limit = state_->deadline ? std::min(until, *state_->deadline) : until;
    state_->time->WaitUntil(lock, state_->cv, limit,
                            [&]() REQUIRES(state_->mu) { return static_cast<bool>(state_->reason); });
  }
  return Done();
}

}  // namespace kestle
