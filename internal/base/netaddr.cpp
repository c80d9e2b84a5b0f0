#include "internal/base/netaddr.h"

#include <arpa/inet.h>

#include <charconv>

#include <fmt/format.h>

namespace kestle {

IPAddr IPAddr::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  IPAddr ip;
  ip.kind_ = Kind::V4;
  // For example, V4(10,0,0,1) holds ten zero bytes, then ff ff, then 10 0 0 1.
  ip.b_ = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d};
  return ip;
}

IPAddr IPAddr::V6(const std::array<uint8_t, 16>& b) {
  IPAddr ip;
  ip.kind_ = Kind::V6;
  ip.b_ = b;
  return ip;
}

IPAddr IPAddr::FromBytes(ByteView b) {
  if (b.size() == 4) return V4(b[0], b[1], b[2], b[3]);
  if (b.size() == 16) {
    std::array<uint8_t, 16> a;
    std::copy(b.begin(), b.end(), a.begin());
    return V6(a);
  }
  // Any length other than 4 or 16 gives the default, invalid address.
  return {};
}

std::optional<IPAddr> IPAddr::Parse(std::string_view s) {
  // inet_pton reads up to the first zero byte; text that goes on past one is not an address.
  if (s.find('\0') != std::string_view::npos) return std::nullopt;
  // The copy supplies the terminating zero byte that inet_pton reads up to.
  std::string z(s);
  uint8_t buf[16];
  if (s.find(':') == std::string_view::npos) {
    if (inet_pton(AF_INET, z.c_str(), buf) == 1) return V4(buf[0], buf[1], buf[2], buf[3]);
    return std::nullopt;
  }
  if (inet_pton(AF_INET6, z.c_str(), buf) == 1) return FromBytes(ByteView(buf, 16));
  return std::nullopt;
}

bool IPAddr::Is4In6() const {
  static constexpr std::array<uint8_t, 12> prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // A V4 holds the same prefix in b_ but is not a V6, so it reports false here.
  return Is6() && std::equal(prefix.begin(), prefix.end(), b_.begin());
}

IPAddr IPAddr::Unmap() const { return Is4In6() ? V4(b_[12], b_[13], b_[14], b_[15]) : *this; }

bool IPAddr::IsLoopback() const {
  IPAddr u = Unmap();
  // Only the first octet is checked, which covers all of 127/8.
  if (u.Is4()) return u.b_[12] == 127;
  static constexpr std::array<uint8_t, 16> one = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return u.Is6() && u.b_ == one;
}

bool IPAddr::IsUnspecified() const {
  return (Is4() && As4() == std::array<uint8_t, 4>{}) || (Is6() && b_ == std::array<uint8_t, 16>{});
}

bool IPAddr::IsMulticast() const {
  IPAddr u = Unmap();
  // Octets 224 to 239 share the top bits 1110; for example, 239 is 0xEF, and 0xEF & 0xF0 is 0xE0.
  if (u.Is4()) return (u.b_[12] & 0xF0) == 0xE0;
  return u.Is6() && u.b_[0] == 0xFF;
}

bool IPAddr::IsLinkLocalUnicast() const {
  IPAddr u = Unmap();
  if (u.Is4()) return u.b_[12] == 169 && u.b_[13] == 254;
  // fe80::/10 fixes the first ten bits: byte 0 is FE, and byte 1 has 10 as its top two bits (80 to
  // BF).
  return u.Is6() && u.b_[0] == 0xFE && (u.b_[1] & 0xC0) == 0x80;
}

bool IPAddr::IsPrivate() const {
  IPAddr u = Unmap();
  if (u.Is4()) {
    const auto& b = u.b_;
    // For 172.16/12, masking the second octet keeps 16 to 31: 31 & 0xF0 is 16, while 32 & 0xF0 is
    // 32.
    return b[12] == 10 || (b[12] == 172 && (b[13] & 0xF0) == 16) || (b[12] == 192 && b[13] == 168);
  }
  // Clearing the low bit of the first byte makes both FC and FD match fc00::/7.
  return u.Is6() && (u.b_[0] & 0xFE) == 0xFC;
}

// Reads the last four bytes whatever the kind, so on a plain V6 it returns that address's final
// four bytes.
std::array<uint8_t, 4> IPAddr::As4() const { return {b_[12], b_[13], b_[14], b_[15]}; }

std::string IPAddr::String() const {
  switch (kind_) {
    case Kind::Invalid: return "invalid IP";
    case Kind::V4: return fmt::format("{}.{}.{}.{}", b_[12], b_[13], b_[14], b_[15]);
    case Kind::V6: break;
  }
  if (Is4In6()) return "::ffff:" + Unmap().String();
  uint16_t w[8];
  // Eight big-endian 16-bit groups, each made from a pair of bytes.
  for (int i = 0; i < 8; ++i) w[i] = static_cast<uint16_t>(b_[2 * i] << 8 | b_[2 * i + 1]);
  // The longest run of two or more zero groups, the first on a tie, becomes "::".
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (w[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && w[j] == 0) ++j;
    // A single zero group stays "0", and the strict > keeps the earlier of equal runs; for
    // example, 2001:db8:0:0:1:0:0:1 gets best=2 and best_len=2, giving 2001:db8::1:0:0:1.
    if (j - i > best_len && j - i >= 2) best = i, best_len = j - i;
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // This skips the rest of the run; because out then ends in ':', the next group is written
      // without another separator.
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    // Lowercase hex without leading zeros, as in "db8".
    out += fmt::format("{:x}", w[i]);
  }
  return out;
}

std::string AddrPort::String() const {
  if (ip.Is6()) return fmt::format("[{}]:{}", ip.String(), port);
  return fmt::format("{}:{}", ip.String(), port);
}

std::optional<AddrPort> AddrPort::Parse(std::string_view s) {
  auto hp = SplitHostPort(s);
  if (!hp) return std::nullopt;
  auto ip = IPAddr::Parse(hp->first);
  if (!ip) return std::nullopt;
  auto port = ParsePort(hp->second);
  if (!port) return std::nullopt;
  bool bracketed = !s.empty() && s[0] == '[';
  if (bracketed != ip->Is6()) return std::nullopt;
  return AddrPort{*ip, *port};
}

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hp) {
  auto bad = [&](std::string_view why) { return Fail(fmt::format("address {}: {}", hp, why)); };
  // The last colon separates the port, so an unbracketed IPv6 literal leaves colons in the host.
  size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos) return bad("missing port in address");
  std::string_view host, port = hp.substr(colon + 1);
  if (!hp.empty() && hp[0] == '[') {
    size_t close = hp.find(']');
    if (close == std::string_view::npos) return bad("missing ']' in address");
    if (close + 1 == hp.size()) return bad("missing port in address");
    // For example, "[::1]:80:90" reports too many colons, and "[::1]x:80" reports a missing port.
    if (close + 1 != colon) return bad(hp[close + 1] == ':' ? "too many colons in address" : "missing port in address");
    host = hp.substr(1, close - 1);
    if (host.find('[') != std::string_view::npos || host.find(']') != std::string_view::npos)
      return bad("unexpected '[' in address");
  } else {
    host = hp.substr(0, colon);
    // For example, "::1:80" splits into the host "::1" and is refused here.
    if (host.find(':') != std::string_view::npos) return bad("too many colons in address");
    if (host.find('[') != std::string_view::npos) return bad("unexpected '[' in address");
    if (host.find(']') != std::string_view::npos) return bad("unexpected ']' in address");
  }
  if (port.find(']') != std::string_view::npos) return bad("unexpected ']' in address");
  return std::pair<std::string, std::string>{std::string(host), std::string(port)};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  // A host containing a colon can only be an IPv6 literal, so it gets brackets, as in "[::1]:80".
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::optional<uint16_t> ParsePort(std::string_view s) {
  unsigned v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The end check rejects trailing text such as "80x"; from_chars takes no sign or spaces; "0080"
  // gives 80.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

}  // namespace kestle
