// The loopback SOCKS5 server (RFC 1928, no authentication): CONNECT relays and UDP ASSOCIATE. It
// never opens a connection itself; every outgoing connection goes through its Dialer, which in the
// running driver is the engine, so mesh names and addresses are resolved and routed there.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/conn.h"
#include "internal/base/socket.h"

namespace kestle::socks {

// "unsupported SOCKS address": a SOCKS address that cannot be read. Clients only ever see a reply code.
extern const Error errAddress;

// Reply codes of RFC 1928.
enum : uint8_t {
  kReplySucceeded = 0x00,
  kReplyGeneralFailure = 0x01,
  kReplyNotAllowed = 0x02,
  kReplyHostUnreachable = 0x04,
  kReplyCommandNotSupported = 0x07,
  kReplyAddressNotSupported = 0x08,
};

// A requested target: host text (IP literal or name, as sent) and port.
struct destination {
  std::string host;
  uint16_t port = 0;
  // "host:port", with the host in square brackets when it holds a colon (IPv6).
  std::string String() const;
};

// The settings of one SOCKS service. All are required: a missing Dialer or a value that is zero or
// negative makes Serve fail with "invalid SOCKS server limits".
struct Server {
  kestle::Dialer* Dialer = nullptr;  // opens every outgoing connection (not owned)
  Duration Timeout{};   // limit of a CONNECT from the parsed request (client deadline, dial), and of each UDP flow dial
  Duration UDPIdle{};   // a UDP flow with no datagram either way for this long is dropped
  int MaxClients = 0;   // client connections served at once; more are closed without a reply
  int MaxUDPFlows = 0;  // flows per UDP association
  int MaxUDPPayload = 0;  // largest UDP payload relayed, either direction

  // Runs the accept loop until `ctx` ends (then returns no error) or accepting fails (that error).
  // The listener must be bound to a loopback IP. When the context ends the listener is closed, which
  // ends the loop; in every case the client connections still being served are cancelled and Serve
  // returns only after all of them have finished. On a settings or address error the listener is
  // left open. Every limit (greeting, CONNECT, UDP idle) runs on the context's time.
  Error Serve(const Context& ctx, TCPListener& ln) const;

 private:
  void handle(const Context& sctx, Conn& client) const;
  void connect(const Context& sctx, Conn& client, const destination& dst) const;
  void associate(const Context& sctx, Conn& control, const destination& requested) const;
};

// Listens on a literal loopback IP ("127.0.0.1:1080", "[::1]:1080"); names such as localhost and
// other addresses are refused with "SOCKS requires a literal loopback listen address: %q". The
// clients' deadlines run on `time`, which should be the time of the context given to Serve.
Result<std::unique_ptr<TCPListener>> Listen(std::string_view address, TimeSource& time = SystemTime());

// ---- shared by the CONNECT and UDP parts (exposed for tests and fuzzing) ----

// Fills its whole argument or fails.
using ReadFullFunc = std::function<Error(std::span<uint8_t>)>;

// Reads ATYP, the address and the port. Domain names must be 1..255 bytes of 0x21..0x7E (errAddress
// otherwise, as for an unknown ATYP); an incomplete read fails with the reader's error.
Result<destination> readDestination(const ReadFullFunc& readFull);

// The SOCKS form of an address: ATYP 01 + 4 bytes (IPv4 or IPv4-mapped), ATYP 04 + 16 bytes, then the
// port; no address (or an invalid IP) gives 01 00 00 00 00 00 00.
Bytes encodeAddress(const std::optional<AddrPort>& addr);

// Writes every byte of b, or fails ("short write" for a write that moves nothing without an error):
// WriteAll.
Error writeAll(Conn& w, ByteView b);

// Writes one reply: 05, code, 00, encodeAddress(addr).
Error reply(Conn& c, uint8_t code, const std::optional<AddrPort>& addr = std::nullopt);

// Copies both ways through 4096-byte buffers until both directions have ended (CopyBothWays: a clean
// end of one source half-closes the other side, or closes it when it cannot half-close; any error
// closes both connections).
void relay(Conn& a, Conn& b);

}  // namespace kestle::socks
