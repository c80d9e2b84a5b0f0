// Close is a barrier in every connection: when a closing hook and the owner close at once, the
// owner's Close returns only after the hook's has finished, so the owner may free the connection
// straight away. Run under AddressSanitizer and ThreadSanitizer, a Close that returned early shows as
// a use after free or a race.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "internal/base/conntest/conntest.h"
#include "internal/base/socket.h"
#include "internal/ipstack/stack.h"
#include "tests/unit/ipstack/packets.h"

namespace kestle {
namespace {

using namespace std::chrono_literals;

// A hook on another thread starts closing a fresh connection; as soon as the owner sees it closed
// (a write fails with ErrNetClosed) it closes too and frees the connection at once.
void Race(const std::function<ConnPtr()>& make, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    ConnPtr c = make();
    ASSERT_TRUE(c);
    Conn* raw = c.get();
    std::thread hook([raw] { raw->Close(); });
    auto until = Clock::now() + 10s;
    for (auto w = c->Write(View("x")); (w || !w.error().Is(ErrNetClosed)) && Clock::now() < until;
         w = c->Write(View("x")))
      std::this_thread::yield();
    c->Close();
    c.reset();
    hook.join();
  }
}

TEST(CloseBarrier, HookAndOwnerCloseAtOnce) {
  auto ln = ListenTCP("tcp", "127.0.0.1:0");
  ASSERT_TRUE(ln) << TextOf(ln);
  std::string addr = (*ln)->Addr().String();
  std::thread acceptor([&] {
    while ((*ln)->Accept()) {
    }
  });
  Race(
      [&]() -> ConnPtr {
        auto c = DialSocket(Context::Background(), "tcp", addr);
        return c ? ConnPtr(std::move(*c)) : nullptr;
      },
      100);
  (*ln)->Close();
  acceptor.join();

  Race([] { return conntest::Pipe().first; }, 100);

  auto s = ipstack::Stack::New({"10.78.1.2"}, 1280, 1s, "");
  ASSERT_TRUE(s) << TextOf(s);
  Race(
      [&]() -> ConnPtr {
        auto c = (*s)->DialContext(Context::Background(), "udp", "10.78.1.9:53");
        return c ? std::move(*c) : nullptr;
      },
      100);
  auto self = *IPAddr::Parse("10.78.1.2"), peer = *IPAddr::Parse("10.78.1.9");
  Race(
      [&] {
        ipstack::testing::Drain(**s);  // what the last round left, datagrams and FINs
        return ipstack::testing::Handshake(**s, self, peer, 80);
      },
      100);
  (*s)->Close();
}

}  // namespace
}  // namespace kestle
