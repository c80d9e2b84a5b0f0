/*
 * Defines the connection error values and ReadFull, which loops over Read until the buffer is
 * full.
 */
#include "internal/base/conn.h"

namespace kestle {

const Error ErrTimeout("i/o timeout");
const Error ErrNetClosed("use of closed network connection");
const Error ErrUnexpectedEOF("unexpected EOF");

Error ReadFull(Conn& c, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    // Each read asks only for the bytes still missing.
    auto n = c.Read(buf.subspan(got));
    if (!n) {
      if (n.error().Is(ErrEOF) && got > 0) return ErrUnexpectedEOF;
      return n.error();
    }
    got += *n;
  }
  return {};
}

}  // namespace kestle
