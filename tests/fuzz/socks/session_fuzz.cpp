// The SOCKS5 server as a whole, from the greeting to the end of the relay: each input goes as it
// stands over a new loopback connection to a running server with the engine's settings, whose
// sending half is then closed, and the reply is read to the end. The dialer reaches only a local
// echo service, at "127.0.0.1:0" in an input (the bytes 7F 00 00 01 00 00 of an IPv4 request) and
// at the name "echo"; every other destination fails as an unreachable one would. UDP ASSOCIATE
// opens its relay and ends with the connection.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

#include "internal/base/socket.h"
#include "internal/socks/server.h"
#include "tests/fuzz/fuzz_io.h"

namespace {

using namespace kestle;

// Echoes what a connection sends until it half-closes, then closes.
struct Echo {
  int ln = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  uint16_t port = 0;
  Echo() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (ln < 0 || ::bind(ln, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(ln, 64) != 0 ||
        ::getsockname(ln, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      std::abort();
    port = ntohs(a.sin_port);
    std::thread([this] {
      for (;;) {
        int c = ::accept4(ln, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        std::thread([c] {
          char buf[4096];
          for (ssize_t n; (n = ::read(c, buf, sizeof buf)) > 0;) {
            if (::send(c, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
          }
          ::close(c);
        }).detach();
      }
    }).detach();
  }
};

class EchoOnlyDialer final : public Dialer {
 public:
  explicit EchoOnlyDialer(uint16_t port) : echo_("127.0.0.1:" + std::to_string(port)) {}
  Result<ConnPtr> DialContext(const Context& ctx, std::string_view network, std::string_view address) override {
    if (network == "tcp" && (address == echo_ || address.starts_with("echo:"))) {
      return system_.DialContext(ctx, network, echo_);
    }
    return Fail(SystemError("dial", EHOSTUNREACH));
  }

 private:
  const std::string echo_;
  SystemDialer system_;
};

struct Service {
  Echo echo;
  EchoOnlyDialer dialer{echo.port};
  std::unique_ptr<TCPListener> ln;
  uint16_t port = 0;
  Service() {
    auto l = socks::Listen("127.0.0.1:0");
    if (!l) std::abort();
    ln = std::move(*l);
    port = ln->Addr().port;
    std::thread([this] {
      socks::Server s;
      s.Dialer = &dialer;
      s.Timeout = std::chrono::seconds(300);
      s.UDPIdle = std::chrono::seconds(180);
      s.MaxClients = 16;
      s.MaxUDPFlows = 16;
      s.MaxUDPPayload = 1232;
      (void)s.Serve(Context::Background(), *ln);
    }).detach();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Service* svc = new Service;  // serves until the process ends
  std::string in(reinterpret_cast<const char*>(data), size);
  const std::string echo = {
      '\x7f', '\0', '\0', '\x01', static_cast<char>(svc->echo.port >> 8), static_cast<char>(svc->echo.port & 0xff)};
  in = fuzz::ReplaceAll(std::move(in), std::string("\x7f\0\0\x01\0\0", 6), echo);
  std::string reply = fuzz::Exchange(svc->port, in);
  // A server reply starts with the version byte 5 (a greeting's answer).
  if (!reply.empty() && reply[0] != 5) std::abort();
  return 0;
}
