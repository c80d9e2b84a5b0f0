/*
 * Adds a duration to the source's monotonic now, clamping at TimePoint::max instead of
 * overflowing.
 */
#include "internal/base/task.h"

namespace kestle {

TimePoint deadlineAfter(Duration d, TimeSource& time) {
  auto now = time.Monotonic();
  if (d > TimePoint::max() - now) return TimePoint::max();
  return now + d;
}

}  // namespace kestle
