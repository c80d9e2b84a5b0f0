// Byte buffers, big-endian numbers, hexadecimal, CRC-16/XMODEM and the system's random source.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace kestle {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline ByteView View(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Big-endian load and store of the low `n` bytes of a number.
inline uint64_t LoadBE(ByteView b) {
  uint64_t v = 0;
  for (uint8_t x : b) v = v << 8 | x;
  return v;
}
inline void AppendBE(Bytes& out, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void StoreBE(std::span<uint8_t> out, uint64_t v) {
  for (size_t i = out.size(); i-- > 0; v >>= 8) out[i] = static_cast<uint8_t>(v);
}

// Lowercase hexadecimal without separators.
std::string Hex(ByteView b);
// Parses hexadecimal of either case; odd length or a non-hex digit is an error.
Result<Bytes> Unhex(std::string_view s);

// CRC-16/XMODEM: polynomial 0x1021, initial 0, MSB first, no reflection, no final XOR.
uint16_t Crc16Xmodem(ByteView b);

// CRC-32 of IEEE 802.3 (as zlib computes it).
uint32_t Crc32(ByteView b);

// Fills `out` from the kernel's cryptographic random source.
void RandomBytes(std::span<uint8_t> out);
template <class T>
T RandomNumber() {
  T v;
  RandomBytes({reinterpret_cast<uint8_t*>(&v), sizeof v});
  return v;
}

}  // namespace kestle
