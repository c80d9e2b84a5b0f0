// The keyboard watcher of nibwork-hotkey: per-device chord, power-key and emergency state, device
// discovery and the daemon loop.
#pragma once

#include <time.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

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
inline constexpr std::size_t max_keyboards = 32;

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

  // Reloads the key state from the kernel; keep_launcher keeps a power gesture across a suspend.
  void snapshot(InputSystem& io, bool keep_launcher);
  Trigger event(InputSystem& io, std::uint16_t type, std::uint16_t code, std::int32_t value,
                const BindingMap& bindings, bool blocked, bool forwarding);
  void update_emergency(InputSystem& io);
  bool emergency_due(std::chrono::steady_clock::time_point now);
};

// Milliseconds of a system clock; throws "Cannot read suspend clock" when it cannot be read.
std::int64_t clock_ms(InputSystem& io, clockid_t clock);
bool bit(const KeyBits& bits, std::uint32_t code);
void discover(InputSystem& io, std::vector<Keyboard>& keyboards);
// Loads the shortcut directory into a map by key code and publishes the bound codes.
BindingMap read_bindings(const std::string& directory);
// Runs the watcher; returns only on failure, with the exit status.
int daemon(const std::string& directory, InputSystem& io);

}  // namespace rmt::hotkeys
