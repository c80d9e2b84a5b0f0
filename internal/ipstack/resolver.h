// The in-process DNS stub resolver of the userspace stack: it asks for A and AAAA records and sends
// every query through the stack itself (UDP, and TCP when an answer comes back truncated), to the
// server that its SelectServer names for each connection. Never the operating system's resolver.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "internal/base/conn.h"
#include "internal/base/context.h"
#include "internal/base/netaddr.h"
#include "internal/ipstack/stack.h"

namespace kestle::ipstack {

class Resolver {
 public:
  // Opens a connection ("udp" or "tcp") to a server through the stack.
  using DialFunc = std::function<Result<ConnPtr>(const Context&, std::string_view network, const AddrPort&)>;

  inline static constexpr Duration kTimeout = std::chrono::seconds(5);  // per exchange
  inline static constexpr int kAttempts = 2;                            // UDP tries per query

  Resolver(DialFunc dial, SelectServer selectServer) : dial_(std::move(dial)), selectServer_(std::move(selectServer)) {}

  // IPv4 addresses first, then IPv6 ones, each in the server's order. An empty list means the name
  // exists without addresses. A name that does not exist fails with "lookup NAME on SERVER: no such
  // host"; a failing SelectServer's error is returned unchanged.
  Result<std::vector<IPAddr>> LookupIP(const Context& ctx, std::string_view name) const;

 private:
  Result<std::vector<IPAddr>> query(const Context& ctx, const std::string& name, int type) const;
  Result<Bytes> exchange(const Context& ctx, ByteView query, bool tcp, std::string& server) const;

  DialFunc dial_;
  SelectServer selectServer_;
};

}  // namespace kestle::ipstack
