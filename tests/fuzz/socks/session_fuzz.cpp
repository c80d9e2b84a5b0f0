// The SOCKS5 server as a whole, from the greeting to the end of the relay: each input goes as it
// stands over a new loopback connection to a running server with the engine's settings, whose
// sending half is then closed, and the reply is read to the end. The dialer reaches only a local
// echo service, at "127.0.0.1:0" in an input (the bytes 7F 00 00 01 00 00 of an IPv4 request) and
// at the name "echo"; every other destination fails as an unreachable one would. UDP ASSOCIATE
// opens its relay and ends with the connection. Every thread an input starts has ended when it
// returns, and the server and echo service end with the process, so a leak report replays.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "internal/base/socket.h"
#include "internal/socks/server.h"
#include "tests/fuzz/fuzz_io.h"

namespace {

using namespace kestle;

// The number of threads this process runs now.
size_t Threads() {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) n += e.is_directory();
  return n;
}

// Echoes what a connection sends until it half-closes, then closes, each connection on a thread of
// its own. Stop ends the service.
class Echo {
 public:
  Echo() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (ln_ < 0 || ::bind(ln_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(ln_, 64) != 0 ||
        ::getsockname(ln_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      std::abort();
    port = ntohs(a.sin_port);
    accepting_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(ln_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
          if (errno == EINTR || errno == ECONNABORTED) continue;
          return;  // shut down by Stop
        }
        std::thread([c] {
          char buf[4096];
          for (ssize_t n; (n = ::read(c, buf, sizeof buf)) > 0;) {
            if (::send(c, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
          }
          ::close(c);
        }).detach();  // an input waits for it (Threads)
      }
    });
  }
  void Stop() {
    ::shutdown(ln_, SHUT_RDWR);  // wakes the blocked accept
    accepting_.join();
    ::close(ln_);
  }
  uint16_t port = 0;

 private:
  int ln_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::thread accepting_;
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

// The server with the engine's settings and the echo service, ended when the process exits: the
// server's context is cancelled, which closes its clients and waits for them.
class Service {
 public:
  Service() {
    auto l = socks::Listen("127.0.0.1:0");
    if (!l) std::abort();
    ln_ = std::move(*l);
    port = ln_->Addr().port;
    serving_ = std::thread([this] {
      socks::Server s;
      s.Dialer = &dialer_;
      s.Timeout = std::chrono::seconds(300);
      s.UDPIdle = std::chrono::seconds(180);
      s.MaxClients = 16;
      s.MaxUDPFlows = 16;
      s.MaxUDPPayload = 1232;
      if (s.Serve(ctx_, *ln_)) std::abort();
    });
  }
  ~Service() {
    cancel_();
    serving_.join();
    echo.Stop();
  }
  Echo echo;
  uint16_t port = 0;

 private:
  EchoOnlyDialer dialer_{echo.port};
  std::unique_ptr<TCPListener> ln_;
  std::pair<Context, Context::CancelFunc> scope_ = Context::WithCancel(Context::Background());
  const Context& ctx_ = scope_.first;
  const Context::CancelFunc& cancel_ = scope_.second;
  std::thread serving_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Service svc;
  static const size_t threads = Threads();  // the service's own, and the fuzzer's
  std::string in(reinterpret_cast<const char*>(data), size);
  const std::string echo = {
      '\x7f', '\0', '\0', '\x01', static_cast<char>(svc.echo.port >> 8), static_cast<char>(svc.echo.port & 0xff)};
  in = fuzz::ReplaceAll(std::move(in), std::string("\x7f\0\0\x01\0\0", 6), echo);
  std::string reply = fuzz::Exchange(svc.port, in);
  // A server reply starts with the version byte 5 (a greeting's answer).
  if (!reply.empty() && reply[0] != 5) std::abort();
  // The server's client task and the echo's connection are detached threads: the input ends when both
  // are gone, so the server holds nothing of it (no slot, no flow) and what memory is left is a leak.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (Threads() > threads) {
    if (std::chrono::steady_clock::now() > limit) {
      std::fprintf(stderr, "a server thread still runs 10 s after the server ended\n");
      std::abort();
    }
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return 0;
}
