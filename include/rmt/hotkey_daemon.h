// The keyboard watcher of nibwork-hotkey: device discovery and the daemon loop around the pure
// per-keyboard state of hotkey_keyboard.h.
#pragma once

#include <poll.h>
#include <time.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "rmt/hotkey_config.h"
#include "rmt/hotkey_keyboard.h"
#include "rmt/input_device.h"
#include "rmt/power_key.h"

namespace rmt::hotkeys {

inline constexpr std::size_t max_keyboards = 32;
inline constexpr std::int64_t sleep_block_ms = 2000;

// Milliseconds of a system clock; throws "Cannot read suspend clock" when it cannot be read.
std::int64_t clock_ms(InputSystem& io, clockid_t clock);
// The steady clock and the boot-time clock (0 when it cannot be read) now.
Moment moment(InputSystem& io);
// The kernel's key state of a device; nothing when the query fails.
std::optional<KeyBits> key_state(InputSystem& io, int fd);
void discover(InputSystem& io, std::vector<Keyboard>& keyboards);
// Loads the shortcut directory into a map by key code and publishes the bound codes.
BindingMap read_bindings(const std::string& directory);

// One keyboard's part of a pass: reads its pending events (poll result `revents`) through its state,
// appending triggers, and looks at the emergency hold. Returns false when the device is lost.
bool read_keyboard(InputSystem& io, Keyboard& k, short revents, const BindingMap& bindings, bool blocked,
                   bool forwarding, std::vector<Trigger>& triggers, bool& recover);

// What a pass starts, in order.
enum class ActionType { Resume, Recover, Launcher, Sleep, Terminal, Binding };
struct Action {
  ActionType type;
  std::uint32_t code = 0;  // the key of a Binding
  bool operator==(const Action&) const = default;
};
// The end of a pass, without I/O: the resume redraw when due, then either the recovery (which
// drops the pass's triggers) or the triggers in order, with at most one sleep request per
// sleep_block_ms of monotonic time.
std::vector<Action> plan(const std::vector<Trigger>& triggers, bool recover, ResumeGuard& guard,
                         std::int64_t monotonic);
void perform(const Action& action, const BindingMap& bindings);

// Runs the watcher; returns only on failure, with the exit status.
int daemon(const std::string& directory, InputSystem& io);

}  // namespace rmt::hotkeys
