// Scripted input devices for running the real daemon loop without the kernel's event devices.
//
// A scenario directory holds dev/eventN, a listening Unix seqpacket socket per device (opening the
// device connects to it, and every message the test sends is what one read returns), and
// desc/eventN, the device's answers to the queries, re-read on every query:
//   keys CODE...          key capability bits (a line "fail keys" makes the query fail)
//   id BUS VENDOR PRODUCT input identity (decimal or 0x hex; "fail id")
//   name TEXT             device name
//   held CODE...          current key state ("fail state")
// A device without a desc file cannot be opened. Clocks are the system's, shifted by control
// records inside the event stream (type control_type, see below), so a test can move time exactly
// between two events: code 1 moves the steady clock, code 2 the boot-time clock (a suspend), by
// value milliseconds. The daemon sees a control record as an EV_MSC event, which it ignores.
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
  explicit ScriptedInput(std::filesystem::path scenario) : scenario_(std::move(scenario)) {}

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

 private:
  // The desc line starting with `field`, without it; false when absent or marked failing.
  bool field(int fd, const std::string& field, std::string& value);
  bool codes(int fd, const std::string& field, rmt::hotkeys::KeyBits& bits);

  std::filesystem::path scenario_;
  std::map<int, std::string> open_;  // descriptor -> device name
  std::chrono::milliseconds steady_offset_{0};
  std::chrono::milliseconds boottime_offset_{0};
};

}  // namespace hotkey_test
