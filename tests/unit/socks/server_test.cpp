// The SOCKS5 server's greeting, request and CONNECT relay, with curl as the real client and a scripted
// client where bytes must be exact. Every server, target and client is on loopback.
#include "internal/socks/server.h"

#include <cstdio>
#include <future>

#include "internal/base/clocktest.h"
#include "tests/unit/socks/socks_fixture.h"

namespace kestle::socks::testing {
namespace {

// Accepts connections on loopback and hands them to the test.
struct Target {
  std::unique_ptr<TCPListener> ln;
  explicit Target(const char* addr = "127.0.0.1:0") {
    auto l = ListenTCP("tcp", addr);
    EXPECT_TRUE(l) << l.error().Text();
    if (l) ln = std::move(*l);
  }
  std::string Addr() const { return ln->Addr().String(); }
  uint16_t Port() const { return ln->Addr().port; }
  std::unique_ptr<SocketConn> Accept() {
    auto c = ln->Accept();
    EXPECT_TRUE(c);
    return c ? std::move(*c) : nullptr;
  }
};

// Echoes every connection until its end, then closes it; runs until destroyed.
struct EchoServer {
  Target t;
  std::thread loop;
  explicit EchoServer(const char* addr = "127.0.0.1:0") : t(addr) {
    loop = std::thread([this] {
      for (;;) {
        auto c = t.ln->Accept();
        if (!c) return;
        std::thread([c = std::shared_ptr<SocketConn>(std::move(*c))] {
          uint8_t buf[4096];
          for (;;) {
            auto n = c->Read(buf);
            if (!n || writeAll(*c, ByteView(buf, *n))) break;
          }
          c->Close();
        }).detach();
      }
    });
  }
  ~EchoServer() {
    t.ln->Close();
    loop.join();
  }
};

// A minimal HTTP/1.0 server for curl: answers every request with a body naming its own address.
struct HTTPServer {
  Target t;
  std::thread loop;
  std::string body;
  explicit HTTPServer(const char* addr) : t(addr), body("hello from " + t.Addr() + "\n") {
    loop = std::thread([this] {
      for (;;) {
        auto c = t.ln->Accept();
        if (!c) return;
        std::string req;
        uint8_t buf[1024];
        (*c)->SetReadDeadline(Clock::now() + 5s);
        while (req.find("\r\n\r\n") == std::string::npos) {
          auto n = (*c)->Read(buf);
          if (!n) break;
          req.append(reinterpret_cast<char*>(buf), *n);
        }
        std::string resp = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\nConnection: close\r\n\r\n" + body;
        writeAll(**c, View(resp));
        (*c)->Close();
      }
    });
  }
  ~HTTPServer() {
    t.ln->Close();
    loop.join();
  }
};

// Runs curl with a clean environment (no proxy variables); returns its exit status and output.
std::pair<int, std::string> Curl(const std::string& args) {
  std::string cmd = "env -i PATH=/usr/bin:/bin curl -sS --max-time 10 " + args + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return {-1, "popen failed"};
  std::string out;
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = ::pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST(ListenTest, OnlyLiteralLoopbackAddresses) {
  struct Case {
    const char* address;
    const char* error;  // "" = accepted
  } cases[] = {
      {"127.0.0.1:0", ""},
      {"[::1]:0", ""},
      {"127.9.8.7:0", ""},
      {"localhost:1080", "SOCKS requires a literal loopback listen address: \"localhost:1080\""},
      {"0.0.0.0:1080", "SOCKS requires a literal loopback listen address: \"0.0.0.0:1080\""},
      {"[::]:1080", "SOCKS requires a literal loopback listen address: \"[::]:1080\""},
      {"192.0.2.1:1080", "SOCKS requires a literal loopback listen address: \"192.0.2.1:1080\""},
      {"1080", "address 1080: missing port in address"},
      // Escaped as Go's %q does: named control escapes, bytes that are not UTF-8 as \x, UTF-8 kept.
      {"\a\b\f\v\x01\xff\xc3\xa9\xc2\x85:1080",
       "SOCKS requires a literal loopback listen address: \"\\a\\b\\f\\v\\x01\\xff\xc3\xa9\\u0085:1080\""},
  };
  for (const auto& k : cases) {
    auto ln = Listen(k.address);
    EXPECT_EQ(TextOf(ln), k.error) << k.address;
  }
}

TEST(ServeTest, RefusesBadSettingsAndNonLoopbackListenersLeavingThemOpen) {
  TestDialer d;
  std::vector<std::pair<const char*, Server>> bad;
  auto add = [&](const char* what, auto edit) {
    Server s = EngineSettings(&d);
    edit(s);
    bad.emplace_back(what, s);
  };
  add("no dialer", [](Server& s) { s.Dialer = nullptr; });
  add("timeout", [](Server& s) { s.Timeout = 0s; });
  add("idle", [](Server& s) { s.UDPIdle = -1s; });
  add("clients", [](Server& s) { s.MaxClients = 0; });
  add("flows", [](Server& s) { s.MaxUDPFlows = -1; });
  add("payload", [](Server& s) { s.MaxUDPPayload = 0; });
  auto ln = Listen("127.0.0.1:0");
  ASSERT_TRUE(ln);
  for (auto& [what, s] : bad)
    EXPECT_EQ(TextOf(s.Serve(Context::Background(), **ln)), "invalid SOCKS server limits") << what;

  auto wide = ListenTCP("tcp4", "0.0.0.0:0");
  ASSERT_TRUE(wide);
  EXPECT_EQ(TextOf(EngineSettings(&d).Serve(Context::Background(), **wide)),
            "unauthenticated SOCKS listener must bind a literal loopback IP");
  // Both listeners are still open: the caller owns them.
  for (TCPListener* l : {ln->get(), wide->get()}) {
    auto c = DialSocket(Context::Background(), "tcp", AddrPort{IPAddr::V4(127, 0, 0, 1), l->Addr().port}.String());
    EXPECT_TRUE(c) << TextOf(c);
  }
}

// Every failure row, byte for byte: what the client sends (then it half-closes), what it receives
// before the server closes the connection.
TEST(HandleTest, FailureRepliesByteForByte) {
  TestDialer d;
  RunningServer srv(EngineSettings(&d));
  Target closed;
  uint16_t closedPort = closed.Port();
  closed.ln->Close();

  const Bytes ok = B({5, 0});
  auto fail = [](int code) { return B({5, code, 0, 1, 0, 0, 0, 0, 0, 0}); };
  auto req = [](Bytes r) { return Cat(B({5, 1, 0}), r); };
  struct Case {
    const char* what;
    Bytes send;
    Bytes want;
  } cases[] = {
      {"only user/password offered", B({5, 1, 2}), B({5, 0xFF})},
      {"no methods", B({5, 0}), {}},
      {"version 4 greeting", B({4, 1, 0}), {}},
      {"greeting cut short", B({5, 2, 0}), {}},
      {"request header cut short", req(B({5, 1})), ok},
      {"request version 4", req(B({4, 1, 0, 1, 127, 0, 0, 1, 0, 80})), Cat(ok, fail(0x01))},
      {"request RSV 1", req(B({5, 1, 1, 1, 127, 0, 0, 1, 0, 80})), Cat(ok, fail(0x01))},
      {"ATYP 2", req(B({5, 1, 0, 2, 127, 0, 0, 1, 0, 80})), Cat(ok, fail(0x08))},
      {"empty name", req(B({5, 1, 0, 3, 0, 0, 80})), Cat(ok, fail(0x08))},
      {"name with a space", req(B({5, 1, 0, 3, 3, 'a', ' ', 'b', 0, 80})), Cat(ok, fail(0x08))},
      {"name with 0x7F", req(B({5, 1, 0, 3, 2, 'a', 0x7f, 0, 80})), Cat(ok, fail(0x08))},
      {"name with 0xC3", req(B({5, 1, 0, 3, 2, 'a', 0xc3, 0, 80})), Cat(ok, fail(0x08))},
      {"address cut short", req(B({5, 1, 0, 1, 127, 0})), Cat(ok, fail(0x08))},
      {"port cut short", req(B({5, 1, 0, 1, 127, 0, 0, 1, 0})), Cat(ok, fail(0x08))},
      {"BIND", req(B({5, 2, 0, 1, 127, 0, 0, 1, 0, 80})), Cat(ok, fail(0x07))},
      {"command 9", req(B({5, 9, 0, 1, 127, 0, 0, 1, 0, 80})), Cat(ok, fail(0x07))},
      {"CONNECT refused", req(Cat(B({5, 1, 0}), AddrBytes("127.0.0.1", closedPort))), Cat(ok, fail(0x04))},
      {"CONNECT to an unknown name", req(Cat(B({5, 1, 0}), AddrBytes("peer.mesh", 22))), Cat(ok, fail(0x04))},
  };
  for (const auto& k : cases) {
    auto c = DialProxy(srv.Addr());
    ASSERT_TRUE(c);
    ASSERT_FALSE(writeAll(*c, k.send)) << k.what;
    c->CloseWrite();
    EXPECT_EQ(Hex(ReadToEnd(*c)), Hex(k.want)) << k.what;
  }
  // The name went to the dialer as sent, with its port.
  auto dialed = d.Dialed();
  EXPECT_NE(std::find(dialed.begin(), dialed.end(), "tcp peer.mesh:22"), dialed.end());
  EXPECT_TRUE(srv.Running());
}

class ConnectTest : public ::testing::TestWithParam<const char*> {};

// The reply carries the outgoing connection's local address; each side's half-close reaches the other
// while the opposite direction keeps flowing.
TEST_P(ConnectTest, BoundAddressAndHalfCloseBothWays) {
  TestDialer d;
  RunningServer srv(EngineSettings(&d));
  Target target(GetParam());
  auto client = DialProxy(srv.Addr());
  ASSERT_TRUE(client);
  auto remoteF = std::async(std::launch::async, [&] { return target.Accept(); });
  IPAddr ip = target.ln->Addr().ip;
  Bytes rep = Request(*client, 1, ip.String(), target.Port());
  auto remote = remoteF.get();
  ASSERT_TRUE(remote);
  EXPECT_EQ(Hex(rep), Hex(Cat(B({5, 0, 0}), encodeAddress(remote->RemoteAddr()))));
  EXPECT_EQ(rep[3], ip.Is4() ? 0x01 : 0x04);
  EXPECT_EQ(d.Dialed(), std::vector<std::string>{"tcp " + target.Addr()});  // "[::1]:port" for IPv6

  // Client half-closes: the remote reads the end of the stream, and still reaches the client.
  ASSERT_FALSE(writeAll(*client, BytesOf("request")));
  ASSERT_FALSE(client->CloseWrite());
  EXPECT_EQ(ReadToEnd(*remote), BytesOf("request"));
  ASSERT_FALSE(writeAll(*remote, BytesOf("answer after half-close")));
  EXPECT_EQ(ReadN(*client, 23), BytesOf("answer after half-close"));
  // Then the remote half-closes too: the client sees the end, and the relay is over.
  ASSERT_FALSE(remote->CloseWrite());
  EXPECT_EQ(ReadToEnd(*client), Bytes());

  // The other way round on a second connection: the remote ends first, the client keeps sending.
  auto client2 = DialProxy(srv.Addr());
  auto remote2F = std::async(std::launch::async, [&] { return target.Accept(); });
  ASSERT_EQ(Request(*client2, 1, ip.String(), target.Port())[1], 0);
  auto remote2 = remote2F.get();
  ASSERT_FALSE(writeAll(*remote2, BytesOf("banner")));
  ASSERT_FALSE(remote2->CloseWrite());
  EXPECT_EQ(ReadToEnd(*client2), BytesOf("banner"));
  ASSERT_FALSE(writeAll(*client2, BytesOf("still talking")));
  EXPECT_EQ(ReadN(*remote2, 13), BytesOf("still talking"));
  client2->Close();
  EXPECT_EQ(ReadToEnd(*remote2), Bytes());
}

INSTANTIATE_TEST_SUITE_P(Loopback, ConnectTest, ::testing::Values("127.0.0.1:0", "[::1]:0"));

TEST(CurlTest, Socks5AndSocks5Hostname) {
  TestDialer d;
  RunningServer srv(EngineSettings(&d));
  HTTPServer v4("127.0.0.1:0"), v6("[::1]:0");
  std::string p4 = std::to_string(v4.t.Port()), p6 = std::to_string(v6.t.Port());
  struct Case {
    std::string args;
    std::string dialed;
    const HTTPServer* server;
  } cases[] = {
      {"--socks5 " + srv.Addr() + " http://127.0.0.1:" + p4 + "/", "tcp 127.0.0.1:" + p4, &v4},
      {"--socks5 " + srv.Addr() + " http://[::1]:" + p6 + "/", "tcp [::1]:" + p6, &v6},
      {"--socks5-hostname " + srv.Addr() + " http://localhost:" + p4 + "/", "tcp localhost:" + p4, &v4},
      {"--socks5-hostname " + srv.Addr() + " http://[::1]:" + p6 + "/", "tcp [::1]:" + p6, &v6},
  };
  for (const auto& k : cases) {
    auto [status, out] = Curl(k.args);
    EXPECT_EQ(status, 0) << k.args << "\n" << out;
    EXPECT_EQ(out, k.server->body) << k.args;
    auto dialed = d.Dialed();
    ASSERT_FALSE(dialed.empty());
    EXPECT_EQ(dialed.back(), k.dialed);
  }
  // A target that refuses: curl reports the proxy's "host unreachable".
  Target gone;
  std::string port = std::to_string(gone.Port());
  gone.ln->Close();
  auto [status, out] = Curl("--socks5 " + srv.Addr() + " http://127.0.0.1:" + port + "/");
  EXPECT_EQ(status, 97) << out;  // CURLE_PROXY
}

TEST(HandleTest, GreetingDeadlineClosesIdleClientsAfterTenSeconds) {
  TestDialer d;
  ManualTime time;
  RunningServer srv(EngineSettings(&d), "127.0.0.1:0", time);
  auto silent = DialProxy(srv.Addr());
  auto greeted = DialProxy(srv.Addr());
  ASSERT_TRUE(Greet(*greeted));  // greeting done, request never sent
  // Both clients' tasks wait for bytes, the accept loop for the next client.
  time.AwaitWatchers(3);
  time.Advance(10s - 1ms);
  ASSERT_TRUE(Greet(*silent)) << "closed before ten seconds";  // the limit runs on to the request
  time.Advance(1ms);
  // Closed without a byte: the end of the stream, not the end of our patience.
  for (auto* c : {silent.get(), greeted.get()}) {
    c->SetReadDeadline(Clock::now() + 5s);
    uint8_t b;
    EXPECT_TRUE(c->Read({&b, 1}).error().Is(ErrEOF));
  }
}

TEST(ServeTest, SeventeenthClientClosedUntilASlotFrees) {
  TestDialer d;
  RunningServer srv(EngineSettings(&d));
  std::vector<std::unique_ptr<SocketConn>> held;
  for (int i = 0; i < 16; ++i) {
    held.push_back(DialProxy(srv.Addr()));
    ASSERT_TRUE(Greet(*held.back())) << i;  // each is being served
  }
  auto extra = DialProxy(srv.Addr());
  writeAll(*extra, B({5, 1, 0}));
  EXPECT_EQ(ReadToEnd(*extra), Bytes());  // closed without a reply

  held.front()->Close();
  bool served = Eventually([&] {
    auto c = DialProxy(srv.Addr());
    return c && Greet(*c);
  });
  EXPECT_TRUE(served);
  EXPECT_FALSE(srv.Stop());
}

TEST(ServeTest, CancelClosesEveryRelayAndServeReturnsNoError) {
  TestDialer d;
  auto srv = std::make_unique<RunningServer>(EngineSettings(&d));
  Target target;
  std::vector<std::unique_ptr<SocketConn>> clients, remotes;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(DialProxy(srv->Addr()));
    auto r = std::async(std::launch::async, [&] { return target.Accept(); });
    ASSERT_EQ(Request(*clients.back(), 1, "127.0.0.1", target.Port())[1], 0);
    remotes.push_back(r.get());
    ASSERT_FALSE(writeAll(*clients.back(), BytesOf("hi")));
    ASSERT_EQ(ReadN(*remotes.back(), 2), BytesOf("hi"));
  }
  auto pending = DialProxy(srv->Addr());  // still in its greeting
  Error result;
  auto took = [&] {
    auto start = Clock::now();
    result = srv->Stop();
    return Clock::now() - start;
  }();
  EXPECT_FALSE(result) << result.Text();
  EXPECT_LT(took, 2s);
  for (auto& c : clients) EXPECT_EQ(ReadToEnd(*c, 2s), Bytes());
  for (auto& r : remotes) EXPECT_EQ(ReadToEnd(*r, 2s), Bytes());
  EXPECT_EQ(ReadToEnd(*pending, 2s), Bytes());
  // The listener is closed with the server.
  EXPECT_FALSE(DialSocket(Context::Background(), "tcp", srv->Addr()));
}

TEST(ServeTest, ThousandSequentialConnectsKeepDescriptorsFlat) {
  TestDialer d;
  RunningServer srv(EngineSettings(&d));
  EchoServer echo;
  auto once = [&] {
    auto c = DialProxy(srv.Addr());
    if (!c || Request(*c, 1, "127.0.0.1", echo.t.Port()).size() != 10) return false;
    if (writeAll(*c, BytesOf("ping"))) return false;
    bool ok = ReadN(*c, 4) == BytesOf("ping");
    return ok;
  };
  ASSERT_TRUE(once());
  std::this_thread::sleep_for(200ms);  // the first connection's tasks wind down
  int before = OpenDescriptors();
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(once()) << i;
  EXPECT_TRUE(Eventually([&] { return OpenDescriptors() <= before; }))
      << OpenDescriptors() << " open, " << before << " before";
}

}  // namespace
}  // namespace kestle::socks::testing
