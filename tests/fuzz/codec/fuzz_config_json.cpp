// The configuration reader on any text: an error or a record that survives writing and reading
// again unchanged; validation and the derived values never crash on what was read.
#include <string_view>

#include "internal/base/json.h"
#include "internal/mesh/config.h"

using namespace kestle;
using namespace kestle::mesh;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Config c;
  if (Error e = ParseConfig(text, c)) {
    if (e.Text().empty()) __builtin_trap();
    return 0;
  }
  Config back;
  if (ParseConfig(JSONString(ToJSON(c)), back) || !(back == c)) __builtin_trap();
  (void)c.ValidateForOS("linux");
  (void)c.ValidateForOS("darwin");
  (void)c.String();
  (void)c.NetworkID();
  (void)c.isMeshAddress(IPAddr::V4(10, 77, 1, 1));
  return 0;
}
