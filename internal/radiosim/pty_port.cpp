#include "internal/radiosim/pty_port.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>

#include "internal/base/context.h"

namespace radiosim {

namespace fs = std::filesystem;
using kestle::MutexLock;

PtyPort::PtyPort(std::unique_ptr<Firmware> fw, std::string link) : fw_(std::move(fw)), link_(std::move(link)) {}

PtyPort::~PtyPort() {
  Unplug();
  // Remove the directories this port created, deepest first, as long as they are empty.
  if (!made_dir_.empty()) {
    std::error_code ec;
    for (fs::path d = fs::path(link_).parent_path(); d.string().size() >= made_dir_.size(); d = d.parent_path())
      if (!fs::remove(d, ec)) break;
  }
}

bool PtyPort::Plugged() const {
  MutexLock lock(mu_);
  return master_ >= 0;
}

std::string PtyPort::Path() const {
  MutexLock lock(mu_);
  return link_.empty() ? pty_name_ : link_;
}

std::string PtyPort::PtyName() const {
  MutexLock lock(mu_);
  return pty_name_;
}

namespace {

// Terminals held by this process's ports, with their links. A link to one of them under another name
// is a dead simulator's leftover whose terminal number was handed out again here.
kestle::Mutex held_mu;
std::map<std::string, std::string>& held() REQUIRES(held_mu) {
  static std::map<std::string, std::string> m;
  return m;
}

}  // namespace

std::string PtyPort::Plug() {
  MutexLock plug(plug_mu_);
  {
    MutexLock lock(mu_);
    if (master_ >= 0) return "";
    int m = -1, s = -1, watch = -1;
    auto fail = [&](std::string what) {
      for (int fd : {watch, s, m})
        if (fd >= 0) ::close(fd);
      return what;
    };
    m = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (m < 0 || ::grantpt(m) != 0 || ::unlockpt(m) != 0)
      return fail(std::string("pseudo-terminal: ") + std::strerror(errno));
    pty_name_ = ::ptsname(m);
    s = ::open(pty_name_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (s < 0) return fail("open " + pty_name_ + ": " + std::strerror(errno));
    termios t{};
    ::tcgetattr(s, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(s, TCSANOW, &t);
    // Set after our own open of the terminal: every event is a driver's.
    watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watch < 0 || ::inotify_add_watch(watch, pty_name_.c_str(), IN_OPEN | IN_CLOSE) < 0)
      return fail("watch " + pty_name_ + ": " + std::strerror(errno));
    if (!link_.empty())
      if (std::string err = placeLink(); !err.empty()) return fail(err);
    master_ = m;
    slave_ = s;
    watch_ = watch;
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    {
      MutexLock h(held_mu);
      held()[pty_name_] = link_;
    }
    fw_->SetPowered(true);
    if (plug_hook_) plug_hook_(true);
  }
  thread_ = std::jthread([this](std::stop_token st) { serve(st); });
  return "";
}

std::string PtyPort::placeLink() {
  std::error_code ec;
  fs::path dir = fs::path(link_).parent_path();
  if (!fs::exists(dir) && made_dir_.empty()) {
    fs::path top = dir;
    while (!fs::exists(top.parent_path())) top = top.parent_path();
    if (fs::create_directories(dir, ec)) made_dir_ = top.string();
  }
  // Another simulator may race for the same name: whoever creates it first owns it.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (fs::create_symlink(pty_name_, link_, ec); !ec) return "";
    if (ec != std::errc::file_exists) break;
    std::error_code rec;
    const std::string target = fs::read_symlink(link_, rec).string();
    if (rec) return "link " + link_ + ": exists and is not a link";
    // A terminal's node goes when its simulator closes it (or dies), so a link that leads nowhere is
    // stale; one that leads to a live terminal is another radio's, unless this process holds that
    // terminal under another name.
    bool gone = !fs::exists(link_, rec) && !rec;
    bool ours = target == pty_name_;
    if (!gone && !ours) {
      MutexLock h(held_mu);
      auto it = held().find(target);
      ours = it != held().end() && it->second != link_;
    }
    if (!gone && !ours) return "link " + link_ + ": in use by a live radio (" + target + ")";
    fs::remove(link_, ec);
  }
  return "link " + link_ + ": " + ec.message();
}

void PtyPort::Unplug() {
  MutexLock plug(plug_mu_);
  if (thread_.joinable()) {
    thread_.request_stop();
    {
      MutexLock lock(mu_);
      if (wake_ >= 0) {
        uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof one);
      }
    }
    if (thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }
  MutexLock lock(mu_);
  unplugLocked();
}

void PtyPort::unplugLocked() {
  if (master_ < 0) return;
  if (!link_.empty()) {
    // Only our own: after a failed or refused start the name may be another simulator's.
    std::error_code ec;
    if (fs::read_symlink(link_, ec) == fs::path(pty_name_)) fs::remove(link_, ec);
  }
  {
    MutexLock h(held_mu);
    held().erase(pty_name_);
  }
  ::close(slave_);
  ::close(master_);  // the driver's side now sees a hang-up
  ::close(wake_);
  ::close(watch_);
  master_ = slave_ = wake_ = watch_ = -1;
  fw_->SetPowered(false);
  if (plug_hook_) plug_hook_(false);
}

void PtyPort::writeLocked(const Bytes& reply) {
  for (size_t off = 0; off < reply.size();) {
    ssize_t w = ::write(master_, reply.data() + off, reply.size() - off);
    if (w < 0) {
      if (errno == EAGAIN || errno == EINTR) {
        pollfd o{master_, POLLOUT, 0};
        ::poll(&o, 1, 100);
        continue;
      }
      break;
    }
    off += static_cast<size_t>(w);
  }
}

namespace {

// Reads the terminal's pending open and close events in order, counting opens up and closes down;
// returns false once the count went below zero: a descriptor opened before counting began (the
// driver's) was closed.
bool countSessions(int watch, int& balance) {
  alignas(inotify_event) char buf[4096];
  bool held = true;
  for (;;) {
    ssize_t n = ::read(watch, buf, sizeof buf);
    if (n <= 0) return held;
    for (ssize_t off = 0; off < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + off);
      balance += (e->mask & IN_OPEN) ? 1 : (e->mask & IN_CLOSE) ? -1 : 0;
      if (balance < 0) held = false;
      off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
}

}  // namespace

void PtyPort::serve(std::stop_token st) {
  // A reply the firmware delays waits here, and no further command is read meanwhile: a radio answers
  // one command at a time. If the driver that asked closes the terminal first (it gave up), the reply
  // is dropped, so it never reaches the next process that opens the port.
  struct Delayed {
    Bytes reply;
    bool hangup = false;
    kestle::TimePoint due;
    int balance = 0;  // opens minus closes of the terminal since the command was read
  };
  std::optional<Delayed> delayed;
  uint8_t buf[4096];
  while (!st.stop_requested()) {
    int master, wake, watch;
    {
      MutexLock lock(mu_);
      master = master_;
      wake = wake_;
      watch = watch_;
    }
    if (master < 0) return;
    int timeout = 200;
    if (delayed) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(delayed->due - kestle::Clock::now()).count();
      timeout = static_cast<int>(std::clamp<long long>(left, 0, 200));
    }
    pollfd p[3] = {{master, static_cast<short>(delayed ? 0 : POLLIN), 0}, {wake, POLLIN, 0}, {watch, POLLIN, 0}};
    int n = ::poll(p, 3, timeout);
    if (n < 0 && errno != EINTR) return;
    // Drained before the terminal is read, so the events of a session's start precede its command.
    int unused = 0;
    bool driver_left = !countSessions(watch, delayed ? delayed->balance : unused);
    if (delayed && driver_left) {
      // Dropped at once; a hang-up the fault asked for still comes.
      delayed->reply.clear();
      delayed->due = kestle::Clock::now();
    }
    if (delayed) {
      if (kestle::Clock::now() < delayed->due) continue;
      MutexLock lock(mu_);
      if (master_ < 0) return;
      writeLocked(delayed->reply);
      if (delayed->hangup) {
        unplugLocked();
        return;
      }
      delayed.reset();
      continue;
    }
    if (n <= 0 || !(p[0].revents & POLLIN)) continue;
    ssize_t got = ::read(master, buf, sizeof buf);
    if (got <= 0) continue;
    Firmware::Effects fx;
    Bytes reply;
    {
      MutexLock lock(mu_);
      reply = fw_->Feed(ByteView(buf, static_cast<size_t>(got)), fx);
    }
    if (fx.delay_ms > 0) {
      delayed = Delayed{std::move(reply), fx.hangup, kestle::Clock::now() + std::chrono::milliseconds(fx.delay_ms)};
      continue;
    }
    MutexLock lock(mu_);
    if (master_ < 0) return;
    writeLocked(reply);
    if (fx.hangup) {
      unplugLocked();
      return;
    }
  }
}

}  // namespace radiosim
