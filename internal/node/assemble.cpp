/*
 * Builds the real Parts handed to NewEngine: each part is a function or object the engine calls,
 * so nothing is opened until the engine asks. The radio factory returns the supplied radio when
 * there is one, else opens the serial radio at DevicePath and attaches the capture log. The IP
 * factory makes a userspace stack with a 1280-byte MTU and a 5 s minimum retransmission timeout,
 * then its gateway and mesh resolver.
 */
#include "internal/node/assemble.h"

#include "internal/base/socket.h"
#include "internal/ipstack/gateway.h"
#include "internal/ipstack/stack.h"
#include "internal/mesh/radio.h"
#include "internal/node/tunnel.h"
#include "internal/socks/server.h"

namespace kestle::mesh {

namespace {

constexpr uint32_t kStackMTU = 1280;
constexpr auto kStackMinRTO = std::chrono::seconds(5);

// One system dialer for the process, made on first use and shared by every assembled engine.
Dialer& hostDialer() {
  static SystemDialer d;
  return d;
}

Result<IPParts> openStack(const Context& ctx, const NodeAddrs& proxy, DNSChoice dns) {
  auto made = ipstack::Stack::New({proxy.IPv4.String(), proxy.IPv6.String()}, kStackMTU, kStackMinRTO, "");
  if (!made) return Fail(made.error());
  std::shared_ptr<ipstack::Stack> stack = std::move(*made);
  auto gw = stack->NewGateway(ctx);
  if (!gw) return Fail(gw.error());  // dropping the stack closes it
  stack->SetMeshResolver(std::move(dns));
  return IPParts{std::move(stack), std::move(*gw)};
}

Result<std::shared_ptr<PacketDevice>> openTunnel(const Config& c) {
  auto t = OpenTunnel(c);
  if (!t) return Fail(t.error());
  return std::shared_ptr<PacketDevice>(std::move(*t));
}

}  // namespace

Parts SystemParts(Supplied s) {
  auto radio = [s = std::move(s)](const Context& ctx, const Config& c) -> Result<std::shared_ptr<Modem>> {
    // A supplied radio is returned as it is; the capture log is only attached to a radio opened
    // here.
    if (s.Radio) return s.Radio;
    auto r = OpenRadio(ctx, c.DevicePath);
    if (!r) return Fail(r.error());
    (*r)->SetLog(s.Log);
    return std::shared_ptr<Modem>(std::move(*r));
  };
  return Parts{
      .Time = &SystemTime(),
      .Random = [] { return RandomNumber<uint8_t>(); },
      .Host = &hostDialer(),
      .Radio = std::move(radio),
      .IP = openStack,
      .Device = openTunnel,
      .Listen = [](std::string_view address) { return socks::Listen(address, SystemTime()); },
  };
}

std::unique_ptr<Engine> Assemble(const Config& config, Supplied s) {
  return NewEngine(config, SystemParts(std::move(s)));
}

}  // namespace kestle::mesh
