// Hand-made IP packets for tests that talk to the stack's link directly: a transport segment with
// its checksum filled in, inside an IPv4 or IPv6 header (with extension headers before it if given);
// and the peer's side of the link for such tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/bytes.h"
#include "internal/base/netaddr.h"
#include "internal/ipstack/stack.h"

namespace kestle::ipstack::testing {

inline constexpr uint8_t kTCP = 6, kUDP = 17, kICMP6 = 58;
inline constexpr uint8_t kSYN = 0x02, kRST = 0x04, kACK = 0x10;

inline uint32_t SumWords(uint32_t sum, ByteView b) {
  for (size_t i = 0; i + 1 < b.size(); i += 2) sum += static_cast<uint32_t>(b[i] << 8 | b[i + 1]);
  if (b.size() % 2) sum += static_cast<uint32_t>(b.back() << 8);
  return sum;
}

inline uint16_t FoldSum(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

inline Bytes UDPSegment(uint16_t sport, uint16_t dport, ByteView data) {
  Bytes s;
  AppendBE(s, sport, 2);
  AppendBE(s, dport, 2);
  AppendBE(s, 8 + data.size(), 2);
  AppendBE(s, 0, 2);
  s.insert(s.end(), data.begin(), data.end());
  return s;
}

inline Bytes TCPSegment(uint16_t sport, uint16_t dport, uint32_t seq, uint32_t ack, uint8_t flags, ByteView data = {},
                        uint16_t window = 8192) {
  Bytes s;
  AppendBE(s, sport, 2);
  AppendBE(s, dport, 2);
  AppendBE(s, seq, 4);
  AppendBE(s, ack, 4);
  s.push_back(5 << 4);  // no options
  s.push_back(flags);
  AppendBE(s, window, 2);
  AppendBE(s, 0, 4);  // checksum, urgent pointer
  s.insert(s.end(), data.begin(), data.end());
  return s;
}

// An IP packet from src to dst carrying segment (protocol proto, checksum filled in). For IPv6, ext
// holds extension headers that go between the fixed header and the segment; its first byte is then
// the caller's next-header chain, and ext's last header must name proto.
inline Bytes IPPacket(const IPAddr& src, const IPAddr& dst, uint8_t proto, Bytes segment, ByteView ext = {},
                      uint8_t firstNext = 0) {
  const size_t field = proto == kTCP ? 16 : proto == kUDP ? 6 : 2;
  const bool v4 = src.Is4();
  uint32_t pseudo = 0;
  if (!(v4 && proto == 1)) {  // ICMPv4 has no pseudo-header
    pseudo = SumWords(SumWords(0, src.Bytes()), dst.Bytes()) + proto + static_cast<uint32_t>(segment.size());
  }
  if (segment.size() >= field + 2) StoreBE(std::span(segment).subspan(field, 2), FoldSum(SumWords(pseudo, segment)));
  Bytes p;
  if (v4) {
    p = {0x45, 0};
    AppendBE(p, 20 + segment.size(), 2);
    AppendBE(p, 0, 4);  // identification, flags, fragment offset
    p.push_back(64);
    p.push_back(proto);
    AppendBE(p, 0, 2);
    for (ByteView a : {src.Bytes(), dst.Bytes()}) p.insert(p.end(), a.begin(), a.end());
    StoreBE(std::span(p).subspan(10, 2), FoldSum(SumWords(0, p)));
  } else {
    p = {0x60, 0, 0, 0};
    AppendBE(p, ext.size() + segment.size(), 2);
    p.push_back(ext.empty() ? proto : firstNext);
    p.push_back(64);
    for (ByteView a : {src.Bytes(), dst.Bytes()}) p.insert(p.end(), a.begin(), a.end());
    p.insert(p.end(), ext.begin(), ext.end());
  }
  p.insert(p.end(), segment.begin(), segment.end());
  return p;
}

// Drains the outbound queue without waiting.
inline std::vector<Bytes> Drain(Stack& s) {
  auto [done, cancel] = Context::WithCancel(Context::Background());
  cancel();
  std::vector<Bytes> out;
  while (auto p = s.ReadOutbound(done)) out.push_back(std::move(*p));
  return out;
}

// Waits (at most a second) for the first outbound packet, as a write's cork delays it, then drains
// the rest without waiting.
inline std::vector<Bytes> AwaitDrain(Stack& s) {
  std::vector<Bytes> out;
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(1));
  if (auto p = s.ReadOutbound(ctx)) out.push_back(std::move(*p));
  cancel();
  for (Bytes& p : Drain(s)) out.push_back(std::move(p));
  return out;
}

// TCP payload bytes of an IPv4 packet; -1 when it is not TCP.
inline int TCPPayload(const Bytes& p) {
  if (p.size() < 40 || (p[0] >> 4) != 4 || p[9] != kTCP) return -1;
  return static_cast<int>(p.size()) - 20 - (p[32] >> 4) * 4;
}

// A TCP connection to peer:port that the test completes by hand: it answers the stack's SYN.
inline ConnPtr Handshake(Stack& s, const IPAddr& self, const IPAddr& peer, uint16_t port, uint32_t* next = nullptr) {
  Result<ConnPtr> c = Fail("not dialed");
  std::thread dial([&] { c = s.DialContext(Context::Background(), "tcp", AddrPort{peer, port}.String()); });
  auto syn = s.ReadOutbound(Context::Background());
  while (syn && syn->size() >= 40 && !((*syn)[33] & kSYN)) syn = s.ReadOutbound(Context::Background());
  if (syn && syn->size() >= 40) {
    auto sport = static_cast<uint16_t>(LoadBE(ByteView(*syn).subspan(20, 2)));
    auto isn = static_cast<uint32_t>(LoadBE(ByteView(*syn).subspan(24, 4)));
    if (next) *next = isn + 1;
    s.InjectInbound(kProtoIPv4,
                    IPPacket(peer, self, kTCP, TCPSegment(port, sport, 1000, isn + 1, kSYN | kACK, {}, 65535)));
  }
  dial.join();
  EXPECT_TRUE(c) << TextOf(c);
  return c ? std::move(*c) : nullptr;
}

// A stack (addresses 10.78.1.2 and fd12:3456:789a:1::1:2, MTU 1280, minimum RTO 5 s) with one TCP
// connection to port 2200 of a peer whose side the test plays by hand; what the handshake sent is
// drained.
struct HandPlayed {
  explicit HandPlayed(TimeSource& time = SystemTime())
      : s([&time] {
          auto s = Stack::New({"10.78.1.2", "fd12:3456:789a:1::1:2"}, 1280, std::chrono::seconds(5), "", time);
          EXPECT_TRUE(s) << TextOf(s);
          return s ? std::move(*s) : nullptr;
        }()) {
    if (s) Drain(*s);
  }
  std::unique_ptr<Stack> s;
  const IPAddr self = IPAddr::V4(10, 78, 1, 2), peer = IPAddr::V4(10, 77, 1, 2);
  uint32_t next = 0;  // the stack's next sequence number after the handshake
  ConnPtr c = s ? Handshake(*s, self, peer, 2200, &next) : nullptr;
  const uint16_t local = c ? c->LocalAddr().port : 0;
  static constexpr uint32_t kPeerNext = 1001;  // the peer's next sequence number after the handshake

  void inject(const Bytes& segment) { s->InjectInbound(kProtoIPv4, IPPacket(peer, self, kTCP, segment)); }
};

}  // namespace kestle::ipstack::testing
