// The engine: one running mesh node. Run opens the radio it was handed, builds the IP side with its
// Internet gateway, the SOCKS5 proxy and (if asked) the packet device from its parts (parts.h), then
// runs the one loop that moves IP packets between the IP side and the radio, sends discovery hellos,
// polls the radio, paces and retries transmissions, applies runtime updates and publishes a status
// snapshot once a second.
//
// Threading: the loop runs on the thread that calls Run and is the only user of the radio, the
// transmit queue and the per-peer fragmenters and reassemblers; radio calls never run under the
// engine lock. The other tasks (stack reader, device reader, SOCKS5 server and its clients, gateway
// flows) reach the loop only through bounded queues. Snapshot, DialContext and Updates are safe from
// any thread. A caller holding a lock of its own (the control manager) takes it before the engine's.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/bytes.h"
#include "internal/base/clock.h"
#include "internal/base/conn.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/queue.h"
#include "internal/mesh/config.h"
#include "internal/mesh/discovery.h"
#include "internal/mesh/modem.h"
#include "internal/node/parts.h"

namespace kestle::mesh {

// The states of Status::State.
inline constexpr std::string_view kStateStarting = "starting";
inline constexpr std::string_view kStateUp = "up";
inline constexpr std::string_view kStateStopped = "stopped";
inline constexpr std::string_view kStateFailed = "failed";

// The engine's status snapshot. Counters only grow during one run.
struct Status {
  std::string Name;       // the node's computer name
  std::string DNSName;    // "radio-%012x.mesh"
  bool Native = false;    // the configuration's NativeInterface
  std::string State;      // kStateStarting, kStateUp, kStateStopped or kStateFailed
  std::string Interface;  // the native tunnel's name while it exists
  std::string Serial;     // the radio's serial number
  uint64_t GID = 0;
  std::string IPv4;  // mesh addresses
  std::string IPv6;
  std::string SOCKS;      // the SOCKS5 listener, e.g. 127.0.0.1:1080
  bool Internet = false;  // this node shares its Internet connection now
  uint64_t Gateway = 0;   // the gateway discovery chose, 0 for none
  std::vector<Peer> Peers;
  uint64_t TXFrames = 0;      // messages the radio accepted for sending
  uint64_t RXFrames = 0;      // received messages of this driver's application
  uint64_t TXIP = 0;          // outgoing IP packets turned into queued frames
  uint64_t RXIP = 0;          // incoming IP packets that reached delivery
  uint64_t Dropped = 0;       // packets, frames and messages given up
  uint64_t Rejected = 0;      // sends the radio refused
  uint64_t Filtered = 0;      // outgoing multicast or link-local packets not sent
  uint64_t SendRetries = 0;   // send attempts that were retries
  uint64_t SendFailures = 0;  // frames given up after refusals
  int64_t QueuedFrames = 0;   // current length of the transmit queue
  std::string Error;          // the last refusal, or the error that ended the engine

  friend bool operator==(const Status&, const Status&) = default;
};

// JSON keys "name", "dnsName", "nativeInterface", "state", "interfaceName", "serial", "gid", "ipv4",
// "ipv6", "socks", "shareInternet", "gateway", "peers", "txFrames", "rxFrames", "txIP", "rxIP",
// "dropped", "rejected", "filtered", "sendRetries", "sendFailures", "queuedFrames", "lastError", in
// that order, every key always written ("peers" as [] when empty).
nlohmann::ordered_json ToJSON(const Status& s);
// Reading matches keys without regard to case, ignores unknown keys and leaves absent ones (and
// nulls) as they were; on error `s` is unchanged.
Error FromJSON(const nlohmann::json& j, Status& s);

// A runtime change of Internet sharing. Validity (0..65535, 48 bits) is checked by the engine when it
// applies the update, not when it is read.
struct Update {
  bool ShareInternet = false;
  int64_t GatewayPriority = 0;
  uint64_t PreferredGateway = 0;

  friend bool operator==(const Update&, const Update&) = default;
};

// JSON keys "shareInternet", "gatewayPriority", "preferredGateway".
nlohmann::ordered_json ToJSON(const Update& u);
// As for Status: keys without regard to case, absent ones left as they were; a value of the wrong
// type is an error and leaves `u` unchanged.
Error FromJSON(const nlohmann::json& j, Update& u);
// One JSON object from text (surrounding white space allowed, nothing else) into `u`.
Error ParseUpdate(std::string_view text, Update& u);

// Mesh-mode data payloads: the three bytes 'M', 'D', 2 before one fragment.
Bytes WrapData(ByteView fragment);
// The fragment inside a received payload of 15..200 bytes that starts with the wrapper; ErrPacket
// otherwise.
Result<ByteView> UnwrapData(ByteView payload);

class Engine;
class engineState;
class loopWake;
// Builds an engine for `config` (WithPublicChannel and WithNodeName applied) from `parts`, every one
// of which Run needs; it does not validate and touches no part. The status starts in state "starting".
// assemble.h builds an engine from the real parts.
std::unique_ptr<Engine> NewEngine(const mesh::Config& config, Parts parts);

class Engine final : public Dialer {
 public:
  Engine(const mesh::Config& config, Parts parts);
  ~Engine() override;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  mesh::Config Config;                        // after WithPublicChannel and WithNodeName
  std::function<void(const Status&)> Notify;  // optional: a snapshot about once a second and at the end
  BoundedQueue<Update> Updates{8};            // runtime changes, applied by the loop

  // Runs the node until `ctx` ends (no error, whatever happened while stopping) or something fails
  // (that error). Call once per engine.
  Error Run(const Context& ctx);

  // A copy of the status with "peers" and "gateway" from discovery at the current time.
  Status Snapshot();

  // Opens a connection for the SOCKS5 server: to a mesh peer by .mesh name or address, to the Internet
  // through the mesh gateway, or straight out through the host's dialer when this node is the gateway.
  Result<ConnPtr> DialContext(const Context& ctx, std::string_view network, std::string_view address) override;

 private:
  const Parts parts_;
  const std::unique_ptr<engineState> state_;
  const std::unique_ptr<loopWake> wake_;
};

}  // namespace kestle::mesh
