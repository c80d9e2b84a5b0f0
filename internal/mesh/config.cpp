/*
 * Builds, reads, writes and checks the node configuration. A table of member pointers ties each
 * JSON key to one Config member. ToJSON walks that table in order, and FromJSON looks each
 * document key up in it, trying an exact match first and then a case-folded one. Reading fills a
 * copy and stores it only when every value fits, so a bad value leaves the caller's Config as it
 * was. Key bytes, the network ID and a missing node name are computed from a WithPublicChannel or
 * WithNodeName copy and never stored. ValidateForOS returns the first rule that fails, and it
 * checks the endpoint addresses only in peer mode.
 */
#include "internal/mesh/config.h"

#include <unistd.h>

#include <climits>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "internal/base/crypto.h"
#include "internal/base/json.h"

namespace kestle::mesh {

#ifndef KESTLE_PUBLIC_CHANNEL_KEY
#error "KESTLE_PUBLIC_CHANNEL_KEY must be defined by the build"
#endif

namespace {

// The build-time macro becomes a compile-time view, so the static_assert below can reject a
// malformed value before a binary is produced.
constexpr std::string_view kPublicChannelKey = KESTLE_PUBLIC_CHANNEL_KEY;

// Runs at compile time and accepts exactly 64 lowercase digits, so a key with uppercase hex fails
// the build even though DecodeHexPrefix would accept it at run time.
constexpr bool IsLowerHexKey(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}
static_assert(IsLowerHexKey(kPublicChannelKey), "the public channel key must be 64 lowercase hexadecimal characters");

// Uppercase letters are not in the node-name alphabet, so callers must lowercase before filtering
// with this.
bool IsNameChar(char c) { return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); }

// Lexical path cleaning as Go's path.Clean does it: no doubled slashes, no "." elements, ".." resolved
// against what precedes it, no trailing slash, and "." for an empty result.
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  // Nothing before dotdot in out may be removed by "..": that is the root slash, or a leading run
  // of unresolvable ".." elements in a relative path.
  size_t r = 0, dotdot = 0;
  if (rooted) {
    out.push_back('/');
    r = dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      // Removes the last element and the slash before it. Example: "a/./b/../c/" becomes "a", then
      // "a/b", back to "a", then "a/c", with the trailing slash never added.
      if (out.size() > dotdot) {
        out.pop_back();
        while (out.size() > dotdot && out.back() != '/') out.pop_back();
        if (out.size() > dotdot && out.back() == '/') out.pop_back();
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      // A separator goes before every element except the first; a rooted path already starts with
      // its slash.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  return out.empty() ? "." : out;
}

// A set, routable unicast address. Private and unique local addresses are allowed; zones cannot occur
// because the parser refuses them.
bool validUnicast(const IPAddr& ip) {
  return ip.Valid() && !ip.IsUnspecified() && !ip.IsMulticast() && !ip.IsLoopback() && !ip.IsLinkLocalUnicast();
}

// An address text, whole: the system parser stops at a zero byte, which would let "10.0.0.1\0" pass
// as 10.0.0.1 and slip past the check that the two endpoints differ.
std::optional<IPAddr> ParseEndpoint(const std::string& s) {
  if (s.find('\0') != std::string::npos) return std::nullopt;
  return IPAddr::Parse(s);
}

bool ValidIPv4Endpoint(const std::string& s) {
  auto ip = ParseEndpoint(s);
  // Requires the IPv4 family, so an IPv6 text is refused in an IPv4 field.
  return ip && ip->Is4() && validUnicast(*ip);
}

bool ValidIPv6Endpoint(const std::string& s) {
  auto ip = ParseEndpoint(s);
  // Besides Is6, refuses any address for which Is4In6 holds.
  return ip && ip->Is6() && !ip->Is4In6() && validUnicast(*ip);
}

// Hexadecimal decoding that keeps the bytes before the first bad digit, as a caller that ignores the
// error expects.
Bytes DecodeHexPrefix(std::string_view s) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes out;
  // Pairs of digits are read in either letter case. An odd trailing digit is dropped, so "abc"
  // gives {0xab}, and "12zz34" stops at the bad pair and gives {0x12}.
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    int hi = nibble(s[i]), lo = nibble(s[i + 1]);
    if (hi < 0 || lo < 0) break;
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

// ---- JSON ----

enum class Kind { Text, Bool, Unsigned, Signed };

// One JSON key with its kind and a member pointer. Only the pointer that matches kind is set; the
// other pointers stay null.
struct Field {
  std::string_view key;
  Kind kind;
  std::string Config::*text = nullptr;
  bool Config::*flag = nullptr;
  uint64_t Config::*unsigned_num = nullptr;
  int64_t Config::*signed_num = nullptr;
};

// Positional aggregate initialisation puts the pointer in the slot that SetField reads for this
// kind.
constexpr Field TextField(std::string_view k, std::string Config::*m) { return {k, Kind::Text, m}; }
constexpr Field BoolField(std::string_view k, bool Config::*m) { return {k, Kind::Bool, nullptr, m}; }
constexpr Field UnsignedField(std::string_view k, uint64_t Config::*m) {
  return {k, Kind::Unsigned, nullptr, nullptr, m};
}
constexpr Field SignedField(std::string_view k, int64_t Config::*m) {
  return {k, Kind::Signed, nullptr, nullptr, nullptr, m};
}

// Declared order: this is the order of the written JSON.
const Field kFields[] = {
    TextField("nodeName", &Config::NodeName),
    TextField("devicePath", &Config::DevicePath),
    UnsignedField("gid", &Config::GID),
    TextField("networkKey", &Config::NetworkKey),
    BoolField("shareInternet", &Config::ShareInternet),
    SignedField("gatewayPriority", &Config::GatewayPriority),
    UnsignedField("preferredGateway", &Config::PreferredGateway),
    SignedField("socksPort", &Config::SOCKSPort),
    BoolField("nativeInterface", &Config::NativeInterface),
    SignedField("maxHops", &Config::MaxHops),
    SignedField("intervalMS", &Config::IntervalMS),
    UnsignedField("peerGID", &Config::PeerGID),
    TextField("localIPv4", &Config::LocalIPv4),
    TextField("peerIPv4", &Config::PeerIPv4),
    TextField("localIPv6", &Config::LocalIPv6),
    TextField("peerIPv6", &Config::PeerIPv6),
};

// Folds one key to the form in which keys that differ only in letter case are equal. Besides ASCII,
// the two non-ASCII letters whose simple case folding is an ASCII letter count: KELVIN SIGN (k) and
// LATIN SMALL LETTER LONG S (s).
std::string FoldKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (size_t i = 0; i < key.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(key[i]);
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (key.substr(i, 3) == "\xE2\x84\xAA") {
      out.push_back('k');
      i += 2;
    } else if (key.substr(i, 2) == "\xC5\xBF") {
      out.push_back('s');
      i += 1;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// An exact match is tried first, so it always wins over folding. Otherwise "NODENAME" or
// "nodename" still finds nodeName. Table keys are folded again on every lookup.
const Field* FindField(std::string_view key) {
  for (const auto& f : kFields)
    if (f.key == key) return &f;
  std::string folded = FoldKey(key);
  for (const auto& f : kFields)
    if (FoldKey(f.key) == folded) return &f;
  return nullptr;
}

template <class J>
Error SetField(const Field& f, const J& v, Config& c) {
  if (v.is_null()) return {};  // null leaves the field as it was
  auto bad = [&](std::string_view want) {
    return Error(fmt::format("invalid configuration: \"{}\" must be {}, not {}", f.key, want, DescribeJSON(v)));
  };
  switch (f.kind) {
    case Kind::Text:
      if (!v.is_string()) return bad("a string");
      c.*f.text = v.template get<std::string>();
      return {};
    case Kind::Bool:
      if (!v.is_boolean()) return bad("true or false");
      c.*f.flag = v.template get<bool>();
      return {};
    case Kind::Unsigned:
      // Written without sign or fraction and within 64 bits: nlohmann stores exactly those as unsigned.
      if (!v.is_number_unsigned()) return bad("an unsigned 64-bit integer");
      c.*f.unsigned_num = v.template get<uint64_t>();
      return {};
    case Kind::Signed:
      // nlohmann stores a non-negative integer as unsigned. That case is checked against
      // INT64_MAX, so 9223372036854775808 is refused instead of wrapping to a negative value.
      if (v.is_number_unsigned()) {
        uint64_t u = v.template get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return bad("a 64-bit integer");
        c.*f.signed_num = static_cast<int64_t>(u);
        return {};
      }
      // A number written with a fraction or an exponent is a float to nlohmann and fails here.
      if (!v.is_number_integer()) return bad("a 64-bit integer");
      c.*f.signed_num = v.template get<int64_t>();
      return {};
  }
  return {};
}

template <class J>
Error FromJSONImpl(const J& j, Config& c) {
  if (!j.is_object()) return Error(fmt::format("invalid configuration: want a JSON object, not {}", DescribeJSON(j)));
  // All changes go into this copy, which is what keeps c untouched on error.
  Config next = c;
  // Members in document order, so that of two keys naming one field the later one wins.
  for (auto it = j.begin(); it != j.end(); ++it) {
    const Field* f = FindField(it.key());
    // Unknown keys are skipped and cause no error.
    if (f == nullptr) continue;
    if (Error e = SetField(*f, it.value(), next)) return e;
  }
  c = std::move(next);
  return {};
}

}  // namespace

std::string_view PublicChannelKey() { return kPublicChannelKey; }

Config DefaultConfig() {
  Config c;
  do {
    uint8_t b[8];
    RandomBytes(b);
    // The mask keeps the drawn GID within kMaxGID. The loop draws again only when the masked value
    // is zero.
    c.GID = LoadBE(b) & kMaxGID;
  } while (c.GID == 0);
  c.NetworkKey = std::string(kPublicChannelKey);
  c.GatewayPriority = 100;
  c.SOCKSPort = 1080;
  c.MaxHops = 6;
  c.IntervalMS = 500;
  return c;
}

Config Config::WithPublicChannel() const {
  Config c = *this;
  // Peer mode keeps its configured key; mesh mode always uses the built-in one, whatever
  // NetworkKey holds.
  if (c.PeerGID == 0) c.NetworkKey = std::string(kPublicChannelKey);
  return c;
}

// Example: "My_Laptop.local" is lowercased, cut at the first dot to "my_laptop", and loses the
// underscore, giving "mylaptop". A result that fails validNodeName, such as one starting with
// "radio-", becomes "computer".
std::string nodeNameFromHost(std::string_view host) {
  std::string lower;
  for (size_t i = 0; i < host.size(); ++i) {
    // The two non-ASCII capitals whose lowercase form holds an ASCII letter.
    if (host.substr(i, 3) == "\xE2\x84\xAA") {  // KELVIN SIGN -> k
      lower.push_back('k');
      i += 2;
      continue;
    }
    if (host.substr(i, 2) == "\xC4\xB0") {  // CAPITAL I WITH DOT ABOVE -> i + combining dot
      lower.push_back('i');
      i += 1;
      continue;
    }
    char c = host[i];
    lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  if (size_t dot = lower.find('.'); dot != std::string::npos) lower.resize(dot);
  std::string name;
  for (char c : lower)
    if (IsNameChar(c)) name.push_back(c);
  // Truncating before the hyphens are trimmed means trimming can only shorten the name, so the
  // result never exceeds 32 characters.
  if (name.size() > 32) name.resize(32);
  size_t b = name.find_first_not_of('-');
  // A name made only of hyphens becomes empty and then falls back to "computer".
  name = b == std::string::npos ? std::string() : name.substr(b, name.find_last_not_of('-') - b + 1);
  return validNodeName(name) ? name : "computer";
}

Config Config::WithNodeName() const {
  Config c = *this;
  if (!c.NodeName.empty()) return c;
  char host[HOST_NAME_MAX + 1] = {};
  std::string_view h;
  // The buffer is zeroed and one byte is held back, so host is always terminated. On failure h
  // stays empty and the name becomes "computer".
  if (gethostname(host, sizeof host - 1) == 0) h = host;
  c.NodeName = nodeNameFromHost(h);
  return c;
}

// A malformed key decodes to fewer bytes instead of an error; ValidateForOS refuses such keys
// separately.
Bytes Config::Key() const { return DecodeHexPrefix(WithPublicChannel().NetworkKey); }

std::array<uint8_t, 8> Config::NetworkID() const {
  Bytes key = Key();
  // Nodes whose keys decode alike get the same 8-byte ID, which Discovery::Accept compares against
  // incoming hellos.
  const Digest256 digest = Sha256(key);
  std::array<uint8_t, 8> id;
  std::copy(digest.begin(), digest.begin() + 8, id.begin());
  return id;
}

bool validNodeName(std::string_view name) {
  if (name.empty() || name.size() > 32) return false;
  if (name.front() == '-' || name.back() == '-') return false;
  if (name.starts_with("radio-")) return false;
  for (char c : name)
    if (!IsNameChar(c)) return false;
  return true;
}

Error Config::ValidateForOS(std::string_view os) const {
  // In mesh mode the key rule is checked against the public channel key, not the stored
  // NetworkKey.
  const Config c = WithPublicChannel();
  // An empty name passes, because WithNodeName fills it in later.
  if (!c.NodeName.empty() && !validNodeName(c.NodeName))
    return Error("computer name must be a lowercase DNS label of 1\u201332 letters, digits or hyphens");
  // In mesh mode PeerGID is 0, so the distinctness test then only restates that GID is nonzero.
  if (c.GID == 0 || c.GID > kMaxGID || c.PeerGID > kMaxGID || c.GID == c.PeerGID)
    return Error("GIDs must be distinct, nonzero 48-bit identities");
  if (c.NetworkKey.size() != 64 || !Unhex(c.NetworkKey))
    return Error("networkKey must contain 32 bytes as 64 hexadecimal characters");
  if (c.GatewayPriority < 0 || c.GatewayPriority > 65535 || c.MaxHops < 1 || c.MaxHops > 6 || c.IntervalMS < 100 ||
      c.IntervalMS > 60000 || c.SOCKSPort < 1024 || c.SOCKSPort > 65535)
    return Error("invalid priority, hop limit (1..6), pacing (100..60000 ms), or SOCKS port (1024..65535)");
  if (c.PreferredGateway > kMaxGID) return Error("invalid preferred gateway GID");
  // The path must already be in cleaned form: "/dev//ttyACM0" and "/dev/ttyACM0/" fail, and an
  // empty path fails because it cleans to ".".
  if (CleanPath(c.DevicePath) != c.DevicePath ||
      c.DevicePath.find_first_of(std::string_view("\n\r\0", 3)) != std::string::npos)
    return Error("invalid serial device path");
  if (os == "darwin") {
    constexpr std::string_view kCallout = "/dev/cu.";
    // The search starts after "/dev/", so any further slash is refused, for example "/dev/cu.x/y".
    if (!c.DevicePath.starts_with(kCallout) || c.DevicePath.find('/', 5) != std::string::npos)
      return Error("macOS requires a /dev/cu.* callout device");
  } else if (!c.DevicePath.starts_with("/dev/ttyACM") && !c.DevicePath.starts_with("/dev/serial/by-id/")) {
    return Error("Linux requires a goTenna Mesh radio at /dev/ttyACM* or /dev/serial/by-id/*");
  }
  // Mesh mode ends here; the endpoint fields are not looked at.
  if (c.PeerGID == 0) return {};
  if (!ValidIPv4Endpoint(c.LocalIPv4) || !ValidIPv4Endpoint(c.PeerIPv4))
    return Error("peer mode needs valid IPv4 endpoint addresses");
  if (!ValidIPv6Endpoint(c.LocalIPv6) || !ValidIPv6Endpoint(c.PeerIPv6))
    return Error("peer mode needs valid IPv6 endpoint addresses");
  // Compares the texts; ParseEndpoint has already refused embedded zero bytes that could make
  // equal addresses differ as text.
  if (c.LocalIPv4 == c.PeerIPv4 || c.LocalIPv6 == c.PeerIPv6) return Error("peer addresses must differ");
  if (c.ShareInternet) return Error("Internet sharing requires mesh discovery mode");
  return {};
}

Error Config::Validate() const {
#ifdef __APPLE__
  return ValidateForOS("darwin");
#else
  return ValidateForOS("linux");
#endif
}

std::string Config::String() const {
  // Address gives mesh-derived addresses in mesh mode and the configured local ones in peer mode.
  NodeAddrs a = Address(GID);
  return fmt::format("GID {}, {}, {}", GID, a.IPv4.String(), a.IPv6.String());
}

nlohmann::ordered_json ToJSON(const Config& c) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const auto& f : kFields) {
    std::string key(f.key);
    switch (f.kind) {
      case Kind::Text: j[key] = c.*f.text; break;
      case Kind::Bool: j[key] = c.*f.flag; break;
      case Kind::Unsigned: j[key] = c.*f.unsigned_num; break;
      case Kind::Signed: j[key] = c.*f.signed_num; break;
    }
  }
  return j;
}

Error FromJSON(const nlohmann::ordered_json& j, Config& c) { return FromJSONImpl(j, c); }
Error FromJSON(const nlohmann::json& j, Config& c) { return FromJSONImpl(j, c); }

Error ParseConfig(std::string_view text, Config& c) {
  // Parsed as ordered_json so members keep text order, which FromJSONImpl relies on to let the
  // later of two same-field keys win.
  auto j = ParseJSON<nlohmann::ordered_json>(text, "invalid configuration JSON: ");
  if (!j) return j.error();
  return FromJSON(*j, c);
}

}  // namespace kestle::mesh
