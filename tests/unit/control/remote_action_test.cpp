// Control actions on another computer: request lines and local values through a real OpenSSH server
// (remote_site.h) with scripted daemons, and the whole path to the stand-in daemon's engine.
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/control/remote.h"
#include "internal/node/engine.h"
#include "remote_site.h"

namespace kestle::control {
namespace {

using nlohmann::ordered_json;
using testing::FakeSSH;
using testing::ScriptedDaemon;
using testing::SiteTest;
using testing::TempDir;
namespace fs = std::filesystem;

// What start, stop and update are expected to return when the daemon accepts them.
const ordered_json kOK = {{"ok", true}};

// Sets every field the update request carries, so the update line shows shareInternet,
// gatewayPriority and preferredGateway.
mesh::Config Profile() {
  mesh::Config c = mesh::DefaultConfig();
  c.NodeName = "field-a";
  c.GID = 0xa1a2a3a4a5a6;
  c.DevicePath = "/dev/cu.usbmodem1101";
  c.ShareInternet = true;
  c.GatewayPriority = 7;
  c.PreferredGateway = 0xb1b2b3b4b5b6;
  return c;
}

Result<ordered_json> Act(std::string_view host, std::string_view action, const mesh::Config& c = Profile()) {
  return remoteAction(Context::Background(), host, action, c);
}

// FakeSSH records any ssh run, so Ran() being false shows that each of these, including a
// capitalised action name and an empty one, is rejected before ssh starts.
TEST(RemoteActionWord, UnknownActionsRunNothing) {
  FakeSSH ssh;
  for (const char* action : {"save", "Status", "", "bogus"})
    EXPECT_EQ(TextOf(Act("field-box", action)), "unknown control action") << action;
  EXPECT_EQ(TextOf(Act("-x", "save")), "unknown control action");
  EXPECT_FALSE(ssh.Ran());
}

// sock_ is the daemon socket path; each test places its own daemon there for remoteAction's
// requests to reach through sshd.
class RemoteAction : public SiteTest {
 protected:
  const std::string sock_ = std::string(kDaemonSocket);
};

std::string Line(const ordered_json& j) { return JSONLine(j); }

// Each case pairs an action with the single request line the daemon must receive and the reply it
// sends back. It then checks the value or error remoteAction makes of that reply.
TEST_F(RemoteAction, ActionsBecomeRequestLinesAndRepliesLocalValues) {
  const mesh::Config profile = Profile();
  mesh::Status up;
  up.Name = "field-a";
  up.State = "up";
  up.GID = profile.GID;
  up.SOCKS = "127.0.0.1:1080";
  up.TXFrames = 12;
  up.Peers.push_back(mesh::Peer{.Name = "field-b", .GID = 0xb1, .Hops = 1});
  mesh::Status stopped;
  stopped.State = "stopped";
  mesh::Status unused;
  // The same parse of a string GID that the last case's reply contains, so that error text can be
  // expected word for word.
  const Error bad_gid = mesh::FromJSON(nlohmann::json{{"gid", "a1"}}, unused);

  struct Case {
    const char* action;
    std::string request;  // the line the daemon must receive
    std::string reply;
    Result<ordered_json> want;
  };
  // preferredGateway 195381077259702 is Profile's 0xb1b2b3b4b5b6 in decimal. For devices, only
  // entries with vendorID 8137 and productID 33153 are kept, in reply order, so a different
  // product of that vendor is dropped too. A null radio maps to a stopped status, a null profile
  // to JSON null, and a failure reply to an error carrying its message.
  const Case cases[] = {
      {"start", Line({{"connectRadio", {{"profile", mesh::ToJSON(profile)}}}}), "{}\n", kOK},
      {"stop", "{\"disconnectRadio\":{}}\n", "{\"disconnectRadio\":{}}\n", kOK},
      {"update",
       "{\"updateRadio\":{\"settings\":{\"shareInternet\":true,\"gatewayPriority\":7,"
       "\"preferredGateway\":195381077259702}}}\n",
       "{}\n", kOK},
      {"status", "{\"status\":{}}\n", Line({{"status", {{"_0", {{"radio", mesh::ToJSON(up)}}}}}}), mesh::ToJSON(up)},
      {"status", "{\"status\":{}}\n", "{\"status\":{\"_0\":{\"radio\":null}}}\n", mesh::ToJSON(stopped)},
      {"devices", "{\"radioDevices\":{}}\n",
       "{\"radioDevices\":{\"_0\":[{\"calloutPath\":\"/dev/cu.usbmodem1101\",\"vendorID\":8137,\"productID\":33153},"
       "{\"calloutPath\":\"/dev/cu.usbserial-A1\",\"vendorID\":1027,\"productID\":24577},"
       "{\"calloutPath\":\"/dev/cu.usbmodem9\",\"vendorID\":8137,\"productID\":1},"
       "{\"calloutPath\":\"/dev/cu.usbmodem2201\",\"vendorID\":8137,\"productID\":33153}]}}\n",
       ordered_json{"/dev/cu.usbmodem1101", "/dev/cu.usbmodem2201"}},
      {"devices", "{\"radioDevices\":{}}\n",
       "{\"radioDevices\":{\"_0\":[{\"calloutPath\":\"/dev/"
       "cu.usbserial-A1\",\"vendorID\":1027,\"productID\":24577}]}}\n",
       ordered_json::array()},
      {"profile", "{\"radioProfile\":{}}\n", Line({{"radioProfile", {{"_0", mesh::ToJSON(profile)}}}}),
       mesh::ToJSON(profile)},
      {"profile", "{\"radioProfile\":{}}\n", "{\"radioProfile\":{\"_0\":null}}\n", ordered_json()},
      {"start", Line({{"connectRadio", {{"profile", mesh::ToJSON(profile)}}}}),
       "{\"failure\":{\"_0\":\"no radio at /dev/cu.usbmodem1101\"}}\n", Fail("no radio at /dev/cu.usbmodem1101")},
      {"status", "{\"status\":{}}\n", "{}\n",
       Fail("parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; "
            "expected '[', '{', or a literal")},
      {"devices", "{\"radioDevices\":{}}\n", "{\"radioDevices\":{\"_0\":{}}}\n",
       Fail("invalid helper reply: \"radioDevices\" must be a list of devices, not an object")},
      {"status", "{\"status\":{}}\n", "{\"status\":{\"_0\":{\"radio\":{\"gid\":\"a1\"}}}}\n", Fail(bad_gid)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.action) + " <- " + c.reply);
    // A fresh daemon per case answers with this reply; Requests must then hold exactly one
    // recorded line.
    ScriptedDaemon daemon(sock_, {c.reply});
    auto got = Act(testing::kHost, c.action, profile);
    // want holds either the expected value or the expected error, and errors are compared by text.
    if (c.want) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_EQ(TextOf(got), c.want.error().Text());
    }
    EXPECT_EQ(daemon.Requests(), std::vector<std::string>{c.request});
  }
}

// A stopped radio still reports peers as an empty array, not null, and gid 0.
TEST_F(RemoteAction, StoppedStatusListsNoPeers) {
  ScriptedDaemon daemon(sock_, {"{\"status\":{\"_0\":{\"radio\":null}}}\n"});
  auto got = Act(testing::kHost, "status");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ((*got)["state"], "stopped");
  EXPECT_EQ(JSONString((*got)["peers"]), "[]");
  EXPECT_EQ((*got)["gid"], 0);
}

// The whole path: ssh, helper-request over there, and the stand-in daemon running a real engine on a
// simulated radio.
TEST_F(RemoteAction, RemoteEngineStartsReportsAndStops) {
  // MODEMD_STANDIN serves the daemon socket, and its log is printed whenever a check fails.
  TempDir dir;
  const fs::path log = fs::path(dir.path) / "standin.log";
  testing::Child standin({MODEMD_STANDIN, "--socket", sock_}, log);
  // Polls up to 200 × 50 ms, about 10 s, for the socket file to appear.
  for (int i = 0; i < 200 && !fs::exists(sock_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(fs::exists(sock_)) << testing::Slurp(log);

  // Yields the reported state or else the error text, so a failure shows in the compared string.
  auto state = [] {
    auto s = Act(testing::kHost, "status");
    return s ? (*s)["state"].get<std::string>() : TextOf(s);
  };
  EXPECT_EQ(state(), "stopped");
  EXPECT_EQ(Act(testing::kHost, "profile").value_or("error"), ordered_json());
  auto devices = Act(testing::kHost, "devices");
  ASSERT_TRUE(devices) << devices.error().Text();
  ASSERT_EQ(devices->size(), 1u) << devices->dump();  // the foreign device is left out
  EXPECT_TRUE((*devices)[0].get<std::string>().starts_with("/dev/cu.")) << devices->dump();

  mesh::Config profile = Profile();
  profile.DevicePath = (*devices)[0];
  profile.ShareInternet = false;  // this namespace has no Internet to share
  // Before start, update is refused with the same message manager gives.
  EXPECT_EQ(TextOf(Act(testing::kHost, "update", profile)), "radio is not running");
  ASSERT_EQ(Act(testing::kHost, "start", profile).value_or("error"), kOK);
  // Waits up to 100 × 100 ms for the engine to leave starting.
  for (int i = 0; i < 100 && state() == "starting"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto up = Act(testing::kHost, "status");
  ASSERT_TRUE(up) << up.error().Text();
  EXPECT_EQ((*up)["state"], "up") << up->dump() << testing::Slurp(log);
  EXPECT_EQ((*up)["name"], "field-a");
  EXPECT_EQ((*up)["gid"], profile.GID);
  // The profile read back is the one given to start, including the device path found above.
  EXPECT_EQ(Act(testing::kHost, "profile").value_or("error"), mesh::ToJSON(profile));
  EXPECT_EQ(TextOf(Act(testing::kHost, "start", profile)),
            "radio already running; stop it before changing its connection");
  EXPECT_EQ(Act(testing::kHost, "update", profile).value_or("error"), kOK);

  EXPECT_EQ(Act(testing::kHost, "stop").value_or("error"), kOK);
  EXPECT_EQ(state(), "stopped");
  EXPECT_EQ(Act(testing::kHost, "profile").value_or("error"), ordered_json());
  // Stop sends SIGTERM; a raw wait status of 0 means a normal exit with code 0.
  EXPECT_EQ(standin.Stop(), 0) << testing::Slurp(log);
}

}  // namespace
}  // namespace kestle::control
