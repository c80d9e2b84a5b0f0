// modemd-standin: a stand-in for the radio daemon of the remote (macOS) computers, for tests and
// demos on Linux. It simulates its radios in-process, listens on the daemon's Unix socket, takes one
// request line per connection and answers with one line within 15 seconds.
#include <signal.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/flags.h"
#include "internal/base/json.h"
#include "internal/base/stdstreams.h"
#include "internal/base/unix.h"
#include "internal/radiosim/simulator.h"
#include "tools/modemd-standin/daemon.h"

namespace {

using namespace kestle;

constexpr auto kExchangeLimit = std::chrono::seconds(15);
constexpr size_t kMaxRequest = 65536 + 2;  // the helper's longest line, a carriage return, a line feed

void serve(SocketConn& c, modemd::Daemon& daemon) {
  c.SetDeadline(Clock::now() + kExchangeLimit);
  std::string line;
  uint8_t buf[4096];
  size_t lf;
  while ((lf = line.find('\n')) == std::string::npos) {
    if (line.size() > kMaxRequest) return;
    auto n = c.Read(buf);
    if (!n) return;
    line.append(reinterpret_cast<const char*>(buf), *n);
  }
  std::string reply = daemon.Handle(std::string_view(line).substr(0, lf));
  (void)c.Write(ByteView(reinterpret_cast<const uint8_t*>(reply.data()), reply.size()));
}

int run(int argc, char** argv) {
  ProtectStandardStreams();
  FlagSet flags("modemd-standin");
  std::string* socket = flags.String("socket", "/var/run/kestle-modemd.sock", "daemon socket path");
  std::string* radios = flags.String("radios", "1", "number of simulated radios, 1..16");
  if (flags.Parse(std::span<char* const>(argv + 1, static_cast<size_t>(argc - 1)))) return 2;
  int n = std::atoi(radios->c_str());
  if (n < 1 || n > 16) {
    std::fprintf(stderr, "--radios must be 1..16\n");
    return 2;
  }

  // SIGINT and SIGTERM are taken by a waiting thread; every other thread has them blocked.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  radiosim::Scenario scenario;
  scenario.radios = static_cast<size_t>(n);
  radiosim::Simulator::Options options;
  options.link = false;
  radiosim::Simulator sim(scenario, options);
  if (std::string e = sim.Start(); !e.empty()) {
    std::fprintf(stderr, "simulator: %s\n", e.c_str());
    return 1;
  }
  std::vector<modemd::RadioSlot> slots;
  for (size_t i = 0; i < sim.Size(); ++i) {
    auto d = sim.Describe(i);
    std::string serial = d["serial"];
    slots.push_back({"/dev/cu.usbmodem" + serial + "1", serial, d["pty"]});
  }
  modemd::Daemon daemon(slots);

  auto listener = ListenUnix(*socket);
  if (!listener) {
    std::fprintf(stderr, "%s\n", listener.error().Text().c_str());
    return 1;
  }
  std::thread waiter([&] {
    int sig;
    sigwait(&stop, &sig);
    (*listener)->Close();
  });
  // The pseudo-terminals let a test run nodes of its own on the same simulated mesh.
  nlohmann::ordered_json ready = {{"ready", true},
                                  {"socket", *socket},
                                  {"radios", nlohmann::ordered_json::array()},
                                  {"ptys", nlohmann::ordered_json::array()}};
  for (const auto& s : slots) {
    ready["radios"].push_back(s.Callout);
    ready["ptys"].push_back(s.Device);
  }
  std::fputs(JSONLine(ready).c_str(), stdout);
  std::fflush(stdout);

  std::vector<std::thread> clients;
  for (;;) {
    auto c = (*listener)->Accept();
    if (!c) break;
    clients.emplace_back([conn = std::shared_ptr<SocketConn>(std::move(*c)), &daemon] { serve(*conn, daemon); });
  }
  for (auto& t : clients) t.join();  // each ends within its exchange limit
  daemon.Stop();
  pthread_kill(waiter.native_handle(), SIGTERM);  // in case the listener failed on its own
  waiter.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
