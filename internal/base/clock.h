// Where the loop takes its times from: the running system, or a clock a test drives (clocktest.h).
// Everything that keeps time-based state (the engine, discovery expiry, fragment reassembly) takes a
// TimeSource instead of calling Time::Now, so tests can step time instead of sleeping.
#pragma once

#include "internal/base/walltime.h"

namespace kestle {

class TimeSource {
 public:
  virtual ~TimeSource() = default;
  // The current time. The system's carries a monotonic reading; safe from any thread.
  virtual Time Now() = 0;
};

// The running system's clock (Time::Now); lives for the process.
TimeSource& SystemTime();

}  // namespace kestle
