/*
 * Wraps the serial system calls behind deadlines: Open returns a non-blocking descriptor set raw,
 * and WriteAll and ReadExact loop on Wait, which polls until the descriptor is ready, the deadline
 * passes or the line reports an error. Every wait measures the deadline against Clock::now, so a
 * partial transfer keeps the same deadline across its retries.
 */
#include "internal/mesh/serial_linux.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace kestle::mesh::serial {

const Error ErrTimedOut("radio USB command timed out; reconnect before issuing another command");
const Error ErrDisconnected("radio disconnected");

Result<int> Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Fail(SystemError("open", path, errno));
  // Any failure after open closes the descriptor and returns that errno.
  auto fail = [fd](int code) {
    ::close(fd);
    return Fail(SystemError(code));
  };
  // A non-blocking exclusive lock fails at once when another process holds the port.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return fail(errno);
  if (::ioctl(fd, TIOCEXCL) != 0) return fail(errno);
  termios t{};
  if (::tcgetattr(fd, &t) != 0) return fail(errno);
  // Clearing input, output and local flags makes the line raw: no echo, line editing, signals or
  // newline translation.
  t.c_iflag = 0;
  t.c_oflag = 0;
  t.c_lflag = 0;
  t.c_cflag = B115200 | CS8 | CREAD | CLOCAL;
  ::cfsetispeed(&t, B115200);
  ::cfsetospeed(&t, B115200);
  // With VMIN and VTIME zero a read returns at once with what is there; waiting is left to poll.
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  // TCSAFLUSH: drain pending output and discard unread input, so no stale reply is read.
  if (::tcsetattr(fd, TCSAFLUSH, &t) != 0) return fail(errno);
  return fd;
}

Error Wait(int fd, short events, TimePoint deadline) {
  for (;;) {
    auto left = deadline - Clock::now();
    if (left <= Duration::zero()) return ErrTimedOut;
    // One extra millisecond keeps poll from waking just before the deadline; each slice is capped
    // at 100 ms.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(ms, 100)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return SystemError(errno);
    }
    // A slice that timed out loops back to recheck the deadline.
    if (n == 0) continue;
    // Error and hang-up bits are checked before readiness, so a hung-up line reports disconnected
    // even with data pending.
    if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return ErrDisconnected;
    if (p.revents & events) return {};
  }
}

Error WriteAll(int fd, ByteView b, TimePoint deadline) {
  while (!b.empty()) {
    if (Error e = Wait(fd, POLLOUT, deadline)) return e;
    ssize_t n = ::write(fd, b.data(), b.size());
    if (n < 0) {
      // EAGAIN after poll said writable is retried after another wait.
      if (errno == EINTR || errno == EAGAIN) continue;
      return SystemError(errno);
    }
    // A partial write leaves the rest for the next pass.
    b = b.subspan(static_cast<size_t>(n));
  }
  return {};
}

Error ReadExact(int fd, std::span<uint8_t> out, TimePoint deadline) {
  size_t got = 0;
  while (got < out.size()) {
    if (Error e = Wait(fd, POLLIN, deadline)) return e;
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return SystemError(errno);
    }
    // A zero-byte read after poll said readable means end of file.
    if (n == 0) return ErrEOF;
    got += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace kestle::mesh::serial
