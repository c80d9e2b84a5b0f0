// The engine's view of the IP side, run over the real stack and over its fake alike, so the fake
// keeps the stack's contract: outbound packets come out in order, a context ends ReadOutbound, Close
// wakes it for good.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "internal/base/socket.h"
#include "internal/ipstack/linktest.h"
#include "internal/ipstack/stack.h"

namespace kestle::ipstack {
namespace {

using namespace std::chrono_literals;

struct Side {
  std::unique_ptr<IPSide> side;
  std::function<void(uint8_t)> send;  // makes the side send one packet whose last byte is the tag
};

Side RealStack() {
  auto s = Stack::New({"10.78.1.2"}, 1280, 1s, "");
  EXPECT_TRUE(s) << TextOf(s);
  Stack* raw = s->get();
  auto conn = std::make_shared<ConnPtr>();
  return {std::move(*s), [raw, conn](uint8_t tag) {
            if (!*conn) {
              auto c = raw->DialContext(Context::Background(), "udp", "10.78.1.9:53");
              ASSERT_TRUE(c) << TextOf(c);
              *conn = std::move(*c);
            }
            uint8_t b[1] = {tag};
            ASSERT_TRUE((*conn)->Write(ByteView(b, 1)));
          }};
}

Side Fake() {
  auto f = std::make_unique<FakeIPSide>();
  FakeIPSide* raw = f.get();
  return {std::move(f), [raw](uint8_t tag) { raw->PushOutbound(Bytes{0x45, tag}); }};
}

class LinkTest : public ::testing::TestWithParam<Side (*)()> {};

TEST_P(LinkTest, OutboundInOrderContextEndsReadCloseWakesForGood) {
  Side s = GetParam()();
  ASSERT_TRUE(s.side);
  s.send(1);
  s.send(2);
  for (uint8_t tag : {1, 2}) {
    auto p = s.side->ReadOutbound(Context::Background());
    ASSERT_TRUE(p) << TextOf(p);
    ASSERT_FALSE(p->empty());
    EXPECT_EQ(p->back(), tag);
    EXPECT_EQ(NetworkProtocol(*p), kProtoIPv4);
  }

  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20ms);
  auto r = s.side->ReadOutbound(ctx);
  EXPECT_TRUE(!r && r.error().Is(ErrDeadlineExceeded)) << TextOf(r);
  cancel();

  std::thread closer([&] { s.side->Close(); });
  r = s.side->ReadOutbound(Context::Background());
  closer.join();
  EXPECT_TRUE(!r && r.error().Is(ErrNetClosed)) << TextOf(r);
  s.side->Close();
  r = s.side->ReadOutbound(Context::Background());
  EXPECT_TRUE(!r && r.error().Is(ErrNetClosed)) << TextOf(r);
}

INSTANTIATE_TEST_SUITE_P(RealAndFake, LinkTest, ::testing::Values(&RealStack, &Fake),
                         [](const auto& info) { return info.index == 0 ? "Stack" : "Fake"; });

// The fake records injected packets and dials through the Dialer it was given.
TEST(FakeIPSide, RecordsInjectedAndDialsThroughItsDialer) {
  auto l = ListenTCP("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l) << TextOf(l);
  SystemDialer system;
  FakeIPSide fake(&system);
  auto c = fake.DialContext(Context::Background(), "tcp", (*l)->Addr().String());
  ASSERT_TRUE(c) << TextOf(c);
  EXPECT_EQ((*c)->RemoteAddr(), (*l)->Addr());
  EXPECT_FALSE(FakeIPSide().DialContext(Context::Background(), "tcp", "127.0.0.1:1"));

  std::thread injector([&] { fake.InjectInbound(kProtoIPv6, Bytes{0x60, 1}); });
  auto got = fake.WaitInjected(Context::Background(), 1);
  injector.join();
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].Protocol, kProtoIPv6);
  EXPECT_EQ((*got)[0].Data, (Bytes{0x60, 1}));
}

}  // namespace
}  // namespace kestle::ipstack
