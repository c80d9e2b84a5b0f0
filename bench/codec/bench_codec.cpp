// Sender and receiver work per IP packet on the mesh data path: compress + fragment (Encode) at the
// sender, reassemble + decompress + CRC check (Feed of every frame) at the receiver, for typical
// packets in mesh mode (197-byte frames) and peer mode (200-byte frames, Legacy).
#include <benchmark/benchmark.h>

#include "internal/mesh/address.h"
#include "internal/mesh/fragment.h"

namespace kestle::mesh {
namespace {

// Dereferences Parse's result directly, so it is only given the fixed literals below.
IPAddr IP(const char* s) { return *IPAddr::Parse(s); }

// Field order is Local4, Peer4, Local6, Peer6, then the legacy flag.
Codec Sender(bool legacy) {
  return {IP("10.77.1.1"), IP("10.77.2.2"), IP("fdc7:39e8:ee0b::a1"), IP("fdc7:39e8:ee0b::b2"), legacy};
}
Codec Receiver(bool legacy) {
  Codec s = Sender(legacy);
  // Swaps local and peer, so each side's peer address is the other side's local one.
  return {s.Peer4, s.Local4, s.Peer6, s.Local6, legacy};
}

Bytes IPv4(uint8_t proto, ByteView payload) {
  Bytes p = {0x45, 0, 0, 0, 0x12, 0x34, 0x40, 0x00, 64, proto, 0, 0, 10, 77, 1, 1, 10, 77, 2, 2};
  // Total length includes the header, e.g. 20 + 20 = 40 for the ACK case.
  StoreBE(std::span<uint8_t>(p).subspan(2, 2), 20 + payload.size());
  // The length must be stored first, because the checksum is the complement of Sum16 over the
  // header while its checksum field is still zero.
  StoreBE(std::span<uint8_t>(p).subspan(10, 2), static_cast<uint16_t>(~Sum16(p)));
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

Bytes IPv6(uint8_t next, const IPAddr& src, const IPAddr& dst, ByteView payload) {
  Bytes p = {0x60, 0, 0, 0};
  // The IPv6 payload length excludes the 40-byte fixed header, and the hop limit is 64.
  AppendBE(p, payload.size(), 2);
  p.push_back(next);
  p.push_back(64);
  p.insert(p.end(), src.As16().begin(), src.As16().end());
  p.insert(p.end(), dst.As16().begin(), dst.As16().end());
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

Bytes Payload(size_t n) {
  Bytes b(n);
  // A deterministic byte pattern (i * 31 + 7, truncated to a byte), so runs are repeatable.
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 31 + 7);
  return b;
}

Bytes UDP(uint16_t sport, uint16_t dport, size_t data) {
  Bytes u;
  AppendBE(u, sport, 2);
  AppendBE(u, dport, 2);
  AppendBE(u, 8 + data, 2);
  // The checksum field holds a fixed value and is not computed.
  AppendBE(u, 0xABCD, 2);
  Bytes d = Payload(data);
  u.insert(u.end(), d.begin(), d.end());
  return u;
}

// The kinds of packet the proxy path carries most.
Bytes Typical(int kind) {
  // Used only for its addresses.
  Codec s = Sender(false);
  switch (kind) {
    case 0: return IPv4(6, Payload(20));                                                    // TCP ACK, 40 bytes
    case 1: return IPv6(6, ProxyAddress(s.Local6), ProxyAddress(s.Peer6), Payload(32));     // TCP ACK with options, 72
    case 2: return IPv4(17, UDP(40000, 53, 40));                                            // DNS query, 68
    case 3: return IPv6(17, s.Local6, s.Peer6, UDP(61617, 61631, 100));                     // short-port UDP, 148
    case 4: return IPv4(6, Payload(1260));                                                  // full TCP segment, 1280
    default: return IPv6(6, ProxyAddress(s.Local6), ProxyAddress(s.Peer6), Payload(1240));  // full, 1280
  }
}

// Indexed by the same kind number as Typical.
const char* kKindNames[] = {"tcp-ack-v4",         "tcp-ack-v6-proxy", "dns-v4",
                            "udp-short-ports-v6", "full-v4",          "full-v6-proxy"};

void BM_SendAndReceive(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const bool legacy = state.range(1) != 0;
  const Bytes packet = Typical(kind);
  // Legacy peer mode uses 200-byte frames and mesh mode 197.
  Fragmenter f = NewFragmenter(Sender(legacy), legacy ? 200 : 197);
  Reassembler r = NewReassembler(Receiver(legacy));
  TimePoint now = TimePoint() + std::chrono::hours(1);
  size_t frames = 0;
  // Feed yields an empty optional until the last fragment of the packet has arrived, so out is set
  // only by the final frame.
  for (auto _ : state) {
    auto encoded = f.Encode(packet);
    if (!encoded) state.SkipWithError("encode failed");
    // Totalled so the label can show the average number of frames per packet.
    frames += encoded->size();
    std::optional<Bytes> out;
    for (const Bytes& frame : *encoded) {
      auto got = r.Feed(frame, now);
      if (!got) state.SkipWithError("feed failed");
      if (*got) out = std::move(*got);
    }
    // Only the size is compared, not the bytes.
    if (!out || out->size() != packet.size()) state.SkipWithError("packet lost");
    benchmark::DoNotOptimize(out);
    now += std::chrono::milliseconds(1);  // keeps the delivered-packet table full, as under load
  }
  state.SetLabel(std::string(kKindNames[kind]) + (legacy ? " peer" : " mesh") + ", " + std::to_string(packet.size()) +
                 " B, " + std::to_string(frames / state.iterations()) + " frames");
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * packet.size()));
}
// Six packet kinds times mesh and peer mode gives twelve runs.
BENCHMARK(BM_SendAndReceive)->ArgsProduct({{0, 1, 2, 3, 4, 5}, {0, 1}});

void BM_Compress(benchmark::State& state) {
  const Bytes packet = Typical(static_cast<int>(state.range(0)));
  const Codec c = Sender(false);
  for (auto _ : state) benchmark::DoNotOptimize(c.Compress(packet));
  state.SetLabel(kKindNames[state.range(0)]);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Compress)->DenseRange(0, 5);

void BM_Decompress(benchmark::State& state) {
  // Compressed once outside the loop. The Receiver codec decompresses, since its local and peer
  // addresses mirror the sender's.
  const Bytes compressed = *Sender(false).Compress(Typical(static_cast<int>(state.range(0))));
  const Codec c = Receiver(false);
  for (auto _ : state) benchmark::DoNotOptimize(c.Decompress(compressed));
  state.SetLabel(kKindNames[state.range(0)]);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Decompress)->DenseRange(0, 5);

}  // namespace
}  // namespace kestle::mesh

BENCHMARK_MAIN();
