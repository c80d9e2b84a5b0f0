/*
 * Decoding arbitrary bytes as a mesh message may fail only with an error matching ErrPacket;
 * anything else traps.
 */
#include "internal/mesh/message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kestle::ByteView in(data, size);
  auto [m, err] = kestle::mesh::DecodeMessage(in);
  if (m.Raw.size() != size) __builtin_trap();  // the raw bytes are always kept
  if (err && !err.Is(kestle::mesh::ErrPacket)) __builtin_trap();
  return 0;
}
