// Mesh addressing: the addresses every node derives from a GID and the network key, the name made
// from a GID, and the basic plausibility check of IP packets that every packet path applies.
#pragma once

#include <cstdint>
#include <string>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/base/netaddr.h"
#include "internal/mesh/config.h"
#include "internal/mesh/message.h"

namespace kestle::mesh {

// The largest IP packet the mesh carries.
inline constexpr size_t kMaxPacket = 1280;

// The proxy form of a node address: a.b.c.d becomes a.78.c.d; an IPv6 address gets subnet 1 (byte 7).
IPAddr ProxyAddress(const IPAddr& ip);

// "radio-%012x.mesh"
std::string IdentityName(uint64_t gid);

// Nothing for a plausible IPv4 or IPv6 packet of 20..1280 bytes, ErrPacket otherwise.
Error ValidateIP(ByteView packet);

struct PacketAddrs {
  IPAddr Src;
  IPAddr Dst;
};
// The source and destination of a packet that passes ValidateIP.
Result<PacketAddrs> Addresses(ByteView packet);

// The Internet checksum sum (RFC 1071): big-endian 16-bit words, an odd last byte padded with zero,
// carries folded back. A header with a correct checksum sums to 0xFFFF; the stored checksum is the
// complement of the sum taken with the checksum field zero.
uint16_t Sum16(ByteView b);

}  // namespace kestle::mesh
