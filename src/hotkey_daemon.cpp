// The hotkey daemon: watches every keyboard-like input device and turns chords, power presses and
// resumes into launches.
#include "rmt/hotkey_daemon.h"

#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "rmt/hotkey_launch.h"

namespace rmt::hotkeys {
namespace {

// This flag is set only by the SIGHUP handler. The main loop checks it at the start of each round,
// so a reload happens at the latest after one wait.
volatile std::sig_atomic_t reload_requested = 0;

void reload_signal(int) { reload_requested = 1; }

// Only a full match of these identity values and the name marks a device as the folio keyboard in
// discover.
constexpr std::uint16_t folio_bus = 0x19;
constexpr std::uint16_t folio_vendor = 0x2edd;
constexpr std::uint16_t folio_product = 0x0001;
constexpr char folio_name[] = "rM_Keyboard";  // compared with its terminating zero

constexpr const char* live_lock = "/run/nibwork-usb/live.lock";
constexpr const char* keys_file = "/run/nibwork-shortcuts/keys";
// publish writes the list here first and renames it over keys_file only when the write succeeded.
constexpr const char* keys_new = "/run/nibwork-shortcuts/keys.new";

// At most this many events are read per wakeup; any further events stay queued for the next round.
constexpr std::size_t events_per_read = 32;

// True while another process (the USB forwarding) holds the live lock. The lock is only probed,
// never kept.
bool forwarding_active() {
  // If the lock file cannot be opened, forwarding is treated as inactive.
  const int fd = ::open(live_lock, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // The non-blocking lock fails with EWOULDBLOCK only when another holder exists. If this probe
  // gets the lock instead, closing the descriptor releases it at once.
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

// Writes one decimal key code per line. The "e" flag opens the file close-on-exec, and a failed
// write or close leaves keys_file untouched.
void publish(const BindingMap& bindings) {
  std::FILE* f = std::fopen(keys_new, "we");
  if (f == nullptr) return;
  for (const auto& entry : bindings) std::fprintf(f, "%u\n", entry.first);
  const bool write_failed = std::ferror(f) != 0;
  if (std::fclose(f) == 0 && !write_failed) std::rename(keys_new, keys_file);
}

}  // namespace

// For example, 5 s and 250000000 ns give 5250. A clock failure throws, which ends the daemon
// through main's handler.
std::int64_t clock_ms(InputSystem& io, clockid_t clock) {
  timespec ts{};
  if (io.clock(clock, ts) != 0) throw std::runtime_error("Cannot read suspend clock");
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Unlike clock_ms, a failed boot-time read gives 0 here instead of throwing.
Moment moment(InputSystem& io) {
  timespec ts{};
  const std::int64_t boottime =
      io.clock(CLOCK_BOOTTIME, ts) == 0 ? static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000 : 0;
  return {io.steady_now(), boottime};
}

std::optional<KeyBits> key_state(InputSystem& io, int fd) {
  KeyBits state{};
  if (!io.key_state(fd, state)) return std::nullopt;
  return state;
}

// Only "event*" entries that are not already tracked are opened, and scanning stops at
// max_keyboards.
void discover(InputSystem& io, std::vector<Keyboard>& keyboards) {
  const auto names = io.entries();
  if (!names) return;
  for (const std::string& name : *names) {
    if (keyboards.size() >= max_keyboards) break;
    if (!name.starts_with("event")) continue;
    const std::string path = "/dev/input/" + name;
    bool tracked = false;
    for (const Keyboard& k : keyboards) tracked = tracked || k.path == path;
    if (tracked) continue;
    const int fd = io.open(path);
    if (fd < 0) continue;
    KeyBits caps{};
    const bool readable = io.key_capabilities(fd, caps);
    bool folio = false;
    DeviceIdentity id;
    if (io.identity(fd, id) && id.bus == folio_bus && id.vendor == folio_vendor && id.product == folio_product) {
      DeviceName device_name{};
      folio = io.name(fd, device_name) && std::memcmp(device_name.data(), folio_name, sizeof folio_name) == 0;
    }
    // The folio keyboard uses its own option key; any other device needs a left or right meta key.
    const bool opt = folio ? bit(caps, ShortcutChord::folio_opt)
                           : bit(caps, ShortcutChord::left_meta) || bit(caps, ShortcutChord::right_meta);
    const bool shortcuts = bit(caps, KEY_T) && bit(caps, KEY_BACKSPACE) && bit(caps, KEY_RIGHTALT) && opt;
    // A device is kept only if its capabilities could be read and it can produce the full chord or
    // has a power or sleep key; anything else is closed.
    if (!readable || !(shortcuts || bit(caps, KEY_POWER) || bit(caps, KEY_SLEEP))) {
      io.close(fd);
      continue;
    }
    Keyboard keyboard;
    keyboard.path = path;
    keyboard.fd = fd;
    keyboard.chord = ShortcutChord(folio);
    keyboards.push_back(std::move(keyboard));
    // Snapshotting right away starts the chord from the keys currently held, with launcher state
    // cleared.
    keyboards.back().snapshot(key_state(io, fd), false, io.steady_now());
  }
}

BindingMap read_bindings(const std::string& directory) {
  BindingMap bindings;
  // try_emplace keeps the first binding for a code. The published key list is refreshed on every
  // load, including reloads.
  for (Binding& b : load(directory)) bindings.try_emplace(b.code, std::move(b));
  publish(bindings);
  return bindings;
}

// Returns false when the device is lost: error or hangup flags, end of file, or a read error other
// than EINTR or EAGAIN.
bool read_keyboard(InputSystem& io, Keyboard& k, short revents, const BindingMap& bindings, bool blocked,
                   bool forwarding, std::vector<Trigger>& triggers, bool& recover) {
  bool lost = (revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
  if ((revents & POLLIN) != 0) {
    std::array<input_event, events_per_read> events{};
    const ssize_t n = io.read(k.fd, events.data(), sizeof events);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) lost = true;
    // Whole records only; the record size is the platform's own (16 bytes on 32-bit ARM).
    const std::size_t count = n > 0 ? static_cast<std::size_t>(n) / sizeof(input_event) : 0;
    // Taken after the read: the events are handled now.
    const Moment now = moment(io);
    for (std::size_t e = 0; e < count; ++e) {
      const Trigger t = k.event(events[e].type, events[e].code, events[e].value, now, bindings, blocked, forwarding);
      // snapshot_due is set when event leaves the desynchronized state. The snapshot is taken at
      // once, so later events in the same batch see the resynced keys.
      if (k.snapshot_due) k.snapshot(key_state(io, k.fd), false, now.steady);
      if (t.type != TriggerType::None) triggers.push_back(t);
    }
  }
  // The hold is checked even when no input arrived, which is why the daemon shortens its wait
  // while an emergency is pending.
  if (!forwarding && !lost && k.emergency_due(io.steady_now())) recover = true;
  return !lost;
}

// A due Resume comes first. A recovery discards every other trigger of the round. Each Sleep also
// blocks the guard for sleep_block_ms, so several sleep triggers in one round produce one Sleep
// action.
std::vector<Action> plan(const std::vector<Trigger>& triggers, bool recover, ResumeGuard& guard,
                         std::int64_t monotonic) {
  std::vector<Action> actions;
  if (guard.redraw_due(monotonic)) actions.push_back({ActionType::Resume});
  if (recover) {
    actions.push_back({ActionType::Recover});
    return actions;
  }
  for (const Trigger& t : triggers) {
    switch (t.type) {
      case TriggerType::Launcher: actions.push_back({ActionType::Launcher}); break;
      case TriggerType::Sleep:
        if (!guard.blocked(monotonic)) {
          actions.push_back({ActionType::Sleep});
          guard.block(monotonic + sleep_block_ms);
        }
        break;
      case TriggerType::Terminal: actions.push_back({ActionType::Terminal}); break;
      case TriggerType::Binding: actions.push_back({ActionType::Binding, t.code}); break;
      case TriggerType::None: break;
    }
  }
  return actions;
}

void perform(const Action& action, const BindingMap& bindings) {
  switch (action.type) {
    case ActionType::Resume: spawn({power_control, "resume"}); break;
    case ActionType::Recover: emergency_recover(); break;
    case ActionType::Launcher: spawn({icon_script}); break;
    case ActionType::Sleep: spawn({power_control, "sleep"}); break;
    case ActionType::Terminal: launch_terminal(); break;
    case ActionType::Binding:
      // The code is looked up again in the current map, so a binding removed by a reload launches
      // nothing.
      if (const auto found = bindings.find(action.code); found != bindings.end()) launch_binding(found->second);
      break;
  }
}

int daemon(const std::string& directory, InputSystem& io) {
  struct sigaction action {};
  action.sa_handler = reload_signal;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGHUP, &action, nullptr);

  BindingMap bindings = read_bindings(directory);
  ResumeGuard guard;
  {
    const std::int64_t monotonic = clock_ms(io, CLOCK_MONOTONIC);
    // The guard is primed with both clocks before the first wait.
    guard.observe(monotonic, clock_ms(io, CLOCK_BOOTTIME));
  }
  std::vector<Keyboard> keyboards;
  std::chrono::steady_clock::time_point next_discovery{};
  std::vector<pollfd> polled;
  std::vector<Trigger> triggers;

  for (;;) {
    if (reload_requested != 0) {
      reload_requested = 0;
      bindings = read_bindings(directory);
    }
    const auto now = io.steady_now();
    // Devices are rediscovered at most once per second.
    if (now >= next_discovery) {
      discover(io, keyboards);
      next_discovery = now + std::chrono::seconds(1);
    }

    polled.clear();
    bool holding = false;
    // polled is built in the same order as keyboards, so polled[i] belongs to keyboards[i] in the
    // read loop below.
    for (const Keyboard& k : keyboards) {
      polled.push_back({k.fd, POLLIN, 0});
      holding = holding || k.emergency_pending();
    }
    // The wait is 100 ms while any emergency hold is pending, so the hold fires close to its
    // threshold, and 1 s otherwise. Any wait failure other than EINTR ends the daemon with 1.
    if (io.wait(polled.data(), polled.size(), std::chrono::milliseconds(holding ? 100 : 1000)) < 0 && errno != EINTR)
      return 1;

    const std::int64_t monotonic = clock_ms(io, CLOCK_MONOTONIC);
    const std::int64_t boottime = clock_ms(io, CLOCK_BOOTTIME);
    if (guard.observe(monotonic, boottime)) {
      // When observe reports a change, every keyboard is resnapshotted and its launcher state is
      // kept.
      for (Keyboard& k : keyboards) k.snapshot(key_state(io, k.fd), true, io.steady_now());
    }
    const bool forwarding = forwarding_active();
    const bool blocked = guard.blocked(monotonic);

    triggers.clear();
    bool recover = false;
    for (std::size_t i = 0; i < keyboards.size(); ++i) {
      Keyboard& k = keyboards[i];
      if (!read_keyboard(io, k, polled[i].revents, bindings, blocked, forwarding, triggers, recover)) {
        io.close(k.fd);
        k.fd = -1;
      }
    }
    // Lost keyboards are removed only after the loop, so the index pairing with polled holds
    // throughout it.
    std::erase_if(keyboards, [](const Keyboard& k) { return k.fd < 0; });

    for (const Action& a : plan(triggers, recover, guard, monotonic)) perform(a, bindings);
    // Launched programs are never waited for one by one; exited children are reaped here without
    // blocking.
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }
}

}  // namespace rmt::hotkeys
