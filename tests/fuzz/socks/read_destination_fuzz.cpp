// readDestination on arbitrary bytes: it must never read past the input, and what it accepts must be
// a well-formed destination whose text form splits back into the same host and port.
#include <cstring>

#include "internal/socks/server.h"

using namespace kestle;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t off = 0;
  auto dst = socks::readDestination([&](std::span<uint8_t> out) -> Error {
    if (size - off < out.size()) return ErrEOF;
    std::memcpy(out.data(), data + off, out.size());
    off += out.size();
    return {};
  });
  if (!dst) return 0;
  size_t want = 0;
  switch (data[0]) {
    case 0x01:
      want = 1 + 4 + 2;
      if (!IPAddr::Parse(dst->host) || !IPAddr::Parse(dst->host)->Is4()) __builtin_trap();
      break;
    case 0x04:
      want = 1 + 16 + 2;
      if (!IPAddr::Parse(dst->host)) __builtin_trap();
      break;
    case 0x03:
      want = 2 + size_t(data[1]) + 2;
      if (dst->host.size() != data[1] || dst->host.empty()) __builtin_trap();
      for (unsigned char c : dst->host)
        if (c < 0x21 || c > 0x7e) __builtin_trap();
      break;
    default: __builtin_trap();  // any other address type must be refused
  }
  if (off != want || dst->port != (data[want - 2] << 8 | data[want - 1])) __builtin_trap();
  // A name may hold a colon; the bracketed text form still splits back into the same parts (a name
  // with a square bracket has no splittable text form; the dial then fails and the client gets 0x04).
  if (dst->host.find_first_of("[]") != std::string::npos) return 0;
  auto hp = SplitHostPort(dst->String());
  if (!hp || hp->first != dst->host || hp->second != std::to_string(dst->port)) __builtin_trap();
  return 0;
}
