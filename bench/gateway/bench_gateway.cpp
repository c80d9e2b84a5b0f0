// Relay throughput of the gateway: the mesh node's kernel sends to (or receives from) a server in the
// "internet" namespace through the TUN pump, the userspace stack and the gateway's host connection;
// the same transfer over plain loopback sockets of the host runs beside it, in the same process and
// run, for the ratio. Needs root.
#include <chrono>
#include <cstdio>

#include "internal/ipstack/gateway.h"
#include "tests/unit/ipstack/gateway_net.h"

using namespace kestle;
using namespace kestle::ipstack;
using namespace kestle::ipstack::testing;
using namespace std::chrono_literals;

namespace {

constexpr size_t kBytes = 64 << 20;

// The server's half: takes everything (upload) or sends kBytes and ends (download).
void Serve(int fd, bool upload) {
  std::vector<uint8_t> buf(65536, 1);
  if (upload) {
    while (recv(fd, buf.data(), buf.size(), 0) > 0) {
    }
    return;
  }
  for (size_t off = 0; off < kBytes;) {
    ssize_t w = send(fd, buf.data(), std::min(buf.size(), kBytes - off), MSG_NOSIGNAL);
    if (w <= 0) return;
    off += static_cast<size_t>(w);
  }
}

// The client's half over a connected socket; MB/s from the connect to the last byte.
double Client(int fd, Clock::time_point start, bool upload) {
  if (fd < 0) {
    std::fprintf(stderr, "connect: %s\n", strerror(-fd));
    std::exit(1);
  }
  std::vector<uint8_t> buf(65536, 2);
  if (upload) {
    for (size_t off = 0; off < kBytes;) {
      ssize_t w = send(fd, buf.data(), std::min(buf.size(), kBytes - off), MSG_NOSIGNAL);
      if (w <= 0) std::exit(1);
      off += static_cast<size_t>(w);
    }
    shutdown(fd, SHUT_WR);
  }
  size_t got = 0;
  for (ssize_t n; (n = recv(fd, buf.data(), buf.size(), 0)) > 0;) got += static_cast<size_t>(n);
  if (!upload && got != kBytes) std::exit(1);
  close(fd);
  return kBytes / std::chrono::duration<double>(Clock::now() - start).count() / 1e6;
}

double ThroughGateway(const std::string& server, int port, bool upload) {
  TcpServer s(port, [upload](int fd) { Serve(fd, upload); });
  auto start = Clock::now();
  return Client(MeshConnect(server, port), start, upload);
}

double OverLoopback(const std::string& ip, int port, bool upload) {
  int l = Listen(port);
  std::thread t([&] {
    int fd = Accept(l);
    Serve(fd, upload);
    close(fd);
  });
  auto start = Clock::now();
  int fd = socket(Family(ip), SOCK_STREAM | SOCK_CLOEXEC, 0);
  socklen_t sl;
  auto sa = SockAddr(ip, port, &sl);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sl) != 0) fd = -errno;
  double r = Client(fd, start, upload);
  t.join();
  close(l);
  return r;
}

}  // namespace

int main() {
  if (std::string why = BuildGatewayNet(); !why.empty()) {
    std::printf("skipped: %s\n", why.c_str());
    return 0;
  }
  auto s = Stack::New({kStack4, kStack6}, 1280, 5s, "");
  if (!s) return 1;
  Pump pump(**s, gatewayNet.tun);
  auto gw = (*s)->NewGateway(Context::Background());
  if (!gw) return 1;
  (*gw)->Set(true);
  std::printf("%-28s %14s %14s %7s\n", "64 MiB over TCP", "gateway MB/s", "loopback MB/s", "ratio");
  int port = 9000;
  for (bool v6 : {false, true}) {
    for (bool upload : {true, false}) {
      double g = ThroughGateway(v6 ? "2001:db8::7" : "198.51.100.7", port++, upload);
      double l = OverLoopback(v6 ? "::1" : "127.0.0.1", port++, upload);
      std::printf("%-28s %14.1f %14.1f %6.1f%%\n",
                  (std::string(v6 ? "IPv6 " : "IPv4 ") + (upload ? "node -> server" : "server -> node")).c_str(), g, l,
                  100 * g / l);
    }
  }
  (*gw)->Close();
  gw->reset();
  (*s)->Close();
  return 0;
}
