// Three quick presses of the power key (boot-time milliseconds, so time asleep counts).
#pragma once

#include <cstdint>

namespace rmt {

class LauncherGesture {
 public:
  static constexpr std::int64_t long_press_ms = 800;
  static constexpr std::int64_t gap_ms = 1500;
  static constexpr std::int64_t cooldown_ms = 5000;

  // True when this release completes the gesture.
  bool event(std::int32_t value, std::int64_t now) {
    if (value == 1 && !down_) {
      down_ = true;
      pressed_ = now;
      return false;
    }
    if (value != 0 || !down_) return false;
    down_ = false;
    if (now < cooldown_ || now < pressed_ || now - pressed_ > long_press_ms) {
      count_ = 0;
      return false;
    }
    if (now < last_ || now - last_ > gap_ms) count_ = 0;
    last_ = now;
    if (++count_ < 3) return false;
    count_ = 0;
    cooldown_ = now + cooldown_ms;
    return true;
  }
  void reset() {
    down_ = false;
    count_ = 0;
  }

 private:
  bool down_ = false;
  int count_ = 0;
  std::int64_t pressed_ = 0;
  std::int64_t last_ = 0;
  std::int64_t cooldown_ = 0;
};

}  // namespace rmt
