// The control web service on the parts it is handed: the local radio's node comes from its node
// factory and the device list from its device scan, so the API's answers are theirs.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <vector>

#include "internal/base/json.h"
#include "internal/control/web.h"
#include "tests/unit/tempdir.h"

namespace kestle::control {
namespace {

constexpr char kHost[] = "127.0.0.1:8777";
constexpr char kToken[] = "t0ken";

// A node that runs until its context ends and reports the configuration it was made for.
struct namedNode final : node {
  explicit namedNode(const mesh::Config& c) : config(c) {}
  Error Run(const Context& ctx) override {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock l(mu);
    cv.wait(l, ctx.Token(), [] { return false; });
    return {};
  }
  mesh::Status Snapshot() override {
    mesh::Status s;
    s.State = "up";
    s.Name = config.NodeName;
    s.GID = config.GID;
    return s;
  }
  bool TryUpdate(const mesh::Update&) override { return true; }
  mesh::Config config;
};

struct Service {
  testing::TempDir dir;
  std::vector<mesh::Config> made;
  webServer web{Context::Background(),
                {.path = (std::filesystem::path(dir.path) / "state.json").string(),
                 .token = kToken,
                 .host = kHost,
                 .nodes = [this](const mesh::Config& c) -> std::unique_ptr<node> {
                   made.push_back(c);
                   return std::make_unique<namedNode>(c);
                 },
                 .devices =
                     [] {
                       return std::vector<std::string>{"/dev/ttyACM7", "/dev/serial/by-id/usb-GOTENNA_x"};
                     },
                 .remote = {}}};

  // One API request for the local target: the reply's status and body.
  std::pair<int, std::string> Call(const std::string& method, const std::string& action, const std::string& body = "") {
    httplib::Request req;
    req.method = method;
    req.path = "/api/control";
    req.headers.emplace("Host", kHost);
    req.headers.emplace("X-Kestle-Token", kToken);
    req.params.emplace("target", "local");
    req.params.emplace("action", action);
    httplib::Response res;
    if (!web.head(req, res)) web.body(req, body, res);
    return {res.status, res.body};
  }
};

TEST(WebServer, LocalActionsUseTheHandedNodeFactoryAndDeviceScan) {
  Service s;
  ASSERT_FALSE(s.web.load({}));
  EXPECT_EQ(s.Call("GET", "devices"),
            std::make_pair(200, std::string("[\"/dev/ttyACM7\",\"/dev/serial/by-id/usb-GOTENNA_x\"]\n")));

  EXPECT_EQ(s.Call("POST", "start", R"({"devicePath":"/dev/ttyACM7","nodeName":"desk","gid":4660})"),
            std::make_pair(200, std::string("{\"ok\":true}\n")));
  ASSERT_EQ(s.made.size(), 1u);
  EXPECT_EQ(s.made[0].NodeName, "desk");
  EXPECT_EQ(s.made[0].DevicePath, "/dev/ttyACM7");
  auto [code, body] = s.Call("GET", "status");
  EXPECT_EQ(code, 200);
  auto status = ParseJSON<nlohmann::json>(body, "");
  ASSERT_TRUE(status) << body;
  EXPECT_EQ((*status)["state"], "up");
  EXPECT_EQ((*status)["name"], "desk");
  EXPECT_EQ((*status)["gid"], 4660);
  EXPECT_EQ(s.Call("POST", "stop"), std::make_pair(200, std::string("{\"ok\":true}\n")));
}

}  // namespace
}  // namespace kestle::control
