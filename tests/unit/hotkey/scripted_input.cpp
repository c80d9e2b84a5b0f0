#include "scripted_input.h"

#include <linux/input.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace hotkey_test {

namespace fs = std::filesystem;

std::optional<std::vector<std::string>> ScriptedInput::entries() {
  std::error_code ec;
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(scenario_ / "dev", ec)) names.push_back(e.path().filename());
  if (ec) return std::nullopt;
  return names;
}

int ScriptedInput::open(const std::string& path) {
  const std::string name = fs::path(path).filename();
  if (path != "/dev/input/" + name || !fs::exists(scenario_ / "desc" / name)) {
    errno = ENOENT;
    return -1;
  }
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string socket_path = scenario_ / "dev" / name;
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  open_[fd] = name;
  return fd;
}

void ScriptedInput::close(int fd) {
  open_.erase(fd);
  ::close(fd);
}

bool ScriptedInput::field(int fd, const std::string& field, std::string& value) {
  const auto it = open_.find(fd);
  if (it == open_.end()) return false;
  std::ifstream in(scenario_ / "desc" / it->second);
  std::string line;
  bool found = false;
  while (std::getline(in, line)) {
    if (line == "fail " + field) return false;
    if (line.starts_with(field + " ") || line == field) {
      value = line.size() > field.size() ? line.substr(field.size() + 1) : "";
      found = true;
    }
  }
  return found;
}

bool ScriptedInput::codes(int fd, const std::string& name, rmt::hotkeys::KeyBits& bits) {
  bits.fill(0);
  std::string value;
  if (!field(fd, name, value)) return false;
  std::istringstream in(value);
  unsigned code = 0;
  while (in >> code) {
    if (code / 8 < bits.size()) bits[code / 8] |= static_cast<std::uint8_t>(1u << (code % 8));
  }
  return true;
}

bool ScriptedInput::key_capabilities(int fd, rmt::hotkeys::KeyBits& bits) { return codes(fd, "keys", bits); }

bool ScriptedInput::key_state(int fd, rmt::hotkeys::KeyBits& bits) { return codes(fd, "held", bits); }

bool ScriptedInput::identity(int fd, rmt::hotkeys::DeviceIdentity& id) {
  std::string value;
  if (!field(fd, "id", value)) return false;
  std::istringstream in(value);
  std::string bus, vendor, product;
  in >> bus >> vendor >> product;
  id.bus = static_cast<std::uint16_t>(std::stoul(bus, nullptr, 0));
  id.vendor = static_cast<std::uint16_t>(std::stoul(vendor, nullptr, 0));
  id.product = static_cast<std::uint16_t>(std::stoul(product, nullptr, 0));
  return true;
}

bool ScriptedInput::name(int fd, rmt::hotkeys::DeviceName& name) {
  name.fill(0);
  std::string value;
  if (!field(fd, "name", value)) return false;
  std::memcpy(name.data(), value.data(), std::min(value.size(), name.size() - 1));
  return true;
}

ssize_t ScriptedInput::read(int fd, void* buffer, std::size_t size) {
  const ssize_t n = ::read(fd, buffer, size);
  if (n <= 0) return n;
  auto* events = static_cast<input_event*>(buffer);
  for (std::size_t i = 0; i < static_cast<std::size_t>(n) / sizeof(input_event); ++i) {
    input_event& e = events[i];
    if (e.type != control_type) continue;
    if (e.code == control_steady) steady_offset_ += std::chrono::milliseconds(e.value);
    if (e.code == control_boottime) boottime_offset_ += std::chrono::milliseconds(e.value);
    e.type = EV_MSC;
    e.code = MSC_SCAN;
    e.value = 0;
  }
  return n;
}

int ScriptedInput::clock(clockid_t clock, timespec& ts) {
  if (::clock_gettime(clock, &ts) != 0) return -1;
  if (clock == CLOCK_BOOTTIME) {
    const long long ns = static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec +
                         static_cast<long long>(boottime_offset_.count()) * 1000000LL;
    ts.tv_sec = static_cast<time_t>(ns / 1000000000LL);
    ts.tv_nsec = static_cast<long>(ns % 1000000000LL);
  }
  return 0;
}

std::chrono::steady_clock::time_point ScriptedInput::steady_now() {
  return std::chrono::steady_clock::now() + steady_offset_;
}

}  // namespace hotkey_test
