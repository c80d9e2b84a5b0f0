// The control service's state file: the saved configuration of every target, as a JSON object from
// target name to Config, written with two-space indentation, members sorted, no final line feed.
// The file is private (0600, in a directory made 0700) and is replaced whole through a temporary file
// and a rename, so no reader ever sees it half written.
#pragma once

#include <map>
#include <string>

#include "internal/base/error.h"
#include "internal/mesh/config.h"

namespace kestle::control {

using configMap = std::map<std::string, mesh::Config>;

// The default location: $XDG_CONFIG_HOME (else $HOME/.config), then kestle-modem/radio-control.json.
Result<std::string> defaultStatePath();

std::string encodeState(const configMap& configs);
// A missing file is an empty map; a file that is not a JSON object of configurations fails with
// "invalid saved configuration: %w".
Result<configMap> readState(const std::string& path);
Error saveState(const std::string& path, const configMap& configs);
// Removes the temporary files that saves killed before their rename left beside `path`. Best effort:
// a directory that cannot be read leaves them for the next start.
void removeLeftovers(const std::string& path);

}  // namespace kestle::control
