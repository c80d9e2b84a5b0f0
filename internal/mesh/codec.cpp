#include "internal/mesh/codec.h"

#include <algorithm>

#include "internal/mesh/address.h"
#include "internal/mesh/message.h"

namespace kestle::mesh {

namespace {

// Flag bits of forms 0x01 and 0x02.
constexpr uint8_t kSrcElided = 0x01;
constexpr uint8_t kDstElided = 0x02;
constexpr uint8_t kTrafficClass = 0x04;
constexpr uint8_t kTTL = 0x08;
constexpr uint8_t kIdent = 0x10;     // IPv4: identification carried
constexpr uint8_t kSrcProxy = 0x10;  // IPv6: the elided source is the sender's proxy address
constexpr uint8_t kFragment = 0x20;  // IPv4: flags and fragment offset carried
constexpr uint8_t kDstProxy = 0x20;  // IPv6: the elided destination is the receiver's proxy address
constexpr uint8_t kUDP = 0x40;
constexpr uint8_t kReserved = 0x80;

constexpr uint8_t kDefaultTTL = 64;
constexpr uint16_t kDefaultFragment = 0x4000;  // DF, offset 0
constexpr uint32_t kDefaultIPv6First = 0x60000000;
constexpr uint8_t kProtoUDP = 17;

// Ports 0xF0B0..0xF0BF travel as one nibble each.
constexpr bool ShortPort(uint16_t p) { return (p & 0xFFF0) == 0xF0B0; }

bool IsFragment(uint16_t flags_offset) { return (flags_offset & 0x3FFF) != 0; }

bool SameAddress(ByteView field, const IPAddr& a, bool v4) {
  if (v4 ? !a.Is4() : !a.Is6()) return false;
  ByteView b = a.Bytes();
  return std::equal(field.begin(), field.end(), b.begin(), b.end());
}

Bytes Raw(ByteView packet) {
  Bytes out;
  out.reserve(packet.size() + 1);
  out.push_back(kFormRaw);
  out.insert(out.end(), packet.begin(), packet.end());
  return out;
}

// Sequential reader over a compressed packet; a read past the end marks it failed.
class Reader {
 public:
  explicit Reader(ByteView b) : b_(b) {}
  bool Take(size_t n, ByteView& out) {
    if (b_.size() - pos_ < n) return false;
    out = b_.subspan(pos_, n);
    pos_ += n;
    return true;
  }
  bool Byte(uint8_t& out) {
    ByteView v;
    if (!Take(1, v)) return false;
    out = v[0];
    return true;
  }
  ByteView Rest() const { return b_.subspan(pos_); }

 private:
  ByteView b_;
  size_t pos_ = 0;
};

// The IP header fields of forms 0x01 and 0x02, holding the defaults for what the flags leave out.
// src and dst view the compressed packet, or src_ip and dst_ip when inferred.
struct Header {
  bool v4 = true;
  uint8_t proto = kProtoUDP;
  uint8_t tos = 0;
  uint32_t first6 = kDefaultIPv6First;  // IPv6 version, traffic class and flow label
  uint8_t ttl = kDefaultTTL;
  uint16_t ident = 0;
  uint16_t frag = kDefaultFragment;
  ByteView src, dst;
  IPAddr src_ip, dst_ip;
};

// No reserved bit; for IPv6 a proxy bit only with its elided bit, and none in legacy mode.
bool FlagsAllowed(uint8_t flags, bool v4, bool legacy) {
  if (flags & kReserved) return false;
  if (v4) return true;
  if (legacy && (flags & (kSrcProxy | kDstProxy))) return false;
  if ((flags & kSrcProxy) && !(flags & kSrcElided)) return false;
  return !(flags & kDstProxy) || (flags & kDstElided);
}

// The carried fields in wire order: protocol (unless UDP), traffic class, TTL, then IPv4's
// identification and fragment field.
bool ReadFields(Reader& r, uint8_t flags, Header& h) {
  ByteView v;
  if (!(flags & kUDP) && !r.Byte(h.proto)) return false;
  if (flags & kTrafficClass) {
    if (h.v4) {
      if (!r.Byte(h.tos)) return false;
    } else {
      if (!r.Take(4, v)) return false;
      h.first6 = static_cast<uint32_t>(LoadBE(v));
    }
  }
  if ((flags & kTTL) && !r.Byte(h.ttl)) return false;
  if (h.v4 && (flags & kIdent)) {
    if (!r.Take(2, v)) return false;
    h.ident = static_cast<uint16_t>(LoadBE(v));
  }
  if (h.v4 && (flags & kFragment)) {
    if (!r.Take(2, v)) return false;
    h.frag = static_cast<uint16_t>(LoadBE(v));
  }
  return true;
}

// An address: carried, or inferred from `own` (its proxy address when `proxy`); false when it is
// elided but there is nothing of its family to infer it from.
bool ReadAddress(Reader& r, bool v4, bool elided, bool proxy, const IPAddr& own, ByteView& out, IPAddr& storage) {
  if (!elided) return r.Take(v4 ? 4 : 16, out);
  storage = proxy ? ProxyAddress(own) : own;
  if (v4 ? !storage.Is4() : !storage.Is6()) return false;
  out = storage.Bytes();
  return true;
}

// The UDP header from its compressed form (ports in full or as two nibbles, then the checksum; the
// length is inferred), followed by the data.
bool ReadUDP(Reader& r, Bytes& payload) {
  uint8_t mode;
  ByteView v;
  if (!r.Byte(mode)) return false;
  uint16_t sport, dport;
  if (mode == 0x00) {
    if (!r.Take(4, v)) return false;
    sport = static_cast<uint16_t>(LoadBE(v.first(2)));
    dport = static_cast<uint16_t>(LoadBE(v.subspan(2, 2)));
  } else if (mode == 0x01) {
    uint8_t nibbles;
    if (!r.Byte(nibbles)) return false;
    sport = static_cast<uint16_t>(0xF0B0 | nibbles >> 4);
    dport = static_cast<uint16_t>(0xF0B0 | (nibbles & 0x0F));
  } else {
    return false;
  }
  ByteView checksum;
  if (!r.Take(2, checksum)) return false;
  ByteView data = r.Rest();
  if (data.size() + 8 > kMaxPacket) return false;
  AppendBE(payload, sport, 2);
  AppendBE(payload, dport, 2);
  AppendBE(payload, 8 + data.size(), 2);
  payload.insert(payload.end(), checksum.begin(), checksum.end());
  payload.insert(payload.end(), data.begin(), data.end());
  return true;
}

// The IP packet from its header fields and payload, with the lengths and the IPv4 header checksum.
Bytes Assemble(const Header& h, ByteView payload) {
  const size_t header = h.v4 ? 20 : 40;
  Bytes p;
  p.reserve(header + payload.size());
  if (h.v4) {
    p.push_back(0x45);
    p.push_back(h.tos);
    AppendBE(p, header + payload.size(), 2);
    AppendBE(p, h.ident, 2);
    AppendBE(p, h.frag, 2);
    p.push_back(h.ttl);
    p.push_back(h.proto);
    AppendBE(p, 0, 2);
    p.insert(p.end(), h.src.begin(), h.src.end());
    p.insert(p.end(), h.dst.begin(), h.dst.end());
    StoreBE(std::span<uint8_t>(p).subspan(10, 2), static_cast<uint16_t>(~Sum16(p)));
  } else {
    AppendBE(p, h.first6, 4);
    AppendBE(p, payload.size(), 2);
    p.push_back(h.proto);
    p.push_back(h.ttl);
    p.insert(p.end(), h.src.begin(), h.src.end());
    p.insert(p.end(), h.dst.begin(), h.dst.end());
  }
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

}  // namespace

Result<Bytes> Codec::Compress(ByteView p) const {
  if (Error e = ValidateIP(p)) return Fail(e);
  const bool v4 = p[0] >> 4 == 4;
  if (v4 && p[0] != 0x45) return Raw(p);  // IPv4 options travel uncompressed

  const size_t header = v4 ? 20 : 40;
  ByteView src = v4 ? p.subspan(12, 4) : p.subspan(8, 16);
  ByteView dst = v4 ? p.subspan(16, 4) : p.subspan(24, 16);
  ByteView payload = p.subspan(header);
  const uint8_t proto = v4 ? p[9] : p[6];
  const uint8_t ttl = v4 ? p[8] : p[7];
  const uint16_t ident = v4 ? static_cast<uint16_t>(LoadBE(p.subspan(4, 2))) : 0;
  const uint16_t frag = v4 ? static_cast<uint16_t>(LoadBE(p.subspan(6, 2))) : kDefaultFragment;

  uint8_t flags = 0;
  if (SameAddress(src, v4 ? Local4 : Local6, v4)) {
    flags |= kSrcElided;
  } else if (!v4 && !Legacy && SameAddress(src, ProxyAddress(Local6), false)) {
    flags |= kSrcElided | kSrcProxy;
  }
  if (SameAddress(dst, v4 ? Peer4 : Peer6, v4)) {
    flags |= kDstElided;
  } else if (!v4 && !Legacy && SameAddress(dst, ProxyAddress(Peer6), false)) {
    flags |= kDstElided | kDstProxy;
  }

  Bytes fields;
  if (v4) {
    if (p[1] != 0) {
      flags |= kTrafficClass;
      fields.push_back(p[1]);
    }
  } else if (LoadBE(p.first(4)) != kDefaultIPv6First) {
    flags |= kTrafficClass;
    fields.insert(fields.end(), p.begin(), p.begin() + 4);
  }
  if (ttl != kDefaultTTL) {
    flags |= kTTL;
    fields.push_back(ttl);
  }
  if (v4 && ident != 0) {
    flags |= kIdent;
    AppendBE(fields, ident, 2);
  }
  if (v4 && frag != kDefaultFragment) {
    flags |= kFragment;
    AppendBE(fields, frag, 2);
  }
  if (!(flags & kSrcElided)) fields.insert(fields.end(), src.begin(), src.end());
  if (!(flags & kDstElided)) fields.insert(fields.end(), dst.begin(), dst.end());

  const bool udp = proto == kProtoUDP && !(v4 && IsFragment(frag)) && payload.size() >= 8 &&
                   LoadBE(payload.subspan(4, 2)) == payload.size();
  if (udp) flags |= kUDP;

  Bytes out;
  out.reserve(p.size() + 1);
  out.push_back(v4 ? kFormIPv4 : kFormIPv6);
  out.push_back(flags);
  if (!udp) out.push_back(proto);
  out.insert(out.end(), fields.begin(), fields.end());
  if (udp) {
    const uint16_t sport = static_cast<uint16_t>(LoadBE(payload.subspan(0, 2)));
    const uint16_t dport = static_cast<uint16_t>(LoadBE(payload.subspan(2, 2)));
    if (ShortPort(sport) && ShortPort(dport)) {
      out.push_back(0x01);
      out.push_back(static_cast<uint8_t>((sport & 0x0F) << 4 | (dport & 0x0F)));
    } else {
      out.push_back(0x00);
      out.insert(out.end(), payload.begin(), payload.begin() + 4);
    }
    out.insert(out.end(), payload.begin() + 6, payload.end());  // checksum, then the data
  } else {
    out.insert(out.end(), payload.begin(), payload.end());
  }
  if (out.size() >= p.size() + 1) return Raw(p);
  return out;
}

Result<Bytes> Codec::Decompress(ByteView in) const {
  if (in.empty() || in.size() > kMaxCompressed) return Fail(ErrPacket);
  if (in[0] == kFormRaw) {
    ByteView packet = in.subspan(1);
    if (ValidateIP(packet)) return Fail(ErrPacket);
    return Bytes(packet.begin(), packet.end());
  }
  if (in.size() < 2 || (in[0] != kFormIPv4 && in[0] != kFormIPv6)) return Fail(ErrPacket);
  Header h;
  h.v4 = in[0] == kFormIPv4;
  const uint8_t flags = in[1];
  if (!FlagsAllowed(flags, h.v4, Legacy)) return Fail(ErrPacket);

  Reader r(in.subspan(2));
  if (!ReadFields(r, flags, h)) return Fail(ErrPacket);
  // The sender is our peer, the receiver is us.
  const bool src_proxy = !h.v4 && (flags & kSrcProxy), dst_proxy = !h.v4 && (flags & kDstProxy);
  if (!ReadAddress(r, h.v4, flags & kSrcElided, src_proxy, h.v4 ? Peer4 : Peer6, h.src, h.src_ip) ||
      !ReadAddress(r, h.v4, flags & kDstElided, dst_proxy, h.v4 ? Local4 : Local6, h.dst, h.dst_ip))
    return Fail(ErrPacket);
  if (h.v4 && (flags & kUDP) && IsFragment(h.frag)) return Fail(ErrPacket);
  if (!h.v4 && h.first6 >> 28 != 6) return Fail(ErrPacket);

  Bytes payload;
  if (flags & kUDP) {
    if (!ReadUDP(r, payload)) return Fail(ErrPacket);
  } else {
    ByteView rest = r.Rest();
    payload.assign(rest.begin(), rest.end());
  }
  if ((h.v4 ? 20 : 40) + payload.size() > kMaxPacket) return Fail(ErrPacket);
  Bytes p = Assemble(h, payload);
  if (ValidateIP(p)) return Fail(ErrPacket);
  return p;
}

}  // namespace kestle::mesh
