// Stateless IP header compression between one pair of nodes. Whatever the receiver can infer (the
// pair's addresses, lengths, the IPv4 header checksum, the usual TTL, DF flag and traffic class) is
// left out; everything else, transport checksums included, travels unchanged.
#pragma once

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/base/netaddr.h"

namespace kestle::mesh {

// The largest compressed packet: form byte 0x00 plus a 1280-byte packet.
inline constexpr size_t kMaxCompressed = 1281;

// Forms (first byte of a compressed packet).
inline constexpr uint8_t kFormRaw = 0x00;
inline constexpr uint8_t kFormIPv4 = 0x01;
inline constexpr uint8_t kFormIPv6 = 0x02;

struct Codec {
  IPAddr Local4;  // this node
  IPAddr Peer4;   // the remote node
  IPAddr Local6;
  IPAddr Peer6;
  // Peer-mode variant: IPv6 proxy addresses are never elided; also selects the fragment versions.
  bool Legacy = false;

  // One IP packet (it must pass ValidateIP) to its compressed form.
  Result<Bytes> Compress(ByteView packet) const;
  // A compressed packet back to the IP packet; every failure is ErrPacket.
  Result<Bytes> Decompress(ByteView compressed) const;

  friend bool operator==(const Codec&, const Codec&) = default;
};

}  // namespace kestle::mesh
