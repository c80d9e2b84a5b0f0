/*
 * Exposes a simulated radio's firmware as a pseudo-terminal, so serial code can open it like a
 * real device. Plug opens the master and slave pair, sets the slave raw, optionally points a
 * symlink at it, powers the firmware and starts a thread running serve. Unplug stops that thread
 * through an eventfd, and unplugLocked tears everything down. Descriptors, names and firmware
 * calls are shared under mu_; serve copies the descriptors out before polling, so other calls can
 * take the lock meanwhile. The firmware may ask for a delay before its reply or for a hang-up,
 * which unplugs the port from the serving thread itself.
 */
#include "tools/radiosim/pty_port.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace radiosim {

namespace fs = std::filesystem;

PtyPort::PtyPort(std::unique_ptr<Firmware> fw, std::string link) : fw_(std::move(fw)), link_(std::move(link)) {}

PtyPort::~PtyPort() {
  // Unplug first, so the symlink is gone before its directories. The loop climbs while the path is
  // no shorter than made_dir_ and stops at the first removal that fails. With made_dir_ "/tmp/a"
  // and link "/tmp/a/b/port", it removes /tmp/a/b, then /tmp/a, then stops at the shorter /tmp.
  Unplug();
  // Remove the directories this port created, deepest first, as long as they are empty.
  if (!made_dir_.empty()) {
    std::error_code ec;
    for (fs::path d = fs::path(link_).parent_path(); d.string().size() >= made_dir_.size(); d = d.parent_path())
      if (!fs::remove(d, ec)) break;
  }
}

bool PtyPort::Plugged() const {
  std::lock_guard lock(mu_);
  return master_ >= 0;
}

std::string PtyPort::Path() const {
  std::lock_guard lock(mu_);
  return link_.empty() ? pty_name_ : link_;
}

std::string PtyPort::PtyName() const {
  std::lock_guard lock(mu_);
  return pty_name_;
}

std::string PtyPort::Plug() {
  {
    std::lock_guard lock(mu_);
    // An empty string means success, so plugging twice is a quiet no-op.
    if (master_ >= 0) return "";
    int m = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (m < 0 || ::grantpt(m) != 0 || ::unlockpt(m) != 0) {
      std::string err = std::strerror(errno);
      if (m >= 0) ::close(m);
      return "pseudo-terminal: " + err;
    }
    pty_name_ = ::ptsname(m);
    int s = ::open(pty_name_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (s < 0) {
      std::string err = std::strerror(errno);
      ::close(m);
      return "open " + pty_name_ + ": " + err;
    }
    // The port keeps its own slave descriptor, set raw so bytes pass with no line editing or echo.
    termios t{};
    ::tcgetattr(s, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(s, TCSANOW, &t);
    if (!link_.empty()) {
      std::error_code ec;
      fs::path dir = fs::path(link_).parent_path();
      // Only the first creation sets made_dir_, to the highest missing ancestor. For a missing
      // /tmp/a/b with /tmp present, top becomes /tmp/a.
      if (!fs::exists(dir) && made_dir_.empty()) {
        fs::path top = dir;
        while (!fs::exists(top.parent_path())) top = top.parent_path();
        if (fs::create_directories(dir, ec)) made_dir_ = top.string();
      }
      // With error_code overloads a success clears ec, so only the symlink's result decides the
      // failure below.
      fs::remove(link_, ec);
      fs::create_symlink(pty_name_, link_, ec);
      if (ec) {
        ::close(s);
        ::close(m);
        return "link " + link_ + ": " + ec.message();
      }
    }
    master_ = m;
    slave_ = s;
    // The eventfd exists only so Unplug can interrupt serve's poll.
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    fw_->SetPowered(true);
    if (plug_hook_) plug_hook_(true);
  }
  // The thread starts after the lock is released, because serve takes mu_ itself.
  thread_ = std::jthread([this](std::stop_token st) { serve(st); });
  return "";
}

void PtyPort::Unplug() {
  if (thread_.joinable()) {
    thread_.request_stop();
    {
      std::lock_guard lock(mu_);
      if (wake_ >= 0) {
        uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof one);
      }
    }
    // A thread cannot join itself, so a call from the serving thread only requests the stop.
    if (thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }
  std::lock_guard lock(mu_);
  // This also runs when no thread is left, e.g. after a firmware hang-up, where master_ < 0 makes
  // it do nothing.
  unplugLocked();
}

void PtyPort::unplugLocked() {
  if (master_ < 0) return;
  if (!link_.empty()) {
    std::error_code ec;
    fs::remove(link_, ec);
  }
  ::close(slave_);
  ::close(master_);  // the driver's side now sees a hang-up
  ::close(wake_);
  // master_ < 0 is the unplugged state that Plugged, Plug and serve check.
  master_ = slave_ = wake_ = -1;
  fw_->SetPowered(false);
  if (plug_hook_) plug_hook_(false);
}

void PtyPort::serve(std::stop_token st) {
  uint8_t buf[4096];
  while (!st.stop_requested()) {
    int master, wake;
    {
      std::lock_guard lock(mu_);
      master = master_;
      wake = wake_;
    }
    if (master < 0) return;
    pollfd p[2] = {{master, POLLIN, 0}, {wake, POLLIN, 0}};
    // The 200 ms timeout bounds how long a stop request waits if the wake-up is missed.
    int n = ::poll(p, 2, 200);
    if (n < 0 && errno != EINTR) return;
    if (n <= 0 || !(p[0].revents & POLLIN)) continue;
    ssize_t got = ::read(master, buf, sizeof buf);
    if (got <= 0) continue;
    Firmware::Effects fx;
    Bytes reply;
    {
      std::lock_guard lock(mu_);
      // Feed runs under mu_ because the firmware is shared with SetPowered in plug and unplug.
      reply = fw_->Feed(ByteView(buf, static_cast<size_t>(got)), fx);
    }
    // The delay runs outside the lock, so Unplug is not held up by it.
    if (fx.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(fx.delay_ms));
    std::lock_guard lock(mu_);
    // The port may have been unplugged during the delay.
    if (master_ < 0) return;
    for (size_t off = 0; off < reply.size();) {
      ssize_t w = ::write(master_, reply.data() + off, reply.size() - off);
      if (w < 0) {
        // On EAGAIN or EINTR, wait up to 100 ms for room and retry; any other error drops the rest
        // of the reply.
        if (errno == EAGAIN || errno == EINTR) {
          pollfd o{master_, POLLOUT, 0};
          ::poll(&o, 1, 100);
          continue;
        }
        break;
      }
      off += static_cast<size_t>(w);
    }
    if (fx.hangup) {
      // The teardown runs on this thread; the jthread stays joinable until Unplug or destruction.
      unplugLocked();
      return;
    }
  }
}

}  // namespace radiosim
