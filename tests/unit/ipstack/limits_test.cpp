// What floods from the mesh can make the stack hold: lwIP's heap has a ceiling, a listening port keeps
// to its backlog, out-of-order data to a window in a few buffers; and the stack serves normal
// traffic afterwards.
#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "internal/ipstack/core.h"
#include "lwip/mem.h"
#include "lwip/tcp.h"
#include "tests/unit/ipstack/packets.h"

namespace kestle::ipstack::testing {
namespace {

using namespace std::chrono_literals;

const IPAddr kSelf = IPAddr::V4(10, 78, 1, 2), kPeer = IPAddr::V4(10, 77, 1, 2);

std::unique_ptr<Stack> MustNew() {
  auto s = Stack::New({kSelf.String()}, 1280, 5s, "");
  EXPECT_TRUE(s) << TextOf(s);
  return s ? std::move(*s) : nullptr;
}

// Answers a ping and returns whether the reply came.
bool Pings(Stack& s) {
  s.InjectInbound(kProtoIPv4, IPPacket(kPeer, kSelf, 1, *Unhex("0800000012340001")));
  for (const Bytes& p : Drain(s))
    if (p.size() >= 21 && p[9] == 1 && p[20] == 0) return true;
  return false;
}

TEST(StackLimits, LwipHeapStopsAtItsCeiling) {
  auto s = MustNew();
  ASSERT_TRUE(s);
  std::vector<void*> blocks;
  {
    std::lock_guard core(core::Mutex());
    for (size_t size : {4096, 256, 16}) {  // big blocks, then the last room
      while (blocks.size() < 2 * kLwipHeapLimit / 4096) {
        void* p = mem_malloc(static_cast<mem_size_t>(size));
        if (!p) break;
        blocks.push_back(p);
      }
    }
  }
  EXPECT_LT(blocks.size(), 2 * kLwipHeapLimit / 4096) << "no ceiling";
  EXPECT_LE(LwipHeapBytes(), kLwipHeapLimit);
  EXPECT_GT(LwipHeapBytes(), kLwipHeapLimit - 64) << "stopped short of the ceiling";
  EXPECT_FALSE(Pings(*s)) << "lwIP had no room for the ping";
  {
    std::lock_guard core(core::Mutex());
    for (void* p : blocks) mem_free(p);
  }
  EXPECT_TRUE(Pings(*s)) << "memory given back serves again";
}

TEST(StackLimits, SynFloodKeepsToTheBacklog) {
  auto s = MustNew();
  ASSERT_TRUE(s);
  constexpr uint16_t kPort = 8080;
  static int accepted = 0;
  accepted = 0;
  {
    std::lock_guard core(core::Mutex());  // a listening port as the gateway makes them
    tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_ANY);
    ASSERT_TRUE(pcb);
    ASSERT_EQ(tcp_bind(pcb, IP_ANY_TYPE, kPort), ERR_OK);
    tcp_pcb* listener = tcp_listen(pcb);
    ASSERT_TRUE(listener);
    tcp_accept(listener, [](void*, tcp_pcb*, err_t) -> err_t {
      accepted++;
      return ERR_OK;
    });
  }
  const int64_t before = LwipAllocations();
  std::map<uint16_t, uint32_t> synAcks;  // peer port: the stack's initial sequence number
  auto collect = [&] {
    for (const Bytes& p : Drain(*s))
      if (TCPPayload(p) == 0 && p[33] == (kSYN | kACK))
        synAcks[static_cast<uint16_t>(LoadBE(ByteView(p).subspan(22, 2)))] =
            static_cast<uint32_t>(LoadBE(ByteView(p).subspan(24, 4)));
  };
  for (uint16_t port = 10000; port < 12000; ++port) {
    s->InjectInbound(kProtoIPv4, IPPacket(kPeer, kSelf, kTCP, TCPSegment(port, kPort, 1, 0, kSYN)));
    collect();
  }
  EXPECT_EQ(synAcks.size(), static_cast<size_t>(TCP_DEFAULT_LISTEN_BACKLOG));
  EXPECT_LT(LwipAllocations() - before, 4 * TCP_DEFAULT_LISTEN_BACKLOG) << "held for the flood";

  // One handshake finished frees a place: the next attempt is answered, and the stack's own dials
  // go on working.
  ASSERT_FALSE(synAcks.empty());
  auto [port, isn] = *synAcks.begin();
  s->InjectInbound(kProtoIPv4, IPPacket(kPeer, kSelf, kTCP, TCPSegment(port, kPort, 2, isn + 1, kACK)));
  EXPECT_EQ(accepted, 1);
  s->InjectInbound(kProtoIPv4, IPPacket(kPeer, kSelf, kTCP, TCPSegment(20000, kPort, 1, 0, kSYN)));
  collect();
  EXPECT_TRUE(synAcks.contains(20000));
  EXPECT_TRUE(Handshake(*s, kSelf, kPeer, 22));
}

TEST(StackLimits, OutOfOrderAndDatagramFloodsAreBounded) {
  auto s = MustNew();
  ASSERT_TRUE(s);
  ConnPtr c = Handshake(*s, kSelf, kPeer, 2300);
  ASSERT_TRUE(c);
  auto udp = s->DialContext(Context::Background(), "udp", AddrPort{kPeer, 53}.String());
  ASSERT_TRUE(udp);
  Drain(*s);
  const uint32_t next = 1001;  // the peer's next sequence number
  const int64_t before = LwipAllocations();
  // One byte every other place across the window: thousands of out-of-order segments.
  for (uint32_t i = 0; i < 4000; ++i) {
    Bytes seg = TCPSegment(2300, c->LocalAddr().port, next + 2 + 2 * i, 0, kACK, View("x"));
    s->InjectInbound(kProtoIPv4, IPPacket(kPeer, kSelf, kTCP, seg));
    if (i % 16 == 0) Drain(*s);
  }
  const Bytes big(1200, 'd');
  for (int i = 0; i < 2000; ++i) {
    s->InjectInbound(kProtoIPv4, IPPacket(kPeer, kSelf, kUDP, UDPSegment(53, (*udp)->LocalAddr().port, big)));
  }
  Drain(*s);
  EXPECT_LT(LwipAllocations() - before, 64) << "held for the floods";

  // Normal traffic after: the next byte in order is delivered, datagrams arrive.
  s->InjectInbound(kProtoIPv4,
                   IPPacket(kPeer, kSelf, kTCP, TCPSegment(2300, c->LocalAddr().port, next, 0, kACK, View("n"))));
  uint8_t buf[2048];
  c->SetReadDeadline(Clock::now() + 5s);
  auto n = c->Read(buf);
  ASSERT_TRUE(n) << TextOf(n);
  EXPECT_EQ(buf[0], 'n');
  (*udp)->SetReadDeadline(Clock::now() + 5s);
  auto d = (*udp)->Read(buf);
  ASSERT_TRUE(d) << TextOf(d);
  EXPECT_EQ(*d, big.size());
  EXPECT_TRUE(Pings(*s));
}

}  // namespace
}  // namespace kestle::ipstack::testing
