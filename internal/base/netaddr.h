// IP addresses and address:port pairs, formatted as Go's netip does (RFC 5952 for IPv6, IPv4-mapped
// addresses as ::ffff:a.b.c.d).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/bytes.h"

namespace kestle {

class IPAddr {
 public:
  IPAddr() = default;  // invalid
  static IPAddr V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  static IPAddr V6(const std::array<uint8_t, 16>& b);
  // 4 bytes give IPv4, 16 give IPv6; anything else is invalid.
  static IPAddr FromBytes(ByteView b);
  // Dotted quad or IPv6 text (no zone, no brackets).
  static std::optional<IPAddr> Parse(std::string_view s);

  bool Valid() const { return kind_ != Kind::Invalid; }
  bool Is4() const { return kind_ == Kind::V4; }
  bool Is6() const { return kind_ == Kind::V6; }
  bool Is4In6() const;
  IPAddr Unmap() const;  // ::ffff:a.b.c.d becomes a.b.c.d

  // Address classes with Go's netip meaning: an IPv4-mapped IPv6 address is judged by its IPv4
  // form, except by IsUnspecified, which is true only for 0.0.0.0 and ::.
  bool IsLoopback() const;             // 127/8, ::1
  bool IsUnspecified() const;          // 0.0.0.0, ::
  bool IsMulticast() const;            // 224/4, ff00::/8
  bool IsLinkLocalUnicast() const;     // 169.254/16, fe80::/10
  bool IsPrivate() const;              // 10/8, 172.16/12, 192.168/16, fc00::/7
  std::array<uint8_t, 4> As4() const;  // IPv4 (or IPv4-mapped) bytes
  const std::array<uint8_t, 16>& As16() const { return b_; }
  ByteView Bytes() const { return Is4() ? ByteView(b_).subspan(12, 4) : ByteView(b_); }
  std::string String() const;

  friend bool operator==(const IPAddr&, const IPAddr&) = default;
  friend auto operator<=>(const IPAddr&, const IPAddr&) = default;

 private:
  enum class Kind : uint8_t { Invalid, V4, V6 };
  Kind kind_ = Kind::Invalid;
  std::array<uint8_t, 16> b_{};  // IPv4 is kept in its mapped form
};

struct AddrPort {
  IPAddr ip;
  uint16_t port = 0;
  // "1.2.3.4:80", "[::1]:80"
  std::string String() const;
  // The forms String writes; the port must be a decimal 0..65535.
  static std::optional<AddrPort> Parse(std::string_view s);
  friend bool operator==(const AddrPort&, const AddrPort&) = default;
};

// Splits "host:port" as Go's net.SplitHostPort does ("[v6]:port" for IPv6 literals).
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);
// Joins with brackets when the host contains a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

// A decimal port 0..65535 (digits only, leading zeros allowed); nothing for any other text.
std::optional<uint16_t> ParsePort(std::string_view s);

}  // namespace kestle
