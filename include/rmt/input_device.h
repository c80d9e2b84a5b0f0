// The thin layer between the hotkey daemon and the kernel's input event devices and clocks, so that
// scripted devices can stand in for the kernel in tests.
#pragma once

#include <poll.h>
#include <sys/types.h>
#include <time.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace rmt::hotkeys {

using KeyBits = std::array<std::uint8_t, 96>;  // kernel bit array of key codes 0..767
using DeviceName = std::array<char, 128>;

struct DeviceIdentity {
  std::uint16_t bus = 0;
  std::uint16_t vendor = 0;
  std::uint16_t product = 0;
  std::uint16_t version = 0;
};

class InputSystem {
 public:
  virtual ~InputSystem() = default;
  // Entry names of /dev/input; nothing when the directory cannot be opened.
  virtual std::optional<std::vector<std::string>> entries() = 0;
  // Opens a device read-only, non-blocking and close-on-exec; -1 on failure.
  virtual int open(const std::string& path) = 0;
  virtual void close(int fd) = 0;
  virtual bool key_capabilities(int fd, KeyBits& bits) = 0;  // EVIOCGBIT(EV_KEY)
  virtual bool identity(int fd, DeviceIdentity& id) = 0;     // EVIOCGID
  virtual bool name(int fd, DeviceName& name) = 0;           // EVIOCGNAME
  virtual bool key_state(int fd, KeyBits& bits) = 0;         // EVIOCGKEY
  virtual ssize_t read(int fd, void* buffer, std::size_t size) = 0;
  // clock_gettime of the monotonic or boot-time clock: 0 or -1 with errno.
  virtual int clock(clockid_t clock, timespec& ts) = 0;
  virtual std::chrono::steady_clock::time_point steady_now() = 0;
  // Waits as poll(2) does, for at most `timeout` of these clocks' time, for the devices' descriptors.
  virtual int wait(pollfd* fds, std::size_t count, std::chrono::milliseconds timeout) = 0;
};

// The kernel's devices under /dev/input and the system clocks.
InputSystem& linux_input();

}  // namespace rmt::hotkeys
