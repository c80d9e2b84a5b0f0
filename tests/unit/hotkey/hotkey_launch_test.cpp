// Programs started by nibwork-hotkey begin with SIGPIPE's default action, though the daemon itself
// ignores it.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "rmt/hotkey_launch.h"
#include "rmt/standard_streams.h"

namespace {

TEST(HotkeyLaunch, ChildrenGetSigpipeBack) {
  rmt::protect_standard_streams();
  char path[] = "/tmp/hotkey-launch-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  // The child's ignored signals, as the kernel reports them: a hexadecimal mask, bit n-1 for signal n.
  const pid_t pid = rmt::hotkeys::spawn({"/bin/sh", "-c", std::string("grep SigIgn /proc/self/status >") + path});
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::ifstream in(path);
  std::string key, mask;
  in >> key >> mask;
  ::unlink(path);
  ASSERT_EQ(key, "SigIgn:");
  EXPECT_EQ(std::stoull(mask, nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u) << mask;
}

}  // namespace
