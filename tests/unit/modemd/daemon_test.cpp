// The stand-in daemon's answers that need no engine run: listings, empty state and refusals.
#include <gtest/gtest.h>

#include "internal/mesh/config.h"
#include "tools/modemd-standin/daemon.h"

namespace modemd {
namespace {

using nlohmann::ordered_json;

// The daemon is given one radio, so each connect refusal below comes from a different check.
TEST(StandinDaemon, AnswersAndRefusals) {
  // The callout path matches `unopenable` below, but the pty path does not exist, so that connect
  // fails only when the device is opened.
  Daemon d({{"/dev/cu.usbmodemSIM0000011", "SIM000001", "/nonexistent/pty"}});
  // There are three profiles, each refused at a different point: a path outside /dev/cu.*, a
  // callout path the daemon has no radio for, and the known radio whose pty cannot be opened.
  kestle::mesh::Config linux_path = kestle::mesh::DefaultConfig();
  linux_path.DevicePath = "/dev/ttyACM0";
  kestle::mesh::Config unknown = kestle::mesh::DefaultConfig();
  unknown.DevicePath = "/dev/cu.usbmodem77";
  kestle::mesh::Config unopenable = kestle::mesh::DefaultConfig();
  unopenable.DevicePath = "/dev/cu.usbmodemSIM0000011";
  // These requests end in "\r", so Handle must accept a trailing carriage return as well as bare
  // JSON.
  auto connect = [](const kestle::mesh::Config& c) {
    return ordered_json{{"connectRadio", {{"profile", kestle::mesh::ToJSON(c)}}}}.dump() + "\r";
  };
  struct Case {
    std::string request, reply;
  } cases[] = {
      {"{\"status\":{}}", "{\"status\":{\"_0\":{\"radio\":null}}}\n"},
      {"{\"radioProfile\":{}}", "{\"radioProfile\":{\"_0\":null}}\n"},
      {"{\"radioDevices\":{}}",
       "{\"radioDevices\":{\"_0\":[{\"calloutPath\":\"/dev/cu.usbmodemSIM0000011\",\"vendorID\":8137,"
       "\"productID\":33153},{\"calloutPath\":\"/dev/cu.usbserial-FT4Z1\",\"vendorID\":1027,\"productID\":24577}]}}\n"},
      {"{\"disconnectRadio\":{}}", "{\"disconnectRadio\":{}}\n"},
      {"{\"updateRadio\":{\"settings\":{\"shareInternet\":true}}}",
       "{\"failure\":{\"_0\":\"radio is not running\"}}\n"},
      {"{\"updateRadio\":{\"settings\":{\"gatewayPriority\":\"high\"}}}", ""},
      {connect(linux_path), "{\"failure\":{\"_0\":\"macOS requires a /dev/cu.* callout device\"}}\n"},
      {connect(unknown), "{\"failure\":{\"_0\":\"no radio at /dev/cu.usbmodem77\"}}\n"},
      {connect(unopenable), ""},
      {"{\"connectRadio\":{}}", "{\"failure\":{\"_0\":\"invalid configuration: want a JSON object, not null\"}}\n"},
      {"{\"reboot\":{}}", "{\"failure\":{\"_0\":\"unknown command \\\"reboot\\\"\"}}\n"},
      {"{\"status\":{},\"radioProfile\":{}}",
       "{\"failure\":{\"_0\":\"request must be an object with one command\"}}\n"},
      {"hello", ""},
  };
  // Each request goes through Handle on its own. Since no radio is ever started, status and
  // profile stay null and updateRadio is refused.
  for (const auto& c : cases) {
    std::string got = d.Handle(c.request);
    if (c.reply.empty()) {  // a refusal in the words of the part that refused
      EXPECT_TRUE(got.starts_with("{\"failure\":{\"_0\":\"")) << c.request << " -> " << got;
    } else {
      EXPECT_EQ(got, c.reply) << c.request;
    }
  }
}

}  // namespace
}  // namespace modemd
