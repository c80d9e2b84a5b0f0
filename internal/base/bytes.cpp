/*
 * Implements the hex, checksum and random helpers: hex encoding through a digit table, parsing
 * that checks the length and every digit, a bitwise CRC-16/XMODEM, zlib's CRC-32 fed in pieces,
 * and a getrandom loop that goes on until the buffer is full.
 */
#include "internal/base/bytes.h"

#include <sys/random.h>
#include <zlib.h>

#include <cerrno>
#include <cstdlib>

namespace kestle {

std::string Hex(ByteView b) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string s;
  s.reserve(b.size() * 2);
  for (uint8_t x : b) {
    // The high nibble comes first: 0xA7 gives "a" then "7".
    s.push_back(digits[x >> 4]);
    s.push_back(digits[x & 15]);
  }
  return s;
}

Result<Bytes> Unhex(std::string_view s) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (s.size() % 2) return Fail("encoding/hex: odd length hex string");
  Bytes out(s.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = nibble(s[2 * i]), lo = nibble(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return Fail("encoding/hex: invalid byte");
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

uint16_t Crc16Xmodem(ByteView b) {
  uint16_t crc = 0;
  for (uint8_t x : b) {
    // The byte enters the top 8 bits; on each of the 8 shifts, a top bit that falls out folds in
    // the polynomial.
    crc ^= static_cast<uint16_t>(x << 8);
    for (int i = 0; i < 8; ++i)
      crc = (crc & 0x8000) ? static_cast<uint16_t>(crc << 1 ^ 0x1021) : static_cast<uint16_t>(crc << 1);
  }
  return crc;
}

uint32_t Crc32(ByteView b) {
  uLong crc = crc32(0L, Z_NULL, 0);
  // zlib takes a uInt length; feed large buffers in pieces.
  for (size_t off = 0; off < b.size();) {
    // A piece of at most 1<<30 bytes always fits zlib's uInt length.
    size_t n = std::min<size_t>(b.size() - off, 1u << 30);
    crc = crc32(crc, b.data() + off, static_cast<uInt>(n));
    off += n;
  }
  return static_cast<uint32_t>(crc);
}

void RandomBytes(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();  // no kernel randomness: nothing safe can continue
    }
    // getrandom may fill fewer bytes than asked, so the loop advances by what it got.
    done += static_cast<size_t>(n);
  }
}

}  // namespace kestle
