/*
 * Builds the shared immutable Rep behind each Error. Constructors allocate one Rep, and Wrap links
 * a new Rep to the cause's Rep. Is and As walk that chain by pointer. SystemError takes its text
 * from strerror and wraps it under an "op" or "op path" prefix, keeping the bare errno error
 * reachable as the cause.
 */
#include "internal/base/error.h"

#include <cctype>
#include <cstring>

namespace kestle {

const Error ErrEOF("EOF");

Error::Error(std::string text) : rep_(std::make_shared<const Rep>(Rep{std::move(text), nullptr, {}})) {}

Error::Error(std::string text, std::any detail)
    : rep_(std::make_shared<const Rep>(Rep{std::move(text), nullptr, std::move(detail)})) {}

Error Error::Wrap(std::string text, const Error& cause, std::any detail) {
  return Error(std::make_shared<const Rep>(Rep{std::move(text), cause.rep_, std::move(detail)}));
}

const std::string& Error::Text() const {
  static const std::string none;
  return rep_ ? rep_->text : none;
}

Error Error::Cause() const { return rep_ ? Error(rep_->cause) : Error(); }

bool Error::Is(const Error& target) const {
  // A null target matches only a null error. Otherwise only pointer identity of some Rep in the
  // chain decides, never equal text.
  if (!target.rep_) return !rep_;
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get())
    if (r == target.rep_.get()) return true;
  return false;
}

Error SystemError(int code) {
  std::string text = std::strerror(code);
  // Only the first character is lowered, so "No such file or directory" becomes "no such file or
  // directory".
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return Error(std::move(text), SysError{code});
}

Error SystemError(std::string_view op, int code) {
  Error cause = SystemError(code);
  std::string text;
  text.append(op).append(": ").append(cause.Text());
  return Error::Wrap(std::move(text), cause);
}

Error SystemError(std::string_view op, std::string_view path, int code) {
  Error cause = SystemError(code);
  std::string text;
  text.append(op).append(" ").append(path).append(": ").append(cause.Text());
  return Error::Wrap(std::move(text), cause);
}

}  // namespace kestle
