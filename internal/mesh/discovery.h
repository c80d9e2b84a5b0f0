// Discovery: every mesh node broadcasts a small hello ("MC" frame) and relays the hellos of others a
// limited number of hops; the table built from them answers which nodes exist, which names and
// addresses they own, and which one is the Internet gateway. Times are handed in by the caller
// (Time::Now() in the engine), so expiry follows the engine's clock and tests can script it. There is
// no lock here: the engine holds its own around every call.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/base/netaddr.h"
#include "internal/base/walltime.h"
#include "internal/mesh/config.h"

namespace kestle::mesh {

// "foreign channel or invalid discovery checksum"
extern const Error ErrForeignChannel;
// "discovery cache full"
extern const Error ErrDiscoveryCacheFull;
// "peer table full"
extern const Error ErrPeerTableFull;
// "mesh name has not been discovered (or its advertisement expired)"
extern const Error ErrMeshNameUnknown;
// "ambiguous mesh name; use the peer's radio-GID.mesh name"
extern const Error ErrMeshNameAmbiguous;

inline constexpr size_t kMaxPeers = 128;
inline constexpr size_t kMaxSeen = 2048;
inline constexpr Duration kPeerExpiry = std::chrono::seconds(420);
inline constexpr uint8_t kHelloVersion = 3;
inline constexpr size_t kMinHello = 39;  // 34 header bytes, a 1-byte name, the CRC
inline constexpr size_t kMaxHello = 70;  // with a 32-byte name

enum class HelloRole : uint8_t { Node = 0, Internet = 1, Withdraw = 2 };

// One known node.
struct Peer {
  std::string Name;
  std::string DNSName;  // only in the copies List returns
  bool Native = false;
  uint64_t GID = 0;
  std::string IPv4;
  std::string IPv6;
  bool Internet = false;
  uint16_t Priority = 0;
  int Hops = 0;  // 1 for a direct neighbour
  Time LastSeen;
  bool Collision = false;  // its IPv4 equals ours or another peer's: reachable by IPv6 only
  uint32_t Boot = 0;       // not serialised
  uint32_t Seq = 0;        // not serialised

  friend bool operator==(const Peer&, const Peer&) = default;
};

// JSON: "name", "dnsName", "nativeInterface", "gid", "ipv4", "ipv6", "internet", "priority", "hops",
// "lastSeen" (RFC 3339 with up to nine fractional digits), "collision", in that order.
nlohmann::ordered_json ToJSON(const Peer& p);
nlohmann::ordered_json ToJSON(const std::vector<Peer>& peers);  // [] when empty
// Reading matches keys without regard to case and ignores unknown ones; on error `p` is unchanged.
Error FromJSON(const nlohmann::json& j, Peer& p);
Error FromJSON(const nlohmann::ordered_json& j, Peer& p);

// Appends the big-endian CRC-32 of `body` to it.
Bytes discoveryFrame(Bytes body);

class Discovery {
 public:
  struct Accepted {
    Bytes forward;         // a frame to rebroadcast; empty: nothing to relay
    bool changed = false;  // the table changed in a way worth announcing
  };

  mesh::Config Config;             // WithPublicChannel and WithNodeName applied
  std::map<uint64_t, Peer> Peers;  // never holds this node itself
  uint32_t Boot = 0;
  uint32_t Seq = 0;

  // A complete hello of this node; increments Seq first.
  Bytes Hello(bool withdraw);
  // Handles one received discovery frame. Errors: ErrPacket for malformed frames, ErrForeignChannel,
  // ErrDiscoveryCacheFull, ErrPeerTableFull; a refused frame leaves the table as it was.
  Result<Accepted> Accept(ByteView b, Time now);
  // Drops peers silent for more than 420 seconds and seen hellos older than that.
  void Expire(Time now);
  // Copies of all peers with their DNSName, by ascending GID.
  std::vector<Peer> List(Time now);
  // The mesh IPv6 address of the peer named "radio-<gid>.mesh" or "<name>.mesh" (any letter case, one
  // trailing dot allowed).
  Result<IPAddr> Resolve(std::string_view name, Time now);
  // The GID of the chosen Internet gateway; 0 when no peer shares Internet.
  uint64_t Gateway(Time now);
  // The GID of the peer owning `ip` (mesh or proxy address; IPv4 only without a collision); 0: none.
  uint64_t Destination(const IPAddr& ip, Time now);
  // Recomputes every peer's Collision flag.
  void collisions();

  // Hellos handled within the last 420 seconds.
  size_t seenCount() const { return seen_.size(); }

 private:
  using SeenKey = std::array<uint8_t, 16>;  // GID, boot and sequence bytes of a hello
  std::map<SeenKey, Time> seen_;
};

// A discovery state for `config`: in mesh mode on the public channel, the node name filled in, a
// random boot number and starting sequence number, and empty tables.
Discovery NewDiscovery(const mesh::Config& config);

}  // namespace kestle::mesh
