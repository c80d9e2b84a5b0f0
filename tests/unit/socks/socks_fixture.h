// Shared pieces of the SOCKS tests: the loopback dialer that records what it was asked, a running server on loopback, a
// scripted SOCKS client, and counting of open descriptors.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/conntest/conntest.h"
#include "internal/base/socket.h"
#include "internal/socks/server.h"

namespace kestle::socks::testing {

using namespace std::chrono_literals;

// Dials loopback only; names in `names` are answered from that table (as the engine answers mesh
// names), so no test ever asks a DNS server.
using TestDialer = conntest::LoopbackDialer;

// The engine's settings.
inline Server EngineSettings(Dialer* d) {
  Server s;
  s.Dialer = d;
  s.Timeout = 300s;
  s.UDPIdle = 180s;
  s.MaxClients = 16;
  s.MaxUDPFlows = 16;
  s.MaxUDPPayload = 1232;
  return s;
}

// A server serving on 127.0.0.1 on its own thread until Stop (or destruction); its limits run on `time`.
class RunningServer {
 public:
  explicit RunningServer(Server s, const char* address = "127.0.0.1:0", TimeSource& time = SystemTime()) : server_(s) {
    auto ln = Listen(address, time);
    if (!ln) {
      ADD_FAILURE() << ln.error().Text();
      return;
    }
    ln_ = std::move(*ln);
    addr_ = ln_->Addr();
    auto [ctx, cancel] = Context::WithCancel(Context::Background(time));
    cancel_ = cancel;
    thread_ = std::thread([this, ctx = ctx] { result_ = server_.Serve(ctx, *ln_); });
  }
  ~RunningServer() { Stop(); }

  // Cancels the server context and waits for Serve; returns its result.
  Error Stop() {
    if (thread_.joinable()) {
      cancel_();
      thread_.join();
    }
    return result_;
  }
  bool Running() const { return thread_.joinable(); }
  std::string Addr() const { return addr_.String(); }
  AddrPort AddrPortOf() const { return addr_; }

 private:
  Server server_;
  std::unique_ptr<TCPListener> ln_;
  AddrPort addr_;
  Context::CancelFunc cancel_;
  std::thread thread_;
  Error result_;
};

inline Bytes B(std::initializer_list<int> v) {
  Bytes out;
  for (int x : v) out.push_back(static_cast<uint8_t>(x));
  return out;
}

inline Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline Bytes BytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Reads until the end of the stream or an error (deadline 5 s); returns what came.
inline Bytes ReadToEnd(Conn& c, Duration limit = 5s) {
  c.SetReadDeadline(Clock::now() + limit);
  Bytes out;
  uint8_t buf[4096];
  for (;;) {
    auto n = c.Read(buf);
    if (!n) break;
    out.insert(out.end(), buf, buf + *n);
  }
  return out;
}

// Reads exactly n bytes (deadline 5 s); fewer if the stream ends first.
inline Bytes ReadN(Conn& c, size_t n) {
  c.SetReadDeadline(Clock::now() + 5s);
  Bytes out(n);
  if (ReadFull(c, out)) out.clear();
  c.SetReadDeadline(std::nullopt);
  return out;
}

inline std::unique_ptr<SocketConn> DialProxy(const std::string& proxy) {
  auto c = DialSocket(Context::Background(), "tcp", proxy);
  EXPECT_TRUE(c) << c.error().Text();
  return c ? std::move(*c) : nullptr;
}

// 05 01 00 greeting answered by 05 00.
inline bool Greet(Conn& c) {
  if (writeAll(c, B({5, 1, 0}))) return false;
  return ReadN(c, 2) == B({5, 0});
}

// The SOCKS address form of a destination (IP literals as 01/04, other hosts as 03).
inline Bytes AddrBytes(const std::string& host, uint16_t port) {
  Bytes out;
  if (auto ip = IPAddr::Parse(host)) {
    out = encodeAddress(AddrPort{*ip, port});
    return out;
  }
  out = {0x03, static_cast<uint8_t>(host.size())};
  out.insert(out.end(), host.begin(), host.end());
  AppendBE(out, port, 2);
  return out;
}

// Sends a request after the greeting and reads the 10- or 22-byte reply.
inline Bytes Request(Conn& c, uint8_t cmd, const std::string& host, uint16_t port) {
  if (!Greet(c)) return {};
  if (writeAll(c, Cat(B({5, cmd, 0}), AddrBytes(host, port)))) return {};
  Bytes head = ReadN(c, 4);
  if (head.size() != 4) return head;
  Bytes rest = ReadN(c, head[3] == 0x04 ? 18 : 6);
  return Cat(head, rest);
}

inline int OpenDescriptors() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
  }
  return n - 3;  // ".", ".." and the directory's own descriptor
}

// Waits (up to `limit`) until cond() holds.
template <class F>
bool Eventually(F cond, Duration limit = 5s) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

}  // namespace kestle::socks::testing
