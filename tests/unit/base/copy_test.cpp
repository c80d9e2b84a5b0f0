// CopyBothWays between in-memory connection pairs: client <-> (a  relay  b) <-> server.
#include "internal/base/copy.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

#include "internal/base/conntest/conntest.h"

namespace kestle {
namespace {

// Reads a stream to its end; the error text instead when it fails otherwise.
std::string ReadToEnd(Conn& c) {
  std::string got;
  uint8_t buf[64];
  for (;;) {
    auto n = c.Read(buf);
    if (!n) return n.error().Is(ErrEOF) ? got : got + "<" + n.error().Text() + ">";
    got.append(reinterpret_cast<const char*>(buf), *n);
  }
}

// A stream that cannot half-close.
class NoHalfClose final : public Conn {
 public:
  explicit NoHalfClose(Conn& c) : c_(c) {}
  Result<size_t> Read(std::span<uint8_t> b) override { return c_.Read(b); }
  Result<size_t> Write(ByteView b) override { return c_.Write(b); }
  Error CloseWrite() override { return Error("half-close not supported"); }
  Error Close() override { return c_.Close(); }
  void SetReadDeadline(std::optional<TimePoint> t) override { c_.SetReadDeadline(t); }
  void SetWriteDeadline(std::optional<TimePoint> t) override { c_.SetWriteDeadline(t); }
  AddrPort LocalAddr() const override { return c_.LocalAddr(); }
  AddrPort RemoteAddr() const override { return c_.RemoteAddr(); }

 private:
  Conn& c_;
};

struct Relay {
  ConnPtr client, a, b, server;
  std::unique_ptr<NoHalfClose> noHalf;
  std::future<void> done;

  explicit Relay(bool halfCloseB = true) {
    std::tie(client, a) = conntest::Pipe();
    std::tie(b, server) = conntest::Pipe();
    if (!halfCloseB) noHalf = std::make_unique<NoHalfClose>(*b);
    Conn* to = noHalf ? noHalf.get() : b.get();
    done = std::async(std::launch::async, [this, to] { CopyBothWays(*a, *to, 7); });  // smaller than the data
  }
  ~Relay() {  // a failed expectation must not leave the relay blocked
    for (Conn* c : {client.get(), a.get(), b.get(), server.get()}) c->Close();
    if (done.valid()) done.wait();
  }
};

TEST(CopyBothWays, EachEndHalfClosesItsDestinationAndTheOtherWayGoesOn) {
  Relay r;
  const std::string up(100, 'u'), down = "the answer, after the question ended";
  ASSERT_TRUE(r.client->Write(View(up)));
  ASSERT_FALSE(r.client->CloseWrite());
  EXPECT_EQ(ReadToEnd(*r.server), up);
  ASSERT_TRUE(r.server->Write(View(down)));
  ASSERT_FALSE(r.server->CloseWrite());
  EXPECT_EQ(ReadToEnd(*r.client), down);
  r.done.get();
}

TEST(CopyBothWays, ADestinationThatCannotHalfCloseIsClosed) {
  Relay r(false);
  ASSERT_TRUE(r.client->Write(View("last words")));
  ASSERT_FALSE(r.client->CloseWrite());
  EXPECT_EQ(ReadToEnd(*r.server), "last words") << "the server learns of the end all the same";
  r.done.get();  // closing b ends the other direction as well
  EXPECT_EQ(ReadToEnd(*r.client), "");
}

TEST(CopyBothWays, AFailedWriteClosesBoth) {
  Relay r;
  ASSERT_FALSE(r.server->Close());
  EXPECT_EQ(ReadToEnd(*r.client), "") << "the server's end reaches the client";
  ASSERT_TRUE(r.client->Write(View("too late")));  // the relay's write to the closed server fails
  r.done.get();
  EXPECT_TRUE(r.client->Write(View("x")).error().Is(conntest::ErrClosedPipe)) << "the client's side is closed too";
}

}  // namespace
}  // namespace kestle
