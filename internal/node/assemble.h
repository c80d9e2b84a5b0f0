// The one place where a node's real parts are built: the radio at DevicePath (or one the caller opened
// already), the userspace IP stack with its Internet gateway and mesh resolver, the TUN device, the
// SOCKS5 listener on loopback, the operating system's dialer, the system clock and random source. The
// `run` command, the control manager's engine node and the stand-in radio daemon assemble here.
#pragma once

#include <memory>

#include "internal/mesh/config.h"
#include "internal/mesh/modem.h"
#include "internal/node/engine.h"
#include "internal/node/parts.h"

namespace kestle::mesh {

// What a caller may hand in instead of what the assembly opens.
struct Supplied {
  std::shared_ptr<Modem> Radio;  // a radio opened already; the engine closes it when Run ends
  ByteSink Log;                  // the capture log of the radio opened at DevicePath
};

// The real parts; the radio is `s.Radio` when given, else the one at the configuration's DevicePath.
Parts SystemParts(Supplied s = {});

// An engine for `config` on SystemParts(s).
std::unique_ptr<Engine> Assemble(const Config& config, Supplied s = {});

}  // namespace kestle::mesh
