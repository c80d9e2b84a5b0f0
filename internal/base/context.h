// Cancellation with optional deadlines, in the manner of Go's context: a tree of scopes where
// cancelling a parent cancels every child, and a deadline cancels the scope when it passes.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "internal/base/error.h"

namespace kestle {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Duration = Clock::duration;

extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

class Context {
 public:
  using CancelFunc = std::function<void()>;

  // The root: never cancelled, no deadline.
  static Context Background();
  static std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  // The earlier of the parent's deadline and `deadline` applies.
  static std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint deadline);
  static std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
    return WithDeadline(parent, Clock::now() + timeout);
  }

  std::optional<TimePoint> Deadline() const;
  // Done is true once the scope is cancelled or its deadline has passed.
  bool Done() const { return static_cast<bool>(Err()); }
  // ErrCanceled, ErrDeadlineExceeded, or no error.
  Error Err() const;
  // Requested when the scope ends; use it with std::stop_callback for closing hooks.
  std::stop_token Token() const;

  // Blocks until the scope ends or `until` passes; true if the scope ended.
  bool WaitUntil(TimePoint until) const;

  // Scopes waiting for their deadline (diagnostics and tests).
  static size_t PendingDeadlines();

  struct State;  // shared by a scope's handles; defined in context.cpp

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

}  // namespace kestle
