/*
 * Builds and receives the hello broadcasts through which nodes sharing a network key find each
 * other, and answers lookups from the peer table they fill. Hello writes a frame with the network
 * ID, GID, boot and sequence numbers, role, priority, hop count and name, followed by a CRC-32.
 * Accept checks the structure, network ID and CRC, drops copies through the seen_ cache, adds,
 * updates or removes the peer, recomputes address collisions, and returns a relay copy with the
 * hop count raised. List, Resolve, Gateway and Destination each call Expire first, so stale
 * entries never answer a query.
 */
#include "internal/mesh/discovery.h"

#include <algorithm>
#include <tuple>

#include <fmt/format.h>

#include "internal/mesh/address.h"
#include "internal/mesh/message.h"

namespace kestle::mesh {

const Error ErrForeignChannel("foreign channel or invalid discovery checksum");
const Error ErrDiscoveryCacheFull("discovery cache full");
const Error ErrPeerTableFull("peer table full");
const Error ErrMeshNameUnknown("mesh name has not been discovered (or its advertisement expired)");
const Error ErrMeshNameAmbiguous("ambiguous mesh name; use the peer's radio-GID.mesh name");

namespace {

// Offsets of the hello fields.
constexpr size_t kOffNetwork = 3;
// Layout: "MC" and the version in bytes 0..2, the network ID in 3..10, GID in 11..18, boot,
// sequence, role, priority, hops, limit, flags, the name length, the name, and a 4-byte CRC. With
// these offsets kHelloOverhead is 38, so a hello for "laptop" is 44 bytes.
constexpr size_t kOffGID = 11;
constexpr size_t kOffBoot = 19;
constexpr size_t kOffSeq = 23;
constexpr size_t kOffRole = 27;
constexpr size_t kOffPriority = 28;
constexpr size_t kOffHops = 30;
constexpr size_t kOffLimit = 31;
constexpr size_t kOffFlags = 32;
constexpr size_t kOffNameLen = 33;
constexpr size_t kOffName = 34;
constexpr size_t kHelloOverhead = kOffName + 4;  // everything but the name
constexpr uint8_t kFlagNative = 0x01;
// Matches the 1..6 range that Config validation allows for MaxHops.
constexpr int kMaxHopLimit = 6;

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

// The CRC covers everything before it and is appended big-endian. Accept recomputes it over all
// but the last 4 bytes.
Bytes discoveryFrame(Bytes body) {
  const uint32_t crc = Crc32(body);
  AppendBE(body, crc, 4);
  return body;
}

Discovery NewDiscovery(const mesh::Config& config) {
  Discovery d;
  d.Config = config.WithPublicChannel().WithNodeName();
  std::array<uint8_t, 8> r;
  // Boot and Seq start from random values, so a restarted node is unlikely to repeat the boot
  // number that receivers compare.
  RandomBytes(r);
  d.Boot = static_cast<uint32_t>(LoadBE(ByteView(r).first(4)));
  d.Seq = static_cast<uint32_t>(LoadBE(ByteView(r).last(4)));
  return d;
}

Bytes Discovery::Hello(bool withdraw) {
  // Incremented before writing, so every hello, a withdrawal included, carries a sequence number
  // that receivers treat as newer.
  ++Seq;
  const HelloRole role = withdraw ? HelloRole::Withdraw : Config.ShareInternet ? HelloRole::Internet : HelloRole::Node;
  Bytes b;
  b.reserve(kMaxHello);
  for (uint8_t c : {uint8_t{'M'}, uint8_t{'C'}, kHelloVersion}) b.push_back(c);
  const auto id = Config.NetworkID();
  b.insert(b.end(), id.begin(), id.end());
  AppendBE(b, Config.GID, 8);
  AppendBE(b, Boot, 4);
  AppendBE(b, Seq, 4);
  b.push_back(static_cast<uint8_t>(role));
  // Only the low 16 bits are sent; validation keeps the priority within 0..65535.
  AppendBE(b, static_cast<uint64_t>(Config.GatewayPriority) & 0xFFFF, 2);
  // The originator sends hop count 0; each receiver adds 1.
  b.push_back(0);
  b.push_back(static_cast<uint8_t>(Config.MaxHops));
  b.push_back(Config.NativeInterface ? kFlagNative : 0);
  // One length byte; validNodeName caps the name at 32 bytes.
  b.push_back(static_cast<uint8_t>(Config.NodeName.size()));
  b.insert(b.end(), Config.NodeName.begin(), Config.NodeName.end());
  return discoveryFrame(std::move(b));
}

Result<Discovery::Accepted> Discovery::Accept(ByteView b, Time now) {
  // Structure.
  if (b.size() < kMinHello || b.size() > kMaxHello || b[0] != 'M' || b[1] != 'C' || b[2] != kHelloVersion ||
      b.size() != b[kOffNameLen] + kHelloOverhead || (b[kOffFlags] & ~kFlagNative) != 0)
    return Fail(ErrPacket);
  // Length and flag bits are already checked, so the name read stays within the frame.
  const std::string name(reinterpret_cast<const char*>(b.data() + kOffName), b[kOffNameLen]);
  if (!validNodeName(name)) return Fail(ErrPacket);

  // Membership: our network, and intact.
  const auto id = Config.NetworkID();
  // A different network ID and a corrupted frame give the same error.
  if (!std::equal(id.begin(), id.end(), b.begin() + kOffNetwork) || Crc32(b.first(b.size() - 4)) != LoadBE(b.last(4)))
    return Fail(ErrForeignChannel);

  // Fields.
  const uint64_t gid = LoadBE(b.subspan(kOffGID, 8));
  const auto boot = static_cast<uint32_t>(LoadBE(b.subspan(kOffBoot, 4)));
  const auto seq = static_cast<uint32_t>(LoadBE(b.subspan(kOffSeq, 4)));
  const uint8_t role = b[kOffRole];
  const auto priority = static_cast<uint16_t>(LoadBE(b.subspan(kOffPriority, 2)));
  const int limit = b[kOffLimit];
  // A hello relayed once arrives with hops 1, so hop is 2; with limit 6 it is accepted and relayed
  // again, because 2 < 6.
  const int hop = b[kOffHops] + 1;
  if (gid == 0 || gid > kMaxGID || role > static_cast<uint8_t>(HelloRole::Withdraw) || limit < 1 ||
      limit > kMaxHopLimit || hop > limit)
    return Fail(ErrPacket);

  // An echo of our own hello returns without a forward copy, so it goes no further.
  if (gid == Config.GID) return Accepted{};  // our own hello, echoed back by a relay

  // Expiring first frees seen_ and peer slots before the capacity checks below.
  Expire(now);

  // A copy of a hello already handled, arriving by another path: it can only shorten the distance.
  SeenKey key;
  // The key is copied from the frame starting at the GID field, so copies are recognised by those
  // raw bytes whatever path they took.
  std::copy_n(b.begin() + kOffGID, key.size(), key.begin());
  if (seen_.contains(key)) {
    auto it = Peers.find(gid);
    if (it != Peers.end() && it->second.Boot == boot && it->second.Seq == seq && hop < it->second.Hops)
      it->second.Hops = hop;
    return Accepted{};
  }
  // When the cache is full, new hellos are refused until Expire frees entries.
  if (seen_.size() >= kMaxSeen) return Fail(ErrDiscoveryCacheFull);
  seen_.emplace(key, now);

  auto it = Peers.find(gid);
  // Within one boot, sequence numbers only grow (modulo 2^32); a restart draws a new boot number.
  if (it != Peers.end() && it->second.Boot == boot && static_cast<int32_t>(it->second.Seq - seq) >= 0)
    return Accepted{};

  Accepted out;
  if (role == static_cast<uint8_t>(HelloRole::Withdraw)) {
    // A withdrawal for an unknown GID changes nothing but is still relayed below.
    if (it != Peers.end()) {
      Peers.erase(it);
      out.changed = true;
    }
  } else {
    // A GID already in the table can always be updated, even when the table is full.
    if (it == Peers.end() && Peers.size() >= kMaxPeers) return Fail(ErrPeerTableFull);
    Peer p;
    p.Name = name;
    p.Native = (b[kOffFlags] & kFlagNative) != 0;
    p.GID = gid;
    // In peer mode Address returns the configured peer addresses for every GID other than our own.
    const NodeAddrs addrs = Config.Address(gid);
    p.IPv4 = addrs.IPv4.String();
    p.IPv6 = addrs.IPv6.String();
    p.Internet = role == static_cast<uint8_t>(HelloRole::Internet);
    p.Priority = priority;
    p.Hops = hop;
    p.LastSeen = now;
    p.Boot = boot;
    p.Seq = seq;
    // Changes in hops, priority or LastSeen alone do not set changed.
    out.changed = it == Peers.end() || it->second.Boot != boot || it->second.Internet != p.Internet ||
                  it->second.Name != p.Name || it->second.Native != p.Native;
    Peers[gid] = std::move(p);
  }
  collisions();

  // A frame whose hop equals its limit is not relayed. The relay copy gets a fresh CRC because its
  // hop byte differs.
  if (hop < limit) {
    Bytes body(b.begin(), b.end() - 4);
    body[kOffHops] = static_cast<uint8_t>(hop);
    out.forward = discoveryFrame(std::move(body));
  }
  return out;
}

void Discovery::Expire(Time now) {
  const size_t before = Peers.size();
  std::erase_if(Peers, [&](const auto& e) { return now - e.second.LastSeen > kPeerExpiry; });
  // Collisions are recomputed only when expiry removed a peer; seen_ entries age out on the same
  // timeout.
  if (Peers.size() != before) collisions();
  std::erase_if(seen_, [&](const auto& e) { return now - e.second > kPeerExpiry; });
}

void Discovery::collisions() {
  // A peer collides when its IPv4 address equals ours or another peer's. The string_view keys
  // point into Peers' strings, which outlive this map.
  const std::string own = Config.Address(Config.GID).IPv4.String();
  std::map<std::string_view, int> uses;
  for (const auto& [gid, p] : Peers) ++uses[p.IPv4];
  for (auto& [gid, p] : Peers) p.Collision = p.IPv4 == own || uses[p.IPv4] > 1;
}

std::vector<Peer> Discovery::List(Time now) {
  Expire(now);
  std::map<std::string_view, int> names;
  for (const auto& [gid, p] : Peers) ++names[p.Name];
  std::vector<Peer> out;
  out.reserve(Peers.size());
  for (const auto& [gid, p] : Peers) {  // the map keeps ascending GID order
    Peer c = p;
    // The friendly name is used only when it is unique among peers and differs from our own name;
    // otherwise the radio-GID identity name is used.
    const bool friendly = !p.Name.empty() && p.Name != Config.NodeName && names[p.Name] == 1;
    c.DNSName = friendly ? p.Name + ".mesh" : IdentityName(gid);
    out.push_back(std::move(c));
  }
  return out;
}

Result<IPAddr> Discovery::Resolve(std::string_view name, Time now) {
  // Only ASCII letters are lowercased; one trailing dot is stripped.
  std::string n = lowerASCII(name);
  if (!n.empty() && n.back() == '.') n.pop_back();
  Expire(now);
  const Peer* found = nullptr;
  for (const auto& [gid, p] : Peers) {
    if (IdentityName(gid) == n) {
      found = &p;
      break;
    }
  }
  if (found == nullptr) {
    for (const auto& [gid, p] : Peers) {
      if (p.Name + ".mesh" != n) continue;
      // A friendly name equal to our own is ambiguous even if only one peer carries it.
      if (found != nullptr || p.Name == Config.NodeName) return Fail(ErrMeshNameAmbiguous);
      found = &p;
    }
  }
  if (found == nullptr) return Fail(ErrMeshNameUnknown);
  return Config.Address(found->GID).IPv6;
}

// Among peers that offer Internet, a listed preferred gateway wins at once. Otherwise the lowest
// (priority, hops, GID) wins, so a smaller priority number is preferred. 0 means none.
uint64_t Discovery::Gateway(Time now) {
  Expire(now);
  const Peer* best = nullptr;
  for (const auto& [gid, p] : Peers) {
    if (!p.Internet) continue;
    if (Config.PreferredGateway != 0 && gid == Config.PreferredGateway) return gid;
    if (best == nullptr || std::tie(p.Priority, p.Hops, p.GID) < std::tie(best->Priority, best->Hops, best->GID))
      best = &p;
  }
  return best != nullptr ? best->GID : 0;
}

uint64_t Discovery::Destination(const IPAddr& ip, Time now) {
  Expire(now);
  if (!ip.Valid()) return 0;
  for (const auto& [gid, p] : Peers) {
    const auto v6 = IPAddr::Parse(p.IPv6);
    // IPv6 addresses and their proxy forms always match. IPv4 matching is skipped for colliding
    // peers, whose address would be ambiguous.
    if (v6 && (ip == *v6 || ip == ProxyAddress(*v6))) return gid;
    if (p.Collision) continue;
    const auto v4 = IPAddr::Parse(p.IPv4);
    if (v4 && (ip == *v4 || ip == ProxyAddress(*v4))) return gid;
  }
  // 0 means no peer owns the address.
  return 0;
}

// JSON.

nlohmann::ordered_json ToJSON(const Peer& p) {
  // Boot and Seq are not written.
  return nlohmann::ordered_json{
      {"name", p.Name},
      {"dnsName", p.DNSName},
      {"nativeInterface", p.Native},
      {"gid", p.GID},
      {"ipv4", p.IPv4},
      {"ipv6", p.IPv6},
      {"internet", p.Internet},
      {"priority", p.Priority},
      {"hops", p.Hops},
      {"lastSeen", p.LastSeen.RFC3339Nano()},
      {"collision", p.Collision},
  };
}

nlohmann::ordered_json ToJSON(const std::vector<Peer>& peers) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& p : peers) out.push_back(ToJSON(p));
  return out;
}

namespace {

// Keys are compared after ASCII lowercasing. Unknown keys and null values are skipped, and the
// record changes only if every value fits.
template <class J>
Error peerFromJSON(const J& j, Peer& p) {
  if (!j.is_object()) return Error("invalid peer record: not a JSON object");
  Peer r = p;
  auto bad = [](std::string_view key, std::string_view want) {
    return Error(fmt::format("invalid peer record: \"{}\" must be {}", key, want));
  };
  for (const auto& [k, v] : j.items()) {
    if (v.is_null()) continue;
    const std::string key = lowerASCII(k);
    auto text = [&](std::string& field) -> Error {
      if (!v.is_string()) return bad(k, "text");
      field = v.template get<std::string>();
      return Error();
    };
    auto flag = [&](bool& field) -> Error {
      if (!v.is_boolean()) return bad(k, "true or false");
      field = v.template get<bool>();
      return Error();
    };
    Error e;
    if (key == "name") {
      e = text(r.Name);
    } else if (key == "dnsname") {
      e = text(r.DNSName);
    } else if (key == "nativeinterface") {
      e = flag(r.Native);
    } else if (key == "gid") {
      if (!v.is_number_unsigned()) return bad(k, "an unsigned 64-bit number");
      r.GID = v.template get<uint64_t>();
    } else if (key == "ipv4") {
      e = text(r.IPv4);
    } else if (key == "ipv6") {
      e = text(r.IPv6);
    } else if (key == "internet") {
      e = flag(r.Internet);
    } else if (key == "priority") {
      // Must be unsigned and at most 65535.
      if (!v.is_number_unsigned() || v.template get<uint64_t>() > 0xFFFF) return bad(k, "a number from 0 to 65535");
      r.Priority = static_cast<uint16_t>(v.template get<uint64_t>());
    } else if (key == "hops") {
      // A huge unsigned value would wrap when read as int64_t, hence the separate unsigned check
      // against INT32_MAX.
      if (!v.is_number_integer() || v.template get<int64_t>() < INT32_MIN || v.template get<int64_t>() > INT32_MAX ||
          (v.is_number_unsigned() && v.template get<uint64_t>() > INT32_MAX))
        return bad(k, "an integer");
      r.Hops = static_cast<int>(v.template get<int64_t>());
    } else if (key == "lastseen") {
      std::optional<Time> t;
      // Only a string that parses as an RFC 3339 time is accepted; any other type fails here.
      if (v.is_string()) t = Time::ParseRFC3339(v.template get<std::string>());
      if (!t) return bad(k, "an RFC 3339 time");
      r.LastSeen = *t;
    } else if (key == "collision") {
      e = flag(r.Collision);
    }
    if (e) return e;
  }
  p = std::move(r);
  return Error();
}

}  // namespace

Error FromJSON(const nlohmann::json& j, Peer& p) { return peerFromJSON(j, p); }
Error FromJSON(const nlohmann::ordered_json& j, Peer& p) { return peerFromJSON(j, p); }

}  // namespace kestle::mesh
