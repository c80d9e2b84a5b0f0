// The hotkey daemon's handling of a keyboard's input events, driven by a script in the input: the
// bytes a read returns (whole input_event records or not), steps of the steady and boot-time clocks
// (suspends too), the kernel's key state when a snapshot asks for it (or a failing query), blocked
// and forwarding passes. Each read goes through read_keyboard and the pass's plan as the daemon does;
// the plan never starts more than one sleep per block time.
#include <linux/input.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "rmt/hotkey_daemon.h"

namespace {

using namespace rmt::hotkeys;

struct Script {
  const uint8_t* p;
  size_t left;
  uint8_t Byte() {
    if (left == 0) return 0;
    --left;
    return *p++;
  }
  size_t Take(size_t n, const uint8_t** out) {
    n = std::min(n, left);
    *out = p;
    p += n;
    left -= n;
    return n;
  }
};

// The kernel as the script says: each read hands over the bytes put up for it.
class ScriptedKernel final : public InputSystem {
 public:
  std::vector<uint8_t> pending;
  std::optional<KeyBits> held;
  std::chrono::steady_clock::time_point steady{std::chrono::hours(1)};
  int64_t boottime_ms = 3600000;
  bool clock_fails = false;

  std::optional<std::vector<std::string>> entries() override { return std::vector<std::string>{}; }
  int open(const std::string&) override { return -1; }
  void close(int) override {}
  bool key_capabilities(int, KeyBits&) override { return false; }
  bool identity(int, DeviceIdentity&) override { return false; }
  bool name(int, DeviceName&) override { return false; }
  bool key_state(int, KeyBits& bits) override {
    if (!held) return false;
    bits = *held;
    return true;
  }
  ssize_t read(int, void* buffer, std::size_t size) override {
    if (pending.empty()) {
      errno = EAGAIN;
      return -1;
    }
    size_t n = std::min(size, pending.size());
    std::memcpy(buffer, pending.data(), n);
    pending.erase(pending.begin(), pending.begin() + static_cast<long>(n));
    return static_cast<ssize_t>(n);
  }
  int clock(clockid_t id, timespec& ts) override {
    if (clock_fails && id == CLOCK_BOOTTIME) {
      errno = EINVAL;
      return -1;
    }
    int64_t ms = id == CLOCK_BOOTTIME
                     ? boottime_ms
                     : std::chrono::duration_cast<std::chrono::milliseconds>(steady.time_since_epoch()).count();
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = (ms % 1000) * 1000000;
    return 0;
  }
  std::chrono::steady_clock::time_point steady_now() override { return steady; }
  int wait(pollfd*, std::size_t, std::chrono::milliseconds) override { return 0; }  // nothing else is ready
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Script s{data, size};
  ScriptedKernel io;
  Keyboard k;
  k.path = "/dev/input/event0";
  k.fd = 3;
  BindingMap bindings;
  bindings[KEY_T] = Binding{KEY_T, "t", {"/usr/bin/true"}, "terminal"};
  bindings[KEY_E] = Binding{KEY_E, "e", {"/usr/bin/true"}, "epaper"};
  rmt::ResumeGuard guard;
  int64_t lastSleep = -1;
  while (s.left > 0) {
    const uint8_t op = s.Byte();
    switch (op % 6) {
      case 0: {  // a read of up to 255 bytes (16 records or 10 with their 24 bytes, or a part of one)
        const uint8_t* bytes;
        size_t n = s.Take(s.Byte(), &bytes);
        io.pending.assign(bytes, bytes + n);
        std::vector<Trigger> triggers;
        bool recover = false;
        short revents = (op & 0x40) ? static_cast<short>(POLLIN | POLLHUP) : POLLIN;
        if (!read_keyboard(io, k, revents, bindings, op & 0x10, op & 0x20, triggers, recover)) break;
        const int64_t monotonic =
            std::chrono::duration_cast<std::chrono::milliseconds>(io.steady.time_since_epoch()).count();
        for (const Action& a : plan(triggers, recover, guard, monotonic)) {
          if (a.type != ActionType::Sleep) continue;
          if (lastSleep >= 0 && monotonic - lastSleep < sleep_block_ms) std::abort();
          lastSleep = monotonic;
        }
        break;
      }
      case 1:  // the steady clock moves on
        io.steady += std::chrono::milliseconds(s.Byte() * 16 + s.Byte());
        break;
      case 2:  // a suspend: only the boot-time clock moves
        io.boottime_ms += (s.Byte() << 8 | s.Byte()) * 10;
        break;
      case 3: {  // the key state the next queries return
        KeyBits bits{};
        const uint8_t* bytes;
        const size_t n = s.Take(bits.size(), &bytes);
        std::memcpy(bits.data(), bytes, n);
        io.held = bits;
        break;
      }
      case 4: io.held.reset(); break;
      default: io.clock_fails = op & 0x80; k.snapshot(io.held, op & 0x40, io.steady);
    }
  }
  return 0;
}
