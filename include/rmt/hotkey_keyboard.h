// One watched keyboard's state: chord, emergency hold, power and sleep keys, launcher gesture. Pure,
// as keyd's keyboard state machine is: the time and the kernel's key state come in as arguments and
// triggers go out, so tests drive it event by event and step time without sleeping. The daemon
// (hotkey_daemon.h) does the reading.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "rmt/hotkey_config.h"
#include "rmt/input_device.h"
#include "rmt/launcher_gesture.h"
#include "rmt/power_key.h"
#include "rmt/shortcut_chord.h"

namespace rmt::hotkeys {

enum class TriggerType { None = 0, Terminal = 1, Binding = 2, Sleep = 3, Launcher = 4 };

struct Trigger {
  TriggerType type = TriggerType::None;
  std::uint32_t code = 0;
};

using BindingMap = std::map<std::uint32_t, Binding>;

inline constexpr std::chrono::seconds emergency_hold{2};

// When an event is handled: the steady clock (the emergency hold) and the boot-time clock in
// milliseconds (power gestures, so that time asleep counts; 0 when it cannot be read).
struct Moment {
  std::chrono::steady_clock::time_point steady{};
  std::int64_t boottime_ms = 0;
};

struct Keyboard {
  std::string path;
  int fd = -1;
  ShortcutChord chord;
  bool desynchronized = false;
  bool emergency_active = false;
  bool emergency_fired = false;
  std::chrono::steady_clock::time_point emergency_since{};
  PowerKey power;
  PowerKey sleep;
  LauncherGesture launcher;
  // Set by the SYN_REPORT that ends lost events: the key state must be read and passed to snapshot
  // before the next event.
  bool snapshot_due = false;

  // Reloads the key state from `held`, the kernel's key bits (absent: the query failed and every key
  // stays released); keep_launcher keeps a power gesture across a suspend.
  void snapshot(const std::optional<KeyBits>& held, bool keep_launcher, std::chrono::steady_clock::time_point now);
  Trigger event(std::uint16_t type, std::uint16_t code, std::int32_t value, const Moment& now,
                const BindingMap& bindings, bool blocked, bool forwarding);
  void update_emergency(std::chrono::steady_clock::time_point now);
  bool emergency_due(std::chrono::steady_clock::time_point now);
  // The emergency chord is held and has not fired yet: the daemon looks at the time more often.
  bool emergency_pending() const { return emergency_active && !emergency_fired; }
};

bool bit(const KeyBits& bits, std::uint32_t code);

}  // namespace rmt::hotkeys
