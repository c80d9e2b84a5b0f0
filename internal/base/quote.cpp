#include "internal/base/quote.h"

#include <fmt/format.h>

namespace kestle {

namespace {

// Length of the UTF-8 sequence at the start of s and its code point; 0 if it is not valid UTF-8.
size_t utf8Rune(std::string_view s, char32_t& r) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  // Lead bytes from F0 give four bytes, E0 to EF three, and the rest two; leads below C2 or above
  // F4 are rejected just below.
  size_t n = b(0) >= 0xF0 ? 4 : b(0) >= 0xE0 ? 3 : 2;
  if (b(0) < 0xC2 || b(0) > 0xF4 || s.size() < n) return 0;
  // 0x7F >> n keeps the lead's payload bits: 5 bits for n=2, 4 for n=3 and 3 for n=4.
  r = b(0) & (0x7F >> n);
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    r = r << 6 | (b(i) & 0x3F);
  }
  bool overlong = (n == 3 && r < 0x800) || (n == 4 && r < 0x10000);
  // Overlong forms, values past U+10FFFF and UTF-16 surrogates all count as invalid.
  if (overlong || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  return n;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    if (c >= 0x80) {
      char32_t r = 0;
      size_t n = utf8Rune(s.substr(i), r);
      // An invalid byte is escaped alone, and decoding resumes at the next byte.
      if (n == 0)
        out += fmt::format("\\x{:02x}", c), n = 1;
      else if (r < 0xA0)  // C1 control characters
        out += fmt::format("\\u{:04x}", static_cast<uint32_t>(r));
      else
        out += s.substr(i, n);
      i += n;
      continue;
    }
    ++i;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\x{:02x}", c);
        else
          out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace kestle
