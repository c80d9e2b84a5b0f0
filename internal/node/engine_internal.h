// Pure pieces of the engine, kept apart from its I/O so tests can check them directly: the transmit
// queue's entries, the choice of the next transmission and its retry delay, and the routing decisions
// of destination, dialing and DNS server choice. Only the engine and its tests include this.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/base/netaddr.h"
#include "internal/base/walltime.h"
#include "internal/mesh/config.h"
#include "internal/mesh/discovery.h"

namespace kestle::mesh {

// "mesh peer is unknown or its IPv4 alias conflicts"
extern const Error errUnknownMeshPeer;
// "no Internet gateway is currently advertised"
extern const Error errNoGateway;
// "no Internet gateway for DNS"
extern const Error errNoDNSGateway;

inline constexpr uint16_t kDataWrapperVersion = 2;
inline constexpr size_t kQueueIntake = 56;   // at this many queued frames the loop takes no packets
inline constexpr size_t kQueueControl = 64;  // hellos and relayed discovery frames only below this
inline constexpr int kMaxSendRetries = 4;
inline constexpr size_t kPeerFrameSize = 200;  // peer mode sends fragments without the wrapper

// One entry of the transmit queue.
struct transmission {
  uint64_t To = 0;  // 0: broadcast
  Bytes Data;       // what Send is given
  Time At;          // earliest time to send; the zero time: at once
  uint8_t TTL = 0;  // hop limit
  uint8_t Retries = 0;

  friend bool operator==(const transmission&, const transmission&) = default;
};

// Which entry goes next at `now`: the first pending retry whether due or not; else the first due
// broadcast; else the first due unicast. Nothing when nothing is due.
std::optional<size_t> chooseTransmission(const std::vector<transmission>& queue, Time now);

// The wait before retry number `retries` (1..): 500 ms doubled per earlier retry up to 8 s, at least
// `interval`, plus base * r / 1024 for the random byte r.
Duration sendRetryDelay(Duration interval, int retries, uint8_t r);

// The GID that carries packets for `ip`: PeerGID in peer mode, else the owning peer, else (outside
// the mesh's addresses) the gateway.
Result<uint64_t> destination(const Config& config, Discovery& discovery, const IPAddr& ip, Time now);

// The DNS server for names looked up inside the stack: the gateway's proxy IPv6 address, port 53.
Result<AddrPort> dnsServer(Discovery& discovery, Time now);

// How a dial goes: straight out of this computer (direct), or through the userspace stack, with the
// address rewritten when a .mesh name was resolved.
struct dialRoute {
  bool direct = false;
  std::string address;
};
// The decision of DialContext for `address` ("host:port"), given whether this node shares its
// Internet connection. Makes no connection.
Result<dialRoute> routeDial(const Config& config, Discovery& discovery, bool sharing, std::string_view address,
                            Time now);

}  // namespace kestle::mesh
