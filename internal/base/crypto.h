// SHA-256, HMAC-SHA-256 and a comparison that takes the same time wherever the inputs differ.
#pragma once

#include <array>
#include <cstdint>

#include "internal/base/bytes.h"

namespace kestle {

using Digest256 = std::array<uint8_t, 32>;

Digest256 Sha256(ByteView data);
Digest256 HmacSha256(ByteView key, ByteView data);
// Equal length and equal bytes; the time depends on the length only (for secrets such as tokens).
bool ConstantTimeEqual(ByteView a, ByteView b);

}  // namespace kestle
