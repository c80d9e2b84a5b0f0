// init: print a fresh default configuration (with a new random GID) as one JSON line. Nothing is
// written to disk; extra arguments are ignored.
#include "cmd/kestle-radio/commands.h"
#include "internal/base/json.h"
#include "internal/mesh/config.h"

namespace kestle::cmd {

Error Init(Args) { return WriteOut(JSONLine(mesh::ToJSON(mesh::DefaultConfig()))); }

}  // namespace kestle::cmd
