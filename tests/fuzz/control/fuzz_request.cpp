// The control service's request handling from the socket on: cpp-httplib reading the request line,
// headers and body under the service's limits, then the web service's checks (Host, Origin, token),
// its API and the configurations in its bodies, with a node that only waits in place of the engine
// and an SSH target that always succeeds. Each input goes as it stands over a new loopback
// connection, whose sending half is then closed, and the reply is read to the end; "{host}" and
// "{token}" in an input stand for the service's address and token, so inputs can pass the checks.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "internal/control/httpserver.h"
#include "internal/control/web.h"
#include "tests/fuzz/fuzz_io.h"

namespace {

using namespace kestle;
using namespace kestle::control;

// Runs until its context ends.
struct waitingNode final : node {
  mesh::Config config;
  explicit waitingNode(const mesh::Config& c) : config(c) {}
  Error Run(const Context& ctx) override {
    while (!ctx.WaitUntil(Clock::now() + std::chrono::hours(1))) {
    }
    return {};
  }
  mesh::Status Snapshot() override {
    mesh::Status s;
    s.State = "up";
    s.GID = config.GID;
    return s;
  }
  bool TryUpdate(const mesh::Update&) override { return true; }
};

const std::string kToken(64, 'a');

struct Service {
  fuzz::ScratchFile state{"kestle-fuzz-control-state"};
  std::unique_ptr<webServer> web;
  httpServer http{{},
                  {[this](const httplib::Request& req, httplib::Response& res) { return web->head(req, res); },
                   [this](const httplib::Request& req, const std::string& body, httplib::Response& res) {
                     web->body(req, body, res);
                   }},
                  {{"Cache-Control", "no-store"}}};
  std::thread serving;

  Service() {
    if (http.Listen(*AddrPort::Parse("127.0.0.1:0"))) std::abort();
    state.Set("{}");
    webServer::settings s{.path = state.Path(),
                          .token = kToken,
                          .host = http.Addr().String(),
                          .nodes = [](const mesh::Config& c) { return std::make_unique<waitingNode>(c); },
                          .remote =
                              [](const Context&, std::string_view, std::string_view, const mesh::Config&) {
                                return Result<nlohmann::ordered_json>(nlohmann::ordered_json{{"ok", true}});
                              }};
    web = std::make_unique<webServer>(Context::Background(), s);
    const std::string remotes[] = {"pi@tablet"};
    if (web->load(remotes)) std::abort();
    serving = std::thread([this] { (void)http.Serve(); });
  }
  // Ends with the process: no file of it is left behind.
  ~Service() {
    http.Shutdown(Duration::zero());
    serving.join();
    web.reset();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Service svc;  // serves until the process ends
  std::string in(reinterpret_cast<const char*>(data), size);
  in = fuzz::ReplaceAll(fuzz::ReplaceAll(std::move(in), "{host}", svc.http.Addr().String()), "{token}", kToken);
  std::string reply = fuzz::Exchange(svc.http.Addr().port, in);
  // Every request that reached the service got an HTTP reply; nothing else is ever written.
  if (!reply.empty() && reply.rfind("HTTP/1.1 ", 0) != 0) std::abort();
  return 0;
}
