// Error values: the driver returns errors, it never throws.
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>

namespace kestle {

// An immutable error value. It carries its text, an optional cause (kept inspectable, so a caller can
// ask whether a sentinel is anywhere in the chain), and optional typed detail. Sentinels are compared
// by identity: two errors with the same text are still different errors.
class Error {
 public:
  Error() = default;  // no error
  explicit Error(std::string text);
  template <class Detail>
  Error(std::string text, Detail detail) : Error(std::move(text), std::any(std::move(detail))) {}
  Error(std::string text, std::any detail);

  // Wrap: `text` is the full message (it usually contains the cause's text); `cause` stays reachable.
  static Error Wrap(std::string text, const Error& cause, std::any detail = {});

  explicit operator bool() const { return rep_ != nullptr; }
  const std::string& Text() const;
  Error Cause() const;

  // Is reports whether `target` (usually a sentinel) is this error or one of its causes.
  bool Is(const Error& target) const;

  // As finds the first detail of type T along the cause chain.
  template <class T>
  const T* As() const {
    for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get())
      if (const T* d = std::any_cast<T>(&r->detail)) return d;
    return nullptr;
  }

  friend bool operator==(const Error& a, const Error& b) { return a.rep_ == b.rep_; }

 private:
  struct Rep {
    std::string text;
    std::shared_ptr<const Rep> cause;
    std::any detail;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string text) { return std::unexpected<Error>(Error(std::move(text))); }

// Detail of an error that came from a system call.
struct SysError {
  int code;
};

// SystemError turns errno into an error with the operating system's text (lowercase first letter, as
// the driver writes all its texts), optionally prefixed with "op path: ".
Error SystemError(int code);
Error SystemError(std::string_view op, int code);  // "op: text"
Error SystemError(std::string_view op, std::string_view path, int code);

// End of a stream (a read that returned no bytes).
extern const Error ErrEOF;

// Standard text of an error, or "" for no error; handy in tests.
inline std::string TextOf(const Error& e) { return e ? e.Text() : std::string(); }
template <class T>
std::string TextOf(const Result<T>& r) {
  return r ? std::string() : r.error().Text();
}

}  // namespace kestle
