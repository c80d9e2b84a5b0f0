// The `ctl` command: one control action from the command line, against the local control service
// (the API of the web service) or, with --host, directly against another computer over SSH. The
// output is the JSON reply unchanged, or for `peers` the peer table.
#pragma once

#include <span>
#include <string>

#include "internal/base/error.h"
#include "internal/control/peers.h"

namespace kestle::control {

// Options: --host, --url, --config (one or two dashes, only before the action word). Errors: the
// usage text, "start, update, and save require --config FILE", and every other error unchanged (the
// service's error body exactly as received).
Error cli(std::span<const std::string> args, const writer& out);

// cli with standard output.
Error CLI(std::span<const std::string> args);

}  // namespace kestle::control
