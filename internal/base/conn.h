// Conn: one interface for stream and datagram connections, whether they run over the host's sockets
// or over the userspace IP stack. The SOCKS relay, the gateway and the dialers speak only Conn.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "internal/base/bytes.h"
#include "internal/base/context.h"
#include "internal/base/netaddr.h"

namespace kestle {

extern const Error ErrTimeout;        // "i/o timeout": a read or write deadline passed
extern const Error ErrNetClosed;      // "use of closed network connection"
extern const Error ErrUnexpectedEOF;  // "unexpected EOF": a stream ended inside a ReadFull

// All operations are safe to call from several threads. Close ends a Read or Write blocked in another
// thread at once (it returns ErrNetClosed).
class Conn {
 public:
  virtual ~Conn() = default;
  // Stream: up to buf.size() bytes, ErrEOF at the end of the stream. Datagram: one datagram, cut to buf.
  virtual Result<size_t> Read(std::span<uint8_t> buf) = 0;
  // Stream: all of buf unless an error comes first. Datagram: buf as one datagram.
  virtual Result<size_t> Write(ByteView buf) = 0;
  // Half-close: the peer reads the end of the stream; reading goes on.
  virtual Error CloseWrite() = 0;
  // Idempotent.
  virtual Error Close() = 0;
  // No value: no deadline. A deadline in the past fails pending and future calls with ErrTimeout.
  virtual void SetReadDeadline(std::optional<TimePoint> t) = 0;
  virtual void SetWriteDeadline(std::optional<TimePoint> t) = 0;
  void SetDeadline(std::optional<TimePoint> t) {
    SetReadDeadline(t);
    SetWriteDeadline(t);
  }
  virtual AddrPort LocalAddr() const = 0;
  virtual AddrPort RemoteAddr() const = 0;
};

using ConnPtr = std::unique_ptr<Conn>;

// Reads exactly buf.size() bytes of a stream, as Go's io.ReadFull: ErrEOF when the stream ends before
// the first byte, ErrUnexpectedEOF when it ends after some, else the first read error.
Error ReadFull(Conn& c, std::span<uint8_t> buf);

// Dials "tcp"/"tcp4"/"tcp6"/"udp"/"udp4"/"udp6" to "host:port"; the context bounds the attempt.
class Dialer {
 public:
  virtual ~Dialer() = default;
  virtual Result<ConnPtr> DialContext(const Context& ctx, std::string_view network, std::string_view address) = 0;
};

}  // namespace kestle
