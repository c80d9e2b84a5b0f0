// Throughput and latency of the userspace stack against the kernel: a TUN in a network namespace of
// this process, with the test pump standing in for the engine (every packet crosses the link queue
// and the TUN, as packets cross the engine). Needs root.
#include <algorithm>
#include <chrono>
#include <cstdio>

#include "tests/unit/ipstack/netns_fixture.h"

using namespace kestle;
using namespace kestle::ipstack;
using namespace kestle::ipstack::testing;
using namespace std::chrono_literals;

namespace {

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Sends n bytes one way over a fresh connection; returns the seconds from dial to the last byte.
double Bulk(Stack& s, const char* kernel, int port, size_t n, bool upload) {
  int l = Listen(port);
  std::thread k([&] {
    int fd = Accept(l);
    std::vector<uint8_t> buf(65536, 1);
    if (upload) {
      while (recv(fd, buf.data(), buf.size(), 0) > 0) {
      }
    } else {
      for (size_t off = 0; off < n;)
        off += std::max<ssize_t>(0, send(fd, buf.data(), std::min(buf.size(), n - off), MSG_NOSIGNAL));
      shutdown(fd, SHUT_WR);
      while (recv(fd, buf.data(), buf.size(), 0) > 0) {
      }
    }
    close(fd);
  });
  auto start = Clock::now();
  auto c = s.DialContext(Context::Background(), "tcp", JoinHostPort(kernel, std::to_string(port)));
  if (!c) {
    std::fprintf(stderr, "dial: %s\n", c.error().Text().c_str());
    std::exit(1);
  }
  std::vector<uint8_t> buf(16384, 2);
  if (upload) {
    for (size_t off = 0; off < n; off += buf.size()) (void)(*c)->Write(buf);
    (void)(*c)->CloseWrite();
    while ((*c)->Read(buf)) {
    }
  } else {
    while ((*c)->Read(buf)) {
    }
    (void)(*c)->CloseWrite();
  }
  double took = Seconds(Clock::now() - start);
  (*c)->Close();
  k.join();
  close(l);
  return took;
}

}  // namespace

int main() {
  std::string why;
  int tun = NamespaceTun(&why);
  if (tun < 0) {
    std::printf("skipped: %s\n", why.c_str());
    return 0;
  }
  auto s = Stack::New({kStack4, kStack6}, 1280, 5s, "");
  if (!s) return 1;
  Pump pump(**s, tun);
  const size_t n = 32 << 20;
  std::printf("%-34s %10s\n", "measure", "result");
  int port = 8000;
  for (const char* kernel : {kKernel4, kKernel6}) {
    for (bool upload : {true, false}) {
      double t = Bulk(**s, kernel, port++, n, upload);
      std::printf("TCP %s %-25s %7.1f MB/s\n", kernel[2] == '.' ? "IPv4" : "IPv6",
                  upload ? "stack -> kernel, 32 MiB" : "kernel -> stack, 32 MiB", n / t / 1e6);
    }
  }
  // Dial latency: handshake through the link queue and the TUN.
  {
    int l = Listen(8100);
    std::thread k([&] {
      for (int i = 0; i < 200; ++i) close(Accept(l));
    });
    std::vector<double> ts;
    for (int i = 0; i < 200; ++i) {
      auto start = Clock::now();
      auto c = (*s)->DialContext(Context::Background(), "tcp", "10.77.0.1:8100");
      ts.push_back(Seconds(Clock::now() - start));
    }
    k.join();
    close(l);
    std::sort(ts.begin(), ts.end());
    std::printf("%-34s %7.1f us\n", "TCP dial, median of 200", ts[ts.size() / 2] * 1e6);
  }
  // UDP round trip through a kernel echo socket.
  {
    int k = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    socklen_t sl;
    auto a = SockAddr(kKernel4, 8200, &sl);
    bind(k, reinterpret_cast<sockaddr*>(&a), sl);
    std::thread echo([&] {
      char b[2048];
      for (int i = 0; i < 2000; ++i) {
        sockaddr_storage from{};
        socklen_t fl = sizeof from;
        ssize_t m = recvfrom(k, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (m > 0) sendto(k, b, m, 0, reinterpret_cast<sockaddr*>(&from), fl);
      }
    });
    auto u = (*s)->DialContext(Context::Background(), "udp", "10.77.0.1:8200");
    std::vector<double> ts;
    uint8_t b[100] = {};
    for (int i = 0; i < 2000; ++i) {
      auto start = Clock::now();
      (void)(*u)->Write(ByteView(b, sizeof b));
      (void)(*u)->Read(b);
      ts.push_back(Seconds(Clock::now() - start));
    }
    echo.join();
    close(k);
    std::sort(ts.begin(), ts.end());
    std::printf("%-34s %7.1f us\n", "UDP 100 B round trip, median", ts[ts.size() / 2] * 1e6);
  }
  (*s)->Close();
  return 0;
}
