#include "internal/base/task.h"

namespace kestle {

TimePoint deadlineAfter(Duration d) {
  auto now = Clock::now();
  if (d > TimePoint::max() - now) return TimePoint::max();
  return now + d;
}

}  // namespace kestle
