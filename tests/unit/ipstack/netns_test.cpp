// The stack against the Linux kernel: a TUN device in a network namespace of this test process, with
// a pump between the TUN and the stack's link operations standing in for the engine. Needs root.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <map>

#include <gtest/gtest.h>

#include "internal/base/clocktest.h"
#include "tests/unit/ipstack/netns_fixture.h"

namespace kestle::ipstack::testing {
namespace {

using namespace std::chrono_literals;

constexpr size_t kMiB = 1 << 20;

class NetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    tun_ = NamespaceTun(&why);
    if (tun_ < 0) GTEST_SKIP() << why;
    Start();
  }
  void TearDown() override { Stop(); }

  void Start(std::string_view dns = "") {
    auto s = Stack::New({kStack4, kStack6}, 1280, minRTO_, dns, *time_);
    ASSERT_TRUE(s) << TextOf(s);
    stack_ = std::move(*s);
    pump_ = std::make_unique<Pump>(*stack_, tun_);
  }
  void Stop() {
    pump_.reset();
    if (stack_) stack_->Close();
    stack_.reset();
  }

  ConnPtr Dial(std::string_view network, std::string_view address) {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10s);
    auto c = stack_->DialContext(ctx, network, address);
    EXPECT_TRUE(c) << address << ": " << TextOf(c);
    return c ? std::move(*c) : nullptr;
  }

  int tun_ = -1;
  Duration minRTO_ = 5s;
  TimeSource* time_ = &SystemTime();
  std::unique_ptr<Stack> stack_;
  std::unique_ptr<Pump> pump_;
};

// Writes n pattern bytes to a Conn.
bool WritePattern(Conn& c, size_t n, uint32_t seed) {
  std::vector<uint8_t> buf(10000);
  for (size_t off = 0; off < n;) {
    size_t k = std::min(buf.size(), n - off);
    for (size_t i = 0; i < k; ++i) buf[i] = Pattern(off + i, seed);
    auto w = c.Write(ByteView(buf.data(), k));
    if (!w) return false;
    off += k;
  }
  return true;
}

// Reads a Conn to its end; returns the byte count, or -1 on a wrong byte or an error.
long ReadPattern(Conn& c, uint32_t seed) {
  std::vector<uint8_t> buf(7000);
  size_t got = 0;
  for (;;) {
    auto n = c.Read(buf);
    if (!n) return n.error().Is(ErrEOF) ? static_cast<long>(got) : -1;
    for (size_t i = 0; i < *n; ++i)
      if (buf[i] != Pattern(got + i, seed)) return -1;
    got += *n;
  }
}

long KernelReadPattern(int fd, uint32_t seed) {
  std::vector<uint8_t> buf(65536);
  size_t got = 0;
  for (;;) {
    ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n == 0) return static_cast<long>(got);
    if (n < 0) return -1;
    for (ssize_t i = 0; i < n; ++i)
      if (buf[i] != Pattern(got + i, seed)) return -1;
    got += n;
  }
}

bool KernelWritePattern(int fd, size_t n, uint32_t seed) {
  std::vector<uint8_t> buf(16384);
  for (size_t off = 0; off < n;) {
    size_t k = std::min(buf.size(), n - off);
    for (size_t i = 0; i < k; ++i) buf[i] = Pattern(off + i, seed);
    for (size_t done = 0; done < k;) {
      ssize_t w = send(fd, buf.data() + done, k - done, MSG_NOSIGNAL);
      if (w <= 0) return false;
      done += w;
    }
    off += k;
  }
  return true;
}

struct BulkCase {
  const char* kernel;
  bool stackClosesFirst;  // else the kernel half-closes first
  int port;
};

class TcpBulk : public NetnsTest, public ::testing::WithParamInterface<BulkCase> {};

TEST_P(TcpBulk, OneMiBEachWayWithHalfClose) {
  const BulkCase& p = GetParam();
  int l = Listen(p.port);
  ASSERT_GE(l, 0);
  // Every packet leaves as the mesh's header compression expects it: TTL or hop limit 64, and DF on
  // IPv4 (whose checksum the kernel checks).
  std::atomic<int> packets{0}, unusual{0};
  pump_->SetDrop([&](ByteView pkt) {
    packets++;
    bool usual = (pkt[0] >> 4) == 6 ? pkt[7] == 64 : pkt[8] == 64 && pkt[6] == 0x40 && pkt[7] == 0;
    if (!usual) unusual++;
    return false;
  });
  long kernelGot = -2;
  bool kernelSent = false;
  std::string peer;
  std::thread kernel([&] {
    int fd = Accept(l, &peer);
    if (fd < 0) return;
    if (p.stackClosesFirst) {
      kernelGot = KernelReadPattern(fd, 1);
      kernelSent = KernelWritePattern(fd, kMiB, 2);
    } else {
      kernelSent = KernelWritePattern(fd, kMiB, 2);
      shutdown(fd, SHUT_WR);
      kernelGot = KernelReadPattern(fd, 1);
    }
    close(fd);
  });
  auto c = Dial("tcp", JoinHostPort(p.kernel, std::to_string(p.port)));
  long stackGot = -2;
  if (c) {
    if (p.stackClosesFirst) {
      EXPECT_TRUE(WritePattern(*c, kMiB, 1));
      EXPECT_FALSE(c->CloseWrite());
      stackGot = ReadPattern(*c, 2);  // reading goes on after our FIN
    } else {
      stackGot = ReadPattern(*c, 2);  // to the kernel's FIN
      EXPECT_TRUE(WritePattern(*c, kMiB, 1));
      EXPECT_FALSE(c->CloseWrite());
    }
  }
  kernel.join();
  close(l);
  pump_->SetDrop(nullptr);
  EXPECT_GT(packets, 0);
  EXPECT_EQ(unusual, 0);
  EXPECT_EQ(stackGot, static_cast<long>(kMiB));
  EXPECT_EQ(kernelGot, static_cast<long>(kMiB));
  EXPECT_TRUE(kernelSent);
  ASSERT_TRUE(c);
  std::string self = std::string(p.kernel).find(':') == std::string::npos ? kStack4 : kStack6;
  EXPECT_EQ(peer, c->LocalAddr().String());
  EXPECT_EQ(c->LocalAddr().ip.String(), self);
  EXPECT_EQ(c->RemoteAddr().String(), JoinHostPort(p.kernel, std::to_string(p.port)));
  EXPECT_EQ(c->Write(View("x")).error().Text(), "broken pipe");
  EXPECT_FALSE(c->Close());
}

INSTANTIATE_TEST_SUITE_P(Families, TcpBulk,
                         ::testing::Values(BulkCase{kKernel4, true, 7001}, BulkCase{kKernel4, false, 7002},
                                           BulkCase{kKernel6, true, 7003}, BulkCase{kKernel6, false, 7004}),
                         [](const auto& info) {
                           return std::string(info.param.kernel[2] == '.' ? "IPv4" : "IPv6") +
                                  (info.param.stackClosesFirst ? "StackClosesFirst" : "KernelClosesFirst");
                         });

TEST_F(NetnsTest, ManyConnectionsAtOnce) {
  constexpr int kConns = 16;
  constexpr size_t kBytes = 128 * 1024;
  int l = Listen(7600);
  ASSERT_GE(l, 0);
  std::vector<std::thread> echoes;
  std::thread acceptor([&] {
    for (int i = 0; i < kConns; ++i) {
      int fd = Accept(l);
      if (fd < 0) return;
      echoes.emplace_back([fd] {
        char b[8192];
        for (ssize_t n; (n = recv(fd, b, sizeof b, 0)) > 0;) send(fd, b, n, MSG_NOSIGNAL);
        shutdown(fd, SHUT_WR);
        close(fd);
      });
    }
  });
  std::atomic<int> ok{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kConns; ++i) {
    clients.emplace_back([&, i] {
      auto c = stack_->DialContext(Context::Background(), "tcp", i % 2 ? "[fd12:3456:789a::1]:7600" : "10.77.0.1:7600");
      if (!c) return;
      auto seed = static_cast<uint32_t>(100 + i);
      std::thread writer([&] {
        if (WritePattern(**c, kBytes, seed)) (void)(*c)->CloseWrite();
      });
      long got = ReadPattern(**c, seed);
      writer.join();
      if (got == static_cast<long>(kBytes)) ok++;
    });
  }
  for (auto& t : clients) t.join();
  acceptor.join();
  for (auto& t : echoes) t.join();
  close(l);
  EXPECT_EQ(ok, kConns);
}

TEST_F(NetnsTest, MappedAddressLeavesAsIPv4) {
  int l = Listen(7100);
  ASSERT_GE(l, 0);
  std::string peer, local;
  std::thread kernel([&] {
    int fd = Accept(l, &peer);
    if (fd < 0) return;
    sockaddr_storage ss{};
    socklen_t sl = sizeof ss;
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &sl);
    local = PeerOf(ss);
    KernelWritePattern(fd, 10, 3);
    close(fd);
  });
  auto c = Dial("tcp6", "[::ffff:10.77.1.2]:7100");
  kernel.join();
  close(l);
  ASSERT_TRUE(c);
  EXPECT_EQ(ReadPattern(*c, 3), 10);
  EXPECT_EQ(c->RemoteAddr().String(), "10.77.1.2:7100");
  // The kernel got an IPv4 connection (its dual-stack socket would show IPv6 peers in brackets).
  EXPECT_EQ(local, "10.77.1.2:7100");
  EXPECT_EQ(peer, "10.78.1.2:" + std::to_string(c->LocalAddr().port));
}

TEST_F(NetnsTest, DialCancellation) {
  // 10.77.9.9 is on the TUN's subnet but nobody's: the kernel drops the SYN.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(300ms);
    cancel();
  });
  auto start = Clock::now();
  auto c = stack_->DialContext(ctx, "tcp", "10.77.9.9:80");
  auto took = Clock::now() - start;
  canceller.join();
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(ErrCanceled)) << c.error().Text();
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 2s);

  auto [timed, stop] = Context::WithTimeout(Context::Background(), 300ms);
  auto d = stack_->DialContext(timed, "tcp", "[fd12:3456:789a::99]:80");
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().Is(ErrDeadlineExceeded)) << d.error().Text();

  // A refused connection is an error of its own.
  auto r = stack_->DialContext(Context::Background(), "tcp", "10.77.0.1:9");
  EXPECT_EQ(TextOf(r), "dial tcp 10.77.0.1:9: connection refused");
}

TEST_F(NetnsTest, DeadlinesAndCloseWakeBlockedCalls) {
  int l = Listen(7200, 4096);  // a small window, and the kernel side never reads
  ASSERT_GE(l, 0);
  int held = -1;
  std::thread kernel([&] { held = Accept(l); });
  auto c = Dial("tcp", "10.77.0.1:7200");
  kernel.join();
  ASSERT_TRUE(c);
  uint8_t b[16];

  c->SetReadDeadline(Clock::now() + 200ms);
  auto start = Clock::now();
  EXPECT_EQ(c->Read(b).error(), ErrTimeout);
  EXPECT_GE(Clock::now() - start, 190ms);
  EXPECT_LT(Clock::now() - start, 2s);
  c->SetReadDeadline(Clock::now() - 1s);
  EXPECT_EQ(c->Read(b).error(), ErrTimeout);
  c->SetReadDeadline(std::nullopt);

  Bytes big(4 * kMiB);
  c->SetWriteDeadline(Clock::now() + 300ms);
  start = Clock::now();
  EXPECT_EQ(c->Write(big).error(), ErrTimeout);
  EXPECT_LT(Clock::now() - start, 3s);
  c->SetWriteDeadline(std::nullopt);

  // A deadline moved into the past ends a call already waiting.
  std::thread late([&] {
    std::this_thread::sleep_for(150ms);
    c->SetReadDeadline(Clock::now());
  });
  EXPECT_EQ(c->Read(b).error(), ErrTimeout);
  late.join();
  c->SetReadDeadline(std::nullopt);
  // The same for a write blocked on the full window (closed after 3 s should it go on waiting).
  std::atomic<bool> writeReturned{false};
  std::thread lateWrite([&] {
    std::this_thread::sleep_for(150ms);
    c->SetWriteDeadline(Clock::now());
    for (int i = 0; i < 300 && !writeReturned; ++i) std::this_thread::sleep_for(10ms);
    if (!writeReturned) c->Close();
  });
  EXPECT_EQ(c->Write(big).error(), ErrTimeout);
  writeReturned = true;
  lateWrite.join();
  ASSERT_EQ(c->Read(std::span<uint8_t>()), 0u) << "the connection was closed";
  c->SetWriteDeadline(std::nullopt);

  // Close from a third thread ends a blocked read and a blocked write at once.
  Error readErr, writeErr;
  Clock::time_point readDone, writeDone;
  std::thread reader([&] {
    readErr = c->Read(b).error();
    readDone = Clock::now();
  });
  std::thread writer([&] {
    writeErr = c->Write(big).error();
    writeDone = Clock::now();
  });
  std::this_thread::sleep_for(200ms);
  auto closed = Clock::now();
  c->Close();
  reader.join();
  writer.join();
  EXPECT_EQ(readErr, ErrNetClosed);
  EXPECT_EQ(writeErr, ErrNetClosed);
  EXPECT_LT(readDone - closed, 100ms);
  EXPECT_LT(writeDone - closed, 100ms);
  close(held);
  close(l);
}

TEST_F(NetnsTest, UdpBothWaysAndTheInputHook) {
  int k = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int zero = 0;
  setsockopt(k, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(5300);
  ASSERT_EQ(bind(k, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  timeval tv{5, 0};
  setsockopt(k, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  for (const char* kernel : {kKernel4, kKernel6}) {
    SCOPED_TRACE(kernel);
    auto c = Dial("udp", JoinHostPort(kernel, "5300"));
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Write(View("ping")));
    char buf[64];
    sockaddr_storage from{};
    socklen_t fl = sizeof from;
    ssize_t n = recvfrom(k, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
    ASSERT_EQ(n, 4);
    EXPECT_EQ(std::string(buf, 4), "ping");
    EXPECT_EQ(PeerOf(from), c->LocalAddr().String());
    ASSERT_EQ(sendto(k, "pong", 4, 0, reinterpret_cast<sockaddr*>(&from), fl), 4);
    uint8_t r[64];
    c->SetReadDeadline(Clock::now() + 5s);
    auto got = c->Read(r);
    ASSERT_TRUE(got) << TextOf(got);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(r), *got), "pong");

    // A connected endpoint hears only its peer.
    int other = socket(from.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sendto(other, "stranger", 8, 0, reinterpret_cast<sockaddr*>(&from), fl);
    close(other);
    // The gateway's seam sees packets before lwIP and can take them away.
    std::atomic<int> seen_by_hook{0};
    stack_->SetInputHook([&](ByteView pkt) {
      seen_by_hook++;
      std::string_view s(reinterpret_cast<const char*>(pkt.data()), pkt.size());
      return s.ends_with("hooked");
    });
    sendto(k, "hooked", 6, 0, reinterpret_cast<sockaddr*>(&from), fl);
    sendto(k, "after", 5, 0, reinterpret_cast<sockaddr*>(&from), fl);
    got = c->Read(r);
    ASSERT_TRUE(got) << TextOf(got);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(r), *got), "after");
    EXPECT_GE(seen_by_hook, 2);
    stack_->SetInputHook(nullptr);
  }
  close(k);
}

TEST_F(NetnsTest, AnswersPings) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "ICMPv6" : "ICMPv4");
    int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_RAW | SOCK_CLOEXEC,
                    v6 ? static_cast<int>(IPPROTO_ICMPV6) : static_cast<int>(IPPROTO_ICMP));
    ASSERT_GE(fd, 0);
    timeval tv{0, 200000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    uint8_t req[16] = {
        static_cast<uint8_t>(v6 ? 128 : 8), 0, 0, 0, 0x4b, 0x53, 0, 1, 'k', 'e', 's', 't', 'l', 'e', '!', '!'};
    if (!v6) {  // the kernel fills in only ICMPv6 checksums
      uint32_t sum = 0;
      for (size_t i = 0; i < sizeof req; i += 2) sum += req[i] << 8 | req[i + 1];
      while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
      req[2] = static_cast<uint8_t>(~sum >> 8);
      req[3] = static_cast<uint8_t>(~sum);
    }
    socklen_t sl;
    auto to = SockAddr(v6 ? kStack6 : kStack4, 0, &sl);
    ASSERT_EQ(sendto(fd, req, sizeof req, 0, reinterpret_cast<sockaddr*>(&to), sl), static_cast<ssize_t>(sizeof req));
    bool answered = false;
    uint8_t buf[1500];
    for (int i = 0; i < 10 && !answered; ++i) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) continue;
      size_t off = v6 ? 0 : (buf[0] & 0x0f) * 4;  // IPv4 raw sockets deliver the IP header too
      if (static_cast<size_t>(n) >= off + sizeof req && buf[off] == (v6 ? 129 : 0) && buf[off + 4] == 0x4b &&
          buf[off + 5] == 0x53)
        answered = true;
    }
    close(fd);
    EXPECT_TRUE(answered);
  }
}

// dnsmasq inside the namespace, stopped when the test ends.
class Dnsmasq {
 public:
  explicit Dnsmasq(const std::vector<std::string>& args) {
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives a crashed test (it would keep the namespace)
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>("dnsmasq"));
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execvp("dnsmasq", argv.data());
      _exit(127);
    }
  }
  ~Dnsmasq() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  // Waits until it answers on TCP port 53.
  bool Ready() {
    for (int i = 0; i < 100; ++i) {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      socklen_t sl;
      auto sa = SockAddr(kKernel4, 53, &sl);
      bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sa), sl) == 0;
      close(fd);
      if (ok) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
};

TEST_F(NetnsTest, NamesResolvedThroughDnsmasq) {
  // big.test has 60 A records: more than a 512-byte UDP answer holds, so the answer comes back
  // truncated and the resolver asks again over TCP. Every 10.77.3.x is local to the kernel.
  ASSERT_TRUE(Sh("ip route add local 10.77.3.0/24 dev lo"));
  char hosts[] = "/tmp/ipstack-hosts-XXXXXX";
  int hfd = mkstemp(hosts);
  ASSERT_GE(hfd, 0);
  {
    std::string text;
    for (int i = 1; i <= 60; ++i) text += "10.77.3." + std::to_string(i) + " big.test\n";
    ASSERT_EQ(write(hfd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    fchmod(hfd, 0644);
    close(hfd);
  }
  struct Unlink {
    const char* p;
    ~Unlink() { unlink(p); }
  } unlinkHosts{hosts};
  Dnsmasq dns({"--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts", "--pid-file=",
               "--user=root", "--local=/test/", "--bind-interfaces", "--listen-address=10.77.0.1", "--port=53",
               "--host-record=svc.test,10.77.0.1,fd12:3456:789a::1", std::string("--addn-hosts=") + hosts});
  ASSERT_TRUE(dns.Ready()) << "dnsmasq did not start";

  Stop();
  Start("10.77.0.1:53");
  std::atomic<int> dnsSyns{0};
  pump_->SetDrop([&](ByteView p) {
    if (p.size() >= 40 && p[0] == 0x45 && p[9] == 6 && LoadBE(p.subspan(22, 2)) == 53 && (p[33] & 0x02)) dnsSyns++;
    return false;
  });

  int l = Listen(7300);
  ASSERT_GE(l, 0);
  std::string peer;
  std::thread kernel([&] {
    for (int i = 0; i < 3; ++i) close(Accept(l, i == 0 ? &peer : nullptr));
  });
  // IPv4 addresses come first.
  auto c = Dial("tcp", "svc.test:7300");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->RemoteAddr().String(), "10.77.0.1:7300");
  EXPECT_EQ(dnsSyns, 0) << "a small answer needs no TCP";

  auto big = Dial("tcp", "big.test:7300");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->RemoteAddr().String().rfind("10.77.3.", 0), 0u) << big->RemoteAddr().String();
  EXPECT_GE(dnsSyns, 1) << "the truncated answer was not asked again over TCP";

  EXPECT_EQ(TextOf(stack_->DialContext(Context::Background(), "tcp", "nosuch.test:80")),
            "lookup nosuch.test on 10.77.0.1:53: no such host");

  // The mesh resolver asks for its server on every connection.
  std::atomic<int> asked{0};
  stack_->SetMeshResolver([&]() -> Result<AddrPort> {
    asked++;
    return AddrPort{IPAddr::V4(10, 77, 0, 1), 53};
  });
  auto m = Dial("tcp", "svc.test.:7300");
  ASSERT_TRUE(m);
  EXPECT_GE(asked, 2);  // one for A, one for AAAA
  kernel.join();
  close(l);
}

// The stack on a clock the test moves: a retransmission timeout is measured exactly, and passes in
// no time. The kernel's side runs as ever; the test waits for what it does.
class SteppedNetnsTest : public NetnsTest {
 protected:
  void SetUp() override {
    time_ = &clock_;
    NetnsTest::SetUp();
    if (IsSkipped()) return;
    pump_->SetSeen([this](ByteView p) {  // the kernel's acknowledgements, by our port
      if (p.size() < 40 || p[0] != 0x45 || p[9] != 6 || !(p[33] & 0x10)) return;
      std::lock_guard g(mu_);
      auto port = static_cast<uint16_t>(LoadBE(p.subspan(22, 2)));
      auto ack = static_cast<uint32_t>(LoadBE(p.subspan(28, 4)));
      auto it = acked_.find(port);
      if (it == acked_.end() || static_cast<int32_t>(ack - it->second) > 0) acked_[port] = ack;
      cv_.notify_all();
    });
  }

  // Moves the stack's clock in steps of kStep, each of which has run the timers it made due, until
  // done() or `limit`.
  void StepUntil(const std::function<bool()>& done, Duration limit) {
    for (Duration moved{}; !done() && moved < limit; moved += kStep) clock_.Advance(kStep);
  }
  // lwIP sets its 250 ms timer again from the time it ran: steps that divide 250 ms keep its period.
  static constexpr Duration kStep = 50ms;
  // Waits until the stack has taken in the kernel's acknowledgement of everything before `seq` sent
  // from our port `port`.
  bool AwaitAcked(uint16_t port, uint32_t seq) {
    std::unique_lock g(mu_);
    return cv_.wait_for(g, 15s, [&] {
      auto it = acked_.find(port);
      return it != acked_.end() && static_cast<int32_t>(it->second - seq) >= 0;
    });
  }

  ManualTime clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<uint16_t, uint32_t> acked_;
};

class RtoTest : public SteppedNetnsTest, public ::testing::WithParamInterface<Duration> {
 protected:
  void SetUp() override {
    minRTO_ = GetParam();
    SteppedNetnsTest::SetUp();
  }
};

TEST_P(RtoTest, DroppedSegmentIsRetransmittedNoSoonerThanMinRTO) {
  int l = Listen(7400);
  ASSERT_GE(l, 0);
  int fd = -1;
  std::thread kernel([&] { fd = Accept(l); });
  auto c = Dial("tcp", "10.77.0.1:7400");
  kernel.join();
  ASSERT_TRUE(c);
  ASSERT_GE(fd, 0);
  std::mutex mu;
  std::condition_variable cv;
  size_t received = 0;
  std::thread drain([&] {
    char b[4096];
    for (ssize_t n; (n = recv(fd, b, sizeof b, 0)) > 0;) {
      std::lock_guard g(mu);
      received += static_cast<size_t>(n);
      cv.notify_all();
    }
  });
  std::optional<uint32_t> firstSeq, droppedSeq;
  Time droppedAt;
  bool dropping = false, resent = false;
  const uint16_t port = c->LocalAddr().port;
  pump_->SetDrop([&](ByteView p) {
    if (p.size() < 40 || p[0] != 0x45 || p[9] != 6 || LoadBE(p.subspan(20, 2)) != port) return false;
    size_t payload = p.size() - 20 - (p[32] >> 4) * 4;
    if (payload == 0) return false;
    auto seq = static_cast<uint32_t>(LoadBE(p.subspan(24, 4)));
    std::lock_guard g(mu);
    if (!firstSeq) firstSeq = seq;
    if (!dropping) return false;
    if (!droppedSeq) {
      droppedSeq = seq;
      droppedAt = clock_.Now();
      cv.notify_all();
      return true;
    }
    if (!resent && seq == *droppedSeq) {
      resent = true;
      cv.notify_all();
    }
    return false;
  });
  // Round-trip samples on this fast link would bring lwIP's own RTO far below the floor: each
  // write is taken and acknowledged before the clock moves on.
  for (size_t i = 1; i <= 20; ++i) {
    ASSERT_TRUE(c->Write(Bytes(100, 'a')));
    clock_.Advance(10ms);  // past the write's cork, which runs on the stack's clock
    uint32_t through;
    {
      std::unique_lock g(mu);
      ASSERT_TRUE(cv.wait_for(g, 10s, [&] { return received >= 100 * i; })) << "write " << i;
      through = *firstSeq + static_cast<uint32_t>(100 * i);
    }
    ASSERT_TRUE(AwaitAcked(port, through)) << "write " << i;
    clock_.Advance(10ms);
  }
  clock_.Pass(500ms, kStep);
  EXPECT_EQ(stack_->TCPRetransmissions(), 0u) << "everything was acknowledged";

  {
    std::lock_guard g(mu);
    dropping = true;
  }
  ASSERT_TRUE(c->Write(Bytes(100, 'b')));
  clock_.Advance(10ms);  // past the cork
  {
    std::unique_lock g(mu);
    ASSERT_TRUE(cv.wait_for(g, 10s, [&] { return droppedSeq.has_value(); }));
  }
  StepUntil([&] { return stack_->TCPRetransmissions() > 0; }, minRTO_ + 5s);
  {
    std::unique_lock g(mu);
    cv.wait_for(g, 10s, [&] { return resent; });
    ASSERT_TRUE(resent) << "the dropped segment was never sent again";
    auto delay = clock_.Now() - droppedAt;
    EXPECT_GE(delay, minRTO_);
    EXPECT_LT(delay, minRTO_ + 2s);
    EXPECT_EQ(stack_->TCPRetransmissions(), 1u);
    std::printf("retransmission after %.3f s (minimum RTO %.1f s)\n", std::chrono::duration<double>(delay).count(),
                std::chrono::duration<double>(minRTO_).count());
  }
  pump_->SetDrop(nullptr);
  c->Close();
  shutdown(fd, SHUT_RDWR);
  drain.join();
  close(fd);
  close(l);
}

TEST_P(RtoTest, DroppedSynIsSentAgainAndCounted) {
  int l = Listen(7420);
  ASSERT_GE(l, 0);
  std::atomic<int> syns{0};
  pump_->SetDrop([&](ByteView p) {
    bool syn = p.size() >= 40 && p[0] == 0x45 && p[9] == 6 && LoadBE(p.subspan(22, 2)) == 7420 && (p[33] & 0x02);
    return syn && ++syns == 1;
  });
  int fd = -1;
  std::thread kernel([&] { fd = Accept(l); });
  auto dialed = std::async(std::launch::async, [&] { return Dial("tcp", "10.77.0.1:7420"); });
  for (int i = 0; i < 1000 && syns == 0; ++i) std::this_thread::sleep_for(10ms);  // the pump's thread drops it
  ASSERT_EQ(syns, 1);
  const Time sent = clock_.Now();
  StepUntil([&] { return stack_->TCPRetransmissions() > 0; }, minRTO_ + 5s);
  EXPECT_GE(clock_.Now() - sent, minRTO_);
  auto c = dialed.get();
  kernel.join();
  pump_->SetDrop(nullptr);
  EXPECT_TRUE(c);
  EXPECT_EQ(syns, 2);
  EXPECT_EQ(stack_->TCPRetransmissions(), 1u);
  if (fd >= 0) close(fd);
  close(l);
}

// 1 s, and the engine's 5 s.
INSTANTIATE_TEST_SUITE_P(MinRTO, RtoTest, ::testing::Values(Duration(1s), Duration(5s)), [](const auto& info) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(info.param).count()) + "s";
});

// After Close, lwIP still delivers what was written and the FIN; the floor holds for that too,
// although the round-trip samples taken meanwhile would pull lwIP's own RTO far below it.
class RtoAfterCloseTest : public SteppedNetnsTest {
 protected:
  void SetUp() override {
    minRTO_ = 5s;
    SteppedNetnsTest::SetUp();
  }
};

TEST_F(RtoAfterCloseTest, FinOfAClosedConnectionIsRetransmittedNoSoonerThanMinRTO) {
  int l = Listen(7410, 1);  // the kernel's smallest receive buffer: our data waits in lwIP
  ASSERT_GE(l, 0);
  int fd = -1;
  std::thread kernel([&] { fd = Accept(l); });
  auto c = Dial("tcp", "10.77.0.1:7410");
  kernel.join();
  ASSERT_TRUE(c);
  ASSERT_GE(fd, 0);
  const uint16_t port = c->LocalAddr().port;
  std::mutex mu;
  std::condition_variable cv;
  Time droppedAt;
  uint32_t finSeq = 0;
  int fins = 0;
  pump_->SetDrop([&](ByteView p) {
    if (p.size() < 40 || p[0] != 0x45 || p[9] != 6 || LoadBE(p.subspan(20, 2)) != port || !(p[33] & 0x01)) return false;
    std::lock_guard g(mu);
    if (++fins == 1) {
      droppedAt = clock_.Now();
      finSeq = static_cast<uint32_t>(LoadBE(p.subspan(24, 4)));
      cv.notify_all();
      return true;
    }
    if (fins == 2) cv.notify_all();
    return false;
  });
  ASSERT_TRUE(c->Write(Bytes(8192, 'c')));
  c->Close();
  // The kernel reads slowly: each window it opens takes a segment out, and each ack a sample.
  size_t got = 0;
  std::thread reader([&] {
    char b[400];
    for (ssize_t n; (n = recv(fd, b, sizeof b, 0)) > 0;) {
      got += static_cast<size_t>(n);
      std::this_thread::sleep_for(30ms);
    }
  });
  {
    std::unique_lock g(mu);
    ASSERT_TRUE(cv.wait_for(g, 15s, [&] { return fins >= 1; })) << "no FIN";
  }
  ASSERT_TRUE(AwaitAcked(port, finSeq)) << "the data before the FIN";
  StepUntil([&] { return stack_->TCPRetransmissions() > 0; }, 15s);
  {
    std::unique_lock g(mu);
    cv.wait_for(g, 10s, [&] { return fins >= 2; });
    EXPECT_GE(fins, 2) << "the FIN was never sent again";
    if (fins >= 2) {
      auto delay = clock_.Now() - droppedAt;
      EXPECT_GE(delay, minRTO_);
      EXPECT_GE(stack_->TCPRetransmissions(), 1u);
      std::printf("FIN retransmitted after %.3f s\n", std::chrono::duration<double>(delay).count());
    }
  }
  pump_->SetDrop(nullptr);  // before the filter's state goes away, whatever happened
  reader.join();
  EXPECT_EQ(got, 8192u);
  close(fd);
  close(l);
}

TEST_F(NetnsTest, ThreeNewCloseCyclesWithTraffic) {
  int l = Listen(7500);
  ASSERT_GE(l, 0);
  int64_t afterFirst = 0;
  for (int cycle = 0; cycle < 3; ++cycle) {
    SCOPED_TRACE(cycle);
    if (cycle > 0) Start();
    std::atomic<int> kernelFd{-1};
    std::thread echo([&] {
      int fd = Accept(l);
      kernelFd = fd;
      if (fd < 0) return;
      char b[8192];
      for (ssize_t n; (n = recv(fd, b, sizeof b, 0)) > 0;) send(fd, b, n, MSG_NOSIGNAL);
      close(fd);
    });
    auto c = Dial("tcp", cycle == 1 ? "[fd12:3456:789a::1]:7500" : "10.77.0.1:7500");
    ASSERT_TRUE(c);
    auto u = Dial("udp", "10.77.0.1:5301");
    ASSERT_TRUE(u);
    ASSERT_TRUE(u->Write(View("x")));
    std::thread writer([&] { WritePattern(*c, 64 * 1024, 7); });
    std::vector<uint8_t> buf(4096);
    size_t got = 0;
    while (got < 64 * 1024) {
      auto n = c->Read(buf);
      ASSERT_TRUE(n) << TextOf(n);
      got += *n;
    }
    writer.join();
    // Closing the stack ends the connections still open; closing twice is harmless.
    Stop();
    stack_.reset();
    EXPECT_EQ(c->Read(buf).error(), ErrNetClosed);
    EXPECT_EQ(u->Read(buf).error(), ErrNetClosed);
    // The stack's reset stays in the closed link's queue; end the kernel side by hand.
    if (kernelFd >= 0) shutdown(kernelFd, SHUT_RDWR);
    echo.join();
    c.reset();
    u.reset();
    // lwIP's heap is back where the first cycle left it (its cyclic timers stay allocated).
    if (cycle == 0) afterFirst = LwipAllocations();
    std::printf("lwIP heap blocks after cycle %d: %lld\n", cycle, static_cast<long long>(LwipAllocations()));
    EXPECT_EQ(LwipAllocations(), afterFirst);
    EXPECT_LT(afterFirst, 16);
  }
  close(l);
}

}  // namespace
}  // namespace kestle::ipstack::testing
