// The helper endpoint on the remote computer: one request line from standard input to the radio
// daemon's socket, its one reply line back to standard output.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "internal/base/json.h"
#include "internal/base/unix.h"
#include "internal/control/remote.h"

namespace kestle::control {

namespace {

// One line from fd: the line feed and a carriage return before it dropped. The last line may lack
// its line feed; no line at all is ErrEOF.
Result<std::string> readLine(int fd, size_t max) {
  std::string buf;
  char c;
  for (;;) {
    ssize_t n = ::read(fd, &c, 1);  // byte by byte: nothing after the line is taken from the input
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(SystemError("read", "/dev/stdin", errno));
    if (n == 0) {
      if (buf.empty()) return Fail(ErrEOF);
      break;
    }
    if (c == '\n') break;
    buf.push_back(c);
    if (buf.size() > max + 1) return Fail("request line too long");  // room for a final CR
  }
  if (!buf.empty() && buf.back() == '\r') buf.pop_back();
  if (buf.size() > max) return Fail("request line too long");
  return buf;
}

Error writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SystemError("write", "/dev/stdout", errno);
    s.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

Error helperRequest(const HelperEnds& ends) {
  auto [dial, cancel] = Context::WithTimeout(Context::Background(), ends.ConnectLimit);
  auto conn = DialUnix(dial, ends.Socket);
  cancel();
  if (!conn) return conn.error();
  auto& c = **conn;
  c.SetDeadline(Clock::now() + ends.ExchangeLimit);
  auto wrap = [&](std::string_view op, const Error& e) {
    return e == ErrEOF ? e : Error::Wrap(fmt::format("{} unix {}: {}", op, ends.Socket, e.Text()), e);
  };

  auto line = readLine(ends.In, kMaxHelperRequest);
  if (!line) return line.error();
  if (!ParseJSON<nlohmann::ordered_json>(*line, "")) return Error("request must be JSON");
  line->push_back('\n');
  if (auto w = c.Write(ByteView(reinterpret_cast<const uint8_t*>(line->data()), line->size())); !w)
    return wrap("write", w.error());

  std::string reply;
  uint8_t buf[16384];
  for (;;) {
    size_t room = kMaxHelperReply - reply.size();
    if (room == 0) return Error("oversized helper response");
    auto n = c.Read(std::span<uint8_t>(buf, std::min(room, sizeof buf)));
    if (!n) return wrap("read", n.error());
    reply.append(reinterpret_cast<const char*>(buf), *n);
    if (size_t lf = reply.find('\n', reply.size() - *n); lf != std::string::npos) {
      reply.resize(lf + 1);
      break;
    }
  }
  Error written = writeAll(ends.Out, reply);
  (void)c.Close();
  return written;
}

}  // namespace kestle::control
