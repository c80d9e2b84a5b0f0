// A run context that signals cancel instead of killing the process: SIGINT, SIGTERM and SIGHUP for
// `run`, SIGINT and SIGTERM for `gui`.
#pragma once

#include <atomic>
#include <csignal>
#include <initializer_list>
#include <thread>
#include <vector>

#include "internal/base/context.h"

namespace kestle::cmd {

class SignalContext {
 public:
  // Takes the signals until the object goes; construct it before starting other threads. One at a
  // time per process.
  explicit SignalContext(const Context& parent, std::initializer_list<int> signals = {SIGINT, SIGTERM, SIGHUP});
  // Gives the signals back to their previous handling.
  ~SignalContext();
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;

  const Context& Ctx() const { return ctx_; }
  void Cancel() { cancel_(); }

 private:
  Context ctx_;
  Context::CancelFunc cancel_;
  std::thread watcher_;
  std::vector<int> signals_;
  sigset_t old_mask_{};
  std::atomic<bool> stopping_{false};
  bool blocked_ = false;
};

}  // namespace kestle::cmd
