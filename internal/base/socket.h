// Conn over the host's TCP and UDP sockets, a TCP listener, name lookup, and the Dialer that dials
// the operating system.
//
// Networks: "tcp", "tcp4", "tcp6", "udp", "udp4", "udp6". Addresses: "host:port" as SplitHostPort
// reads them ("[::1]:80" for IPv6); the port is decimal. A host that is not an IP literal is looked up
// with the system resolver (getaddrinfo); "tcp4"/"udp4" keep only IPv4 results, "tcp6"/"udp6" only
// IPv6 ones.
//
// Every descriptor is non-blocking; a blocked operation waits in poll() on the descriptor and on a
// wake-up eventfd, so Close (from any thread) and a deadline moved into the past end it at once.
// Addresses are reported as the kernel gives them: an IPv4 peer of a dual-stack IPv6 socket shows as
// ::ffff:a.b.c.d (compare with IPAddr::Unmap()).
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/conn.h"

namespace kestle {

class Waiter;  // descriptor + wake-up eventfd + deadlines (waiter.h)

// A connected TCP socket, or a UDP socket (connected by Dial, unconnected by ListenUDP).
class SocketConn final : public Conn {
 public:
  ~SocketConn() override;
  SocketConn(const SocketConn&) = delete;
  SocketConn& operator=(const SocketConn&) = delete;

  // Stream: ErrEOF once the peer has closed its side. Datagram: one datagram, cut to buf.size().
  Result<size_t> Read(std::span<uint8_t> buf) override;
  // Stream: every byte (or an error). Datagram: one datagram to the connected peer.
  Result<size_t> Write(ByteView buf) override;
  // TCP: shutdown of the sending side (the peer reads end of stream). UDP: an error.
  Error CloseWrite() override;
  // Wakes blocked calls (they fail with ErrNetClosed), waits for them to leave, then releases the
  // descriptor. Idempotent.
  Error Close() override;
  void SetReadDeadline(std::optional<TimePoint> t) override;
  void SetWriteDeadline(std::optional<TimePoint> t) override;
  AddrPort LocalAddr() const override { return local_; }
  // Invalid IP for an unconnected UDP socket.
  AddrPort RemoteAddr() const override { return remote_; }

  // Datagram sockets: one datagram with its source address (read deadline applies).
  Result<std::pair<size_t, AddrPort>> ReadFrom(std::span<uint8_t> buf);
  // Datagram sockets: one datagram to `to` (write deadline applies). An IPv4 destination on an IPv6
  // socket is sent to its IPv4-mapped form.
  Result<size_t> WriteTo(ByteView buf, const AddrPort& to);

  bool IsStream() const { return stream_; }

 private:
  SocketConn(std::unique_ptr<Waiter> w, bool stream, int family);
  // Wraps a fresh non-blocking descriptor whose deadlines run on `time`; closes it when that fails.
  static Result<std::unique_ptr<SocketConn>> Adopt(int fd, bool stream, int family, TimeSource& time = SystemTime());
  Error FinishConnect();  // waits for a non-blocking connect
  std::unique_ptr<Waiter> w_;
  bool stream_;
  int family_;
  AddrPort local_, remote_;
  friend class TCPListener;
  friend class UnixListener;  // unix.h
  friend Result<std::unique_ptr<SocketConn>> DialUnix(const Context&, std::string_view);
  friend Result<std::unique_ptr<SocketConn>> DialSocket(const Context&, std::string_view, std::string_view);
  friend Result<std::unique_ptr<SocketConn>> ListenUDP(std::string_view, std::string_view);
};

// A listening TCP socket. Close from another thread ends a blocked Accept (ErrNetClosed).
class TCPListener {
 public:
  ~TCPListener();
  TCPListener(const TCPListener&) = delete;
  TCPListener& operator=(const TCPListener&) = delete;

  Result<std::unique_ptr<SocketConn>> Accept();
  Error Close();  // idempotent
  // The bound address (with the port the system chose for port 0).
  AddrPort Addr() const { return addr_; }

 private:
  explicit TCPListener(std::unique_ptr<Waiter> w);
  std::unique_ptr<Waiter> w_;
  AddrPort addr_;
  friend Result<std::unique_ptr<TCPListener>> ListenTCP(std::string_view, std::string_view, TimeSource&);
};

// Listens on "host:port"; an empty host (":0") or an unspecified address binds every address (the
// "tcp" network then takes IPv4 and IPv6). The backlog is the system's maximum. The deadlines of the
// accepted connections run on `time`.
Result<std::unique_ptr<TCPListener>> ListenTCP(std::string_view network, std::string_view address,
                                               TimeSource& time = SystemTime());

// An unconnected UDP socket bound to "host:port" (port 0: the system chooses).
Result<std::unique_ptr<SocketConn>> ListenUDP(std::string_view network, std::string_view address);

// Looks a host up: an IP literal gives itself, a name goes to getaddrinfo (run on a helper thread so
// the context can abandon it). `network` is "ip", "ip4" or "ip6" (or any of the dial networks).
Result<std::vector<IPAddr>> LookupIP(const Context& ctx, std::string_view network, std::string_view host);

// Dials "host:port"; each looked-up address is tried in turn until one connects. The context bounds
// the lookup and every connect (non-blocking connect waited on in poll); when it ends the attempt
// fails with an error whose cause is ctx.Err(). The connection's deadlines run on the context's time. Errors read "dial
// tcp 127.0.0.1:9: connect: ...".
Result<std::unique_ptr<SocketConn>> DialSocket(const Context& ctx, std::string_view network, std::string_view address);

// The Dialer that dials the operating system directly.
class SystemDialer final : public Dialer {
 public:
  Result<ConnPtr> DialContext(const Context& ctx, std::string_view network, std::string_view address) override;
};

}  // namespace kestle
