/*
 * Supplies the process-wide system TimeSource, a function-local static that reads Time::Now on
 * each call.
 */
#include "internal/base/clock.h"

namespace kestle {

namespace {

class SystemTimeSource final : public TimeSource {
 public:
  Time Now() override { return Time::Now(); }
};

}  // namespace

TimeSource& SystemTime() {
  static SystemTimeSource system;
  return system;
}

}  // namespace kestle
