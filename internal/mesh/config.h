// The node configuration: the one record that says who a node is, which radio it uses, which
// network it joins and how it paces traffic; its JSON form, its defaults and its validation.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/base/netaddr.h"
#include "internal/mesh/message.h"  // kMaxGID

namespace kestle::mesh {

// The public channel key, 64 lowercase hexadecimal characters, fixed at build time. Every node that
// is to meet on the public channel must be built with the same value.
std::string_view PublicChannelKey();

// The IPv4 and IPv6 address of one node.
struct NodeAddrs {
  IPAddr IPv4;
  IPAddr IPv6;
};

struct Config {
  std::string NodeName;
  std::string DevicePath;
  uint64_t GID = 0;
  std::string NetworkKey;
  bool ShareInternet = false;
  int64_t GatewayPriority = 0;
  uint64_t PreferredGateway = 0;
  int64_t SOCKSPort = 0;
  bool NativeInterface = false;
  int64_t MaxHops = 0;
  int64_t IntervalMS = 0;
  uint64_t PeerGID = 0;  // 0: mesh (discovery) mode; otherwise peer mode with this radio
  std::string LocalIPv4;
  std::string PeerIPv4;
  std::string LocalIPv6;
  std::string PeerIPv6;

  bool PeerMode() const { return PeerGID != 0; }

  // A copy whose NetworkKey is the public channel key in mesh mode; unchanged in peer mode.
  Config WithPublicChannel() const;
  // A copy whose empty NodeName is derived from the host name.
  Config WithNodeName() const;
  // The network key bytes (of the WithPublicChannel copy); a decoding error is ignored.
  Bytes Key() const;
  // The first 8 bytes of SHA-256 over Key().
  std::array<uint8_t, 8> NetworkID() const;

  // The first failing rule as an error; "darwin" selects the macOS device rules, anything else Linux.
  Error ValidateForOS(std::string_view os) const;
  // ValidateForOS for the system this program runs on.
  Error Validate() const;

  // "GID %d, %s, %s" with the node's IPv4 and IPv6 addresses.
  std::string String() const;

  // Mesh mode: the mesh addresses computed from `gid`. Peer mode: the configured local addresses for
  // the node's own GID, the configured peer addresses for every other GID. (address.cpp)
  NodeAddrs Address(uint64_t gid) const;
  // Whether `ip` belongs to the mesh: 10.77/16 and 10.78/16, or the /48 of this node's IPv6.
  bool isMeshAddress(const IPAddr& ip) const;

  friend bool operator==(const Config&, const Config&) = default;
};

// The defaults with a fresh random nonzero GID.
Config DefaultConfig();

// Whether `name` is an acceptable computer name: 1-32 of "-", 0-9, a-z, no hyphen at either end, not
// starting with "radio-".
bool validNodeName(std::string_view name);

// The computer name derived from a host name (the WithNodeName rule), "computer" when nothing usable
// remains.
std::string nodeNameFromHost(std::string_view host);

// JSON: every key is written, in declared order. Reading matches keys without regard to case, ignores
// unknown keys and leaves absent ones (and null values) as they were. On error `c` is unchanged.
nlohmann::ordered_json ToJSON(const Config& c);
Error FromJSON(const nlohmann::ordered_json& j, Config& c);
Error FromJSON(const nlohmann::json& j, Config& c);
// Parses one JSON object from text (surrounding white space allowed, nothing else) into `c`.
Error ParseConfig(std::string_view text, Config& c);

}  // namespace kestle::mesh
