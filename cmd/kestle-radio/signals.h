// A run context that signals cancel instead of killing the process: SIGINT, SIGTERM and SIGHUP for
// `run`, SIGINT and SIGTERM for `gui`.
#pragma once

#include <csignal>
#include <initializer_list>
#include <thread>
#include <vector>

#include "internal/base/context.h"

namespace kestle::cmd {

class SignalContext {
 public:
  // Installs the handlers; they stay until the object goes. One at a time per process.
  explicit SignalContext(const Context& parent, std::initializer_list<int> signals = {SIGINT, SIGTERM, SIGHUP});
  // Restores the previous handling of the signals.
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
};

}  // namespace kestle::cmd
