/*
 * Splits a descriptor's input into lines. Next serves complete lines from buf_, starting at
 * start_, and calls fill for more. fill polls the descriptor together with the read end of a
 * non-blocking stop pipe and appends up to 4096 bytes per read. Stop writes one byte to that pipe,
 * so a blocked poll returns and fill reports the end. Once done_ is set, every later Next returns
 * nothing.
 */
#include "cmd/kestle-radio/lines.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace kestle::cmd {

LineReader::LineReader(int fd, size_t initial, size_t max) : fd_(fd), max_(max) {
  buf_.reserve(initial);
  // If the pipe cannot be made, both ends stay -1, so fill polls only the input and Stop does
  // nothing.
  if (::pipe2(stop_, O_CLOEXEC | O_NONBLOCK) != 0) stop_[0] = stop_[1] = -1;
}

LineReader::~LineReader() {
  for (int fd : stop_)
    if (fd >= 0) ::close(fd);
}

void LineReader::Stop() {
  if (stop_[1] >= 0) (void)!::write(stop_[1], "x", 1);
}

// Reads more input into buf_; false at the end of input, on an error, or when stopped.
bool LineReader::fill() {
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (::poll(fds, stop_[0] >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (fds[1].revents != 0) return false;
    char chunk[4096];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }
}

std::optional<std::string> LineReader::Next() {
  if (done_) return std::nullopt;
  for (;;) {
    size_t nl = buf_.find('\n', start_);
    if (nl != std::string::npos && nl - start_ <= max_) {
      std::string line = buf_.substr(start_, nl - start_);
      start_ = nl + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    // With max_ 4, for example, five unterminated bytes already exceed the limit, so reading ends
    // without waiting for the newline.
    if (buf_.size() - start_ > max_) break;  // a line longer than the limit
    // The consumed prefix is dropped before each fill, so buf_ holds only the unfinished line and
    // anything after it.
    buf_.erase(0, start_);
    start_ = 0;
    if (!fill()) {
      done_ = true;
      if (buf_.empty()) return std::nullopt;
      std::string last = std::move(buf_);  // the last line, without a final newline
      buf_.clear();
      if (last.size() > max_) return std::nullopt;
      if (last.back() == '\r') last.pop_back();
      return last;
    }
  }
  done_ = true;
  return std::nullopt;
}

}  // namespace kestle::cmd
