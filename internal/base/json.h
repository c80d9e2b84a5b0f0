// The one JSON writer: compact, one value per line with a trailing newline, and <, > and & inside
// strings written as \u003c, \u003e and \u0026 (as are U+2028 and U+2029), so output is safe to embed
// in HTML. Use nlohmann::ordered_json for records (declared member order) and nlohmann::json for
// objects built from maps (members sorted by name).
#pragma once

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace kestle {

// One value, compact, without the trailing newline. Invalid UTF-8 in strings becomes U+FFFD.
template <class J>
std::string JSONString(const J& value);

// JSONString plus the trailing newline.
template <class J>
std::string JSONLine(const J& value) {
  return JSONString(value) + "\n";
}

std::string EscapeHTMLInJSON(std::string dumped);

// Parses one JSON value from text (surrounding white space allowed, nothing else). A syntax error is
// `what` followed by the parser's account of where and why.
template <class J>
Result<J> ParseJSON(std::string_view text, std::string_view what);
// The parser's message without the library's "[json.exception.parse_error.101] " tag.
std::string JSONExceptionText(const nlohmann::json::exception& e);

template <class J>
Result<J> ParseJSON(std::string_view text, std::string_view what) {
  try {
    return J::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Fail(std::string(what) + JSONExceptionText(e));
  }
}

// How a value reads in a decoding error: "the number 5", "a string", "true", "an array", "null" ...
template <class J>
std::string DescribeJSON(const J& v) {
  if (v.is_number()) return "the number " + v.dump();
  if (v.is_string()) return "a string";
  if (v.is_boolean()) return v.template get<bool>() ? "true" : "false";
  if (v.is_array()) return "an array";
  if (v.is_object()) return "an object";
  return std::string(v.type_name());
}

// Parses the first JSON value of `text` and ignores what follows it, as a stream decoder reads one
// value from a body; errors as ParseJSON's.
template <class J>
Result<J> ParseFirstJSON(std::string_view text, std::string_view what) {
  std::istringstream in{std::string(text)};
  J j;
  try {
    in >> j;
  } catch (const nlohmann::json::exception& e) {
    return Fail(std::string(what) + JSONExceptionText(e));
  }
  return j;
}

template <class J>
std::string JSONString(const J& value) {
  return EscapeHTMLInJSON(value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace));
}

}  // namespace kestle
