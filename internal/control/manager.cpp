/*
 * Holds at most one node: start validates the configuration, makes a node with the factory and
 * runs it on a detached thread that raises a shared doneSignal when Run returns. stop cancels the
 * run context and waits on that signal outside the lock; status and update talk to the node under
 * `mu`. A node that has ended stays in place, so status keeps returning its snapshot until start
 * replaces it.
 */
#include "internal/control/manager.h"

#include <system_error>
#include <thread>

namespace kestle::control {

namespace {

const char kAlreadyRunning[] = "radio already running; stop it before changing its connection";
const char kStillStopping[] = "driver is still stopping";
const char kQueueBusy[] = "driver control queue is busy";
const char kNotRunning[] = "radio is not running";

}  // namespace

void doneSignal::Raise() {
  MutexLock l(mu_);
  raised_ = true;
  cv_.notify_all();
}

bool doneSignal::Raised() {
  MutexLock l(mu_);
  return raised_;
}

bool doneSignal::WaitUntil(TimeSource& time, TimePoint deadline) {
  MutexLock l(mu_);
  return time.WaitUntil(l, cv_, deadline, [&]() REQUIRES(mu_) { return raised_; });
}

manager::manager(std::string os, nodeFactory factory, Duration stopWait)
    : os_(std::move(os)), factory_(std::move(factory)), stopWait_(stopWait) {}

// Cancels the run without waiting for it; the detached task keeps the node and its signal alive on
// its own.
manager::~manager() {
  MutexLock l(mu);
  if (cancel) cancel();
}

Error manager::start(const Context& ctx, const mesh::Config& config) {
  if (Error e = config.ValidateForOS(os_)) return e;
  MutexLock l(mu);
  // A node whose run has already returned may be replaced.
  if (engine && !done->Raised()) return Error(kAlreadyRunning);
  auto [runCtx, runCancel] = Context::WithCancel(ctx);
  auto signal = std::make_shared<doneSignal>();
  std::shared_ptr<node> n = factory_(config);
  // The task keeps what it uses alive, so a manager that goes away first leaves nothing dangling.
  auto task = [n, signal, runCtx] {
    (void)n->Run(runCtx);
    signal->Raise();
  };
  try {
    std::thread(task).detach();
  } catch (const std::system_error& e) {
    // A failed thread start cancels the fresh context and leaves the previous node's fields
    // untouched.
    runCancel();
    return Error(e.what());
  }
  cancel = runCancel;
  done = signal;
  // stop waits on this clock, the one of the context the node was started with.
  time = &ctx.Time();
  engine = std::move(n);
  return {};
}

Error manager::stop() {
  Context::CancelFunc c;
  std::shared_ptr<doneSignal> d;
  TimeSource* t;
  {
    MutexLock l(mu);
    c = cancel;
    d = done;
    t = time;
  }
  // Nothing was ever started.
  if (!c) return {};
  c();
  // With the default stopWait of 10 s, a node still running 10 s after the cancel gives
  // kStillStopping, and the node is left in place.
  if (!d->WaitUntil(*t, t->Monotonic() + stopWait_)) return Error(kStillStopping);
  return {};
}

mesh::Status manager::status() {
  MutexLock l(mu);
  if (engine) return engine->Snapshot();
  mesh::Status s;
  s.State = std::string(mesh::kStateStopped);
  return s;
}

Error manager::update(const mesh::Update& u) {
  MutexLock l(mu);
  if (!engine) return Error(kNotRunning);
  // A node that has ended takes no updates even though it is still kept.
  if (done->Raised()) return Error(kNotRunning);
  if (engine->TryUpdate(u)) return {};
  return Error(kQueueBusy);
}

}  // namespace kestle::control
