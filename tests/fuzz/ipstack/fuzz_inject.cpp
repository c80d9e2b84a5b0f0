// Packets from the mesh into the userspace stack: whatever arrives must not crash it. With the low
// bit of the first byte set, lengths and checksums of the rest are made right first, so the fuzzer
// reaches past the IP, TCP, UDP and ICMP checks into reassembly and the protocols.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "internal/ipstack/stack.h"

using namespace kestle;
using namespace kestle::ipstack;

namespace {

uint32_t Add(uint32_t sum, ByteView b) {
  for (size_t i = 0; i + 1 < b.size(); i += 2) sum += static_cast<uint32_t>(b[i] << 8 | b[i + 1]);
  if (b.size() % 2) sum += static_cast<uint32_t>(b.back() << 8);
  return sum;
}

uint16_t Fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

void Put16(Bytes& p, size_t at, uint16_t v) {
  p[at] = static_cast<uint8_t>(v >> 8);
  p[at + 1] = static_cast<uint8_t>(v);
}

// Sets the transport checksum at offset `field` of the segment at `l4`, given the pseudo-header sum.
void FixTransport(Bytes& p, size_t l4, uint8_t proto, uint32_t pseudo) {
  size_t field = proto == 6 ? 16 : proto == 17 ? 6 : 2;  // TCP, UDP, ICMP/ICMPv6
  if (l4 + field + 2 > p.size()) return;
  if (proto == 17 && l4 + 8 <= p.size()) Put16(p, l4 + 4, static_cast<uint16_t>(p.size() - l4));
  Put16(p, l4 + field, 0);
  uint32_t sum = Add(proto == 1 ? 0 : pseudo, ByteView(p).subspan(l4));
  Put16(p, l4 + field, Fold(sum));
}

void Fix(Bytes& p) {
  if (p.size() >= 20 && (p[0] >> 4) == 4) {
    size_t hl = (p[0] & 0x0f) * 4u;
    if (hl < 20 || hl > p.size()) return;
    Put16(p, 2, static_cast<uint16_t>(p.size()));
    Put16(p, 10, 0);
    Put16(p, 10, Fold(Add(0, ByteView(p).first(hl))));
    uint8_t proto = p[9];
    bool first = (LoadBE(ByteView(p).subspan(6, 2)) & 0x1fff) == 0;
    if (!first || (proto != 6 && proto != 17 && proto != 1)) return;
    uint32_t pseudo = Add(0, ByteView(p).subspan(12, 8)) + proto + static_cast<uint32_t>(p.size() - hl);
    FixTransport(p, hl, proto, pseudo);
  } else if (p.size() >= 40 && (p[0] >> 4) == 6) {
    Put16(p, 4, static_cast<uint16_t>(p.size() - 40));
    uint8_t proto = p[6];
    if (proto != 6 && proto != 17 && proto != 58) return;
    uint32_t pseudo = Add(0, ByteView(p).subspan(8, 32)) + proto + static_cast<uint32_t>(p.size() - 40);
    FixTransport(p, 40, proto, pseudo);
  }
}

struct Fixture {
  std::unique_ptr<Stack> stack;
  ConnPtr udp4, udp6;
  Fixture() {
    auto s = Stack::New({"10.78.1.2", "fd12:3456:789a:1::1:2"}, 1280, std::chrono::seconds(5), "");
    if (!s) std::abort();
    stack = std::move(*s);
    udp4 = std::move(*stack->DialContext(Context::Background(), "udp", "10.77.0.1:53"));
    udp6 = std::move(*stack->DialContext(Context::Background(), "udp", "[fd12:3456:789a::1]:53"));
  }
  ~Fixture() {
    udp4.reset();
    udp6.reset();
    stack->Close();
  }
};

Fixture* fixture = nullptr;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!fixture) {
    fixture = new Fixture();  // one stack for the whole run
    // Closing it at exit gives back what lwIP still holds (fragments waiting for reassembly), so
    // the leak check at exit sees only real leaks: lwIP keeps the links between IPv6 fragments in
    // packed, unaligned fields that the leak checker cannot follow.
    std::atexit([] {
      delete fixture;
      fixture = nullptr;
    });
  }
  Fixture* f = fixture;
  if (size == 0 || size > 65536) return 0;
  Bytes p(data + 1, data + size);
  if (data[0] & 1) Fix(p);
  f->stack->InjectInbound(NetworkProtocol(p), p);
  // Drain what the stack answered, and whatever reached the UDP endpoints.
  auto [done, cancel] = Context::WithCancel(Context::Background());
  cancel();
  while (f->stack->ReadOutbound(done)) {
  }
  uint8_t buf[2048];
  for (Conn* c : {f->udp4.get(), f->udp6.get()}) {
    c->SetReadDeadline(Clock::now() - std::chrono::seconds(1));
    while (c->Read(buf)) {
    }
  }
  return 0;
}
