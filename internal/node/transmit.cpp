// The transmit queue's pure rules: data wrapping, the choice of the next transmission, retry delays.
#include <algorithm>

#include "internal/mesh/message.h"
#include "internal/node/engine.h"
#include "internal/node/engine_internal.h"

namespace kestle::mesh {

namespace {
// Every data fragment starts with these three bytes: 'M', 'D' and the wrapper version.
constexpr uint8_t kWrapper[] = {'M', 'D', kDataWrapperVersion};
// Both bounds apply to the whole payload, prefix included.
constexpr size_t kMinWrapped = 15;
constexpr size_t kMaxWrapped = 200;
}  // namespace

Bytes WrapData(ByteView fragment) {
  Bytes out(sizeof kWrapper + fragment.size());
  std::copy(std::begin(kWrapper), std::end(kWrapper), out.begin());
  std::copy(fragment.begin(), fragment.end(), out.begin() + sizeof kWrapper);
  return out;
}

// Accepts 15 to 200 bytes that start with the exact prefix and returns the rest; a 20-byte payload
// yields a 17-byte fragment.
Result<ByteView> UnwrapData(ByteView payload) {
  if (payload.size() < kMinWrapped || payload.size() > kMaxWrapped ||
      !std::equal(std::begin(kWrapper), std::end(kWrapper), payload.begin()))
    return Fail(ErrPacket);
  return payload.subspan(sizeof kWrapper);
}

// A pending retry wins whatever its time. Among due entries, the first broadcast (To == 0) beats
// an earlier unicast, otherwise the lowest-index due unicast wins, and when nothing is due the
// result is empty.
std::optional<size_t> chooseTransmission(const std::vector<transmission>& queue, Time now) {
  for (size_t i = 0; i < queue.size(); ++i)
    if (queue[i].Retries > 0) return i;
  std::optional<size_t> unicast;
  for (size_t i = 0; i < queue.size(); ++i) {
    if (queue[i].At > now) continue;
    if (queue[i].To == 0) return i;
    if (!unicast) unicast = i;
  }
  return unicast;
}

// Doubles from 500 ms per retry, with at most four doublings, never goes below `interval`, then
// adds r/1024 as jitter. For example, retries 3 gives k = 2 and 2000 ms, and r = 128 adds 250 ms,
// for 2250 ms in all.
Duration sendRetryDelay(Duration interval, int retries, uint8_t r) {
  const int k = std::clamp(retries - 1, 0, 4);
  Duration base = std::chrono::milliseconds(500) * (1 << k);
  if (interval > base) base = interval;
  return base + base * r / 1024;
}

}  // namespace kestle::mesh
