// Scripted input devices for running the real daemon loop without the kernel's event devices.
//
// A scenario directory holds dev/eventN, a listening Unix seqpacket socket per device (opening the
// device connects to it, and every message the test sends is what one read returns), and
// desc/eventN, the device's answers to the queries, re-read on every query:
//   keys CODE...          key capability bits (a line "fail keys" makes the query fail)
//   id BUS VENDOR PRODUCT input identity (decimal or 0x hex; "fail id")
//   name TEXT             device name
//   held CODE...          current key state ("fail state")
// A device without a desc file cannot be opened. The clocks stand still from the start; time passes
// only when the test says so on the clock socket (`clock` in the scenario directory: each message an
// int64 of milliseconds, for all clocks), which ends the daemon's wait as its timeout would (its real
// timeout ends it too, with the clocks where they stand); once the
// daemon's loop has run at the new time and waits again, one byte goes back. Devices' events are
// handed out before a move of the clock that came after them. Control records inside the event
// stream (type control_type, see below) move one clock between two events: code 1 the steady clock,
// code 2 the boot-time clock (a suspend), by value milliseconds. The daemon sees a control record as
// an EV_MSC event, which it ignores.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include "rmt/input_device.h"

namespace hotkey_test {

inline constexpr std::uint16_t control_type = 0xffff;
inline constexpr std::uint16_t control_steady = 1;
inline constexpr std::uint16_t control_boottime = 2;

class ScriptedInput final : public rmt::hotkeys::InputSystem {
 public:
  explicit ScriptedInput(std::filesystem::path scenario);
  ~ScriptedInput() override;

  std::optional<std::vector<std::string>> entries() override;
  int open(const std::string& path) override;
  void close(int fd) override;
  bool key_capabilities(int fd, rmt::hotkeys::KeyBits& bits) override;
  bool identity(int fd, rmt::hotkeys::DeviceIdentity& id) override;
  bool name(int fd, rmt::hotkeys::DeviceName& name) override;
  bool key_state(int fd, rmt::hotkeys::KeyBits& bits) override;
  ssize_t read(int fd, void* buffer, std::size_t size) override;
  int clock(clockid_t clock, timespec& ts) override;
  std::chrono::steady_clock::time_point steady_now() override;
  int wait(pollfd* fds, std::size_t count, std::chrono::milliseconds timeout) override;

 private:
  // The desc line starting with `field`, without it; false when absent or marked failing.
  bool field(int fd, const std::string& field, std::string& value);
  bool codes(int fd, const std::string& field, rmt::hotkeys::KeyBits& bits);

  std::filesystem::path scenario_;
  std::map<int, std::string> open_;  // descriptor -> device name
  std::chrono::milliseconds steady_offset_{0};
  std::chrono::milliseconds boottime_offset_{0};
  // The clocks when the scenario began, and the time passed since.
  std::chrono::steady_clock::time_point steady_start_;
  timespec monotonic_start_{}, boottime_start_{};
  std::chrono::milliseconds passed_{0};
  int clock_ = -1;      // the connection to the test's clock socket
  bool moved_ = false;  // a move not yet answered
};

}  // namespace hotkey_test
