// Host sockets over loopback: streams with half-close, datagrams, deadlines, Close from another
// thread, and dialing with a context.
#include "internal/base/socket.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>

namespace kestle {
namespace {

using namespace std::chrono_literals;

std::string Str(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

std::string ReadAll(Conn& c) {
  std::string out;
  uint8_t buf[1024];
  for (;;) {
    auto n = c.Read(buf);
    if (!n) {
      EXPECT_TRUE(n.error().Is(ErrEOF)) << n.error().Text();
      return out;
    }
    out.append(reinterpret_cast<char*>(buf), *n);
  }
}

// Runs fn and returns how long it took.
template <class F>
Duration Timed(F&& fn) {
  auto start = Clock::now();
  fn();
  return Clock::now() - start;
}

class StreamTest : public ::testing::TestWithParam<const char*> {};

// Both directions carry data, each side half-closes on its own, and the addresses match across.
TEST_P(StreamTest, HalfCloseBothWaysAndAddresses) {
  auto ln = ListenTCP("tcp", GetParam());
  ASSERT_TRUE(ln) << ln.error().Text();
  auto accepted = std::async(std::launch::async, [&] { return (*ln)->Accept(); });
  auto c = DialSocket(Context::Background(), "tcp", (*ln)->Addr().String());
  ASSERT_TRUE(c) << c.error().Text();
  auto s = accepted.get();
  ASSERT_TRUE(s) << s.error().Text();
  SocketConn& client = **c;
  SocketConn& server = **s;
  EXPECT_EQ(client.RemoteAddr(), (*ln)->Addr());
  EXPECT_EQ(server.RemoteAddr(), client.LocalAddr());
  EXPECT_EQ(server.LocalAddr(), client.RemoteAddr());

  ASSERT_TRUE(client.Write(View("hello")));
  ASSERT_FALSE(client.CloseWrite());
  EXPECT_EQ(ReadAll(server), "hello");  // end of stream after the data
  // The half-closed client still reads.
  std::string big(1 << 20, 'x');
  auto sent = std::async(std::launch::async, [&] {
    auto n = server.Write(View(big));
    server.CloseWrite();
    return n;
  });
  EXPECT_EQ(ReadAll(client), big);
  ASSERT_TRUE(sent.get());
}

INSTANTIATE_TEST_SUITE_P(Loopback, StreamTest, ::testing::Values("127.0.0.1:0", "[::1]:0"));

TEST(SocketTest, CloseFromAnotherThreadEndsBlockedCalls) {
  auto ln = ListenTCP("tcp4", "127.0.0.1:0");
  ASSERT_TRUE(ln);
  auto c = DialSocket(Context::Background(), "tcp", (*ln)->Addr().String());
  ASSERT_TRUE(c);
  auto s = (*ln)->Accept();
  ASSERT_TRUE(s);

  std::atomic<int> started = 0;
  auto blockedRead = std::async(std::launch::async, [&] {
    uint8_t b[16];
    ++started;
    return (*c)->Read(b);
  });
  // On a second pair the test reads one byte and then no more, so a write far larger than the
  // socket buffers has begun (the byte arrived) and then blocks.
  auto c2 = DialSocket(Context::Background(), "tcp", (*ln)->Addr().String());
  ASSERT_TRUE(c2);
  auto s2 = (*ln)->Accept();
  ASSERT_TRUE(s2);
  const Bytes big(64 << 20, 'w');
  auto blockedWrite = std::async(std::launch::async, [&] { return (*s2)->Write(big); });
  auto blockedAccept = std::async(std::launch::async, [&] {
    ++started;
    return (*ln)->Accept();
  });
  uint8_t first;
  ASSERT_EQ((*c2)->Read({&first, 1}).value_or(0), 1u);
  while (started < 2) std::this_thread::yield();
  Duration took = Timed([&] {
    (*c)->Close();
    (*ln)->Close();
    (*s2)->Close();
    auto w = blockedWrite.get();
    ASSERT_FALSE(w);
    EXPECT_TRUE(w.error().Is(ErrNetClosed)) << w.error().Text();
    auto r = blockedRead.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrNetClosed)) << r.error().Text();
    auto a = blockedAccept.get();
    ASSERT_FALSE(a);
    EXPECT_TRUE(a.error().Is(ErrNetClosed)) << a.error().Text();
  });
  EXPECT_LT(took, 500ms);
  // Closed is final and idempotent.
  EXPECT_FALSE((*c)->Close());
  EXPECT_TRUE((*c)->Write(View("x")).error().Is(ErrNetClosed));
}

TEST(SocketTest, Deadlines) {
  auto ln = ListenTCP("tcp", "127.0.0.1:0");
  ASSERT_TRUE(ln);
  auto c = DialSocket(Context::Background(), "tcp", (*ln)->Addr().String());
  ASSERT_TRUE(c);
  auto s = (*ln)->Accept();
  ASSERT_TRUE(s);
  SocketConn& conn = **c;
  uint8_t b[8];

  // A deadline ends a blocked read with ErrTimeout.
  conn.SetReadDeadline(Clock::now() + 150ms);
  Duration took = Timed([&] {
    auto r = conn.Read(b);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrTimeout)) << r.error().Text();
  });
  EXPECT_GE(took, 140ms);
  EXPECT_LT(took, 1s);

  // Moving the deadline into the past wakes a reader that is already blocked.
  conn.SetReadDeadline(std::nullopt);
  auto blocked = std::async(std::launch::async, [&] { return conn.Read(b); });
  std::this_thread::sleep_for(100ms);
  took = Timed([&] {
    conn.SetReadDeadline(Clock::now() - 1s);
    auto r = blocked.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrTimeout));
  });
  EXPECT_LT(took, 500ms);

  // Extending a deadline while blocked keeps the reader waiting for data.
  conn.SetReadDeadline(Clock::now() + 100ms);
  auto waiting = std::async(std::launch::async, [&] { return conn.Read(b); });
  std::this_thread::sleep_for(20ms);
  conn.SetReadDeadline(Clock::now() + 5s);
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE((*s)->Write(View("late")));
  auto r = waiting.get();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(Str({b, *r}), "late");

  // Without a deadline reads work again; a write deadline does not affect reads.
  conn.SetReadDeadline(std::nullopt);
  conn.SetWriteDeadline(Clock::now() - 1s);
  EXPECT_TRUE(conn.Write(View("x")).error().Is(ErrTimeout));
  ASSERT_TRUE((*s)->Write(View("ok")));
  r = conn.Read(b);
  ASSERT_TRUE(r);
  EXPECT_EQ(Str({b, *r}), "ok");
}

TEST(SocketTest, Datagrams) {
  auto srv = ListenUDP("udp", "127.0.0.1:0");
  ASSERT_TRUE(srv) << srv.error().Text();
  EXPECT_FALSE((*srv)->RemoteAddr().ip.Valid());
  auto c = DialSocket(Context::Background(), "udp", (*srv)->LocalAddr().String());
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_FALSE((*c)->IsStream());

  ASSERT_TRUE((*c)->Write(View("one")));
  ASSERT_TRUE((*c)->Write(ByteView()));  // an empty datagram is a datagram
  uint8_t b[2048];
  auto got = (*srv)->ReadFrom(b);
  ASSERT_TRUE(got);
  EXPECT_EQ(Str({b, got->first}), "one");
  EXPECT_EQ(got->second, (*c)->LocalAddr());
  got = (*srv)->ReadFrom(b);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, 0u);

  ASSERT_TRUE((*srv)->WriteTo(View("reply"), (*c)->LocalAddr()));
  auto r = (*c)->Read(b);
  ASSERT_TRUE(r);
  EXPECT_EQ(Str({b, *r}), "reply");
  EXPECT_TRUE((*c)->CloseWrite());  // no half-close for datagrams

  // A dual-stack socket sends to an IPv4 address; the reply comes from the mapped form.
  auto dual = ListenUDP("udp", ":0");
  ASSERT_TRUE(dual) << dual.error().Text();
  ASSERT_TRUE((*dual)->WriteTo(View("v4"), (*srv)->LocalAddr()));
  got = (*srv)->ReadFrom(b);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->second.port, (*dual)->LocalAddr().port);

  (*srv)->SetReadDeadline(Clock::now() + 50ms);
  EXPECT_TRUE((*srv)->ReadFrom(b).error().Is(ErrTimeout));
}

// A listener whose queue is full leaves new connection attempts pending, so a dial can be seen to
// give up when its context ends.
int FullListener(uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), len);
  ::listen(fd, 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

TEST(SocketTest, DialHonoursTheContext) {
  uint16_t port = 0;
  int lfd = FullListener(port);
  std::string addr = "127.0.0.1:" + std::to_string(port);
  std::vector<std::unique_ptr<SocketConn>> fillers;
  // Fill the accept queue; the next attempts stay pending.
  for (int i = 0; i < 4; ++i) {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 200ms);
    auto c = DialSocket(ctx, "tcp", addr);
    if (!c) break;
    fillers.push_back(std::move(*c));
  }
  {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 300ms);
    Duration took;
    Result<std::unique_ptr<SocketConn>> c;
    took = Timed([&] { c = DialSocket(ctx, "tcp", addr); });
    ASSERT_FALSE(c);
    EXPECT_TRUE(c.error().Is(ErrDeadlineExceeded)) << c.error().Text();
    EXPECT_EQ(c.error().Text(), "dial tcp " + addr + ": context deadline exceeded");
    EXPECT_LT(took, 2s);
  }
  {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    auto pending = std::async(std::launch::async, [&, ctx = ctx] { return DialSocket(ctx, "tcp", addr); });
    std::this_thread::sleep_for(100ms);
    cancel();
    auto took = Timed([&] {
      auto c = pending.get();
      ASSERT_FALSE(c);
      EXPECT_TRUE(c.error().Is(ErrCanceled)) << c.error().Text();
    });
    EXPECT_LT(took, 500ms);
  }
  ::close(lfd);
}

TEST(SocketTest, DialErrorsAndNames) {
  // A closed port: the error names the network, the address and the refusal.
  auto ln = ListenTCP("tcp", "127.0.0.1:0");
  ASSERT_TRUE(ln);
  std::string closed = (*ln)->Addr().String();
  (*ln)->Close();
  auto c = DialSocket(Context::Background(), "tcp", closed);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "dial tcp " + closed + ": connect: connection refused");

  struct Case {
    const char* network;
    const char* address;
    const char* error;
  } cases[] = {
      {"tcp", "127.0.0.1", "dial tcp 127.0.0.1: address 127.0.0.1: missing port in address"},
      {"tcp", "127.0.0.1:http", "dial tcp 127.0.0.1:http: address http: unknown port"},
      {"tcp", "127.0.0.1:65536", "dial tcp 127.0.0.1:65536: address 65536: unknown port"},
      {"sctp", "127.0.0.1:1", "dial sctp: unknown network sctp"},
      {"tcp6", "127.0.0.1:1", "dial tcp6 127.0.0.1:1: lookup 127.0.0.1: no suitable address"},
  };
  for (const auto& k : cases) {
    auto r = DialSocket(Context::Background(), k.network, k.address);
    ASSERT_FALSE(r) << k.address;
    EXPECT_EQ(r.error().Text(), k.error);
  }

  // localhost resolves from the hosts file; a refused first address falls through to the next.
  auto v4 = ListenTCP("tcp4", "127.0.0.1:0");
  ASSERT_TRUE(v4);
  auto accepted = std::async(std::launch::async, [&] { return (*v4)->Accept(); });
  SystemDialer dialer;
  auto byName = dialer.DialContext(Context::Background(), "tcp", "localhost:" + std::to_string((*v4)->Addr().port));
  ASSERT_TRUE(byName) << byName.error().Text();
  EXPECT_EQ((*byName)->RemoteAddr(), (*v4)->Addr());
  ASSERT_TRUE(accepted.get());
  auto lookup = LookupIP(Context::Background(), "ip4", "localhost");
  ASSERT_TRUE(lookup);
  EXPECT_EQ(lookup->front(), IPAddr::V4(127, 0, 0, 1));
}

}  // namespace
}  // namespace kestle
