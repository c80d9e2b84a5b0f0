// Connection doubles for tests: a linked in-memory Conn pair, a Dialer that answers from a script,
// and a Dialer that reaches real servers but only on loopback.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/conn.h"
#include "internal/base/mutex.h"
#include "internal/base/socket.h"

namespace kestle::conntest {

extern const Error ErrClosedPipe;  // "io: read/write on closed pipe": writing after the peer closed

// Two linked stream connections: what one writes the other reads, as Conn documents (half-close,
// deadlines on `time`, Close from another thread). Writes never block: the buffer has no limit.
std::pair<ConnPtr, ConnPtr> Pipe(AddrPort a = {IPAddr::V4(127, 0, 0, 1), 1}, AddrPort b = {IPAddr::V4(127, 0, 0, 1), 2},
                                 TimeSource& time = SystemTime());

// Answers each dial from a script of addresses; every dial is recorded as "network address".
class ScriptedDialer final : public Dialer {
 public:
  using Answer = std::function<Result<ConnPtr>(const Context& ctx, std::string_view network)>;
  // Dials of `address` go to `answer`; without one a dial fails with "dial NETWORK ADDRESS: not in
  // the script".
  void On(std::string address, Answer answer);
  Result<ConnPtr> DialContext(const Context& ctx, std::string_view network, std::string_view address) override;
  std::vector<std::string> Dialed() const;

 private:
  mutable Mutex mu_;
  std::map<std::string, Answer, std::less<>> script_ GUARDED_BY(mu_);
  std::vector<std::string> dialed_ GUARDED_BY(mu_);
};

// Dials the system, but only loopback addresses: a host is looked up in `names` (host -> IP
// literal), else it must be "localhost" or an IP literal; anything that is not loopback fails without
// a packet sent. Every dial is recorded as "network address".
class LoopbackDialer final : public Dialer {
 public:
  std::map<std::string, std::string> names;

  Result<ConnPtr> DialContext(const Context& ctx, std::string_view network, std::string_view address) override;
  std::vector<std::string> Dialed() const;

 private:
  SystemDialer system_;
  mutable Mutex mu_;
  std::vector<std::string> dialed_ GUARDED_BY(mu_);
};

}  // namespace kestle::conntest
