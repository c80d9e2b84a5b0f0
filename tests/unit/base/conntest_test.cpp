// The in-memory connection pair keeps Conn's contract, and the dialer doubles do what they say.
#include "internal/base/conntest/conntest.h"

#include <gtest/gtest.h>

#include <future>
#include <string>

#include "internal/base/clocktest.h"

namespace kestle::conntest {
namespace {

using namespace std::chrono_literals;

TEST(Pipe, StreamsHalfClosesDeadlinesAndClose) {
  auto [a, b] = Pipe();
  EXPECT_EQ(a->RemoteAddr(), b->LocalAddr());
  auto reader = std::async(std::launch::async, [&b = b] {
    std::string got(12, '\0');
    Error e = ReadFull(*b, {reinterpret_cast<uint8_t*>(got.data()), got.size()});
    uint8_t more;
    return std::make_pair(e ? e.Text() : got, TextOf(b->Read({&more, 1})));
  });
  ASSERT_TRUE(a->Write(View("hello, ")));
  ASSERT_TRUE(a->Write(View("world")));
  ASSERT_EQ(a->CloseWrite(), Error());
  EXPECT_EQ(reader.get(), std::make_pair(std::string("hello, world"), std::string("EOF")));
  EXPECT_TRUE(a->Write(View("x")).error().Is(ErrClosedPipe));

  // The other direction stays open; a deadline ends a blocked read, a Close from another thread too.
  ASSERT_TRUE(b->Write(View("back")));
  uint8_t buf[8];
  EXPECT_EQ(a->Read(buf).value_or(0), 4u);
  a->SetReadDeadline(Clock::now() + 20ms);
  EXPECT_TRUE(a->Read(buf).error().Is(ErrTimeout));
  a->SetReadDeadline(std::nullopt);
  auto blocked = std::async(std::launch::async, [&a = a, &buf] { return a->Read(buf); });
  a->Close();
  EXPECT_TRUE(blocked.get().error().Is(ErrNetClosed));
  EXPECT_TRUE(b->Read(buf).error().Is(ErrEOF)) << "the peer sees the end of the stream";
  EXPECT_TRUE(b->Write(View("x")).error().Is(ErrClosedPipe));
}

// Deadlines run on the pipe's clock: a read blocked on one outlives a move of the clock short of it
// and ends with the move that reaches it; a deadline moved into the past ends a blocked write side.
TEST(Pipe, DeadlinesRunOnTheGivenClock) {
  ManualTime time;
  auto [a, b] = Pipe({IPAddr::V4(127, 0, 0, 1), 1}, {IPAddr::V4(127, 0, 0, 1), 2}, time);
  a->SetReadDeadline(time.Monotonic() + 5s);
  uint8_t buf[8];
  auto blocked = std::async(std::launch::async, [&a = a, &buf] { return a->Read(buf); });
  time.Advance(5s - 1ms);
  ASSERT_TRUE(b->Write(View("in time")));
  EXPECT_EQ(blocked.get().value_or(0), 7u);
  blocked = std::async(std::launch::async, [&a = a, &buf] { return a->Read(buf); });
  time.Advance(1ms);
  EXPECT_TRUE(blocked.get().error().Is(ErrTimeout));
  EXPECT_EQ(time.Watchers(), 0u);

  b->SetWriteDeadline(time.Monotonic() + 1s);
  EXPECT_TRUE(b->Write(View("x")));
  b->SetWriteDeadline(time.Monotonic());
  EXPECT_TRUE(b->Write(View("x")).error().Is(ErrTimeout));
  a->Close();
  EXPECT_EQ(a->Close(), Error()) << "a second Close";
}

TEST(Dialers, ScriptedAnswersAndLoopbackOnly) {
  ScriptedDialer scripted;
  scripted.On("peer.mesh:22", [](const Context&, std::string_view network) -> Result<ConnPtr> {
    if (network != "tcp") return Fail(std::string("wrong network"));
    return Pipe().first;
  });
  EXPECT_TRUE(scripted.DialContext(Context::Background(), "tcp", "peer.mesh:22"));
  auto missing = scripted.DialContext(Context::Background(), "udp", "other:53");
  EXPECT_EQ(TextOf(missing), "dial udp other:53: not in the script");
  EXPECT_EQ(scripted.Dialed(), (std::vector<std::string>{"tcp peer.mesh:22", "udp other:53"}));

  auto ln = ListenTCP("tcp", "127.0.0.1:0");
  ASSERT_TRUE(ln) << TextOf(ln);
  LoopbackDialer loop;
  loop.names["echo.test"] = "127.0.0.1";
  std::string port = std::to_string((*ln)->Addr().port);
  EXPECT_TRUE(loop.DialContext(Context::Background(), "tcp", "echo.test:" + port));
  EXPECT_EQ(TextOf(loop.DialContext(Context::Background(), "tcp", "192.0.2.1:" + port)),
            "loopback dialer: 192.0.2.1 is not a loopback address");
  EXPECT_EQ(TextOf(loop.DialContext(Context::Background(), "tcp", "example.com:80")),
            "loopback dialer: no such host example.com");
}

}  // namespace
}  // namespace kestle::conntest
