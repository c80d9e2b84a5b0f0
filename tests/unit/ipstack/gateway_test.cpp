// The gateway against real kernels in the namespaces of gateway_net.h: the mesh node's kernel reaches
// the stack through a TUN pump, the gateway dials from the process's own namespace, and servers at
// documentation addresses answer in the "internet" one. /etc/resolv.conf is a test file bind-mounted
// in a private mount namespace. Needs root.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>

#include <gtest/gtest.h>

#include "internal/base/clocktest.h"
#include "internal/base/socket.h"
#include "internal/ipstack/gateway.h"
#include "tests/unit/ipstack/gateway_net.h"
#include "tests/unit/mesh/packets.h"

namespace kestle::ipstack::testing {
namespace {

using namespace std::chrono_literals;
using mesh::testing::IPv4Packet;
using mesh::testing::IPv6Packet;

const std::string kServer4 = "198.51.100.7", kServer6 = "2001:db8::7";
const std::string kSilent4 = "198.51.100.99", kSilent6 = "2001:db8::99";  // frames to a MAC nobody has
const char* kNameserver = "127.0.0.53";                                   // dnsmasq on the host

struct World {
  int64_t lwipBaseline = 0;
  std::string why;
};

// Built once, by the environment below, while the process has one thread: the mount namespace of
// the main thread is the one every later thread inherits.
World world;

class WorldSetup : public ::testing::Environment {
 public:
  void SetUp() override {
    if (geteuid() != 0) return Fail("needs root (namespaces, TUN, mounts)");
    if (unshare(CLONE_NEWNS) != 0) return Fail("unshare: " + std::string(strerror(errno)));
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return Fail("private mounts");
    char path[] = "/tmp/gateway-resolv-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return Fail("mkstemp");
    close(fd);
    chmod(path, 0644);
    bool mounted = mount(path, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
    unlink(path);  // the mount holds the file; it is written through /etc/resolv.conf
    if (!mounted) return Fail("bind-mount resolv.conf");
    if (std::string why = BuildGatewayNet(); !why.empty()) return Fail(why);
    // lwIP's heap as a closed stack leaves it: its cyclic timers stay, and so does its TCP timer
    // when TCP was in use (a dial that goes nowhere starts it).
    auto s = Stack::New({kStack4}, 1280, 1s, "");
    if (!s) return Fail("stack");
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 50ms);
    (void)(*s)->DialContext(ctx, "tcp", "10.77.0.1:9");
    (*s)->Close();
    world.lwipBaseline = LwipAllocations();
  }

 private:
  void Fail(const std::string& why) { world.why = why; }
};

[[maybe_unused]] const auto* const kWorld = ::testing::AddGlobalTestEnvironment(new WorldSetup);

void WriteResolv(const std::string& text) {
  std::ofstream f("/etc/resolv.conf", std::ios::trunc);  // the test's own file, bind-mounted
  f << text;
}

int OpenFds() {
  int n = 0;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) n += e.path().filename() != "." ? 1 : 0;
  return n;
}

// A host connection made by the gateway is counted, then made by the system.
class CountingDialer final : public Dialer {
 public:
  Result<ConnPtr> DialContext(const Context& ctx, std::string_view network, std::string_view address) override {
    dials++;
    return SystemDialer().DialContext(ctx, network, address);
  }
  std::atomic<int> dials{0};
};

void Echo(int fd) {
  char b[4096];
  for (ssize_t n; (n = recv(fd, b, sizeof b, 0)) > 0;) send(fd, b, static_cast<size_t>(n), MSG_NOSIGNAL);
}

// A UDP socket of the internet namespace bound to every address on port.
int InternetUdp(int port) {
  int fd = InNs(gatewayNet.internet, [] { return socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
  int zero = 0;
  setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(static_cast<uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  SetTimeouts(fd, 10);
  return fd;
}

// Waits (bounded) for a condition that another thread brings about.
template <class F>
bool Eventually(F f, Duration limit = 10s) {
  for (auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(10ms))
    if (f()) return true;
  return f();
}

Bytes PatternBytes(size_t n, uint32_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = Pattern(i, seed);
  return b;
}

class GatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!world.why.empty()) GTEST_SKIP() << world.why;
    fds_ = OpenFds();
    auto s = Stack::New({kStack4, kStack6}, 1280, 1s, "", *time_);
    ASSERT_TRUE(s) << TextOf(s);
    stack_ = std::move(*s);
    pump_ = std::make_unique<Pump>(*stack_, gatewayNet.tun);
  }
  void TearDown() override {
    if (!world.why.empty()) return;
    if (gw_) {
      gw_->Close();
      EXPECT_EQ(gw_->Flows(), 0);
    }
    gw_.reset();
    pump_.reset();
    stack_.reset();
    // Nothing of the test is left: descriptors, and lwIP's heap.
    EXPECT_EQ(OpenFds(), fds_);
    EXPECT_LE(LwipAllocations(), world.lwipBaseline);
  }
  void StartGateway(GatewayOptions opts = {}, bool on = true) {
    opts.host = &dialer_;
    auto g = stack_->NewGateway(Context::Background(*time_), opts);
    ASSERT_TRUE(g) << TextOf(g);
    gw_ = std::move(*g);
    if (on) gw_->Set(true);
  }

  int fds_ = 0;
  TimeSource* time_ = &SystemTime();  // the stack's and the gateway's
  CountingDialer dialer_;
  std::unique_ptr<Stack> stack_;
  std::unique_ptr<Pump> pump_;
  std::unique_ptr<Gateway> gw_;
};

class TcpRelay : public GatewayTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(TcpRelay, ByteExactBothWaysWithHalfClose) {
  StartGateway();
  constexpr size_t kBytes = 300 * 1000;
  Bytes serverGot;
  TcpServer server(7100, [&](int fd) {
    serverGot = KernelReadAll(fd);  // to the client's half-close
    KernelSendAll(fd, PatternBytes(kBytes, 2));
  });
  int c = MeshConnect(GetParam(), 7100);
  ASSERT_GE(c, 0) << strerror(-c);
  ASSERT_TRUE(KernelSendAll(c, PatternBytes(kBytes, 1)));
  shutdown(c, SHUT_WR);
  Bytes clientGot = KernelReadAll(c);  // the server writes only after it has read our end
  close(c);
  EXPECT_EQ(clientGot, PatternBytes(kBytes, 2));
  EXPECT_EQ(serverGot, PatternBytes(kBytes, 1));
  EXPECT_EQ(dialer_.dials, 1);
  EXPECT_TRUE(Eventually([&] { return gw_->Flows() == 0; }));
}

INSTANTIATE_TEST_SUITE_P(Families, TcpRelay, ::testing::Values(kServer4, kServer6),
                         [](const auto& info) { return Family(info.param) == AF_INET ? "IPv4" : "IPv6"; });

class UdpRelay : public GatewayTest, public ::testing::WithParamInterface<std::string> {};

// Datagrams both ways, answered from the address and port asked for; a datagram of 1233 bytes is
// dropped in either direction while one of 1232 passes.
TEST_P(UdpRelay, DatagramsBothWaysUpTo1232Bytes) {
  StartGateway();
  int s = InternetUdp(7200);
  ASSERT_GE(s, 0);
  std::thread server([s] {
    Bytes b(2000);
    for (;;) {
      sockaddr_storage from{};
      socklen_t fl = sizeof from;
      ssize_t n = recvfrom(s, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n <= 0) return;
      Bytes big(1233, 0xee);  // dropped on the way back
      sendto(s, big.data(), big.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
      sendto(s, b.data(), static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
      if (n == 1) return;  // the last one
    }
  });
  int c = MeshSocket(Family(GetParam()), SOCK_DGRAM);
  socklen_t sl;
  auto to = SockAddr(GetParam(), 7200, &sl);
  std::vector<size_t> sizes = {100, 1232, 1233, 7, 1};
  for (size_t n : sizes) {
    Bytes d = PatternBytes(n, static_cast<uint32_t>(n));
    ASSERT_EQ(sendto(c, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sl), static_cast<ssize_t>(n));
    if (n == 1233) continue;  // dropped: no answer
    Bytes got(2000);
    sockaddr_storage from{};
    socklen_t fl = sizeof from;
    ssize_t k = recvfrom(c, got.data(), got.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
    ASSERT_EQ(k, static_cast<ssize_t>(n)) << "answer to " << n << " bytes";
    got.resize(static_cast<size_t>(k));
    EXPECT_EQ(got, d);
    EXPECT_EQ(PeerOf(from), JoinHostPort(GetParam(), "7200"));
  }
  server.join();
  close(c);
  close(s);
  EXPECT_EQ(dialer_.dials, 1);  // one flow
}

INSTANTIATE_TEST_SUITE_P(Families, UdpRelay, ::testing::Values(kServer4, kServer6),
                         [](const auto& info) { return Family(info.param) == AF_INET ? "IPv4" : "IPv6"; });

TEST_F(GatewayTest, SharingSwitch) {
  StartGateway({}, false);
  TcpServer server(7300, Echo);
  int u = InternetUdp(7301);
  ASSERT_GE(u, 0);
  // Off: a reset at once, and no host connection.
  EXPECT_EQ(MeshConnect(kServer4, 7300), -ECONNREFUSED);
  EXPECT_EQ(dialer_.dials, 0);

  gw_->Set(true);
  int c = MeshConnect(kServer4, 7300);
  ASSERT_GE(c, 0) << strerror(-c);
  ASSERT_TRUE(KernelSendAll(c, View("ping")));
  char b[16];
  ASSERT_EQ(recv(c, b, sizeof b, 0), 4);
  int d = MeshSocket(AF_INET, SOCK_DGRAM);
  socklen_t sl;
  auto to = SockAddr(kServer4, 7301, &sl);
  ASSERT_EQ(sendto(d, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sl), 1);
  ASSERT_EQ(recv(u, b, sizeof b, 0), 1);
  EXPECT_EQ(gw_->Flows(), 2);

  // Off again: every running flow ends at once.
  gw_->Set(false);
  EXPECT_TRUE(Eventually([&] { return gw_->Flows() == 0; }));
  ssize_t n = recv(c, b, sizeof b, 0);
  EXPECT_TRUE(n == 0 || (n < 0 && errno == ECONNRESET)) << n << " " << strerror(errno);
  close(c);

  gw_->Set(true);
  c = MeshConnect(kServer6, 7300);
  EXPECT_GE(c, 0) << strerror(-c);
  if (c >= 0) close(c);
  close(d);
  close(u);
}

TEST_F(GatewayTest, ThirtyThirdFlowRefusedUntilOneEnds) {
  StartGateway();
  TcpServer server(7400, Echo);
  int u = InternetUdp(7401);
  ASSERT_GE(u, 0);
  std::vector<int> tcp, udp;
  for (int i = 0; i < 24; ++i) {  // 24 TCP and 8 UDP flows carrying data
    int c = MeshConnect(i % 2 ? kServer6 : kServer4, 7400);
    ASSERT_GE(c, 0) << i << ": " << strerror(-c);
    tcp.push_back(c);
    char b[8];
    ASSERT_TRUE(KernelSendAll(c, View("data")));
    ASSERT_EQ(recv(c, b, sizeof b, 0), 4);
  }
  for (int i = 0; i < 8; ++i) {
    int d = MeshSocket(AF_INET, SOCK_DGRAM);
    socklen_t sl;
    auto to = SockAddr(kServer4, 7401, &sl);
    ASSERT_EQ(sendto(d, "u", 1, 0, reinterpret_cast<sockaddr*>(&to), sl), 1);
    char b[8];
    ASSERT_EQ(recv(u, b, sizeof b, 0), 1);
    udp.push_back(d);
  }
  EXPECT_EQ(gw_->Flows(), 32);
  EXPECT_EQ(MeshConnect(kServer4, 7400), -ECONNREFUSED);
  EXPECT_EQ(dialer_.dials, 32);

  close(tcp.back());  // its flow ends once both directions have
  tcp.pop_back();
  int c = -1;
  EXPECT_TRUE(Eventually([&] { return (c = MeshConnect(kServer4, 7400)) >= 0; }));
  if (c >= 0) close(c);
  for (int fd : tcp) close(fd);
  for (int fd : udp) close(fd);
  close(u);
}

struct Failing {
  std::string ip;
  int port;
};

class FailedDestination : public GatewayTest, public ::testing::WithParamInterface<Failing> {};

TEST_P(FailedDestination, ReachesTheClientAsReset) {
  GatewayOptions opts;
  opts.tcpConnect = 1s;  // in place of 20 s
  StartGateway(opts);
  EXPECT_EQ(MeshConnect(GetParam().ip, GetParam().port), -ECONNREFUSED);
  EXPECT_EQ(dialer_.dials, 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, FailedDestination,
                         ::testing::Values(Failing{kServer4, 7500}, Failing{kServer6, 7500}, Failing{kSilent4, 80},
                                           Failing{kSilent6, 80}),
                         [](const auto& info) {
                           return std::string(info.param.port == 80 ? "Silent" : "Refusing") +
                                  (Family(info.param.ip) == AF_INET ? "IPv4" : "IPv6");
                         });

// dnsmasq on the host's loopback, stopped when the test ends.
class Dnsmasq {
 public:
  Dnsmasq() {
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      execlp("dnsmasq", "dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
             "--pid-file=", "--user=root", "--bind-interfaces", "--listen-address=127.0.0.53", "--port=53",
             "--host-record=www.gateway.test,198.51.100.7", nullptr);
      _exit(127);
    }
  }
  ~Dnsmasq() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  bool Ready() {
    return Eventually([] {
      auto c = DialSocket(Context::Background(), "tcp", "127.0.0.53:53");
      return static_cast<bool>(c);
    });
  }

 private:
  pid_t pid_ = -1;
};

// A DNS query for the A record of www.gateway.test.
Bytes Query(uint16_t id) {
  Bytes q;
  AppendBE(q, id, 2);
  AppendBE(q, 0x0100, 2);  // recursion desired
  AppendBE(q, 1, 2);
  AppendBE(q, 0, 6);
  for (std::string_view label : {"www", "gateway", "test"}) {
    q.push_back(static_cast<uint8_t>(label.size()));
    q.insert(q.end(), label.begin(), label.end());
  }
  q.push_back(0);
  AppendBE(q, 1, 2);  // A
  AppendBE(q, 1, 2);  // IN
  return q;
}

// The answer to Query(id): one A record, 198.51.100.7.
void ExpectAnswer(ByteView a, uint16_t id) {
  ASSERT_GE(a.size(), 16u);
  EXPECT_EQ(LoadBE(a.subspan(0, 2)), id);
  EXPECT_EQ(a[3] & 0x0f, 0) << "rcode";
  EXPECT_EQ(LoadBE(a.subspan(6, 2)), 1u) << "answers";
  EXPECT_EQ(Bytes(a.end() - 4, a.end()), (Bytes{198, 51, 100, 7}));
}

TEST_F(GatewayTest, DnsToTheStackGoesToTheHostsNameserver) {
  GatewayOptions opts;
  opts.udpIdle = 300ms;  // the finished UDP flows end soon
  StartGateway(opts);
  Dnsmasq dns;
  ASSERT_TRUE(dns.Ready()) << "dnsmasq did not start";
  // The first line whose address parses is the one.
  WriteResolv(std::string("# test\nsearch gateway.test\nnameserver dns.example\nnameserver ") + kNameserver +
              "\nnameserver 198.51.100.7\n");
  uint16_t id = 1;
  for (const std::string& self : {std::string(kStack4), std::string(kStack6)}) {
    SCOPED_TRACE(self);
    int d = MeshSocket(Family(self), SOCK_DGRAM);
    socklen_t sl;
    auto to = SockAddr(self, 53, &sl);
    Bytes q = Query(++id);
    ASSERT_EQ(sendto(d, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&to), sl), static_cast<ssize_t>(q.size()));
    Bytes a(512);
    sockaddr_storage from{};
    socklen_t fl = sizeof from;
    ssize_t n = recvfrom(d, a.data(), a.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
    ASSERT_GT(n, 0) << strerror(errno);
    ExpectAnswer(ByteView(a.data(), static_cast<size_t>(n)), id);
    EXPECT_EQ(PeerOf(from), JoinHostPort(self, "53"));
    close(d);

    int c = MeshConnect(self, 53);
    ASSERT_GE(c, 0) << strerror(-c);
    q = Query(++id);
    Bytes framed;
    AppendBE(framed, q.size(), 2);
    framed.insert(framed.end(), q.begin(), q.end());
    ASSERT_TRUE(KernelSendAll(c, framed));
    shutdown(c, SHUT_WR);
    Bytes r = KernelReadAll(c);
    close(c);
    ASSERT_GE(r.size(), 2u);
    EXPECT_EQ(LoadBE(ByteView(r).first(2)), r.size() - 2);
    ExpectAnswer(ByteView(r).subspan(2), id);
  }
  EXPECT_TRUE(Eventually([&] { return gw_->Flows() == 0; }));

  // Without a usable line every DNS flow fails: TCP with a reset, UDP with no answer.
  WriteResolv("search gateway.test\nnameserver\nnameserver 127.0.0.999\n");
  int before = dialer_.dials;
  int d = MeshSocket(AF_INET, SOCK_DGRAM);
  socklen_t sl;
  auto to = SockAddr(kStack4, 53, &sl);
  Bytes q = Query(99);
  ASSERT_EQ(sendto(d, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&to), sl), static_cast<ssize_t>(q.size()));
  EXPECT_EQ(MeshConnect(kStack4, 53), -ECONNREFUSED);  // after the datagram: its flow has begun
  EXPECT_TRUE(Eventually([&] { return gw_->Flows() == 0; }));
  EXPECT_EQ(dialer_.dials, before);
  char b[512];
  EXPECT_EQ(recv(d, b, sizeof b, MSG_DONTWAIT), -1);
  close(d);
}

// The stack and the gateway on a clock the test moves.
class SteppedGatewayTest : public GatewayTest {
 protected:
  void SetUp() override {
    time_ = &clock_;
    GatewayTest::SetUp();
  }
  ManualTime clock_;
};

TEST_F(SteppedGatewayTest, IdleUdpFlowEndsInEitherDirection) {
  GatewayOptions opts;
  opts.udpIdle = 180s;
  StartGateway(opts);
  int s = InternetUdp(7600);
  ASSERT_GE(s, 0);
  int c = MeshSocket(AF_INET, SOCK_DGRAM);
  socklen_t sl;
  auto to = SockAddr(kServer4, 7600, &sl);
  auto meshSend = [&] { return sendto(c, "m", 1, 0, reinterpret_cast<sockaddr*>(&to), sl) == 1; };
  auto serverRecv = [&](sockaddr_storage* from) {
    char b[8];
    socklen_t fl = sizeof *from;
    return recvfrom(s, b, sizeof b, 0, reinterpret_cast<sockaddr*>(from), &fl) == 1;
  };

  // Each step of the clock comes when both directions of the flow wait for their next datagram (and
  // the stack's timers watch the clock too).
  auto pass = [&](Duration d) {
    clock_.AwaitWatchers(3);
    clock_.Advance(d);
  };

  // The host side stays silent while the mesh side keeps sending: the flow ends at the limit, and the
  // node's next datagram starts a new one (a new host socket).
  ASSERT_TRUE(meshSend());
  sockaddr_storage first{}, later{};
  ASSERT_TRUE(serverRecv(&first));
  pass(90s);
  ASSERT_TRUE(meshSend());
  ASSERT_TRUE(serverRecv(&later));
  EXPECT_EQ(PeerOf(later), PeerOf(first)) << "the flow ended before its limit";
  pass(90s);
  EXPECT_TRUE(Eventually([&] { return gw_->Flows() == 0; }));
  ASSERT_TRUE(meshSend());
  ASSERT_TRUE(serverRecv(&later));
  EXPECT_NE(PeerOf(later), PeerOf(first));

  // The mesh side stays silent while the host side keeps sending: the flow ends and its host socket
  // with it, which the server learns as a refusal.
  first = later;
  ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&first), sizeof(sockaddr_in6)), 0);  // a dual-stack socket
  pass(90s);
  ASSERT_EQ(send(s, "h", 1, 0), 1);
  char got[8];
  ASSERT_EQ(recv(c, got, sizeof got, 0), 1) << "the flow ended before its limit";
  pass(90s);
  EXPECT_TRUE(Eventually([&] { return gw_->Flows() == 0; }));
  bool refused = Eventually([&] {
    char b[8];
    if (send(s, "h", 1, 0) < 0 && errno == ECONNREFUSED) return true;
    while (recv(c, b, sizeof b, MSG_DONTWAIT) > 0) {
    }
    std::this_thread::sleep_for(50ms);
    return false;
  });
  EXPECT_TRUE(refused);
  close(c);
  close(s);
}

// Packets a mesh node could send that the kernel would not: injected into the stack directly.
Bytes Craft(const IPAddr& src, uint16_t sport, const IPAddr& dst, uint8_t proto, uint16_t dport) {
  Bytes t;
  AppendBE(t, sport, 2);
  AppendBE(t, dport, 2);
  if (proto == 6) {
    AppendBE(t, 1000, 4);    // seq
    AppendBE(t, 0, 4);       // ack
    AppendBE(t, 0x5002, 2);  // header length 5 words, SYN
    AppendBE(t, 65535, 2);
    AppendBE(t, 0, 4);  // checksum, urgent
  } else {
    AppendBE(t, 12, 2);
    AppendBE(t, 0, 2);
    AppendBE(t, 0x61626364, 4);
  }
  // The transport checksum over the pseudo-header.
  Bytes pseudo;
  pseudo.insert(pseudo.end(), src.Bytes().begin(), src.Bytes().end());
  pseudo.insert(pseudo.end(), dst.Bytes().begin(), dst.Bytes().end());
  AppendBE(pseudo, proto, 2);
  AppendBE(pseudo, t.size(), 2);
  pseudo.insert(pseudo.end(), t.begin(), t.end());
  uint16_t sum = static_cast<uint16_t>(~mesh::Sum16(pseudo));
  StoreBE(std::span<uint8_t>(t).subspan(proto == 6 ? 16 : 6, 2), sum);
  if (src.Is4()) {
    mesh::testing::V4 h;
    h.proto = proto;
    h.src = src;
    h.dst = dst;
    return IPv4Packet(h, t);
  }
  mesh::testing::V6 h;
  h.next = proto;
  h.src = src;
  h.dst = dst;
  return IPv6Packet(h, t);
}

// The TCP resets the stack sends towards the mesh node, by the node's port; they are kept from the
// kernel, which would answer crafted packets' resets with nothing anyway.
class Resets {
 public:
  explicit Resets(Pump& pump) : pump_(pump) {
    pump.SetDrop([this](ByteView p) {
      bool v4 = (p[0] >> 4) == 4;
      size_t hl = v4 ? (p[0] & 0x0f) * 4u : 40;
      if (p.size() < hl + 20 || (v4 ? p[9] : p[6]) != 6 || !(p[hl + 13] & 0x04)) return false;
      std::lock_guard l(mu_);
      ports_.insert(static_cast<uint16_t>(LoadBE(p.subspan(hl + 2, 2))));
      cv_.notify_all();
      return true;
    });
  }
  ~Resets() { pump_.SetDrop(nullptr); }
  bool Seen(uint16_t port) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 5s, [&] { return ports_.contains(port); });
  }

 private:
  Pump& pump_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<uint16_t> ports_;
};

struct Refused {
  const char* dst;
  bool reset;  // false: the link drops it before the gateway sees it (loopback)
};

TEST_F(GatewayTest, RefusedDestinationClasses) {
  StartGateway();
  TcpServer control(80, Echo);
  Resets resets(*pump_);
  const IPAddr node4 = *IPAddr::Parse(kKernel4), node6 = *IPAddr::Parse(kKernel6);
  const Refused cases[] = {
      {"127.0.0.1", false},
      {"::1", false},  // loopback
      {"0.0.0.0", true},
      {"::", true},  // unspecified
      {"169.254.1.1", true},
      {"fe80::1", true},  // link-local
      {"224.0.0.1", true},
      {"239.1.2.3", true},
      {"ff02::1", true},
      {"ff0e::1", true},          // multicast
      {"255.255.255.255", true},  // broadcast
      {"10.1.2.3", true},
      {"172.16.0.1", true},
      {"172.31.255.254", true},
      {"192.168.1.1", true},  // private
      {"100.64.0.1", true},
      {"100.127.255.254", true},
      {"fc00::1", true},
      {"fdff::1", true},
      {"10.77.0.9", true},
      {"10.78.1.2", true},
      {"fd12:3456:789a::1", true},  // the mesh, the stack itself
      {"fd12:3456:789a:7::9", true},
      {"::ffff:127.0.0.1", true},
      {"::ffff:0.0.0.0", true},
      {"::ffff:169.254.1.1", true},  // IPv4-mapped
      {"::ffff:224.0.0.1", true},
      {"::ffff:255.255.255.255", true},
      {"::ffff:10.1.2.3", true},
      {"::ffff:172.16.0.1", true},
      {"::ffff:192.168.1.1", true},
      {"::ffff:100.64.0.1", true},
      {"::ffff:10.78.1.2", true},
      {"::127.0.0.1", true},
      {"::198.51.100.7", true},  // IPv4-compatible (::/96): no exit by the default route
  };
  uint16_t port = 40000;
  for (const Refused& r : cases) {
    SCOPED_TRACE(r.dst);
    IPAddr dst = *IPAddr::Parse(r.dst);
    IPAddr src = dst.Is4() ? node4 : node6;
    ++port;
    for (uint8_t proto : {uint8_t{6}, uint8_t{17}}) {
      Bytes p = Craft(src, port, dst, proto, 80);
      stack_->InjectInbound(NetworkProtocol(p), p);
      EXPECT_EQ(gw_->Flows(), 0);  // refused in the stack's input path: nothing begun
    }
    if (r.reset) {
      EXPECT_TRUE(resets.Seen(port));
    }
  }
  EXPECT_EQ(dialer_.dials, 0);
  EXPECT_EQ(control.accepted, 0);
  // The same packets to an Internet address are taken, which shows that they are sound.
  for (const char* ok : {"198.51.100.7", "2001:db8::7", "::ffff:198.51.100.7"}) {
    IPAddr dst = *IPAddr::Parse(ok);
    Bytes p = Craft(dst.Is4() ? node4 : node6, ++port, dst, 6, 80);
    stack_->InjectInbound(NetworkProtocol(p), p);
  }
  EXPECT_TRUE(Eventually([&] { return control.accepted == 3; }));
  EXPECT_EQ(dialer_.dials, 3);
}

// The addresses of the gateway's own host, in every form and also one the host gains while the
// gateway runs, are refused like the other classes: a reset at once, a datagram dropped, no dial.
TEST_F(GatewayTest, HostsOwnAddressesRefused) {
  StartGateway();
  int l = Listen(7800);  // a service of the host on every address
  ASSERT_GE(l, 0);
  int u = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  any.sin6_port = htons(7801);
  ASSERT_EQ(bind(u, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  ASSERT_TRUE(Sh("ip addr add 198.51.100.2/24 dev kgw0"));
  int d = MeshSocket(AF_INET, SOCK_DGRAM);
  socklen_t sl;
  auto to = SockAddr("198.51.100.1", 7801, &sl);
  ASSERT_EQ(sendto(d, "u", 1, 0, reinterpret_cast<sockaddr*>(&to), sl), 1);
  // The connections below pass the stack after the datagram has.
  for (const char* self : {"198.51.100.1", "2001:db8::1", "198.51.100.2"}) {
    SCOPED_TRACE(self);
    EXPECT_EQ(MeshConnect(self, 7800), -ECONNREFUSED);
  }
  {
    Resets resets(*pump_);  // the IPv4-mapped form, which the node's kernel would not send
    Bytes p = Craft(*IPAddr::Parse(kKernel6), 40999, *IPAddr::Parse("::ffff:198.51.100.1"), 6, 7800);
    stack_->InjectInbound(NetworkProtocol(p), p);
    EXPECT_TRUE(resets.Seen(40999));
  }
  EXPECT_TRUE(Eventually([&] { return gw_->Flows() == 0; }));
  EXPECT_EQ(dialer_.dials, 0);
  char b[8];
  EXPECT_EQ(recv(u, b, sizeof b, MSG_DONTWAIT), -1);
  EXPECT_TRUE(Sh("ip addr del 198.51.100.2/24 dev kgw0"));
  close(d);
  close(u);
  close(l);
}

// A DNS query answered through the redirect ends its flow: forty lookups in a row leave every flow
// free; two queries sent at once on one socket (as a stub resolver sends A and AAAA) are both
// answered; an unanswered query holds its flow for the short DNS limit only.
TEST_F(GatewayTest, DnsLookupsDoNotHoldFlows) {
  GatewayOptions opts;
  opts.dnsIdle = 300ms;  // in place of 5 s; the UDP idle limit stays 180 s
  StartGateway(opts);
  TcpServer server(7900, Echo);
  Dnsmasq dns;
  ASSERT_TRUE(dns.Ready()) << "dnsmasq did not start";
  WriteResolv(std::string("nameserver ") + kNameserver + "\n");
  auto ask = [](int d, const std::string& self, uint16_t id) {
    socklen_t sl;
    auto to = SockAddr(self, 53, &sl);
    Bytes q = Query(id);
    return sendto(d, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&to), sl) == static_cast<ssize_t>(q.size());
  };
  auto answer = [](int d) {
    Bytes a(512);
    ssize_t n = recv(d, a.data(), a.size(), 0);
    a.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return a;
  };
  for (uint16_t id = 1; id <= 40; ++id) {
    SCOPED_TRACE(id);
    const std::string self = id % 2 ? kStack4 : kStack6;
    int d = MeshSocket(Family(self), SOCK_DGRAM);
    ASSERT_TRUE(ask(d, self, id));
    Bytes a = answer(d);
    close(d);
    ASSERT_FALSE(a.empty()) << strerror(errno);
    ExpectAnswer(a, id);
  }
  int d = MeshSocket(AF_INET, SOCK_DGRAM);
  ASSERT_TRUE(ask(d, kStack4, 101) && ask(d, kStack4, 102));
  std::set<uint64_t> ids;
  for (int i = 0; i < 2; ++i) {
    Bytes a = answer(d);
    ASSERT_GE(a.size(), 2u) << strerror(errno);
    ids.insert(LoadBE(ByteView(a).first(2)));
  }
  close(d);
  EXPECT_EQ(ids, (std::set<uint64_t>{101, 102}));

  int c = MeshConnect(kServer4, 7900);
  ASSERT_GE(c, 0) << strerror(-c);
  ASSERT_TRUE(KernelSendAll(c, View("ping")));
  char b[8];
  EXPECT_EQ(recv(c, b, sizeof b, 0), 4);
  close(c);
  EXPECT_TRUE(Eventually([&] { return gw_->Flows() == 0; }));

  // A nameserver that never answers.
  WriteResolv(std::string("nameserver ") + kSilent4 + "\n");
  d = MeshSocket(AF_INET, SOCK_DGRAM);
  ASSERT_TRUE(ask(d, kStack4, 103));
  EXPECT_TRUE(Eventually([&] { return gw_->Flows() == 1; }));
  EXPECT_TRUE(Eventually([&] { return gw_->Flows() == 0; }));
  close(d);
}

TEST_F(GatewayTest, CloseWaitsForEveryFlow) {
  StartGateway();
  TcpServer server(7700, Echo);
  int u = InternetUdp(7701);
  ASSERT_GE(u, 0);
  std::vector<int> clients;
  for (int i = 0; i < 4; ++i) {
    int c = MeshConnect(i % 2 ? kServer6 : kServer4, 7700);
    ASSERT_GE(c, 0) << strerror(-c);
    clients.push_back(c);
  }
  // Each TCP client keeps data flowing while the gateway closes.
  std::atomic<bool> stop{false};
  std::vector<std::thread> talkers;
  for (int c : clients) {
    talkers.emplace_back([c, &stop] {
      char b[512] = {};
      while (!stop && send(c, b, sizeof b, MSG_NOSIGNAL) > 0 && recv(c, b, sizeof b, 0) > 0) {
      }
    });
  }
  int d = MeshSocket(AF_INET6, SOCK_DGRAM);
  socklen_t sl;
  auto to = SockAddr(kServer6, 7701, &sl);
  ASSERT_EQ(sendto(d, "u", 1, 0, reinterpret_cast<sockaddr*>(&to), sl), 1);
  char b[8];
  ASSERT_EQ(recv(u, b, sizeof b, 0), 1);
  EXPECT_TRUE(Eventually([&] { return gw_->Flows() == 5; }));

  gw_->Close();
  EXPECT_EQ(gw_->Flows(), 0);
  gw_->Close();    // at once
  gw_->Set(true);  // no effect after Close
  EXPECT_EQ(MeshConnect(kServer4, 7700), -ECONNREFUSED);
  stop = true;
  for (auto& t : talkers) t.join();  // each ended by the reset of its flow
  for (int c : clients) close(c);
  close(d);
  close(u);
}

}  // namespace
}  // namespace kestle::ipstack::testing
