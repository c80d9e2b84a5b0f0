// What the fuzz targets that go through files and sockets share: a scratch file on tmpfs, and one
// exchange with a server on loopback.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace kestle::fuzz {

// A file of the target's own, on tmpfs when there is one (rewriting a disk file for every input waits
// on the disk); removed when the target ends.
class ScratchFile {
 public:
  explicit ScratchFile(const char* name) {
    for (const char* dir : {"/dev/shm", "/tmp"}) {
      path_ = std::string(dir) + "/" + name + "-XXXXXX";
      int fd = ::mkstemp(path_.data());
      if (fd >= 0) {
        ::close(fd);
        return;
      }
    }
    std::abort();
  }
  ~ScratchFile() { ::unlink(path_.c_str()); }
  const std::string& Path() const { return path_; }
  void Set(std::string_view text) const {
    std::FILE* f = std::fopen(path_.c_str(), "wb");
    // An empty view may carry a null pointer, which fwrite must not be given.
    const bool written = text.empty() || (f && std::fwrite(text.data(), 1, text.size(), f) == text.size());
    if (!f || !written || std::fclose(f) != 0) std::abort();
  }

 private:
  std::string path_;
};

// Sends `in` over a new TCP connection to 127.0.0.1:port, closes the sending half and reads until the
// server closes. A server that has not closed within limitSeconds is a finding (abort).
inline std::string Exchange(uint16_t port, std::string_view in, int limitSeconds = 10) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) std::abort();
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  timeval tv{limitSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  for (size_t off = 0; off < in.size();) {
    ssize_t n = ::send(fd, in.data() + off, in.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may close before reading everything
    off += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string reply;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      reply.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      std::fprintf(stderr, "the server neither answered nor closed within %d s\n", limitSeconds);
      std::abort();
    }
    break;  // closed (or reset)
  }
  ::close(fd);
  return reply;
}

// Replaces every `from` in `s` with `to`.
inline std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  for (size_t i = s.find(from); i != std::string::npos; i = s.find(from, i + to.size())) s.replace(i, from.size(), to);
  return s;
}

}  // namespace kestle::fuzz
