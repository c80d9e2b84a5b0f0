/*
 * Gives a node its IPv4 and IPv6 mesh addresses, either configured strings when PeerGID is set or
 * values derived from the network key and ID, recognises mesh and proxy addresses, and checks raw
 * IP packets before Addresses reads their source and destination.
 */
#include "internal/mesh/address.h"

#include <fmt/format.h>

#include "internal/base/crypto.h"

namespace kestle::mesh {

namespace {

// The A.B of 10.77.A.B: HMAC-SHA-256 keyed with the network key over the GID; each byte mod 254 plus
// one, so 0 and 255 never occur.
std::pair<uint8_t, uint8_t> IPv4Suffix(const Bytes& key, uint64_t gid) {
  uint8_t msg[8];
  StoreBE(msg, gid);
  const Digest256 digest = HmacSha256(key, msg);
  return {static_cast<uint8_t>(digest[0] % 254 + 1), static_cast<uint8_t>(digest[1] % 254 + 1)};
}

}  // namespace

NodeAddrs Config::Address(uint64_t gid) const {
  if (PeerGID != 0) {
    const bool own = gid == GID;
    auto v4 = IPAddr::Parse(own ? LocalIPv4 : PeerIPv4);
    auto v6 = IPAddr::Parse(own ? LocalIPv6 : PeerIPv6);
    return {v4.value_or(IPAddr()), v6.value_or(IPAddr())};
  }
  // Derived form: 10.77.A.B, and fd followed by five network-ID bytes, four zero bytes, then gid
  // stored in the last six bytes.
  const Config c = WithPublicChannel();
  auto [a, b] = IPv4Suffix(c.Key(), gid);
  std::array<uint8_t, 16> v6{};
  v6[0] = 0xFD;
  auto id = c.NetworkID();
  std::copy(id.begin(), id.begin() + 5, v6.begin() + 1);
  StoreBE(std::span<uint8_t>(v6).subspan(10, 6), gid);
  return {IPAddr::V4(10, 77, a, b), IPAddr::V6(v6)};
}

bool Config::isMeshAddress(const IPAddr& ip) const {
  if (ip.Is4()) {
    auto b = ip.As4();
    // 10.78 is the range ProxyAddress maps into, so proxy addresses count as mesh too.
    return b[0] == 10 && (b[1] == 77 || b[1] == 78);
  }
  if (!ip.Is6()) return false;
  // Compares the first six bytes, fd and the network-ID bytes, of this node's own address.
  IPAddr own = Address(GID).IPv6;
  if (!own.Is6() || own.Is4In6()) return false;
  return std::equal(own.As16().begin(), own.As16().begin() + 6, ip.As16().begin());
}

IPAddr ProxyAddress(const IPAddr& ip) {
  if (ip.Is4()) {
    auto b = ip.As4();
    return IPAddr::V4(b[0], 78, b[2], b[3]);
  }
  if (!ip.Is6()) return ip;
  auto b = ip.As16();
  // Byte 7 is zero in a derived address, so setting it keeps the six-byte mesh prefix.
  b[7] = 0x01;
  return IPAddr::V6(b);
}

std::string IdentityName(uint64_t gid) { return fmt::format("radio-{:012x}.mesh", gid); }

uint16_t Sum16(ByteView b) {
  uint64_t sum = 0;
  size_t i = 0;
  for (; i + 1 < b.size(); i += 2) sum += static_cast<uint32_t>(b[i] << 8 | b[i + 1]);
  if (i < b.size()) sum += static_cast<uint32_t>(b[i] << 8);
  while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

Error ValidateIP(ByteView p) {
  if (p.size() < 20 || p.size() > kMaxPacket) return ErrPacket;
  switch (p[0] >> 4) {
    case 4: {
      size_t ihl = static_cast<size_t>(p[0] & 0x0F) * 4;
      if (ihl < 20 || ihl > p.size()) return ErrPacket;
      if (LoadBE(p.subspan(2, 2)) != p.size()) return ErrPacket;
      // A header holding a correct checksum sums to 0xFFFF.
      if (Sum16(p.first(ihl)) != 0xFFFF) return ErrPacket;
      return {};
    }
    case 6:
      // The payload length plus the 40-byte fixed header must equal the packet size.
      if (p.size() < 40 || LoadBE(p.subspan(4, 2)) + 40 != p.size()) return ErrPacket;
      return {};
    default: return ErrPacket;
  }
}

Result<PacketAddrs> Addresses(ByteView p) {
  if (Error e = ValidateIP(p)) return Fail(e);
  if (p[0] >> 4 == 4) return PacketAddrs{IPAddr::FromBytes(p.subspan(12, 4)), IPAddr::FromBytes(p.subspan(16, 4))};
  return PacketAddrs{IPAddr::FromBytes(p.subspan(8, 16)), IPAddr::FromBytes(p.subspan(24, 16))};
}

}  // namespace kestle::mesh
