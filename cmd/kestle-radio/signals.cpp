#include "cmd/kestle-radio/signals.h"

#include <pthread.h>

#include <system_error>

namespace kestle::cmd {

// The signals are blocked in this thread, and so in every thread it starts from now on, and taken
// by one watcher with sigwait: no handler runs inside another thread's system call, which some
// runtimes (ThreadSanitizer's among them) defer until that call returns. Programs started through
// base/exec get a clear signal mask.
SignalContext::SignalContext(const Context& parent, std::initializer_list<int> signals)
    : ctx_(parent), signals_(signals) {
  auto [ctx, cancel] = Context::WithCancel(parent);
  ctx_ = ctx;
  cancel_ = cancel;
  sigset_t set;
  sigemptyset(&set);
  for (int sig : signals_) sigaddset(&set, sig);
  if (signals_.empty() || ::pthread_sigmask(SIG_BLOCK, &set, &old_mask_) != 0) return;
  try {
    watcher_ = std::thread([this, set, cancel = cancel_] {
      for (;;) {
        int sig = 0;
        if (::sigwait(&set, &sig) != 0) continue;
        if (stopping_.load()) return;
        cancel();
      }
    });
  } catch (const std::system_error&) {
    // No watcher: the signals keep their default action, which ends the process.
    ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
    return;
  }
  blocked_ = true;
}

SignalContext::~SignalContext() {
  if (blocked_) {
    stopping_.store(true);
    ::pthread_kill(watcher_.native_handle(), signals_.front());
    watcher_.join();
    ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }
  cancel_();
}

}  // namespace kestle::cmd
