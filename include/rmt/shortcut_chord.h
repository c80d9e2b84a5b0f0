// Per-device modifier state of the Opt+RightAlt+key chords.
#pragma once

#include <array>
#include <cstdint>

namespace rmt {

// Decides from the keys held on one device whether the chord's modifiers are exactly right:
// RightAlt and the Opt key, with no Ctrl, left Alt, Shift or Caps Lock held.
class ShortcutChord {
 public:
  static constexpr std::uint32_t backspace = 14;
  static constexpr std::uint32_t left_ctrl = 29;
  static constexpr std::uint32_t left_shift = 42;
  static constexpr std::uint32_t right_shift = 54;
  static constexpr std::uint32_t left_alt = 56;
  static constexpr std::uint32_t caps_lock = 58;
  static constexpr std::uint32_t right_ctrl = 97;
  static constexpr std::uint32_t right_alt = 100;
  static constexpr std::uint32_t folio_opt = 107;  // KEY_END, labelled Opt on the keyboard folio
  static constexpr std::uint32_t left_meta = 125;
  static constexpr std::uint32_t right_meta = 126;

  explicit ShortcutChord(bool folio = false) : folio_(folio) {}

  // Autorepeat (value 2) keeps a key held; codes above 127 are not tracked.
  void update(std::uint32_t code, std::int32_t value) {
    if (code < held_.size()) held_[code] = value != 0;
  }
  void reset() { held_.fill(false); }

  bool active() const {
    // On a folio device only code 107 counts as Opt; on any other device either Meta key does.
    const bool opt = folio_ ? held_[folio_opt] : (held_[left_meta] || held_[right_meta]);
    return held_[right_alt] && opt && !held_[left_ctrl] && !held_[right_ctrl] && !held_[left_alt] &&
           !held_[left_shift] && !held_[right_shift] && !held_[caps_lock];
  }
  // Recovery needs the whole chord plus Backspace, so an extra Shift held makes it false.
  bool recovery_held() const { return active() && held_[backspace]; }
  bool folio() const { return folio_; }

 private:
  bool folio_;
  std::array<bool, 128> held_{};
};

}  // namespace rmt
