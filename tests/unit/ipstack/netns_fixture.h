// A private network namespace holding only lo and a TUN device, with a pump between the TUN and a
// Stack's link operations standing in for the engine. The namespace belongs to this test process
// (unshare on the main thread), so the kernel removes it and its TUN when the process ends, also when
// a test fails or crashes. Needs root.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/ipstack/stack.h"

namespace kestle::ipstack::testing {

// Addresses inside the namespace: the kernel side on the TUN, and the stack's own.
inline const char* kKernel4 = "10.77.0.1";
inline const char* kKernel6 = "fd12:3456:789a::1";
inline const char* kKernelAlias4 = "10.77.1.2";
inline const char* kStack4 = "10.78.1.2";
inline const char* kStack6 = "fd12:3456:789a:1::1:2";

inline bool Sh(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

// Creates the namespace and the TUN once per process; returns the TUN descriptor or -1.
inline int NamespaceTun(std::string* why) {
  static int fd = -2;
  static std::string reason;
  if (fd != -2) {
    *why = reason;
    return fd;
  }
  fd = -1;
  if (geteuid() != 0) {
    reason = "needs root (network namespace and TUN device)";
  } else if (unshare(CLONE_NEWNET) != 0) {
    reason = std::string("unshare(CLONE_NEWNET): ") + strerror(errno);
  } else {
    int t = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, "ktun0", IFNAMSIZ - 1);
    if (t < 0 || ioctl(t, TUNSETIFF, &ifr) < 0) {
      reason = std::string("TUN: ") + strerror(errno);
    } else if (!Sh("ip link set lo up && ip link set ktun0 mtu 1280 up"
                   " && ip addr add 10.77.0.1/16 dev ktun0 && ip addr add 10.77.1.2/32 dev ktun0"
                   " && ip -6 addr add fd12:3456:789a::1/64 dev ktun0 nodad"
                   " && ip route add 10.78.0.0/16 dev ktun0"
                   " && ip -6 route add fd12:3456:789a:1::/64 dev ktun0")) {
      reason = "configuring the namespace with ip failed";
    } else {
      fd = t;
    }
  }
  *why = reason;
  return fd;
}

// Moves packets between the TUN and a stack. Drop, when set, sees every outbound packet and may
// discard it.
class Pump {
 public:
  using Filter = std::function<bool(ByteView)>;  // true: drop

  Pump(Stack& stack, int tun) : stack_(stack), tun_(tun) {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    out_ = std::thread([this] {
      for (;;) {
        auto p = stack_.ReadOutbound(ctx_);
        if (!p) return;
        Filter f;
        {
          std::lock_guard l(mu_);
          f = drop_;
        }
        if (f && f(*p)) continue;
        if (write(tun_, p->data(), p->size()) < 0) continue;
      }
    });
    in_ = std::thread([this] {
      std::vector<uint8_t> buf(65536);
      while (!stop_) {
        pollfd pfd{tun_, POLLIN, 0};
        if (poll(&pfd, 1, 50) <= 0) continue;
        ssize_t n = read(tun_, buf.data(), buf.size());
        if (n <= 0) continue;
        ByteView pkt(buf.data(), static_cast<size_t>(n));
        stack_.InjectInbound(NetworkProtocol(pkt), pkt);
        std::lock_guard l(mu_);
        if (seen_) seen_(pkt);
      }
    });
  }
  ~Pump() {
    stop_ = true;
    cancel_();
    out_.join();
    in_.join();
  }
  void SetDrop(Filter f) {
    std::lock_guard l(mu_);
    drop_ = std::move(f);
  }
  // Sees every packet from the kernel once the stack has taken it in.
  void SetSeen(std::function<void(ByteView)> f) {
    std::lock_guard l(mu_);
    seen_ = std::move(f);
  }

 private:
  Stack& stack_;
  int tun_;
  Context ctx_ = Context::Background();
  Context::CancelFunc cancel_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  Filter drop_;
  std::function<void(ByteView)> seen_;
  std::thread out_, in_;
};

// Kernel-side sockets.
inline sockaddr_storage SockAddr(const std::string& ip, int port, socklen_t* len) {
  sockaddr_storage ss{};
  auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, ip.c_str(), &a4->sin_addr) == 1) {
    a4->sin_family = AF_INET;
    a4->sin_port = htons(static_cast<uint16_t>(port));
    *len = sizeof *a4;
  } else {
    inet_pton(AF_INET6, ip.c_str(), &a6->sin6_addr);
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(static_cast<uint16_t>(port));
    *len = sizeof *a6;
  }
  return ss;
}

inline std::string PeerOf(const sockaddr_storage& ss) {
  char b[INET6_ADDRSTRLEN] = "";
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, b, sizeof b);
    return std::string(b) + ":" + std::to_string(ntohs(a->sin_port));
  }
  auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
  if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {  // an IPv4 peer of a dual-stack socket
    inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], b, sizeof b);
    return std::string(b) + ":" + std::to_string(ntohs(a->sin6_port));
  }
  inet_ntop(AF_INET6, &a->sin6_addr, b, sizeof b);
  return "[" + std::string(b) + "]:" + std::to_string(ntohs(a->sin6_port));
}

// A listening TCP socket on every address of the namespace (IPv4 and IPv6).
inline int Listen(int port, int rcvbuf = 0) {
  int l = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int zero = 0, one = 1;
  setsockopt(l, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (rcvbuf) setsockopt(l, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(static_cast<uint16_t>(port));
  a.sin6_addr = in6addr_any;
  if (bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(l, 16) != 0) {
    close(l);
    return -1;
  }
  timeval tv{10, 0};
  setsockopt(l, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);  // accept gives up after 10 s
  return l;
}

// Accepts one connection (10 s at most); *peer gets the client's address as the kernel saw it.
inline int Accept(int l, std::string* peer = nullptr) {
  sockaddr_storage ss{};
  socklen_t sl = sizeof ss;
  int fd = accept4(l, reinterpret_cast<sockaddr*>(&ss), &sl, SOCK_CLOEXEC);
  if (fd >= 0) {
    timeval tv{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  if (peer && fd >= 0) *peer = PeerOf(ss);
  return fd;
}

// Deterministic bytes so that receivers check every one.
inline uint8_t Pattern(uint64_t i, uint32_t seed) {
  return static_cast<uint8_t>((i * 2654435761ull + seed * 977u) >> 7);
}

}  // namespace kestle::ipstack::testing
