/*
 * Turns nlohmann::json values and their errors into the text the program writes: EscapeHTMLInJSON
 * rewrites an already dumped value, and JSONExceptionText trims a library message down to the
 * parser's own words.
 */
#include "internal/base/json.h"

namespace kestle {

std::string EscapeHTMLInJSON(std::string in) {
  // <, > and & can occur in compact JSON only inside strings, so every occurrence is escaped.
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < in.size() && in[i + 1] == '\x80' &&
               (in[i + 2] == '\xA8' || in[i + 2] == '\xA9')) {
      // U+2028 and U+2029 are the bytes E2 80 A8 and E2 80 A9 in UTF-8; all three are replaced,
      // and the two continuation bytes are skipped.
      out += in[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string JSONExceptionText(const nlohmann::json::exception& e) {
  std::string what = e.what();
  // A message without the tag or without "] " is returned whole.
  if (size_t close = what.find("] "); what.starts_with("[json.exception.") && close != std::string::npos)
    what = what.substr(close + 2);
  return what;
}

}  // namespace kestle
