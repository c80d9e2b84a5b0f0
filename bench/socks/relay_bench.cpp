// Relay throughput on loopback: the same client and target move data through our SOCKS5 server
// (dialing the operating system) and through microsocks, one after the other in one run.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/base/socket.h"
#include "internal/socks/server.h"

// Passed to posix_spawnp so microsocks inherits this environment.
extern char** environ;

namespace {

using namespace kestle;
using namespace std::chrono_literals;

// Size of every read and write buffer on both ends.
constexpr size_t kChunk = 64 * 1024;

// The target: "U" + 8-byte length: reads that many bytes and answers with 8 bytes of count (no
// half-close needed, which microsocks does not relay); "D" + 8-byte length: sends that many bytes,
// then closes.
void ServeTarget(TCPListener& ln) {
  // Returns only when Accept fails, which happens after main closes the listener.
  for (;;) {
    auto c = ln.Accept();
    if (!c) return;
    // Each connection runs on its own detached thread, so transfers on several streams proceed
    // together.
    std::thread([c = std::shared_ptr<SocketConn>(std::move(*c))] {
      uint8_t cmd[9];
      // A true result from ReadFull or writeAll means failure here.
      if (ReadFull(*c, cmd)) return;
      std::vector<uint8_t> buf(kChunk, 0x5a);
      // The 8 bytes after the command letter are a big-endian length.
      uint64_t left = LoadBE({cmd + 1, 8});
      if (cmd[0] == 'U') {
        uint64_t total = 0;
        while (total < left) {
          // Each read is capped at what is still due, so nothing past the announced length is
          // consumed.
          auto n = c->Read(std::span<uint8_t>(buf).first(std::min<uint64_t>(buf.size(), left - total)));
          if (!n) break;
          total += *n;
        }
        uint8_t out[8];
        // The received count goes back to the client, which compares it with what it sent.
        StoreBE(out, total);
        socks::writeAll(*c, out);
      } else if (cmd[0] == 'D') {
        while (left > 0) {
          size_t n = std::min<uint64_t>(left, buf.size());
          if (socks::writeAll(*c, {buf.data(), n})) break;
          left -= n;
        }
      }
      // For "D" this close ends the client's read loop.
      c->Close();
    }).detach();
  }
}

std::unique_ptr<SocketConn> Through(const std::string& proxy, const AddrPort& target) {
  auto c = DialSocket(Context::Background(), "tcp", proxy);
  if (!c) {
    fmt::print(stderr, "{}\n", c.error().Text());
    std::exit(1);
  }
  // Greeting and request one after the other: microsocks does not take them pipelined.
  Bytes greeting = {5, 1, 0}, request = {5, 1, 0};
  // The greeting offers one method, no authentication. The request is version 5, CONNECT, reserved
  // byte, then the encoded target address.
  Bytes addr = socks::encodeAddress(target);
  request.insert(request.end(), addr.begin(), addr.end());
  // Ten bytes fits a reply carrying an IPv4 address and port. The first read takes only the 2-byte
  // method choice. rep[1] is the chosen method, then the reply code, and both must be 0.
  uint8_t rep[10];
  if (socks::writeAll(**c, greeting) || ReadFull(**c, {rep, 2}) || rep[1] != 0 || socks::writeAll(**c, request) ||
      ReadFull(**c, {rep, 10}) || rep[1] != 0) {
    fmt::print(stderr, "SOCKS handshake with {} failed\n", proxy);
    std::exit(1);
  }
  return std::move(*c);
}

// Moves `bytes` through the proxy on `streams` connections; returns MB/s (10^6 bytes per second).
double Transfer(const std::string& proxy, const AddrPort& target, bool upload, uint64_t bytes, int streams) {
  std::vector<std::unique_ptr<SocketConn>> conns;
  for (int i = 0; i < streams; ++i) conns.push_back(Through(proxy, target));
  // The remainder is dropped, e.g. 1 GiB over 8 streams gives 128 MiB each. The rate below counts
  // only each * streams.
  uint64_t each = bytes / streams;
  // Started after every handshake, so setup time is not measured.
  auto start = Clock::now();
  std::vector<std::thread> workers;
  for (auto& c : conns) {
    // c is captured by reference. conns outlives the workers because they are joined before it
    // goes away.
    workers.emplace_back([&c, upload, each] {
      std::vector<uint8_t> buf(kChunk, 0xa5);
      // The same 9-byte command that ServeTarget reads.
      uint8_t req[9] = {static_cast<uint8_t>(upload ? 'U' : 'D')};
      StoreBE({req + 1, 8}, each);
      if (socks::writeAll(*c, req)) return;
      if (upload) {
        for (uint64_t left = each; left > 0;) {
          size_t n = std::min<uint64_t>(left, buf.size());
          if (socks::writeAll(*c, {buf.data(), n})) return;
          left -= n;
        }
        uint8_t count[8];
        // A short count is only reported, and the rate is still returned.
        if (ReadFull(*c, {count, 8}) || LoadBE(count) != each) fmt::print(stderr, "upload lost data\n");
      } else {
        uint64_t got = 0;
        for (;;) {
          auto n = c->Read(buf);
          if (!n) break;
          got += *n;
        }
        if (got != each) fmt::print(stderr, "download lost data\n");
      }
    });
  }
  for (auto& w : workers) w.join();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  // Example: 1024 MiB in 2 s gives 1073741824 / 2 / 1e6, about 536.9 MB/s.
  return static_cast<double>(each * streams) / secs / 1e6;
}

// The port is read and the listener released on return, so microsocks can bind it. Returns 0 if
// listening failed.
uint16_t FreePort() {
  auto ln = ListenTCP("tcp4", "127.0.0.1:0");
  return ln ? (*ln)->Addr().port : 0;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  // A missing, zero or unparsable argument means 1024 MiB.
  if (mib == 0) mib = 1024;
  uint64_t bytes = mib << 20;

  auto target = ListenTCP("tcp4", "127.0.0.1:0");
  if (!target) return fmt::print(stderr, "{}\n", target.error().Text()), 1;
  std::thread targetLoop([&] { ServeTarget(**target); });

  SystemDialer dialer;
  socks::Server server;
  server.Dialer = &dialer;
  server.Timeout = 300s;
  server.UDPIdle = 180s;
  // Sixteen clients cover the eight parallel streams of the last row.
  server.MaxClients = 16;
  server.MaxUDPFlows = 16;
  server.MaxUDPPayload = 1232;
  auto ln = socks::Listen("127.0.0.1:0");
  if (!ln) return fmt::print(stderr, "{}\n", ln.error().Text()), 1;
  // cancel is called at the end to make Serve return.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread serveLoop([&, ctx = ctx] { server.Serve(ctx, **ln); });
  std::string ours = (*ln)->Addr().String();

  uint16_t mport = FreePort();
  std::string port = std::to_string(mport);
  const char* args[] = {"microsocks", "-i", "127.0.0.1", "-p", port.c_str(), nullptr};
  pid_t pid = 0;
  posix_spawn_file_actions_t quiet;  // microsocks logs every connection
  posix_spawn_file_actions_init(&quiet);
  // Sends microsocks' standard output and error to /dev/null.
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
  int rc = posix_spawnp(&pid, "microsocks", &quiet, nullptr, const_cast<char**>(args), environ);
  posix_spawn_file_actions_destroy(&quiet);
  if (rc != 0) return fmt::print(stderr, "cannot start microsocks\n"), 1;
  std::string theirs = "127.0.0.1:" + port;
  // Polls up to 100 times, 20 ms apart (about 2 s), until microsocks accepts. It carries on after
  // that either way.
  for (int i = 0; i < 100 && !DialSocket(Context::Background(), "tcp", theirs); ++i) std::this_thread::sleep_for(20ms);

  struct Row {
    const char* name;
    bool upload;
    int streams;
  } rows[] = {{"upload, 1 stream", true, 1}, {"download, 1 stream", false, 1}, {"download, 8 streams", false, 8}};
  fmt::print("SOCKS5 relay throughput on loopback, {} MiB per transfer, best of 3 (MB/s)\n", mib);
  fmt::print("{:<22}{:>10}{:>12}{:>8}\n", "", "kestle", "microsocks", "ratio");
  for (const Row& r : rows) {
    double a = 0, b = 0;
    // Best of three: each round runs ours and then microsocks, and the larger rate of each is
    // kept.
    for (int round = 0; round < 3; ++round) {
      a = std::max(a, Transfer(ours, (*target)->Addr(), r.upload, bytes, r.streams));
      b = std::max(b, Transfer(theirs, (*target)->Addr(), r.upload, bytes, r.streams));
    }
    // A ratio above 1 means our server relayed faster.
    fmt::print("{:<22}{:>10.0f}{:>12.0f}{:>8.2f}\n", r.name, a, b, a / b);
  }

  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  // Cancel before join so serveLoop can return.
  cancel();
  serveLoop.join();
  (*target)->Close();
  // The target listener was just closed, so Accept fails and ServeTarget returns.
  targetLoop.join();
  return 0;
}
