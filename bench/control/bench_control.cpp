// What the control service's owner check costs per connection: the kernel lookup alone, and a whole
// request to the service (connect, GET status, reply, close) with and without the check, all over
// loopback in this process.
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "internal/base/socket.h"
#include "internal/control/engine_node.h"
#include "internal/control/httpserver.h"
#include "internal/control/sockdiag.h"
#include "internal/control/web.h"
#include "internal/mesh/radio.h"

namespace kestle::control {
namespace {

// A connected loopback pair, seen from the accepting side.
struct loopbackPair {
  // The listener takes a free port (port 0). The client dials it, then Accept pairs the server
  // side. The order matters because each step needs the one before.
  std::unique_ptr<TCPListener> listener;
  std::unique_ptr<SocketConn> client, accepted;
  loopbackPair() {
    listener = std::move(*ListenTCP("tcp", "127.0.0.1:0"));
    client = std::move(*DialSocket(Context::Background(), "tcp", listener->Addr().String()));
    accepted = std::move(*listener->Accept());
  }
  // Seen from the accepted socket: local is the listener's address, remote is the client's.
  tcpEnds Ends() const { return {accepted->LocalAddr(), accepted->RemoteAddr()}; }
};

void BM_PeerOwner(benchmark::State& state) {
  loopbackPair p;
  tcpEnds ends = p.Ends();
  // Built once, so every Of call in the loop reuses the same instance.
  peerOwners owners;
  for (auto _ : state) {
    auto uid = owners.Of(ends);
    if (!uid) state.SkipWithError(uid.error().Text().c_str());
    benchmark::DoNotOptimize(uid);
  }
}
BENCHMARK(BM_PeerOwner);

// The same with a netlink socket opened and closed for each question.
void BM_PeerOwnerFreshSocket(benchmark::State& state) {
  loopbackPair p;
  tcpEnds ends = p.Ends();
  for (auto _ : state) {
    peerOwners owners;
    auto uid = owners.Of(ends);
    if (!uid) state.SkipWithError(uid.error().Text().c_str());
    benchmark::DoNotOptimize(uid);
  }
}
BENCHMARK(BM_PeerOwnerFreshSocket);

// The control service's request handling on a loopback port, with or without the owner check.
struct service {
  std::filesystem::path dir;
  std::unique_ptr<webServer> web;
  std::unique_ptr<httpServer> http;
  std::thread serving;
  peerOwners owners;
  std::mutex mu;
  Duration checkTime{};  // spent in the check, on the connections' threads
  // Counted under mu together with checkTime, for the average reported at the end.
  int64_t checks = 0;
  explicit service(bool check) {
    // mkdtemp fills in the XXXXXX in place, and the directory holds the web server's state file.
    char tmpl[] = "/tmp/bench-control-XXXXXX";
    dir = mkdtemp(tmpl);
    httpHandlers h{[this](const httplib::Request& req, httplib::Response& res) { return web->head(req, res); },
                   [this](const httplib::Request& req, const std::string& body, httplib::Response& res) {
                     web->body(req, body, res);
                   }};
    if (check) {
      // Timed around the lookup only. The lock is taken after it so concurrent checks are not
      // serialized. A peer is admitted when its uid is this process's effective uid or root.
      h.admit = [this](const AddrPort& local, const AddrPort& peer) {
        TimePoint t0 = Clock::now();
        auto uid = owners.Of({local, peer});
        std::lock_guard l(mu);
        checkTime += Clock::now() - t0;
        ++checks;
        return uid && (*uid == geteuid() || *uid == 0);
      };
    }
    // Listening on port 0 picks a free port, and http->Addr() then gives the real one for the web
    // settings.
    http = std::make_unique<httpServer>(httpLimits{}, std::move(h), httplib::Headers{{"Cache-Control", "no-store"}});
    (void)http->Listen({IPAddr::V4(127, 0, 0, 1), 0});
    web = std::make_unique<webServer>(Context::Background(), webServer::settings{.path = dir / "state.json",
                                                                                 .token = newToken(),
                                                                                 .host = http->Addr().String(),
                                                                                 .nodes = newEngineNode,
                                                                                 .devices = mesh::Devices});
    (void)web->load({});
    // Serve blocks on its own thread until the destructor calls Shutdown.
    serving = std::thread([this] { (void)http->Serve(); });
  }
  ~service() {
    // Shutdown must come first so Serve returns and join does not hang.
    http->Shutdown(std::chrono::seconds(1));
    serving.join();
    std::filesystem::remove_all(dir);
  }
};

void BM_StatusRequest(benchmark::State& state) {
  service s(state.range(0) != 0);
  AddrPort at = s.http->Addr();
  // "Connection: close" makes the server close after its reply, which ends the recv loop at EOF.
  std::string request =
      "GET /api/control?target=local&action=status HTTP/1.1\r\nHost: " + at.String() + "\r\nConnection: close\r\n\r\n";
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(at.port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  char buf[8192];
  for (auto _ : state) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE.
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
      state.SkipWithError("request failed");
      close(fd);
      break;
    }
    std::string reply;
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<size_t>(n));
    close(fd);
    // Only the status line is checked.
    if (!reply.starts_with("HTTP/1.1 200")) {
      state.SkipWithError("no 200 reply");
      break;
    }
  }
  // Connection threads may still be adding to the totals, so they are read under the lock.
  std::lock_guard l(s.mu);
  if (s.checks > 0)
    state.counters["check_us"] = std::chrono::duration<double, std::micro>(s.checkTime).count() / s.checks;
}
// Real time, because most of the work runs on the server's threads rather than the benchmark
// thread.
BENCHMARK(BM_StatusRequest)->ArgName("owner_check")->Arg(0)->Arg(1)->UseRealTime();

}  // namespace
}  // namespace kestle::control

BENCHMARK_MAIN();
