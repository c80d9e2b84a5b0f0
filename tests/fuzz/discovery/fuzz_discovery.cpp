// Received discovery frames, alone or in sequences, never crash Accept or corrupt the peer table.
//
// Input: records of [control byte][length byte][frame]. Control bit 0 puts this network's identifier
// into the frame and bit 1 recomputes its CRC, so mutations reach the checks behind them; bits 2-7
// advance the clock by that many times 10 seconds before the frame is handed over.
#include <algorithm>

#include "internal/mesh/address.h"
#include "internal/mesh/discovery.h"
#include "internal/mesh/message.h"

using namespace kestle;
using namespace kestle::mesh;

namespace {

Config NodeConfig(uint64_t gid, const char* name) {
  Config c;
  c.GID = gid;
  c.NodeName = name;
  c.GatewayPriority = 100;
  c.MaxHops = 6;
  return c;
}

bool Known(const Error& e) {
  return e.Is(ErrPacket) || e.Is(ErrForeignChannel) || e.Is(ErrDiscoveryCacheFull) || e.Is(ErrPeerTableFull);
}

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Discovery d = NewDiscovery(NodeConfig(0x0000000000AB, "fuzz"));
  Discovery next = NewDiscovery(NodeConfig(0x0000000000CD, "next"));
  const auto id = d.Config.NetworkID();
  Time now = Time::Now();
  ByteView in(data, size);
  for (int records = 0; in.size() >= 2 && records < 64; ++records) {
    const uint8_t control = in[0];
    const size_t n = std::min<size_t>(in[1], in.size() - 2);
    Bytes frame(in.begin() + 2, in.begin() + 2 + static_cast<long>(n));
    in = in.subspan(2 + n);
    if ((control & 1) && frame.size() >= 11) std::copy(id.begin(), id.end(), frame.begin() + 3);
    if ((control & 2) && frame.size() >= 4) frame = discoveryFrame(Bytes(frame.begin(), frame.end() - 4));
    now = now + std::chrono::seconds(10 * (control >> 2));

    auto r = d.Accept(frame, now);
    if (!r) {
      Check(Known(r.error()));
      continue;
    }
    if (!r->forward.empty()) {
      // A relay is the same frame, one hop further, with a good CRC: the next node takes it.
      Check(r->forward.size() == frame.size());
      Check(r->forward[30] == frame[30] + 1);
      Check(std::equal(frame.begin(), frame.begin() + 30, r->forward.begin()));
      auto again = next.Accept(r->forward, now);
      Check(again || r->forward.size() < 4 || again.error().Is(ErrPeerTableFull) ||
            again.error().Is(ErrDiscoveryCacheFull));
    }
    Check(d.Peers.size() <= kMaxPeers && d.seenCount() <= kMaxSeen && !d.Peers.contains(d.Config.GID));
    for (const auto& [gid, p] : d.Peers)
      Check(gid == p.GID && gid != 0 && gid <= kMaxGID && p.Hops >= 1 && p.Hops <= 6);
  }
  // The queries hold up on whatever the table now contains.
  for (const Peer& p : d.List(now)) {
    (void)d.Resolve(p.DNSName, now);
    Check(d.Destination(d.Config.Address(p.GID).IPv6, now) == p.GID);
  }
  const uint64_t gw = d.Gateway(now);
  Check(gw == 0 || (d.Peers.contains(gw) && d.Peers.at(gw).Internet));
  return 0;
}
