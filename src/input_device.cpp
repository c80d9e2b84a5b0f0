// The kernel side of the input layer: evdev ioctls on /dev/input and the system clocks.
#include "rmt/input_device.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/input.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace rmt::hotkeys {
namespace {

class LinuxInput final : public InputSystem {
 public:
  // Returns every name readdir gives for /dev/input, including "." and "..", unfiltered and in
  // directory order; nullopt only when the directory cannot be opened.
  std::optional<std::vector<std::string>> entries() override {
    DIR* dir = ::opendir("/dev/input");
    if (dir == nullptr) return std::nullopt;
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) names.emplace_back(entry->d_name);
    ::closedir(dir);
    return names;
  }
  // Non-blocking, so a read with nothing queued fails at once instead of waiting; O_CLOEXEC keeps
  // the descriptor out of spawned processes.
  int open(const std::string& path) override { return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); }
  void close(int fd) override { ::close(fd); }
  bool key_capabilities(int fd, KeyBits& bits) override {
    // Zeroed first so bits the kernel leaves unwritten read as unset; failure shows as a negative
    // ioctl result.
    bits.fill(0);
    return ::ioctl(fd, EVIOCGBIT(EV_KEY, sizeof bits), bits.data()) >= 0;
  }
  bool identity(int fd, DeviceIdentity& id) override {
    input_id raw{};
    if (::ioctl(fd, EVIOCGID, &raw) < 0) return false;
    id = {raw.bustype, raw.vendor, raw.product, raw.version};
    return true;
  }
  bool name(int fd, DeviceName& name) override {
    name.fill(0);
    return ::ioctl(fd, EVIOCGNAME(sizeof name), name.data()) >= 0;
  }
  bool key_state(int fd, KeyBits& bits) override {
    bits.fill(0);
    return ::ioctl(fd, EVIOCGKEY(sizeof bits), bits.data()) >= 0;
  }
  ssize_t read(int fd, void* buffer, std::size_t size) override { return ::read(fd, buffer, size); }
  int clock(clockid_t clock, timespec& ts) override { return ::clock_gettime(clock, &ts); }
  std::chrono::steady_clock::time_point steady_now() override { return std::chrono::steady_clock::now(); }
  // The timeout is narrowed to int milliseconds, as poll takes it.
  int wait(pollfd* fds, std::size_t count, std::chrono::milliseconds timeout) override {
    return ::poll(fds, count, static_cast<int>(timeout.count()));
  }
};

}  // namespace

InputSystem& linux_input() {
  // One instance, built on the first call and shared by every later caller.
  static LinuxInput input;
  return input;
}

}  // namespace rmt::hotkeys
