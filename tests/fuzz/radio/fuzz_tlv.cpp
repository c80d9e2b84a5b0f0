/*
 * ParseTLV runs on arbitrary bytes; only results it accepts are checked further.
 */
#include "internal/mesh/message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto r = kestle::mesh::ParseTLV(kestle::ByteView(data, size));
  if (r) {
    kestle::Bytes again;
    // Only that the rebuilt bytes parse is checked, not that they equal the input.
    for (auto& [tag, value] : *r) kestle::mesh::AppendTLV(again, tag, value);
    if (!kestle::mesh::ParseTLV(again)) __builtin_trap();  // what was parsed must re-encode
  }
  return 0;
}
