// The engine's path of an IP packet read from the tunnel (or the stack) to the radio, step by step
// as the loop takes it in mesh mode: its addresses, the routing decision (a peer that owns the
// address, else the gateway), the destination's fragmenter, the mesh wrapper, the radio's message;
// then the other end's way back: the message decoded, unwrapped and reassembled. Whatever the loop
// would send arrives as the packet that was sent.
#include <cstdint>
#include <cstdlib>

#include "internal/mesh/address.h"
#include "internal/mesh/discovery.h"
#include "internal/mesh/fragment.h"
#include "internal/mesh/message.h"
#include "internal/node/engine.h"
#include "internal/node/engine_internal.h"

namespace {

using namespace kestle;
using namespace kestle::mesh;

constexpr uint64_t kSelf = 0x0000A1A1A1A1A1A1, kLaptop = 0x0000B2B2B2B2B2B2, kGateway = 0x0000C0C0C0C0C0C0;

Config NodeConfig(uint64_t gid, std::string name, bool internet = false) {
  Config c;
  c.GID = gid;
  c.NodeName = std::move(name);
  c.NetworkKey = std::string(PublicChannelKey());
  c.GatewayPriority = 100;
  c.MaxHops = 6;
  c.IntervalMS = 500;
  c.SOCKSPort = 1080;
  c.ShareInternet = internet;
  return c;
}

// This node, with a peer "laptop" and a peer "gw" sharing its Internet connection in its table.
struct Mesh {
  Config self = NodeConfig(kSelf, "self");
  Discovery d = NewDiscovery(self);
  Time now = Time::Now();
  Mesh() {
    for (const Config& peer : {NodeConfig(kLaptop, "laptop"), NodeConfig(kGateway, "gw", true)}) {
      if (!d.Accept(NewDiscovery(peer).Hello(false), now)) std::abort();
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Mesh* mesh = new Mesh;
  ByteView packet(data, size);
  auto addrs = Addresses(packet);
  if (!addrs || addrs->Dst.IsMulticast() || addrs->Dst.IsLinkLocalUnicast()) return 0;  // dropped, filtered
  auto gid = destination(mesh->self, mesh->d, addrs->Dst, mesh->now);
  if (!gid) return 0;
  if (*gid != kLaptop && *gid != kGateway) std::abort();
  const NodeAddrs self = mesh->self.Address(kSelf), peer = mesh->self.Address(*gid);
  Fragmenter out = NewFragmenter(Codec{self.IPv4, peer.IPv4, self.IPv6, peer.IPv6, false}, kMaxMeshFrameSize);
  Reassembler in = NewReassembler(Codec{peer.IPv4, self.IPv4, peer.IPv6, self.IPv6, false});
  auto frames = out.Encode(packet);
  if (!frames) {
    if (!frames.error().Is(ErrPacket)) std::abort();
    return 0;
  }
  std::optional<Bytes> arrived;
  uint16_t seq = 0;
  for (const Bytes& f : *frames) {
    if (arrived) std::abort();  // complete before its last frame
    auto raw = EncodeMessage(WrapData(f), kSelf, *gid, ++seq, 6, 1700000000);
    if (!raw) std::abort();  // every frame the fragmenter makes fits a message
    auto [m, err] = DecodeMessage(*raw);
    if (err || m.Sender != kSelf || m.Destination != *gid) std::abort();
    auto frame = UnwrapData(m.Data);
    if (!frame) std::abort();
    auto got = in.Feed(*frame, TimePoint() + std::chrono::hours(1));
    if (!got) std::abort();
    if (*got) arrived = std::move(**got);
  }
  if (!arrived) std::abort();
  auto back = Addresses(*arrived);
  if (!back || back->Src != addrs->Src || back->Dst != addrs->Dst || arrived->size() != packet.size()) std::abort();
  return 0;
}
