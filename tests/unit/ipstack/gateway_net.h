// The gateway's world in namespaces of this process: "mesh", whose kernel stands for a mesh node and
// reaches the userspace stack through a TUN ("ktun0", 10.77.0.1 and fd12:3456:789a::1, every route
// into the TUN); the process's own namespace, the gateway's host (198.51.100.1 and 2001:db8::1 on a
// veth); and "internet" at the other end of the veth (198.51.100.7 and 2001:db8::7). Frames to
// 198.51.100.99 and 2001:db8::99 go to a link address nobody has: a silent destination. Routes lead
// only between these namespaces, which the kernel removes when the process ends. Needs root.
#pragma once

#include <sys/socket.h>

#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/unit/ipstack/netns_fixture.h"

namespace kestle::ipstack::testing {

struct GatewayNet {
  int mesh = -1, internet = -1;  // namespace descriptors
  int tun = -1;
};
inline GatewayNet gatewayNet;

// Runs f on a thread inside the network namespace ns (setns works per thread).
template <class F>
inline auto InNs(int ns, F f) {
  return std::async(std::launch::async,
                    [ns, f] {
                      if (setns(ns, CLONE_NEWNET) != 0) std::abort();
                      return f();
                    })
      .get();
}

inline int NewNs() {
  return std::async(std::launch::async,
                    [] {
                      if (unshare(CLONE_NEWNET) != 0) return -1;
                      return open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
                    })
      .get();
}

// Builds gatewayNet; moves the calling thread (and the threads it starts later) into a new network
// namespace, the host's. An error text, or empty.
inline std::string BuildGatewayNet() {
  if (geteuid() != 0) return "needs root (namespaces, TUN)";
  if (unshare(CLONE_NEWNET) != 0) return std::string("unshare: ") + strerror(errno);
  gatewayNet.mesh = NewNs();
  gatewayNet.internet = NewNs();
  if (gatewayNet.mesh < 0 || gatewayNet.internet < 0) return "namespaces";
  std::string inetPath = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(gatewayNet.internet);
  if (!Sh("ip link set lo up && ip link add kgw0 type veth peer name kinet0 netns " + inetPath +
          " && ip link set kgw0 up && ip addr add 198.51.100.1/24 dev kgw0"
          " && ip -6 addr add 2001:db8::1/64 dev kgw0 nodad"
          " && ip neigh add 198.51.100.99 lladdr 02:00:00:00:00:99 dev kgw0 nud permanent"
          " && ip -6 neigh add 2001:db8::99 lladdr 02:00:00:00:00:99 dev kgw0 nud permanent") ||
      !InNs(gatewayNet.internet, [] {
        return Sh(
            "ip link set lo up && ip link set kinet0 up && ip addr add 198.51.100.7/24 dev kinet0"
            " && ip -6 addr add 2001:db8::7/64 dev kinet0 nodad");
      })) {
    return "host and internet namespaces";
  }
  gatewayNet.tun = InNs(gatewayNet.mesh, [] {
    int t = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, "ktun0", IFNAMSIZ - 1);
    if (t < 0 || ioctl(t, TUNSETIFF, &ifr) < 0) return -1;
    bool ok =
        Sh("ip link set lo up && ip link set ktun0 mtu 1280 up && ip addr add 10.77.0.1/16 dev ktun0"
           " && ip -6 addr add fd12:3456:789a::1/64 dev ktun0 nodad"
           " && ip route add default dev ktun0 && ip -6 route add default dev ktun0");
    return ok ? t : -1;
  });
  if (gatewayNet.tun < 0) return "mesh namespace and TUN";
  return "";
}

inline void SetTimeouts(int fd, int seconds) {
  timeval tv{seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// A socket of the mesh node's kernel (in the mesh namespace).
inline int MeshSocket(int family, int type) {
  int fd = InNs(gatewayNet.mesh, [=] { return socket(family, type | SOCK_CLOEXEC, 0); });
  SetTimeouts(fd, 10);
  return fd;
}

inline int Family(const std::string& ip) { return ip.find(':') == std::string::npos ? AF_INET : AF_INET6; }

// A TCP connection from the mesh node; the fd, or -errno.
inline int MeshConnect(const std::string& ip, int port) {
  int fd = MeshSocket(Family(ip), SOCK_STREAM);
  socklen_t sl;
  auto sa = SockAddr(ip, port, &sl);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sl) == 0) return fd;
  int e = errno;
  close(fd);
  return -e;
}

// Servers in the internet namespace, on every address, each connection handled on its own thread.
class TcpServer {
 public:
  using Handler = std::function<void(int fd)>;
  TcpServer(int port, Handler h) : handler_(std::move(h)) {
    l_ = InNs(gatewayNet.internet, [port] { return Listen(port); });
    accepter_ = std::thread([this] {
      for (;;) {
        int fd = accept4(l_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
          if (errno == EAGAIN || errno == EINTR) continue;
          return;
        }
        SetTimeouts(fd, 20);
        accepted++;
        std::lock_guard g(mu_);
        conns_.emplace_back([this, fd] {
          handler_(fd);
          close(fd);
        });
      }
    });
  }
  ~TcpServer() {
    shutdown(l_, SHUT_RDWR);
    accepter_.join();
    close(l_);
    for (auto& t : conns_) t.join();
  }
  std::atomic<int> accepted{0};

 private:
  Handler handler_;
  int l_ = -1;
  std::mutex mu_;
  std::vector<std::thread> conns_;
  std::thread accepter_;
};
inline bool KernelSendAll(int fd, ByteView b) {
  for (size_t off = 0; off < b.size();) {
    ssize_t w = send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
    if (w <= 0) return false;
    off += static_cast<size_t>(w);
  }
  return true;
}

inline Bytes KernelReadAll(int fd) {
  Bytes out;
  char b[16384];
  for (ssize_t n; (n = recv(fd, b, sizeof b, 0)) > 0;) out.insert(out.end(), b, b + n);
  return out;
}

}  // namespace kestle::ipstack::testing
