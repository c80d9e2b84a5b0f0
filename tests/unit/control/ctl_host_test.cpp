// `kestle-radio ctl --host` as a real process against the stand-in radio daemon, reached through the
// real OpenSSH server of remote_site.h and `helper-request` over there: every action ctl offers for
// another computer, the peer table with a second node on the stand-in's simulated mesh, and refusals
// passed on unchanged.
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/exec.h"
#include "internal/base/json.h"
#include "internal/control/peers.h"
#include "internal/control/remote.h"
#include "internal/mesh/radio.h"
#include "internal/node/assemble.h"
#include "remote_site.h"

namespace kestle::control {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;
using testing::Slurp;
using testing::TempDir;
namespace fs = std::filesystem;

const std::string kOK = "{\"ok\":true}\n";
const std::string kNotConnected = "Radio is not connected. Connect it in the radio settings.\n";

// What one ctl run printed and how it ended ("" or the run error, e.g. "exit status 1").
struct Ran {
  std::string out, err, exit;
  friend bool operator==(const Ran&, const Ran&) = default;
};

std::ostream& operator<<(std::ostream& os, const Ran& r) {
  return os << "[" << r.exit << "] stdout: " << r.out << " stderr: " << r.err;
}

// A node of the test's own on one of the stand-in's simulated radios.
class Node {
 public:
  Node(const std::string& pty, const mesh::Config& c) {
    auto radio = mesh::OpenRadio(ctx_, pty);
    if (!radio) {
      error_ = radio.error().Text();
      return;
    }
    engine_ = mesh::Assemble(c, {.Radio = std::move(*radio)});
    thread_ = std::thread([this] { (void)engine_->Run(ctx_); });
  }
  ~Node() {
    cancel_();
    if (thread_.joinable()) thread_.join();
  }
  const std::string& error() const { return error_; }
  mesh::Status Snapshot() { return engine_->Snapshot(); }

 private:
  std::pair<Context, Context::CancelFunc> made_ = Context::WithCancel(Context::Background());
  Context ctx_ = made_.first;
  Context::CancelFunc cancel_ = made_.second;
  std::string error_;
  std::unique_ptr<mesh::Engine> engine_;
  std::thread thread_;
};

class CtlHost : public testing::SiteTest {
 protected:
  void SetUp() override {
    SiteTest::SetUp();
    if (IsSkipped()) return;
    standin_ = std::make_unique<testing::Child>(
        std::vector<std::string>{MODEMD_STANDIN, "--socket", std::string(kDaemonSocket), "--radios", "2"}, log_);
    for (int i = 0; i < 200 && ready_.is_null(); ++i) {
      std::istringstream lines(Slurp(log_));
      for (std::string line; std::getline(lines, line);)
        if (auto j = ParseJSON<ordered_json>(line, ""); j && j->is_object() && j->contains("ready")) ready_ = *j;
      if (ready_.is_null()) std::this_thread::sleep_for(50ms);
    }
    ASSERT_FALSE(ready_.is_null()) << Slurp(log_);
    ASSERT_EQ(ready_["radios"].size(), 2u) << ready_.dump();
  }
  void TearDown() override {
    if (standin_) {
      EXPECT_EQ(standin_->Stop(), 0) << Slurp(log_);
    }
  }

  // kestle-radio ctl --host <the site> WORDS...
  Ran Ctl(std::vector<std::string> words) {
    words.insert(words.begin(), {"ctl", "--host", testing::kHost});
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 60s);
    PipedOutput r = RunPiped(ctx, KESTLE_RADIO, words, {});
    return {r.Stdout, r.Stderr, r.Err ? r.Err.Text() : ""};
  }

  // A configuration file for --config.
  std::string File(const mesh::Config& c) {
    const std::string path = fs::path(dir_.path) / ("config-" + std::to_string(++files_) + ".json");
    std::ofstream(path) << JSONLine(mesh::ToJSON(c));
    return path;
  }

  // The remote radio's state as `ctl status` reports it, or what went wrong.
  std::string State() {
    Ran r = Ctl({"status"});
    auto j = ParseJSON<ordered_json>(r.out, "");
    return j && j->contains("state") ? (*j)["state"].get<std::string>() : ::testing::PrintToString(r);
  }

  mesh::Config Profile() {
    mesh::Config c = mesh::DefaultConfig();
    c.NodeName = "field-a";
    c.DevicePath = ready_["radios"][0];
    c.IntervalMS = 100;
    return c;
  }

  TempDir dir_;
  const fs::path log_ = fs::path(dir_.path) / "standin.log";
  int files_ = 0;
  std::unique_ptr<testing::Child> standin_;
  ordered_json ready_;  // the stand-in's ready line
};

TEST_F(CtlHost, ActionsDriveTheRemoteRadio) {
  mesh::Status stopped;
  stopped.State = "stopped";
  const std::string stoppedLine = JSONLine(mesh::ToJSON(stopped));
  // Before start: a stopped status, no profile, the radios without the foreign adapter.
  struct Read {
    const char* action;
    std::string want;
  };
  const Read idle[] = {
      {"status", stoppedLine},
      {"peers", kNotConnected},
      {"profile", "null\n"},
      {"devices", JSONLine(ready_["radios"])},
  };
  for (const auto& c : idle) EXPECT_EQ(Ctl({c.action}), (Ran{c.want, "", ""})) << c.action;

  mesh::Config profile = Profile();
  ASSERT_EQ(Ctl({"--config", File(profile), "start"}), (Ran{kOK, "", ""}));
  std::string state;
  for (int i = 0; i < 100 && (state = State()) == "starting"; ++i) std::this_thread::sleep_for(100ms);
  ASSERT_EQ(state, "up") << Slurp(log_);
  EXPECT_EQ(Ctl({"profile"}), (Ran{JSONLine(mesh::ToJSON(profile)), "", ""}));
  EXPECT_EQ(Ctl({"--config", File(profile), "start"}),
            (Ran{"", "radio already running; stop it before changing its connection\n", "exit status 1"}));
  EXPECT_EQ(Ctl({"peers"}), (Ran{"No peers discovered yet.\n", "", ""}));

  // A second node on the same mesh shows up in the remote radio's peer table.
  mesh::Config second = mesh::DefaultConfig();
  second.NodeName = "field-b";
  second.DevicePath = "/dev/serial/by-id/usb-GOTENNA_Mesh_SIM-if00";  // the radio comes opened
  second.SOCKSPort = profile.SOCKSPort + 1;
  second.IntervalMS = 100;
  Node b(ready_["ptys"][1], second);
  ASSERT_EQ(b.error(), "");
  Ran peers;
  for (int i = 0; i < 300; ++i) {
    peers = Ctl({"peers"});
    if (peers.exit != "" || peers.out.starts_with("NAME")) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(peers.out.starts_with("NAME")) << peers;
  Ran status = Ctl({"status"});
  ASSERT_EQ(status.exit, "") << status;
  ASSERT_TRUE(status.out.ends_with("}\n")) << status;
  auto j = ParseJSON<nlohmann::json>(status.out, "");
  ASSERT_TRUE(j) << j.error().Text();
  mesh::Status s;
  Error decoded = mesh::FromJSON(*j, s);
  ASSERT_FALSE(decoded) << decoded.Text();
  EXPECT_EQ(s.Name, "field-a");
  EXPECT_EQ(s.GID, profile.GID);
  ASSERT_EQ(s.Peers.size(), 1u) << status;
  EXPECT_EQ(s.Peers[0].GID, second.GID);
  EXPECT_EQ(s.Peers[0].DNSName, "field-b.mesh");
  std::string table;
  Error written = writePeers(
      [&](std::string_view t) {
        table += t;
        return Error();
      },
      s);
  ASSERT_FALSE(written) << written.Text();
  EXPECT_EQ(peers, (Ran{table, "", ""}));
  EXPECT_NE(table.find("\nfield-b.mesh  "), std::string::npos) << table;

  // update sends the three sharing settings; the other node hears them in the remote radio's hellos.
  profile.ShareInternet = true;
  profile.GatewayPriority = 9;
  ASSERT_EQ(Ctl({"--config", File(profile), "update"}), (Ran{kOK, "", ""}));
  auto sharing = [&] {
    auto heard = b.Snapshot().Peers;
    return heard.size() == 1 && heard[0].GID == profile.GID && heard[0].Internet && heard[0].Priority == 9;
  };
  for (int i = 0; i < 300 && !sharing(); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(sharing()) << mesh::ToJSON(b.Snapshot()).dump();
  EXPECT_NE(Ctl({"status"}).out.find("\"shareInternet\":true"), std::string::npos);

  ASSERT_EQ(Ctl({"stop"}), (Ran{kOK, "", ""}));
  for (const auto& c : {Read{"status", stoppedLine}, Read{"peers", kNotConnected}, Read{"profile", "null\n"}})
    EXPECT_EQ(Ctl({c.action}), (Ran{c.want, "", ""})) << c.action;
}

// Refusals of the daemon and of the remote path reach standard error exactly, with status 1.
TEST_F(CtlHost, RefusalsPassThroughUnchanged) {
  mesh::Config elsewhere = Profile();
  elsewhere.DevicePath = "/dev/cu.usbmodem77";
  const struct {
    std::vector<std::string> words;
    std::string err;
  } cases[] = {
      {{"--config", File(Profile()), "update"}, "radio is not running\n"},
      {{"--config", File(elsewhere), "start"}, "no radio at /dev/cu.usbmodem77\n"},
      {{"--config", File(Profile()), "save"}, "unknown control action\n"},
      {{"reboot"}, "unknown control action\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Ctl(c.words), (Ran{"", c.err, "exit status 1"})) << c.words.back();
  EXPECT_EQ(State(), "stopped");
}

}  // namespace
}  // namespace kestle::control
