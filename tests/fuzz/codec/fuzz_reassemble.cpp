// Feed: a stream of frames, each with a time step, into one reassembler. Nothing may crash, the
// tables stay within their limits, and whatever comes out is a valid IP packet.
#include <chrono>

#include "internal/mesh/address.h"
#include "internal/mesh/fragment.h"
#include "tests/fuzz/codec/pair.h"

using namespace kestle;
using namespace kestle::mesh;

// Input: a flags byte (bit 0: Legacy), then records of [length][seconds to advance][frame bytes].
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool legacy = data[0] & 1;
  Reassembler r = NewReassembler(fuzz::Receiver(legacy));
  TimePoint now = TimePoint() + std::chrono::hours(1);
  size_t i = 1;
  while (i + 2 <= size) {
    size_t len = data[i];
    now += std::chrono::seconds(data[i + 1]);
    i += 2;
    len = std::min(len, size - i);
    auto got = r.Feed(ByteView(data + i, len), now);
    i += len;
    if (!got) {
      if (!got.error().Is(ErrPacket)) __builtin_trap();
    } else if (*got && ValidateIP(**got)) {
      __builtin_trap();
    }
    if (r.Pending.size() > kMaxPending || r.Done.size() > kMaxDone) __builtin_trap();
    for (const auto& [id, p] : r.Pending) {
      size_t have = 0;
      for (const auto& [off, part] : p.Parts) have += part.size();
      if (have >= p.Size) __builtin_trap();  // a complete packet never stays pending
    }
  }
  return 0;
}
