// The monotonic clock's types: deadlines and intervals everywhere are these.
#pragma once

#include <chrono>

namespace kestle {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Duration = Clock::duration;

}  // namespace kestle
