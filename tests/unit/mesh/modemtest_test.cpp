// In-memory radios joined into one mesh: the same Radio commands as over a serial port, carried by
// the simulator's firmware and air.
#include "internal/mesh/modemtest/modemtest.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "internal/base/clocktest.h"
#include "internal/mesh/serial_linux.h"

namespace kestle::mesh::modemtest {
namespace {

using namespace std::chrono_literals;

std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Polls until a message arrives (the mesh moves on with every command), for at most five seconds.
Result<Message> ReceiveOne(Modem& m) {
  auto until = Clock::now() + 5s;
  while (Clock::now() < until) {
    auto msg = m.Receive();
    if (!msg || !msg->Empty()) return msg;
    std::this_thread::sleep_for(2ms);
  }
  return Fail(std::string("nothing arrived"));
}

TEST(MemoryMesh, UnicastReachesOnlyItsDestinationAndBroadcastReachesAll) {
  MemoryMesh mesh(MemoryMesh::Full(3));
  const uint64_t gids[] = {0x1111, 0x2222, 0x3333};
  std::vector<std::unique_ptr<Radio>> radios;
  for (size_t i = 0; i < 3; ++i) {
    radios.push_back(mesh.Open(i, Context::Background()));
    ASSERT_EQ(radios[i]->Configure(gids[i]), Error());
    auto info = radios[i]->Info();
    ASSERT_TRUE(info) << TextOf(info);
    EXPECT_EQ(info->Serial, mesh.Serial(i));
  }
  std::vector<std::string> logged;
  radios[2]->SetLog([&](ByteView line) {
    logged.emplace_back(line.begin(), line.end());
    return Error();
  });

  ASSERT_EQ(radios[0]->Send(View("to two"), gids[1], 3), Error());
  auto got = ReceiveOne(*radios[1]);
  ASSERT_TRUE(got) << TextOf(got);
  EXPECT_EQ(got->Sender, gids[0]);
  EXPECT_EQ(got->Destination, gids[1]);
  EXPECT_EQ(Str(got->Data), "to two");
  EXPECT_EQ(got->Hops, 1);

  ASSERT_EQ(radios[1]->Send(View("to all"), 0, 3), Error());
  for (size_t i : {0, 2}) {
    got = ReceiveOne(*radios[i]);
    ASSERT_TRUE(got) << TextOf(got);
    EXPECT_EQ(got->Sender, gids[1]);
    EXPECT_EQ(got->Destination, 0u);
    EXPECT_EQ(Str(got->Data), "to all") << "radio " << i << " must not see the unicast first";
  }
  EXPECT_EQ(logged.size(), 1u) << "the capture log sees what radio 2 read";

  mesh.Unplug(1);
  EXPECT_TRUE(radios[1]->Info().error().Is(serial::ErrDisconnected));
  mesh.Plug(1);
  auto fresh = mesh.Open(1, Context::Background());
  EXPECT_TRUE(fresh->Info()) << "a modem opened after the radio is back works";
}

// On a ManualTime the air and the radios' command limit run on the test's clock: a message waits
// for its air time, and a radio that never answers fails at five seconds of that clock.
TEST(MemoryMesh, AirAndCommandLimitRunOnTheMeshClock) {
  ManualTime time;
  MemoryMesh mesh(MemoryMesh::Full(2), time);
  auto ctx = Context::Background(time);
  auto a = mesh.Open(0, ctx), b = mesh.Open(1, ctx);
  ASSERT_EQ(a->Configure(0x1111), Error());
  ASSERT_EQ(b->Configure(0x2222), Error());
  ASSERT_EQ(a->Send(View("on air"), 0x2222, 3), Error());
  auto early = b->Receive();
  ASSERT_TRUE(early) << TextOf(early);
  EXPECT_TRUE(early->Empty()) << "arrived before its air time";
  time.Advance(1s);
  auto got = b->Receive();
  ASSERT_TRUE(got) << TextOf(got);
  EXPECT_EQ(Str(got->Data), "on air");

  mesh.WithFirmware(0, [](radiosim::Firmware& fw) { fw.AddFault({.kind = radiosim::Fault::Kind::Silence}); });
  auto info = std::async(std::launch::async, [&] { return a->Info(); });
  time.AwaitWatchers(1);  // the port waits for the reply
  time.Advance(5s - 1ms);
  EXPECT_EQ(info.wait_for(100ms), std::future_status::timeout) << "gave up before five seconds";
  time.Advance(1ms);
  EXPECT_TRUE(info.get().error().Is(serial::ErrTimedOut));
}

}  // namespace
}  // namespace kestle::mesh::modemtest
