// ACK filtering at the transmit queue: what is held, what replaces it, and what always goes at once.
#include "internal/node/ackfilter.h"

#include <gtest/gtest.h>

namespace kestle::mesh {
namespace {

using namespace std::chrono_literals;

constexpr uint8_t FIN = 0x01, SYN = 0x02, RST = 0x04, PSH = 0x08, ACK = 0x10;

struct Seg {
  uint8_t flags = ACK;
  uint32_t ack = 100;
  uint16_t window = 8192;
  size_t payload = 0;
  bool sack = false;
  uint16_t port = 40000;
  bool v6 = false;
};

// An IPv4 or IPv6 TCP packet from `port` to port 80 (checksums are not the filter's business).
Bytes Packet(const Seg& s) {
  Bytes tcp;
  AppendBE(tcp, s.port, 2);
  AppendBE(tcp, 80, 2);
  AppendBE(tcp, 1000, 4);
  AppendBE(tcp, s.ack, 4);
  tcp.push_back(static_cast<uint8_t>((s.sack ? 8 : 5) << 4));
  tcp.push_back(s.flags);
  AppendBE(tcp, s.window, 2);
  AppendBE(tcp, 0, 4);
  if (s.sack) tcp.insert(tcp.end(), {1, 1, 5, 10, 0, 0, 0x07, 0xD0, 0, 0, 0x0B, 0xB8});
  tcp.insert(tcp.end(), s.payload, 'x');
  Bytes ip;
  if (s.v6) {
    ip = {0x60, 0, 0, 0};
    AppendBE(ip, tcp.size(), 2);
    ip.insert(ip.end(), {6, 64});
    for (uint8_t last : {1, 2}) {
      ip.insert(ip.end(), {0xfd, 0x4d, 0x45, 0x53});
      ip.insert(ip.end(), 11, 0);
      ip.push_back(last);
    }
  } else {
    ip = {0x45, 0};
    AppendBE(ip, 20 + tcp.size(), 2);
    ip.insert(ip.end(), {0, 0, 0x40, 0, 64, 6, 0, 0, 10, 77, 0, 1, 10, 77, 0, 2});
  }
  ip.insert(ip.end(), tcp.begin(), tcp.end());
  return ip;
}

TEST(AckFilter, ParsesTCPOverBothFamiliesOnly) {
  auto v4 = parseTCP(Packet({.flags = ACK | PSH, .ack = 7, .window = 512, .payload = 3, .sack = true}));
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->ack, 7u);
  EXPECT_EQ(v4->window, 512);
  EXPECT_EQ(v4->payload, 3u);
  EXPECT_TRUE(v4->sack);
  auto v6 = parseTCP(Packet({.v6 = true}));
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->payload, 0u);
  EXPECT_NE(v4->flow, v6->flow);

  Bytes udp = Packet({});
  udp[9] = 17;
  Bytes fragment = Packet({});
  fragment[6] = 0x20;  // more fragments
  Bytes badOffset = Packet({});
  badOffset[20 + 12] = 0xF0;  // a TCP header longer than the segment
  Bytes truncated = Packet({});
  truncated.resize(30);
  for (const Bytes& p : {udp, fragment, badOffset, truncated, Bytes{}}) EXPECT_FALSE(parseTCP(p));
}

TEST(AckFilter, HoldsReplacesAndLetsTheSignalsGo) {
  const Time t0 = Time() + 1000h;
  struct Step {
    Seg seg;
    int ms;             // when it is queued
    bool sent = false;  // the queue's first entry leaves just before
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    // The queue at the end: (step, deadline in ms, -1 for at once), in queue order.
    std::vector<std::pair<int, int>> queue;
    int ahead = 0;  // unrelated frames due at once, queued first
  };
  const Case cases[] = {
      {"a bare ACK waits the hold", {{{}, 0}}, {{0, 1500}}},
      {"a later ACK replaces it and keeps its deadline", {{{}, 0}, {{.ack = 200}, 700}}, {{1, 1500}}},
      {"a window update of the same acknowledgement replaces it", {{{}, 0}, {{.window = 4096}, 10}}, {{1, 1500}}},
      {"data that acknowledges as much replaces it (the handshake's ACK rides with the request)",
       {{{}, 0}, {{.flags = ACK | PSH, .payload = 80}, 10}},
       {{1, -1}}},
      {"FIN replaces it and goes at once", {{{}, 0}, {{.flags = ACK | FIN}, 10}}, {{1, -1}}},
      {"RST lets it go and goes at once", {{{}, 0}, {{.flags = ACK | RST}, 10}}, {{0, -1}, {1, -1}}},
      {"SYN goes at once", {{{.flags = SYN | ACK}, 0}}, {{0, -1}}},
      {"segments without ACK pass untouched", {{{.flags = SYN}, 0}}, {{0, -1}}},
      {"duplicate ACKs are never held or replaced; the held one goes at once ahead of them",
       {{{}, 0}, {{}, 10}, {{}, 20}, {{}, 30}},
       {{0, -1}, {1, -1}, {2, -1}, {3, -1}}},
      {"SACK goes at once, and so does the acknowledgement that ends the recovery",
       {{{.ack = 100}, 0}, {{.sack = true}, 10}, {{.ack = 900}, 500}},
       {{0, -1}, {1, -1}, {2, -1}}},
      {"after the recovery, acknowledgements are held again",
       {{{.sack = true}, 0}, {{.ack = 900}, 10}, {{.ack = 2000}, 20}},
       {{0, -1}, {1, -1}, {2, 1520}}},
      {"a window reopened after zero goes at once", {{{.window = 0}, 0}, {{}, 100}}, {{1, -1}}},
      {"an older acknowledgement replaces nothing", {{{.ack = 200}, 0}, {{.ack = 100}, 10}}, {{0, -1}, {1, -1}}},
      {"another flow's ACK replaces nothing", {{{}, 0}, {{.ack = 200, .port = 40001}, 10}}, {{0, 1500}, {1, 1510}}},
      {"the same over IPv6", {{{.v6 = true}, 0}, {{.ack = 200, .v6 = true}, 700}}, {{1, 1500}}},
      {"a held ACK that has left is not looked for; the next is held afresh",
       {{{}, 0}, {{.ack = 200}, 1600, true}},
       {{1, 3100}}},
      {"data that would leave after the held ACK's deadline does not replace it",
       {{{}, 0}, {{.flags = ACK | PSH, .payload = 80}, 10}},
       {{0, -1}, {1, -1}},
       20},
  };
  for (const Case& c : cases) {
    ackFilter f(100ms);
    EXPECT_EQ(f.Hold(), 1500ms);
    std::vector<transmission> queue;
    std::vector<Bytes> packets;
    for (int i = 0; i < c.ahead; ++i) queue.push_back({1, Bytes{0xEE, static_cast<uint8_t>(i)}, Time(), 3, 0});
    for (const Step& s : c.steps) {
      if (s.sent) queue.erase(queue.begin());
      packets.push_back(Packet(s.seg));
      f.Enqueue(queue, packets.back(), {{1, packets.back(), Time(), 3, 0}}, t0 + s.ms * 1ms);
    }
    std::vector<std::pair<int, int>> got;
    for (const transmission& t : queue) {
      if (t.Data.size() == 2) continue;  // the unrelated frames
      const int step = static_cast<int>(std::find(packets.begin(), packets.end(), t.Data) - packets.begin());
      got.emplace_back(step, t.At == Time() ? -1 : static_cast<int>((t.At - t0) / 1ms));
    }
    // Steps that repeat a packet byte for byte are named by its first step.
    auto want = c.queue;
    for (auto& [step, at] : want)
      step = static_cast<int>(std::find(packets.begin(), packets.end(), packets[step]) - packets.begin());
    EXPECT_EQ(got, want) << c.what;
  }
}

// A full segment is seven messages: its round trip with the hold and the acknowledgement's message
// stays within 4.5 s, clear of the 5 s retransmission floor.
TEST(AckFilter, HoldIsAFewIntervalsBoundedFarBelowTheRetransmissionFloor) {
  EXPECT_EQ(ackFilter(50ms).Hold(), 750ms);
  EXPECT_EQ(ackFilter(100ms).Hold(), 1500ms);
  EXPECT_EQ(ackFilter(400ms).Hold(), 1300ms);
  EXPECT_EQ(ackFilter(500ms).Hold(), 500ms);
  EXPECT_EQ(ackFilter(600ms).Hold(), 0ms);
  EXPECT_EQ(ackFilter(2000ms).Hold(), 0ms);
}

}  // namespace
}  // namespace kestle::mesh
