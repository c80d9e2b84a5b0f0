// Shortcut files: decode either rejects a file with a message or returns a binding whose
// re-encoding is exactly the file (the format has one spelling per binding).
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "rmt/hotkey_config.h"

namespace {

struct TempFile {
  TempFile() {
    // tmpfs when there is one: rewriting a disk file 20000 times waits on the disk.
    char pattern[] = "/dev/shm/hotkey-fuzz-decode-XXXXXX";
    fd = ::mkstemp(pattern);
    if (fd < 0) {
      std::strcpy(pattern, "/tmp/hotkey-fuzz-decode-XXXXXX");
      fd = ::mkstemp(pattern);
    }
    if (fd < 0) std::abort();
    path = pattern;
  }
  ~TempFile() {
    ::close(fd);
    ::unlink(path.c_str());
  }
  int fd;
  std::string path;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static TempFile file;
  if (::ftruncate(file.fd, 0) != 0) std::abort();
  if (size > 0 && ::pwrite(file.fd, data, size, 0) != static_cast<ssize_t>(size)) std::abort();
  rmt::hotkeys::Binding b;
  try {
    b = rmt::hotkeys::decode(file.path);
  } catch (const std::runtime_error& e) {
    const std::string message = e.what();
    if (message.size() < file.path.size() ||
        message.compare(message.size() - file.path.size(), file.path.size(), file.path) != 0) {
      std::abort();  // every message ends with the path
    }
    return 0;
  }
  std::string encoded(rmt::hotkeys::header);
  encoded += b.mode + "\n";
  for (const std::string& element : b.command) encoded += element + "\n";
  if (encoded != std::string(reinterpret_cast<const char*>(data), size)) std::abort();
  if (b.command.empty() || b.command.size() > 64 || b.command.front().empty()) std::abort();
  return 0;
}
