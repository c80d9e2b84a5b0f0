// Line reading for managed mode: standard input split into lines, with a limit on a line's length,
// and a way for another thread to end a waiting read.
#pragma once

#include <optional>
#include <string>

#include "internal/base/error.h"

namespace kestle::cmd {

class LineReader {
 public:
  // Reads `fd` (not owned) with a first buffer of `initial` bytes growing up to `max`.
  LineReader(int fd, size_t initial, size_t max);
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line without its "\n" (and without a "\r" before it). Nothing at the end of input, on a
  // read error, on a line longer than the limit, and once Stop was called.
  std::optional<std::string> Next();
  // Ends a waiting Next and every later one; safe from any thread.
  void Stop();

 private:
  bool fill();

  int fd_;
  int stop_[2] = {-1, -1};  // a pipe: Stop writes, a waiting read wakes
  size_t max_;
  std::string buf_;
  size_t start_ = 0;
  bool done_ = false;
};

}  // namespace kestle::cmd
