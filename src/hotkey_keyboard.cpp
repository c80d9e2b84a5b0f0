// One keyboard's chord, emergency, power-key and launcher state; no I/O.
#include "rmt/hotkey_keyboard.h"

#include <linux/input.h>

namespace rmt::hotkeys {

// Reads bit code%8 of byte code/8; for example, code 20 is bit 4 of byte 2. Codes beyond the array
// read as not set.
bool bit(const KeyBits& bits, std::uint32_t code) {
  return code / 8 < bits.size() && (bits[code / 8] >> (code % 8) & 1) != 0;
}

// All state is cleared, then the held bits for codes 0 to 127 are replayed into the chord as
// presses. With no key state, everything stays released.
void Keyboard::snapshot(const std::optional<KeyBits>& held, bool keep_launcher,
                        std::chrono::steady_clock::time_point now) {
  chord.reset();
  power.reset();
  sleep.reset();
  if (!keep_launcher) launcher.reset();
  emergency_active = false;
  emergency_fired = false;
  snapshot_due = false;
  if (!held) return;
  for (std::uint32_t code = 0; code < 128; ++code) chord.update(code, bit(*held, code) ? 1 : 0);
  update_emergency(now);
}

// The start time is set only on the transition to held, and a release clears emergency_fired so
// the next hold can fire.
void Keyboard::update_emergency(std::chrono::steady_clock::time_point now) {
  const bool held = chord.recovery_held();
  if (held && !emergency_active) emergency_since = now;
  emergency_active = held;
  if (!held) emergency_fired = false;
}

// Returns true once per hold, after emergency_hold has passed.
bool Keyboard::emergency_due(std::chrono::steady_clock::time_point now) {
  if (emergency_active && !emergency_fired && now - emergency_since >= emergency_hold) {
    emergency_fired = true;
    return true;
  }
  return false;
}

Trigger Keyboard::event(std::uint16_t type, std::uint16_t code, std::int32_t value, const Moment& now,
                        const BindingMap& bindings, bool blocked, bool forwarding) {
  // After SYN_DROPPED, all events are ignored until the next SYN_REPORT, and then a fresh snapshot
  // is requested.
  if (type == EV_SYN && code == SYN_DROPPED) {
    desynchronized = true;
    emergency_active = false;
    emergency_fired = false;
    chord.reset();
    return {};
  }
  if (desynchronized) {
    if (type == EV_SYN && code == SYN_REPORT) {
      desynchronized = false;
      snapshot_due = true;
    }
    return {};
  }
  if (type != EV_KEY) return {};
  if (code == KEY_POWER || code == KEY_SLEEP) {
    // The launcher sees power events first. When it claims one, the power key state is reset so
    // that press does not also count toward sleep.
    if (code == KEY_POWER && launcher.event(value, now.boottime_ms)) {
      power.reset();
      return {TriggerType::Launcher, code};
    }
    PowerKey& key = code == KEY_POWER ? power : sleep;
    if (key.event(value, blocked)) return {TriggerType::Sleep, code};
    return {};
  }
  // While forwarding, chord state is dropped so keys typed for the forwarded device never form a
  // shortcut.
  if (forwarding) {
    emergency_active = false;
    emergency_fired = false;
    chord.reset();
    return {};
  }
  chord.update(code, value);
  update_emergency(now.steady);
  // Only a press (value 1) with the chord active triggers, not a repeat or a release. T is checked
  // before the bindings.
  if (value != 1 || !chord.active()) return {};
  if (code == KEY_T) return {TriggerType::Terminal, code};
  if (bindings.contains(code)) return {TriggerType::Binding, code};
  return {};
}

}  // namespace rmt::hotkeys
