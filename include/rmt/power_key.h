// Power and sleep key presses, and the guard that ignores them for a while after a resume.
#pragma once

#include <cstdint>

namespace rmt {

// Remembers one press so that a release completes it.
class PowerKey {
 public:
  // True when this release completes a press that was not blocked.
  bool event(std::int32_t value, bool blocked) {
    if (blocked) {
      down_ = false;
      return false;
    }
    if (value == 1) {
      down_ = true;
      return false;
    }
    if (value == 0) {
      const bool was = down_;
      down_ = false;
      return was;
    }
    return false;  // autorepeat
  }
  void reset() { down_ = false; }

 private:
  bool down_ = false;
};

// Detects a suspend from the growth of boot-time minus monotonic time (milliseconds).
class ResumeGuard {
 public:
  static constexpr std::int64_t threshold_ms = 100;
  static constexpr std::int64_t block_ms = 2000;

  bool observe(std::int64_t monotonic, std::int64_t boottime) {
    const std::int64_t offset = boottime - monotonic;
    bool resumed = false;
    if (!initialized_) {
      initialized_ = true;
    } else if (offset - offset_ >= threshold_ms) {
      until_ = monotonic + block_ms;
      redraw_pending_ = true;
      redraw_at_ = monotonic + block_ms;
      resumed = true;
    }
    offset_ = offset;
    return resumed;
  }
  void block(std::int64_t until) { until_ = until; }
  bool blocked(std::int64_t now) const { return now < until_; }
  bool redraw_due(std::int64_t now) {
    if (redraw_pending_ && now >= redraw_at_) {
      redraw_pending_ = false;
      return true;
    }
    return false;
  }

 private:
  bool initialized_ = false;
  bool redraw_pending_ = false;
  std::int64_t offset_ = 0;
  std::int64_t until_ = 0;
  std::int64_t redraw_at_ = 0;
};

}  // namespace rmt
