// helper-request: what a remote computer runs over SSH; relays one request line to the local radio
// daemon and prints its reply. Arguments are ignored.
#include "cmd/kestle-radio/commands.h"
#include "internal/control/remote.h"

namespace kestle::cmd {

Error HelperRequest(Args) { return control::helperRequest(); }

}  // namespace kestle::cmd
