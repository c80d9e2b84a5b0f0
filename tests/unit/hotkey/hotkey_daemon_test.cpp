// The daemon loop end to end: the real loop on scripted devices (scripted_input.h) inside a mount
// namespace, with the Nibwork scripts replaced by stand-ins that record what they are started with.
#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rmt/hotkey_config.h"
#include "sandbox.h"
#include "scripted_input.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using hotkey_test::Call;
using hotkey_test::read_file;
using hotkey_test::Sandbox;
using hotkey_test::write_file;
using Events = std::vector<input_event>;

constexpr const char* launch = "/home/root/.local/share/nibwork/current/shortcut-launch.sh";
constexpr const char* power = "/home/root/.local/share/nibwork/current/power-control.sh";
constexpr const char* icon = "/home/root/.local/share/nibwork/current/icon/enable.sh";

enum : std::uint16_t {
  k_t = 20,
  k_e = 18,
  k_a = 30,
  k_minus = 12,
  k_backspace = 14,
  k_lshift = 42,
  k_ralt = 100,
  k_opt = 107,
  k_lmeta = 125,
  k_rmeta = 126,
  k_power = 116,
  k_sleep = 142,
};

input_event ev(std::uint16_t type, std::uint16_t code, std::int32_t value) {
  input_event e{};
  e.type = type;
  e.code = code;
  e.value = value;
  return e;
}
input_event down(std::uint16_t code) { return ev(EV_KEY, code, 1); }
input_event up(std::uint16_t code) { return ev(EV_KEY, code, 0); }
input_event repeat(std::uint16_t code) { return ev(EV_KEY, code, 2); }
input_event report() { return ev(EV_SYN, SYN_REPORT, 0); }
input_event dropped() { return ev(EV_SYN, SYN_DROPPED, 0); }
input_event advance_steady(int ms) { return ev(hotkey_test::control_type, hotkey_test::control_steady, ms); }
input_event advance_boottime(int ms) { return ev(hotkey_test::control_type, hotkey_test::control_boottime, ms); }

const std::string folio_desc = "keys 1 14 18 20 30 12 42 100 107 125 126\nid 0x19 0x2edd 0x1\nname rM_Keyboard\nheld\n";
const std::string keyboard_desc = "keys 1 14 18 20 30 12 42 100 125 126\nid 3 0x1234 0x5678\nname USB Keyboard\nheld\n";
const std::string buttons_desc = "keys 116 142\nid 0x19 0 0\nname buttons\nheld\n";

// A listening Unix seqpacket socket at path.
int listen_at(const fs::path& path, int backlog) {
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0) {
    ADD_FAILURE() << "cannot listen on " << path;
  }
  return fd;
}

// One scripted device: the listening socket the daemon connects to when it opens the device.
class Device {
 public:
  Device(const fs::path& scenario, const std::string& name, const std::string& desc)
      : socket_path_(scenario / "dev" / name), desc_path_(scenario / "desc" / name) {
    describe(desc);
    fs::create_directories(socket_path_.parent_path());
    listener_ = listen_at(socket_path_, 64);
  }
  ~Device() {
    unplug();
    ::close(listener_);
  }
  void describe(const std::string& desc) { write_file(desc_path_, desc); }
  // Waits for the daemon to open the device; false when it does not within the timeout.
  bool opened(std::chrono::milliseconds timeout = 3s) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return false;
    unplug();
    conn_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    return conn_ >= 0;
  }
  // Opens accepted so far without waiting; each open the daemon closed again reads as end of file.
  std::pair<int, int> drain_opens() {
    int live = 0, closed = 0;
    for (;;) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 0) != 1) break;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) break;
      char byte;
      pollfd q{fd, POLLIN, 0};
      if (::poll(&q, 1, 0) == 1 && ::recv(fd, &byte, 1, 0) == 0) {
        ++closed;
        ::close(fd);
      } else {
        ++live;
        extra_.push_back(fd);
      }
    }
    return {live, closed};
  }
  // One message: what one read of the daemon returns.
  void send(const Events& events) {
    ASSERT_GE(conn_, 0) << "device not opened";
    ASSERT_EQ(::send(conn_, events.data(), events.size() * sizeof(input_event), MSG_NOSIGNAL),
              static_cast<ssize_t>(events.size() * sizeof(input_event)));
  }
  // Presses keys in order, then the same keys are released by release().
  void press(std::initializer_list<std::uint16_t> codes) {
    for (auto c : codes) send({down(c), report()});
  }
  void release(std::initializer_list<std::uint16_t> codes) {
    for (auto c : codes) send({up(c), report()});
  }
  void unplug() {
    if (conn_ >= 0) ::close(conn_);
    conn_ = -1;
    for (int fd : extra_) ::close(fd);
    extra_.clear();
  }

 private:
  fs::path socket_path_, desc_path_;
  int listener_ = -1;
  int conn_ = -1;
  std::vector<int> extra_;
};

// The daemon's clocks, which stand still until the test moves them (scripted_input.h).
class Clock {
 public:
  explicit Clock(const fs::path& path) : listener_(listen_at(path, 1)) {}
  ~Clock() {
    if (conn_ >= 0) ::close(conn_);
    ::close(listener_);
  }
  // Moves the daemon's clocks on by d; returns once its loop has run at the new time (and has taken
  // every event sent before).
  void pass(std::chrono::milliseconds d) {
    if (conn_ < 0) {
      pollfd p{listener_, POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, 5000), 1) << "the daemon never connected to its clock";
      conn_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    }
    const std::int64_t ms = d.count();
    ASSERT_EQ(::send(conn_, &ms, sizeof ms, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof ms));
    pollfd p{conn_, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1) << "the daemon's loop did not come round";
    char ok;
    ASSERT_EQ(::recv(conn_, &ok, 1, 0), 1);
  }

 private:
  int listener_ = -1;
  int conn_ = -1;
};

class HotkeyDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!hotkey_test::is_root()) GTEST_SKIP() << "needs root to redirect /home and /run in a mount namespace";
    scenario_ = box_.root() / "input";
    fs::create_directories(scenario_ / "dev");
    fs::create_directories(scenario_ / "desc");
    clock_ = std::make_unique<Clock>(scenario_ / "clock");
  }
  Device& device(const std::string& name, const std::string& desc) {
    devices_.push_back(std::make_unique<Device>(scenario_, name, desc));
    return *devices_.back();
  }
  void start() { pid_ = box_.start({SCRIPTED_DAEMON, scenario_.string()}, {}, {}, box_.root() / "daemon.err"); }
  void bind_key(const std::string& key, const std::vector<std::string>& command, const std::string& mode = "terminal") {
    rmt::hotkeys::register_binding(box_.shortcuts().string(), key, command, mode);
  }
  bool running() {
    int status = 0;
    return ::waitpid(pid_, &status, WNOHANG) == 0;
  }

  Sandbox box_;
  fs::path scenario_;
  std::unique_ptr<Clock> clock_;
  std::vector<std::unique_ptr<Device>> devices_;
  pid_t pid_ = -1;
};

const Call show{launch, "show"};
const Call recover{launch, "recover"};
const Call sleep_call{power, "sleep"};
const Call resume_call{power, "resume"};
const Call icon_call{icon};

TEST_F(HotkeyDaemon, ChordsStartTheExactArgumentVectors) {
  box_.nibwork_scripts();
  bind_key("e", {"/usr/bin/app", "-x", ""}, "epaper");
  bind_key("-", {"/bin/echo"});
  Device& generic = device("event1", keyboard_desc);
  Device& folio = device("event3", folio_desc);
  Device& mouse = device("event4", "keys 272 273\nheld\n");
  start();
  ASSERT_TRUE(generic.opened());
  ASSERT_TRUE(folio.opened());

  // Opt+RightAlt+T, with the modifiers in either order; Shift spoils it.
  generic.press({k_lmeta, k_ralt, k_t});
  generic.release({k_t, k_ralt, k_lmeta});
  EXPECT_EQ(box_.wait_calls(1), std::vector<Call>{show});
  generic.press({k_lshift, k_ralt, k_lmeta, k_t});
  generic.release({k_t, k_lmeta, k_ralt, k_lshift});
  // A modifier pressed last never fires.
  generic.press({k_lmeta, k_e, k_ralt});
  generic.release({k_e, k_ralt, k_lmeta});
  // Autorepeat of the bound key fires once; the right Meta key is Opt too.
  generic.press({k_ralt, k_rmeta, k_e});
  generic.send({repeat(k_e), report(), repeat(k_e), report(), repeat(k_e)});
  generic.release({k_e, k_rmeta, k_ralt});
  EXPECT_EQ(box_.wait_calls(2), (std::vector<Call>{show, {launch, "epaper", "/usr/bin/app", "-x", ""}}));

  // On the folio only its Opt key (107) counts; Meta does not.
  folio.press({k_lmeta, k_ralt, k_t});
  folio.release({k_t, k_ralt, k_lmeta});
  folio.press({k_opt, k_ralt, k_minus});
  folio.release({k_minus, k_ralt, k_opt});
  EXPECT_EQ(box_.wait_calls(3),
            (std::vector<Call>{show, {launch, "epaper", "/usr/bin/app", "-x", ""}, {launch, "terminal", "/bin/echo"}}));

  // A device that cannot carry shortcuts and has no power or sleep key is opened and closed again.
  auto [live, closed] = mouse.drain_opens();
  EXPECT_EQ(live, 0);
  EXPECT_GE(closed, 1);
  EXPECT_TRUE(running());
}

TEST_F(HotkeyDaemon, EmergencyChordFiresOnceAfterTwoSecondsAndDropsThatPassesTriggers) {
  box_.nibwork_scripts();
  Device& kb = device("event0", keyboard_desc);
  start();
  ASSERT_TRUE(kb.opened());
  // Held 1.9 s, then released: nothing.
  kb.press({k_lmeta, k_ralt, k_backspace});
  kb.send({advance_steady(1900), up(k_backspace), report()});
  // Held again; T in the pass that reaches 2 s is dropped with the recovery.
  kb.press({k_backspace});
  kb.send({down(k_t), report(), advance_steady(2000)});
  EXPECT_EQ(box_.wait_calls(1), std::vector<Call>{recover});
  // Held on for much longer: no second recovery.
  kb.send({advance_steady(5000)});
  kb.send({repeat(k_backspace), advance_steady(5000)});
  kb.release({k_t, k_backspace});
  kb.press({k_t});
  EXPECT_EQ(box_.wait_calls(2), (std::vector<Call>{recover, show}));
  // A new hold after release fires again; time passing alone (no scripted jump) gets there.
  kb.release({k_t});
  kb.press({k_backspace});
  clock_->pass(1900ms);
  EXPECT_EQ(box_.wait_calls(3, 0ms).size(), 2u) << "fired before two seconds";
  clock_->pass(100ms);
  const auto calls = box_.wait_calls(3, 4s);
  EXPECT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls.back(), recover);
}

TEST_F(HotkeyDaemon, LiveLockSuppressesChordsButNotPowerKeys) {
  box_.nibwork_scripts();
  fs::create_directories(box_.run() / "nibwork-usb");
  write_file(box_.run() / "nibwork-usb/live.lock", "");
  const int lock = ::open((box_.run() / "nibwork-usb/live.lock").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  Device& kb = device("event0", keyboard_desc);
  Device& buttons = device("event1", buttons_desc);
  start();
  ASSERT_TRUE(kb.opened());
  ASSERT_TRUE(buttons.opened());

  kb.press({k_lmeta, k_ralt, k_t});
  buttons.send({down(k_power), report()});
  buttons.send({up(k_power), report()});
  EXPECT_EQ(box_.wait_calls(1), std::vector<Call>{sleep_call});
  // Still held while the lock goes away: the chord state was cleared, so T alone does nothing.
  ::close(lock);
  kb.release({k_t});
  kb.press({k_t});
  kb.release({k_t});
  kb.press({k_lmeta, k_ralt, k_t});
  EXPECT_EQ(box_.wait_calls(2), (std::vector<Call>{sleep_call, show}));
}

TEST_F(HotkeyDaemon, SleepRequestsAreRateLimitedAndTriplePressStartsTheLauncher) {
  box_.nibwork_scripts();
  Device& buttons = device("event0", buttons_desc);
  Device& other = device("event1", "keys 142\nheld\n");
  start();
  ASSERT_TRUE(buttons.opened());
  ASSERT_TRUE(other.opened());

  // Power and sleep keys on two devices at once: one request.
  buttons.send({down(k_power), up(k_power)});
  other.send({down(k_sleep), up(k_sleep)});
  EXPECT_EQ(box_.wait_calls(1), std::vector<Call>{sleep_call});
  clock_->pass(500ms);
  other.send({down(k_sleep), up(k_sleep)});  // still within 2 s
  clock_->pass(1700ms);
  other.send({down(k_sleep), report()});
  other.send({repeat(k_sleep), report()});
  other.send({up(k_sleep), report()});
  EXPECT_EQ(box_.wait_calls(2), (std::vector<Call>{sleep_call, sleep_call}));

  // Three quick presses: the first release asks for sleep, the third completes the gesture.
  clock_->pass(2100ms);
  for (int i = 0; i < 3; ++i) {
    buttons.send({down(k_power), report()});
    clock_->pass(100ms);
    buttons.send({up(k_power), report()});
    clock_->pass(150ms);
    // The stand-ins record their calls as they run: the next press waits for this one's record.
    if (i == 0) {
      EXPECT_EQ(box_.wait_calls(3), (std::vector<Call>{sleep_call, sleep_call, sleep_call}));
    }
  }
  EXPECT_EQ(box_.wait_calls(4), (std::vector<Call>{sleep_call, sleep_call, sleep_call, icon_call}));
}

TEST_F(HotkeyDaemon, ResumeBlocksPowerPressesThenRequestsRedraw) {
  box_.nibwork_scripts();
  Device& buttons = device("event0", buttons_desc);
  start();
  ASSERT_TRUE(buttons.opened());

  // A suspend of 5 s: boot time jumps ahead of the monotonic clock. A power press in the next
  // 2 s is forgotten, even when its release comes after the block.
  buttons.send({advance_boottime(5000)});
  clock_->pass(200ms);
  buttons.send({down(k_power), report()});
  clock_->pass(1599ms);
  EXPECT_EQ(box_.wait_calls(1, 0ms), std::vector<Call>{}) << "the redraw came before 1.8 s";
  clock_->pass(2701ms);
  EXPECT_EQ(box_.wait_calls(1, 5s), std::vector<Call>{resume_call}) << "no redraw by 4.5 s";
  buttons.send({up(k_power), report()});
  EXPECT_EQ(box_.wait_calls(2, 700ms), std::vector<Call>{resume_call});
  // The block is over: a new press asks for sleep again.
  buttons.send({down(k_power), report()});
  buttons.send({up(k_power), report()});
  EXPECT_EQ(box_.wait_calls(2), (std::vector<Call>{resume_call, sleep_call}));
}

TEST_F(HotkeyDaemon, DroppedEventsResynchroniseFromTheKernelState) {
  box_.nibwork_scripts();
  Device& kb = device("event0", keyboard_desc);
  start();
  ASSERT_TRUE(kb.opened());

  // Events lost while the modifiers were let go: the resync finds nothing held, so T does nothing
  // until the modifiers are pressed again.
  kb.press({k_lmeta, k_ralt});
  kb.send({dropped(), down(k_t), report()});
  kb.send({up(k_t), report()});
  kb.send({down(k_t), report()});
  kb.send({up(k_t), report()});
  kb.press({k_lmeta, k_ralt, k_t});
  EXPECT_EQ(box_.wait_calls(1), std::vector<Call>{show});
  kb.release({k_t, k_ralt, k_lmeta});
  // Lost while the chord and T stay physically held: active again, but only a new T press fires.
  kb.press({k_lmeta, k_ralt});
  kb.describe("keys 14 20 100 125\nheld 20 100 125\n");
  kb.send({dropped(), report()});
  kb.send({repeat(k_t), report()});
  kb.send({up(k_t), report()});
  kb.send({down(k_t), report()});
  EXPECT_EQ(box_.wait_calls(2), (std::vector<Call>{show, show}));
}

TEST_F(HotkeyDaemon, ReloadsOnHangupAndFindsLostDevicesAgain) {
  box_.nibwork_scripts();
  fs::create_directories(box_.run() / "nibwork-shortcuts");
  bind_key("a", {"/bin/a"});
  bind_key("minus", {"/bin/minus"});
  write_file(box_.shortcuts() / "t", std::string(rmt::hotkeys::header) + "terminal\n/bin/t\n");
  Device& kb = device("event0", keyboard_desc);
  start();
  ASSERT_TRUE(kb.opened());
  EXPECT_EQ(read_file(box_.run() / "nibwork-shortcuts/keys"), "12\n30\n");

  bind_key("e", {"/bin/e", "x y"});
  ASSERT_EQ(::kill(pid_, SIGHUP), 0);
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  while (read_file(box_.run() / "nibwork-shortcuts/keys") != "12\n18\n30\n" &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(read_file(box_.run() / "nibwork-shortcuts/keys"), "12\n18\n30\n");
  kb.press({k_lmeta, k_ralt, k_e});
  EXPECT_EQ(box_.wait_calls(1), (std::vector<Call>{{launch, "terminal", "/bin/e", "x y"}}));

  // The device goes away and comes back: it is dropped and opened anew by a later scan.
  kb.unplug();
  clock_->pass(1000ms);  // a scan
  ASSERT_TRUE(kb.opened(3s));
  kb.press({k_lmeta, k_ralt, k_a});
  EXPECT_EQ(box_.wait_calls(2),
            (std::vector<Call>{{launch, "terminal", "/bin/e", "x y"}, {launch, "terminal", "/bin/a"}}));
  EXPECT_TRUE(running());
}

TEST_F(HotkeyDaemon, WatchesAtMost32DevicesAndReapsChildrenOfMissingScripts) {
  // Only the launcher exists; power-control is missing, so its children end with status 127.
  box_.recorder(box_.scripts() / "shortcut-launch.sh");
  for (int i = 0; i < 33; ++i) device("event" + std::to_string(i), keyboard_desc + "keys 14 20 100 125 116\n");
  start();
  clock_->pass(1000ms);  // two scans
  clock_->pass(1000ms);
  int live = 0;
  for (auto& d : devices_) live += d->drain_opens().first;
  EXPECT_EQ(live, 32);

  Device& kb = device("event99", keyboard_desc + "keys 14 20 100 125 116\n");
  clock_->pass(1000ms);          // a scan
  EXPECT_FALSE(kb.opened(0ms));  // the list is full
  for (auto& d : devices_) d->unplug();
  // All of them are lost now; the next scans take 32 again, in directory order.
  clock_->pass(1000ms);
  clock_->pass(1000ms);
  Device* watched = nullptr;
  for (auto& d : devices_) {
    if (d->opened(0ms) && watched == nullptr) {
      watched = d.get();
    }
  }
  ASSERT_NE(watched, nullptr);
  watched->send({down(k_power), up(k_power)});
  watched->press({k_lmeta, k_ralt, k_t});
  EXPECT_EQ(box_.wait_calls(1), std::vector<Call>{show});
  // Each pass of the loop reaps what has ended by then.
  for (int i = 0; i < 100 && hotkey_test::zombie_children(pid_) > 0; ++i) {
    clock_->pass(100ms);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(hotkey_test::zombie_children(pid_), 0);
  EXPECT_FALSE(fs::exists(box_.run() / "nibwork-shortcuts"));  // publishes nothing without its directory
  EXPECT_TRUE(running());
}

}  // namespace
