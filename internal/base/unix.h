// Unix-domain stream sockets as Conn: dialing a local daemon's socket path, and listening on one.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/socket.h"

namespace kestle {

// Connects to the Unix-domain stream socket at `path`, waiting for room in a full backlog until the
// context's deadline at most. Errors read "dial unix PATH: connect: no such file or directory".
Result<std::unique_ptr<SocketConn>> DialUnix(const Context& ctx, std::string_view path);

// A listening Unix-domain stream socket. Close from another thread ends a blocked Accept
// (ErrNetClosed); the socket file is removed by Close.
class UnixListener {
 public:
  ~UnixListener();
  UnixListener(const UnixListener&) = delete;
  UnixListener& operator=(const UnixListener&) = delete;

  Result<std::unique_ptr<SocketConn>> Accept();
  Error Close();  // idempotent
  const std::string& Path() const { return path_; }

 private:
  UnixListener(std::unique_ptr<Waiter> w, std::string path);
  std::unique_ptr<Waiter> w_;
  std::string path_;
  std::atomic<bool> closed_ = false;
  friend Result<std::unique_ptr<UnixListener>> ListenUnix(std::string_view path);
};

// Listens at `path`, which must not exist yet. Errors read "listen unix PATH: bind: ...".
Result<std::unique_ptr<UnixListener>> ListenUnix(std::string_view path);

}  // namespace kestle
