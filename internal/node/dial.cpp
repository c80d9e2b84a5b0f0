// Mesh destinations and dialing: which radio carries a packet, which way a connection goes, and
// which DNS server names looked up inside the stack are sent to.
#include "internal/mesh/address.h"
#include "internal/node/engine.h"
#include "internal/node/engine_internal.h"
#include "internal/node/engine_state.h"

namespace kestle::mesh {

const Error errUnknownMeshPeer("mesh peer is unknown or its IPv4 alias conflicts");
const Error errNoGateway("no Internet gateway is currently advertised");
const Error errNoDNSGateway("no Internet gateway for DNS");

namespace {
constexpr auto kDirectDialTimeout = std::chrono::seconds(30);
constexpr uint16_t kDNSPort = 53;
}  // namespace

// The order decides the route. Peer mode sends everything to PeerGID. Otherwise a peer that
// discovery knows for `ip` wins. A mesh address with no known owner fails here and never falls
// through to the gateway. Only addresses outside the mesh go to the gateway. A GID of 0 from
// discovery means none.
Result<uint64_t> destination(const Config& config, Discovery& discovery, const IPAddr& ip, Time now) {
  if (config.PeerMode()) return config.PeerGID;
  if (uint64_t gid = discovery.Destination(ip, now)) return gid;
  if (config.isMeshAddress(ip)) return Fail(errUnknownMeshPeer);
  if (uint64_t gw = discovery.Gateway(now)) return gw;
  return Fail(errNoGateway);
}

Result<AddrPort> dnsServer(Discovery& discovery, Time now) {
  // A gateway GID of 0 means none is advertised. Otherwise the server is the proxy form of that
  // gateway's IPv6 mesh address.
  const uint64_t gw = discovery.Gateway(now);
  if (gw == 0) return Fail(errNoDNSGateway);
  return AddrPort{ProxyAddress(discovery.Config.Address(gw).IPv6), kDNSPort};
}

Result<dialRoute> routeDial(const Config& config, Discovery& discovery, bool sharing, std::string_view address,
                            Time now) {
  auto split = SplitHostPort(address);
  if (!split) return Fail(split.error());
  auto& [host, port] = *split;
  dialRoute route{false, std::string(address)};

  // The lowercased copy is used only for the suffix test, so "Radio-X.MESH." matches. Resolve is
  // still given the host as written.
  std::string name = host;
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (name.ends_with('.')) name.pop_back();
  if (name.ends_with(".mesh")) {
    auto ip = discovery.Resolve(host, now);
    if (!ip) return Fail(ip.error());
    host = ip->String();
    route.address = JoinHostPort(host, port);
  }

  const std::optional<IPAddr> ip = IPAddr::Parse(host);
  // While sharing, any host that is not a mesh IP goes straight out through the host dialer. That
  // includes a name other than .mesh, since it fails to parse as an IP.
  if (sharing && (!ip || !config.isMeshAddress(*ip))) {
    route.direct = true;
    return route;
  }
  // Without sharing, a host name is looked up inside the stack, which needs a gateway for DNS (see
  // dnsServer).
  if (!ip) {
    if (discovery.Gateway(now) == 0) return Fail(errNoDNSGateway);
    return route;
  }
  // This only checks that some GID can carry the packets. The GID is discarded, because the stack
  // routes each packet itself later.
  if (auto gid = destination(config, discovery, *ip, now); !gid) return Fail(gid.error());
  return route;
}

Result<ConnPtr> Engine::DialContext(const Context& ctx, std::string_view network, std::string_view address) {
  std::shared_ptr<Dialer> stack;
  // Route also hands back the stack as an out parameter. The stack is null when the engine is not
  // running.
  auto route = state_->Route(address, parts_.Time->Now(), stack);
  if (!route) return Fail(route.error());
  if (route->direct) {
    // A direct dial is bounded by 30 seconds, and the timeout context is cancelled as soon as the
    // dial returns.
    auto [dctx, cancel] = Context::WithTimeout(ctx, kDirectDialTimeout);
    auto conn = parts_.Host->DialContext(dctx, network, route->address);
    cancel();
    return conn;
  }
  if (!stack) return Fail(Error("mesh engine is not running"));
  return stack->DialContext(ctx, network, route->address);
}

}  // namespace kestle::mesh
