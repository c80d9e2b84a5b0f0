/*
 * Implements the daemon's InputSystem over a scenario directory. Devices are Unix seqpacket
 * sockets under dev/, and device queries are answered from the text files under desc/. Time is
 * virtual: a message on the clock socket ends wait() and adds to passed_, and the next wait()
 * sends one byte back to acknowledge it. read() applies the control records in the event stream to
 * steady_offset_ or boottime_offset_ and masks them before the daemon sees them. clock() and
 * steady_now() combine the start readings, passed_ and these offsets.
 */
#include "scripted_input.h"

#include <linux/input.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace hotkey_test {

namespace fs = std::filesystem;

ScriptedInput::ScriptedInput(std::filesystem::path scenario)
    : scenario_(std::move(scenario)), steady_start_(std::chrono::steady_clock::now()) {
  ::clock_gettime(CLOCK_MONOTONIC, &monotonic_start_);
  ::clock_gettime(CLOCK_BOOTTIME, &boottime_start_);
  // If the socket or the connect fails, clock_ stays -1 and wait() falls back to a real poll, so
  // time then passes only through control records.
  clock_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = scenario_ / "clock";
  // strncpy copies at most sun_path - 1 bytes, and the zero-initialised address keeps the path
  // terminated.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (clock_ >= 0 && ::connect(clock_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(clock_);
    clock_ = -1;
  }
}

ScriptedInput::~ScriptedInput() {
  if (clock_ >= 0) ::close(clock_);
}

// A missing dev directory yields nullopt rather than an empty list.
std::optional<std::vector<std::string>> ScriptedInput::entries() {
  std::error_code ec;
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(scenario_ / "dev", ec)) names.push_back(e.path().filename());
  if (ec) return std::nullopt;
  return names;
}

int ScriptedInput::open(const std::string& path) {
  const std::string name = fs::path(path).filename();
  // Only exactly "/dev/input/NAME" with a desc file opens. Anything else fails with ENOENT, as a
  // missing device would.
  if (path != "/dev/input/" + name || !fs::exists(scenario_ / "desc" / name)) {
    errno = ENOENT;
    return -1;
  }
  // The socket is non-blocking, so a read with no message waiting returns EAGAIN instead of
  // blocking the daemon loop.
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

// The file is re-read on every query, so a test can change the answers between calls. When several
// lines match, the last one wins. A "fail FIELD" line reached during the scan makes the query fail
// at once. A bare "name" line gives an empty value.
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
  // The bits are cleared first, so a failed query leaves them empty.
  bits.fill(0);
  std::string value;
  if (!field(fd, name, value)) return false;
  std::istringstream in(value);
  unsigned code = 0;
  while (in >> code) {
    // Code 20 sets bit 4 of byte 2. Codes past the array are skipped, and parsing stops at the
    // first token that is not a number.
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
  // Base 0 accepts a 0x prefix for hex and otherwise decimal.
  id.bus = static_cast<std::uint16_t>(std::stoul(bus, nullptr, 0));
  id.vendor = static_cast<std::uint16_t>(std::stoul(vendor, nullptr, 0));
  id.product = static_cast<std::uint16_t>(std::stoul(product, nullptr, 0));
  return true;
}

bool ScriptedInput::name(int fd, rmt::hotkeys::DeviceName& name) {
  name.fill(0);
  std::string value;
  if (!field(fd, "name", value)) return false;
  // At most size - 1 bytes are copied, so the last byte stays zero from fill().
  std::memcpy(name.data(), value.data(), std::min(value.size(), name.size() - 1));
  return true;
}

// Each read returns one seqpacket message. Control records are applied in stream order and then
// rewritten as EV_MSC/MSC_SCAN with value 0, which the daemon ignores.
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

// Example: with the boottime start at 5 s, passed_ at 1500 ms and boottime_offset_ at 2000 ms,
// CLOCK_BOOTTIME reads 8.5 s while CLOCK_MONOTONIC reads 6.5 s. Clocks other than these two are
// read from the real system.
int ScriptedInput::clock(clockid_t clock, timespec& ts) {
  if (clock != CLOCK_MONOTONIC && clock != CLOCK_BOOTTIME) return ::clock_gettime(clock, &ts);
  const timespec& start = clock == CLOCK_BOOTTIME ? boottime_start_ : monotonic_start_;
  long long ns = static_cast<long long>(start.tv_sec) * 1000000000LL + start.tv_nsec +
                 static_cast<long long>(passed_.count()) * 1000000LL;
  if (clock == CLOCK_BOOTTIME) ns += static_cast<long long>(boottime_offset_.count()) * 1000000LL;
  ts.tv_sec = static_cast<time_t>(ns / 1000000000LL);
  ts.tv_nsec = static_cast<long>(ns % 1000000000LL);
  return 0;
}

std::chrono::steady_clock::time_point ScriptedInput::steady_now() { return steady_start_ + passed_ + steady_offset_; }

int ScriptedInput::wait(pollfd* fds, std::size_t count, std::chrono::milliseconds timeout) {
  if (clock_ < 0) return ::poll(fds, count, static_cast<int>(timeout.count()));  // no test clock: time stands
  // The byte is sent at the start of the next wait, which tells the test that one full loop has
  // run at the moved time.
  if (moved_) {                                                                  // the loop has run at the new time
    moved_ = false;
    const char ok = 1;
    (void)::send(clock_, &ok, 1, MSG_NOSIGNAL);
  }
  std::vector<pollfd> all(fds, fds + count);
  all.push_back({clock_, POLLIN, 0});
  for (;;) {
    // The timeout still ends the wait, with the clocks where they stand: a signal that comes just
    // before the poll (a reload) is seen as soon as it would be without a test clock.
    const int n = ::poll(all.data(), all.size(), static_cast<int>(timeout.count()));
    if (n <= 0) return n;
    int ready = 0;
    for (std::size_t i = 0; i < count; ++i) {
      fds[i].revents = all[i].revents;
      ready += fds[i].revents != 0;
    }
    // Device readiness is checked before the clock socket, so events queued before a move are
    // handled at the old time.
    if (ready > 0) return ready;  // the devices first: what they sent came before the move
    if (all.back().revents == 0) continue;
    std::int64_t ms = 0;
    // Each clock message is one int64 of milliseconds. A short read or EOF leaves the fd at -1,
    // which poll ignores, and the loop then waits again with the full timeout.
    if (::recv(clock_, &ms, sizeof ms, 0) != static_cast<ssize_t>(sizeof ms)) {
      all.back().fd = -1;  // the test has gone: its clock stands still for good
      continue;
    }
    passed_ += std::chrono::milliseconds(ms);
    moved_ = true;
    // Returning 0 makes the daemon re-check its timers at the new time.
    return 0;  // as the timeout would
  }
}

}  // namespace hotkey_test
