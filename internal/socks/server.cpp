/*
 * Runs the unauthenticated SOCKS5 service on a loopback listener. Serve gives each accepted
 * connection its own task, capped by a shared task group, and handle walks the greeting, method
 * choice and request. CONNECT dials through the Dialer and relays both ways, while UDP ASSOCIATE
 * goes to associate. Ending the server context closes the listener and every live client and
 * remote connection through stop callbacks, and Serve waits for all tasks before returning.
 */
#include "internal/socks/server.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "internal/base/copy.h"
#include "internal/base/quote.h"
#include "internal/base/task.h"

namespace kestle::socks {

const Error errAddress("unsupported SOCKS address");

namespace {

constexpr auto kGreetingDeadline = std::chrono::seconds(10);
constexpr size_t kCopyBuffer = 4096;

}  // namespace

std::string destination::String() const { return JoinHostPort(host, std::to_string(port)); }

Result<std::unique_ptr<TCPListener>> Listen(std::string_view address, TimeSource& time) {
  auto hp = SplitHostPort(address);
  if (!hp) return Fail(hp.error());
  auto ip = IPAddr::Parse(hp->first);
  if (!ip || !ip->IsLoopback())
    return Fail(fmt::format("SOCKS requires a literal loopback listen address: {}", Quote(address)));
  return ListenTCP("tcp", address, time);
}

Error Server::Serve(const Context& ctx, TCPListener& ln) const {
  // Checked before the loop starts, so a bad setting returns with the listener still open.
  if (Dialer == nullptr || Timeout <= Duration::zero() || UDPIdle <= Duration::zero() || MaxClients <= 0 ||
      MaxUDPFlows <= 0 || MaxUDPPayload <= 0)
    return Error("invalid SOCKS server limits");
  AddrPort bound = ln.Addr();
  if (!bound.ip.Valid() || !bound.ip.IsLoopback())
    return Error("unauthenticated SOCKS listener must bind a literal loopback IP");

  auto [sctx, cancel] = Context::WithCancel(ctx);
  auto tasks = std::make_shared<TaskGroup>();
  Error acceptErr;
  {
    // Closing the listener is what ends a blocked Accept when the server context ends.
    std::stop_callback closeListener(sctx.Token(), [&ln] { ln.Close(); });
    for (;;) {
      auto accepted = ln.Accept();
      if (!accepted) {
        acceptErr = accepted.error();
        break;
      }
      std::shared_ptr<Conn> client(std::move(*accepted));
      // TryAdd takes one of MaxClients slots; the task gives it back with Done when the client is
      // finished.
      if (!tasks->TryAdd(MaxClients)) {
        client->Close();  // all slots taken: closed at once, nothing written
        continue;
      }
      // The task holds its own shared copies of the client and the group, so both outlive this
      // loop iteration.
      bool started = Go([this, sctx, client, tasks]() mutable {
        handle(sctx, *client);
        client->Close();
        client.reset();
        tasks->Done();
      });
      // When no task could start, the slot taken above is released here, since no task will call
      // Done.
      if (!started) {
        client->Close();
        tasks->Done();
      }
    }
  }
  // Once the context has ended, the Accept error comes from the listener being closed, so it is
  // not reported.
  Error result = sctx.Err() ? Error() : acceptErr;
  cancel();  // closes the connections of every client still being served
  tasks->Wait();
  return result;
}

void Server::handle(const Context& sctx, Conn& client) const {
  std::stop_callback closeClient(sctx.Token(), [&client] { client.Close(); });
  client.SetDeadline(sctx.Time().Monotonic() + kGreetingDeadline);

  std::array<uint8_t, 2> greeting;
  if (ReadFull(client, greeting)) return;
  // Byte 0 must be version 5 and byte 1 the method count; a count of zero leaves no method to
  // pick.
  if (greeting[0] != 5 || greeting[1] == 0) return;
  std::vector<uint8_t> methods(greeting[1]);
  if (ReadFull(client, methods)) return;
  // Only method 00 (no authentication) is offered; without it the client gets 05 FF and the
  // connection ends.
  if (std::find(methods.begin(), methods.end(), 0x00) == methods.end()) {
    static constexpr uint8_t noAcceptable[] = {5, 0xFF};
    writeAll(client, noAcceptable);
    return;
  }
  static constexpr uint8_t noAuth[] = {5, 0x00};
  if (writeAll(client, noAuth)) return;

  std::array<uint8_t, 3> request;
  if (ReadFull(client, request)) return;
  // request holds version, command and RSV, and RSV must be 0.
  if (request[0] != 5 || request[2] != 0) {
    reply(client, kReplyGeneralFailure);
    return;
  }
  auto dst = readDestination([&client](std::span<uint8_t> b) { return ReadFull(client, b); });
  if (!dst) {
    reply(client, kReplyAddressNotSupported);
    return;
  }
  switch (request[1]) {
    case 0x01: connect(sctx, client, *dst); return;
    case 0x03:
      associate(sctx, client, *dst);  // the greeting deadline still holds until its reply
      return;
    default:  // BIND and anything unknown
      reply(client, kReplyCommandNotSupported);
      return;
  }
}

void Server::connect(const Context& sctx, Conn& client, const destination& dst) const {
  // One limit covers the client deadline and the dial, counted from the parsed request.
  TimePoint limit = deadlineAfter(Timeout, sctx.Time());
  client.SetDeadline(limit);
  Result<ConnPtr> dialed;
  {
    auto [dctx, release] = Context::WithDeadline(sctx, limit);
    dialed = Dialer->DialContext(dctx, "tcp", dst.String());
    // Releases the dial context as soon as the dial returns, whether it succeeded or failed.
    release();
  }
  if (!dialed) {
    reply(client, kReplyHostUnreachable);
    return;
  }
  ConnPtr remote = std::move(*dialed);
  Conn& r = *remote;
  {
    std::stop_callback closeRemote(sctx.Token(), [&r] { r.Close(); });
    // The reply carries the remote connection's local address; the relay starts only if that write
    // succeeded.
    if (!reply(client, kReplySucceeded, r.LocalAddr())) {
      // The limit above covered only setup; an open relay has no deadline.
      client.SetDeadline(std::nullopt);
      relay(client, r);
    }
  }
  r.Close();
}

Result<destination> readDestination(const ReadFullFunc& readFull) {
  uint8_t atyp = 0;
  if (Error e = readFull({&atyp, 1})) return Fail(e);
  destination d;
  switch (atyp) {
    case 0x01: {
      std::array<uint8_t, 4> a;
      if (Error e = readFull(a)) return Fail(e);
      d.host = IPAddr::FromBytes(a).String();
      break;
    }
    case 0x04: {
      std::array<uint8_t, 16> a;
      if (Error e = readFull(a)) return Fail(e);
      d.host = IPAddr::V6(a).Unmap().String();
      break;
    }
    case 0x03: {
      uint8_t len = 0;
      if (Error e = readFull({&len, 1})) return Fail(e);
      if (len == 0) return Fail(errAddress);
      std::string name(len, '\0');
      if (Error e = readFull({reinterpret_cast<uint8_t*>(name.data()), name.size()})) return Fail(e);
      // Bytes outside 0x21..0x7E, including space and any control byte, are refused.
      for (unsigned char c : name)
        if (c < 0x21 || c > 0x7E) return Fail(errAddress);
      d.host = std::move(name);
      break;
    }
    default: return Fail(errAddress);
  }
  std::array<uint8_t, 2> port;
  if (Error e = readFull(port)) return Fail(e);
  // The port is big-endian: bytes 04 38 give 0x0438 = 1080.
  d.port = static_cast<uint16_t>(port[0] << 8 | port[1]);
  return d;
}

Bytes encodeAddress(const std::optional<AddrPort>& addr) {
  Bytes out;
  if (!addr || !addr->ip.Valid()) return {0x01, 0, 0, 0, 0, 0, 0};
  // IPv4-mapped IPv6 is sent as 4-byte IPv4 rather than 16 bytes.
  if (addr->ip.Is4() || addr->ip.Is4In6()) {
    out.push_back(0x01);
    auto b = addr->ip.As4();
    out.insert(out.end(), b.begin(), b.end());
  } else {
    out.push_back(0x04);
    const auto& b = addr->ip.As16();
    out.insert(out.end(), b.begin(), b.end());
  }
  AppendBE(out, addr->port, 2);
  return out;
}

Error writeAll(Conn& w, ByteView b) { return WriteAll(w, b); }

Error reply(Conn& c, uint8_t code, const std::optional<AddrPort>& addr) {
  Bytes out = {5, code, 0};
  Bytes a = encodeAddress(addr);
  out.insert(out.end(), a.begin(), a.end());
  return writeAll(c, out);
}

void relay(Conn& a, Conn& b) { CopyBothWays(a, b, kCopyBuffer); }

}  // namespace kestle::socks
