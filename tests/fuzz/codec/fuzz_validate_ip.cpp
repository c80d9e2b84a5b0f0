// ValidateIP and Addresses on any bytes: they agree, and nothing reads outside the packet.
#include "internal/mesh/address.h"

using namespace kestle;
using namespace kestle::mesh;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteView in(data, size);
  Error e = ValidateIP(in);
  if (e && !e.Is(ErrPacket)) __builtin_trap();
  auto a = Addresses(in);
  if (a.has_value() == static_cast<bool>(e)) __builtin_trap();
  if (a && (a->Src.Is4() != (data[0] >> 4 == 4) || a->Src.Is4() != a->Dst.Is4())) __builtin_trap();
  return 0;
}
