// Builders of IP packets for the mesh tests: valid headers with a correct checksum, any payload.
#pragma once

#include <cstdint>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/netaddr.h"
#include "internal/mesh/address.h"

namespace kestle::mesh::testing {

struct V4 {
  uint8_t tos = 0;
  uint16_t id = 0x1234;
  // 0x4000 sets only the don't-fragment flag, with a fragment offset of 0.
  uint16_t frag = 0x4000;  // flags and fragment offset
  uint8_t ttl = 64;
  uint8_t proto = 6;
  IPAddr src = IPAddr::V4(10, 77, 1, 2);
  IPAddr dst = IPAddr::V4(10, 77, 3, 4);
  Bytes options;  // a multiple of 4 bytes
};

inline Bytes IPv4Packet(const V4& h, ByteView payload) {
  Bytes p;
  size_t hl = 20 + h.options.size();
  // The header length is counted in 4-byte words, so options that aren't a multiple of 4 would be
  // cut off.
  p.push_back(static_cast<uint8_t>(0x40 | hl / 4));
  p.push_back(h.tos);
  AppendBE(p, hl + payload.size(), 2);
  AppendBE(p, h.id, 2);
  AppendBE(p, h.frag, 2);
  p.push_back(h.ttl);
  p.push_back(h.proto);
  // The checksum field stays zero while the header is summed, then gets overwritten below.
  AppendBE(p, 0, 2);
  auto s = h.src.As4(), d = h.dst.As4();
  p.insert(p.end(), s.begin(), s.end());
  p.insert(p.end(), d.begin(), d.end());
  p.insert(p.end(), h.options.begin(), h.options.end());
  // The checksum is the complement of Sum16 over the 20-byte header plus options only, because the
  // payload is appended afterwards.
  StoreBE(std::span<uint8_t>(p).subspan(10, 2), static_cast<uint16_t>(~Sum16(p)));
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

struct V6 {
  uint32_t first = 0x60000000;  // version, traffic class, flow label
  uint8_t next = 6;
  uint8_t hops = 64;
  IPAddr src;
  IPAddr dst;
};

inline Bytes IPv6Packet(const V6& h, ByteView payload) {
  Bytes p;
  AppendBE(p, h.first, 4);
  // The length counts only the payload, not the 40-byte header; IPv6 has no header checksum to
  // fill in.
  AppendBE(p, payload.size(), 2);
  p.push_back(h.next);
  p.push_back(h.hops);
  p.insert(p.end(), h.src.As16().begin(), h.src.As16().end());
  p.insert(p.end(), h.dst.As16().begin(), h.dst.As16().end());
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

// A UDP header (length = 8 + data) and the data.
inline Bytes UDP(uint16_t sport, uint16_t dport, uint16_t checksum, ByteView data) {
  Bytes u;
  AppendBE(u, sport, 2);
  AppendBE(u, dport, 2);
  AppendBE(u, 8 + data.size(), 2);
  // The checksum is written as given and never computed, so callers choose any value.
  AppendBE(u, checksum, 2);
  u.insert(u.end(), data.begin(), data.end());
  return u;
}

inline Bytes Filler(size_t n, uint8_t seed = 0) {
  Bytes b(n);
  // The bytes wrap modulo 256: seed, seed+7, seed+14 and so on, so different seeds give different
  // contents of the same length.
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

}  // namespace kestle::mesh::testing
