// The parts an engine is handed: its radio, its IP side with the Internet gateway, its packet device,
// its SOCKS listener, the host's dialer, its clock and its random source. assemble.h builds the real
// ones in one place; tests hand in doubles (modemtest, ipstack/linktest.h, devicetest.h). Parts that
// need the running engine (its context, its addresses, its DNS choice) are openers, which the engine
// calls once per run in its startup order; it owns and closes what they return.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/conn.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/netaddr.h"
#include "internal/base/socket.h"
#include "internal/ipstack/gateway.h"
#include "internal/ipstack/link.h"
#include "internal/mesh/address.h"
#include "internal/mesh/config.h"
#include "internal/mesh/modem.h"
#include "internal/node/device.h"

namespace kestle::mesh {

// The node's IP side, and the gateway that shares this computer's Internet connection through it
// (none: the node cannot share, and Internet sharing changes only what it announces).
struct IPParts {
  std::shared_ptr<ipstack::IPSide> Side;
  std::unique_ptr<ipstack::Gateway> Gateway;
};

// The DNS server that name lookups inside the IP side go to, chosen by the mesh at each lookup.
using DNSChoice = std::function<Result<AddrPort>()>;

struct Parts {
  TimeSource* Time = nullptr;       // the loop's clock, discovery's and reassembly's
  std::function<uint8_t()> Random;  // jitter of hellos, relays and retries
  Dialer* Host = nullptr;           // straight out of this computer: a sharing node's own connections
  // The radio for `c` (its DevicePath), given the engine's context, which bounds its commands.
  std::function<Result<std::shared_ptr<Modem>>(const Context& ctx, const Config& c)> Radio;
  // The IP side with the node's proxy addresses; `ctx` is the engine's (the gateway's leases derive
  // from it), `dns` the resolver's server choice.
  std::function<Result<IPParts>(const Context& ctx, const NodeAddrs& proxy, DNSChoice dns)> IP;
  // The packet device of a node with NativeInterface; asked for only then.
  std::function<Result<std::shared_ptr<PacketDevice>>(const Config& c)> Device;
  // The SOCKS5 listener on `address` ("127.0.0.1:PORT").
  std::function<Result<std::unique_ptr<TCPListener>>(std::string_view address)> Listen;
};

// "incomplete engine parts: NAME" for the first part that is missing, else no error.
Error CheckParts(const Parts& p);

}  // namespace kestle::mesh
