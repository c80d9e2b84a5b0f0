// A run context that SIGINT, SIGTERM and SIGHUP cancel instead of killing the process.
#pragma once

#include <thread>

#include "internal/base/context.h"

namespace kestle::cmd {

class SignalContext {
 public:
  // Installs the handlers; they stay until the object goes. One at a time per process.
  explicit SignalContext(const Context& parent);
  // Restores the previous handling of the three signals.
  ~SignalContext();
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;

  const Context& Ctx() const { return ctx_; }
  void Cancel() { cancel_(); }

 private:
  Context ctx_;
  Context::CancelFunc cancel_;
  std::thread watcher_;
};

}  // namespace kestle::cmd
