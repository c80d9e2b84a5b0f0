// Standard streams whose reader may go away, for the tablet tools.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace rmt {

// First thing in main, before any thread starts. A reader of this process's output that goes away
// must not end the process: SIGPIPE is ignored, so a write to a closed pipe fails with EPIPE, which
// the tools ignore. A standard stream that is not open at all is opened on /dev/null, so that no
// file or input device opened later takes its number and receives output meant for it. Children get
// SIGPIPE's default action back (spawn in hotkey_launch.cpp).
inline void protect_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    const int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);  // the lowest free number: fd itself
    if (null >= 0 && null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
}

}  // namespace rmt
