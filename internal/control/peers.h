// The peer listing of `ctl peers`: the mesh peers of a status as an aligned table.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/node/engine.h"

namespace kestle::control {

// Where output goes; a failed write returns its error.
using writer = std::function<Error(std::string_view)>;

// Aligns tab-separated cells: every column but a line's last is padded with spaces to the width of
// its widest cell (in characters) plus `padding`; the last cell of a line is not padded.
std::string alignColumns(std::string_view text, size_t padding = 2);

// "Radio is not connected. Connect it in the radio settings." when the state is not "up", "No peers
// discovered yet." without peers, else the table (NAME, IPV6, IPV4, HOPS, CONNECTIONS) and "Discovered
// peers; services have not been probed."
Error writePeers(const writer& out, const mesh::Status& s);

}  // namespace kestle::control
