// Decompress must refuse bad input with ErrPacket; what it accepts is a valid packet that the
// sender's codec compresses back to something that decompresses to the same packet.
#include "internal/mesh/address.h"
#include "tests/fuzz/codec/pair.h"

using namespace kestle;
using namespace kestle::mesh;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteView in(data, size);
  for (bool legacy : {false, true}) {
    const Codec recv = fuzz::Receiver(legacy);
    auto packet = recv.Decompress(in);
    if (!packet) {
      if (!packet.error().Is(ErrPacket)) __builtin_trap();
      continue;
    }
    if (ValidateIP(*packet)) __builtin_trap();
    auto again = fuzz::Sender(legacy).Compress(*packet);
    if (!again || again->size() > packet->size() + 1) __builtin_trap();
    auto back = recv.Decompress(*again);
    if (!back || *back != *packet) __builtin_trap();
  }
  return 0;
}
