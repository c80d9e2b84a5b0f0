/*
 * Moves bytes between two connections. WriteAll loops until a view is fully written. CopyBothWays
 * runs one direction on a second thread and the other on the caller's thread, then joins the
 * second before returning.
 */
#include "internal/base/copy.h"

#include <algorithm>
#include <thread>
#include <vector>

#include "internal/base/task.h"

namespace kestle {

const Error ErrShortWrite("short write");

Error WriteAll(Conn& w, ByteView b) {
  while (!b.empty()) {
    auto n = w.Write(b);
    if (!n) return n.error();
    if (*n == 0) return ErrShortWrite;
    // The min keeps subspan inside the view even if Write reports more bytes than it was given.
    b = b.subspan(std::min(*n, b.size()));
  }
  return {};
}

void CopyBothWays(Conn& a, Conn& b, size_t bufferSize) {
  auto copy = [&a, &b, bufferSize](Conn& src, Conn& dst) {
    std::vector<uint8_t> buf(bufferSize);
    for (;;) {
      auto n = src.Read(buf);
      if (!n && n.error().Is(ErrEOF)) {
        if (dst.CloseWrite()) dst.Close();
        return;
      }
      if (!n || WriteAll(dst, ByteView(buf.data(), *n))) {
        a.Close();
        b.Close();
        return;
      }
    }
  };
  std::thread back;
  // If the second task cannot start, both connections are closed and neither direction runs.
  if (!Go(back, [&] { copy(b, a); })) {
    a.Close();
    b.Close();
    return;
  }
  copy(a, b);
  back.join();
}

}  // namespace kestle
