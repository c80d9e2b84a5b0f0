// UDP ASSOCIATE over loopback: the request's reply codes, pinning of the client, the datagram checks,
// the payload and flow limits, idle expiry, reply headers, and the end of an association.
#include "internal/socks/udp.h"

#include <set>

#include "tests/unit/socks/socks_fixture.h"

namespace kestle::socks::testing {
namespace {

// A UDP echo server on loopback. "big" is answered with a 1233-byte and then a 1232-byte datagram.
class UDPEcho {
 public:
  explicit UDPEcho(const char* addr = "127.0.0.1:0") {
    auto s = ListenUDP("udp", addr);
    EXPECT_TRUE(s) << s.error().Text();
    sock_ = std::move(*s);
    loop_ = std::thread([this] {
      std::vector<uint8_t> buf(65535);
      for (;;) {
        auto got = sock_->ReadFrom(buf);
        if (!got) return;
        auto [n, from] = *got;
        {
          std::lock_guard l(mu_);
          sources_.insert(from.String());
        }
        if (Bytes(buf.begin(), buf.begin() + n) == BytesOf("big")) {
          sock_->WriteTo(Bytes(1233, 'B'), from);
          sock_->WriteTo(Bytes(1232, 'b'), from);
        } else {
          sock_->WriteTo(ByteView(buf.data(), n), from);
        }
      }
    });
  }
  ~UDPEcho() {
    sock_->Close();
    loop_.join();
  }
  AddrPort Addr() const { return sock_->LocalAddr(); }
  uint16_t Port() const { return Addr().port; }
  size_t Sources() {
    std::lock_guard l(mu_);
    return sources_.size();
  }

 private:
  std::unique_ptr<SocketConn> sock_;
  std::thread loop_;
  std::mutex mu_;
  std::set<std::string> sources_;
};

// Header of a client datagram to host:port.
Bytes Datagram(const std::string& host, uint16_t port, const Bytes& payload) {
  return Cat(Cat(B({0, 0, 0}), AddrBytes(host, port)), payload);
}

// Header of a relayed reply from `from`.
Bytes ReplyFrom(const AddrPort& from, const Bytes& payload) {
  return Cat(Cat(B({0, 0, 0}), encodeAddress(from)), payload);
}

std::optional<Bytes> Recv(SocketConn& s, Duration limit = 2s) {
  s.SetReadDeadline(Clock::now() + limit);
  std::vector<uint8_t> buf(65535);
  auto got = s.ReadFrom(buf);
  if (!got) return std::nullopt;
  return Bytes(buf.begin(), buf.begin() + got->first);
}

std::unique_ptr<SocketConn> ClientSocket(const char* addr = "127.0.0.1:0") {
  auto s = ListenUDP("udp", addr);
  EXPECT_TRUE(s) << s.error().Text();
  return std::move(*s);
}

struct Association {
  std::unique_ptr<SocketConn> control;
  Bytes reply;
  AddrPort relay;
};

// Opens a control connection and sends UDP ASSOCIATE with the given address bytes.
Association Associate(const RunningServer& srv, const Bytes& addr) {
  Association a;
  a.control = DialProxy(srv.Addr());
  if (!a.control || !Greet(*a.control) || writeAll(*a.control, Cat(B({5, 3, 0}), addr))) return a;
  a.reply = ReadN(*a.control, 4);
  if (a.reply.size() == 4) a.reply = Cat(a.reply, ReadN(*a.control, a.reply[3] == 4 ? 18 : 6));
  if ((a.reply.size() == 10 || a.reply.size() == 22) && a.reply[1] == 0) {
    size_t n = a.reply.size() - 6;
    a.relay = {IPAddr::FromBytes(ByteView(a.reply).subspan(4, n)),
               static_cast<uint16_t>(LoadBE(ByteView(a.reply).subspan(4 + n, 2)))};
  }
  return a;
}

Association AssociateAny(const RunningServer& srv) { return Associate(srv, AddrBytes("0.0.0.0", 0)); }

TEST(AssociateTest, RequestReplies) {
  TestDialer d;
  RunningServer srv(EngineSettings(&d));
  Bytes mapped = B({4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1, 0x13, 0x88});
  struct Case {
    const char* what;
    Bytes addr;
    int code;
  } cases[] = {
      {"a name", AddrBytes("client.example", 5000), 0x02},
      {"another loopback IP", AddrBytes("127.0.0.2", 0), 0x02},
      {"a foreign IP", AddrBytes("192.0.2.1", 5000), 0x02},
      {"0.0.0.0 port 0", AddrBytes("0.0.0.0", 0), 0x00},
      {":: port 0", AddrBytes("::", 0), 0x00},
      {"the client's own IP and a port", AddrBytes("127.0.0.1", 5000), 0x00},
      {"the client's IP, IPv4-mapped", mapped, 0x00},
  };
  for (const auto& k : cases) {
    Association a = Associate(srv, k.addr);
    if (k.code != 0) {
      EXPECT_EQ(Hex(a.reply), Hex(B({5, k.code, 0, 1, 0, 0, 0, 0, 0, 0}))) << k.what;
      EXPECT_EQ(ReadToEnd(*a.control), Bytes()) << k.what;
      continue;
    }
    ASSERT_EQ(a.reply.size(), 10u) << k.what;
    EXPECT_EQ(a.reply[1], 0) << k.what;
    EXPECT_EQ(a.relay.ip, IPAddr::V4(127, 0, 0, 1)) << k.what;  // the control connection's local IP
    EXPECT_NE(a.relay.port, 0) << k.what;
  }
}

TEST(AssociateTest, CarriesDatagramsWithResolvedReplyHeaders) {
  TestDialer d;
  d.names = {{"echo.test", "127.0.0.1"}, {"echo6.test", "::1"}};
  RunningServer srv(EngineSettings(&d));
  UDPEcho echo4, echo6("[::1]:0");
  Association a = AssociateAny(srv);
  ASSERT_NE(a.relay.port, 0);
  auto client = ClientSocket();
  auto roundTrip = [&](const std::string& host, uint16_t port, const Bytes& payload) {
    EXPECT_TRUE(client->WriteTo(Datagram(host, port, payload), a.relay));
    return Recv(*client).value_or(BytesOf("(nothing)"));
  };

  EXPECT_EQ(Hex(roundTrip("127.0.0.1", echo4.Port(), BytesOf("by address"))),
            Hex(ReplyFrom(echo4.Addr(), BytesOf("by address"))));
  // A name comes back as the address the dialer connected to.
  EXPECT_EQ(Hex(roundTrip("echo.test", echo4.Port(), BytesOf("by name"))),
            Hex(ReplyFrom(echo4.Addr(), BytesOf("by name"))));
  EXPECT_EQ(Hex(roundTrip("echo6.test", echo6.Port(), BytesOf("v6"))), Hex(ReplyFrom(echo6.Addr(), BytesOf("v6"))));
  EXPECT_EQ(ReplyFrom(echo6.Addr(), {})[3], 0x04);
  // Same destination text: same flow. Name and address of one host: two flows.
  EXPECT_EQ(Hex(roundTrip("127.0.0.1", echo4.Port(), BytesOf("again"))),
            Hex(ReplyFrom(echo4.Addr(), BytesOf("again"))));
  EXPECT_EQ(echo4.Sources(), 2u);
  std::string p4 = std::to_string(echo4.Port());
  EXPECT_EQ(d.Dialed(), (std::vector<std::string>{"udp 127.0.0.1:" + p4, "udp echo.test:" + p4,
                                                  "udp echo6.test:" + std::to_string(echo6.Port())}));

  // Payload limit, client to destination: 1233 bytes dropped, 1232 carried.
  ASSERT_TRUE(client->WriteTo(Datagram("127.0.0.1", echo4.Port(), Bytes(1233, 'x')), a.relay));
  EXPECT_EQ(Recv(*client, 300ms), std::nullopt);
  EXPECT_EQ(roundTrip("127.0.0.1", echo4.Port(), Bytes(1232, 'y')).size(), 10 + 1232u);
  // And back: the 1233-byte answer is dropped, the 1232-byte one arrives.
  EXPECT_EQ(Hex(roundTrip("127.0.0.1", echo4.Port(), BytesOf("big"))), Hex(ReplyFrom(echo4.Addr(), Bytes(1232, 'b'))));
  EXPECT_EQ(Recv(*client, 300ms), std::nullopt);
}

TEST(AssociateTest, DropsMalformedDatagramsWithoutDialing) {
  TestDialer d;
  RunningServer srv(EngineSettings(&d));
  UDPEcho echo;
  Association a = AssociateAny(srv);
  auto client = ClientSocket();
  Bytes good = Datagram("127.0.0.1", echo.Port(), BytesOf("ok"));
  auto with = [&](size_t i, uint8_t v) {
    Bytes b = good;
    b[i] = v;
    return b;
  };
  struct Case {
    const char* what;
    Bytes datagram;
  } cases[] = {
      {"FRAG 1", with(2, 1)},
      {"RSV high byte", with(0, 1)},
      {"RSV low byte", with(1, 1)},
      {"three bytes", B({0, 0, 0})},
      {"port 0", Datagram("127.0.0.1", 0, BytesOf("x"))},
      {"ATYP 2", with(3, 2)},
      {"empty name", B({0, 0, 0, 3, 0, 0, 53})},
      {"address cut short", B({0, 0, 0, 1, 127, 0})},
      {"payload 1233", Datagram("127.0.0.1", echo.Port(), Bytes(1233, 'z'))},
  };
  for (const auto& k : cases) ASSERT_TRUE(client->WriteTo(k.datagram, a.relay)) << k.what;
  // A good datagram after them is carried; nothing before it reached the dialer.
  ASSERT_TRUE(client->WriteTo(good, a.relay));
  EXPECT_EQ(Recv(*client), ReplyFrom(echo.Addr(), BytesOf("ok")));
  EXPECT_EQ(d.Dialed().size(), 1u);
  EXPECT_EQ(Recv(*client, 200ms), std::nullopt);
}

TEST(AssociateTest, PinsTheClientAddress) {
  TestDialer d;
  RunningServer srv(EngineSettings(&d));
  UDPEcho echo;
  Bytes ping = Datagram("127.0.0.1", echo.Port(), BytesOf("ping"));
  Bytes pong = ReplyFrom(echo.Addr(), BytesOf("ping"));

  // The requested port pins at once: only that port of the client's IP is accepted.
  auto pinned = ClientSocket(), other = ClientSocket();
  Association a = Associate(srv, AddrBytes("127.0.0.1", pinned->LocalAddr().port));
  ASSERT_TRUE(other->WriteTo(ping, a.relay));
  ASSERT_TRUE(pinned->WriteTo(ping, a.relay));
  EXPECT_EQ(Recv(*pinned), pong);
  EXPECT_EQ(Recv(*other, 200ms), std::nullopt);

  // Port 0: the first valid datagram pins its source; another port of the same host is ignored.
  auto first = ClientSocket(), second = ClientSocket();
  Association b = AssociateAny(srv);
  ASSERT_TRUE(first->WriteTo(ping, b.relay));
  EXPECT_EQ(Recv(*first), pong);
  ASSERT_TRUE(second->WriteTo(ping, b.relay));
  ASSERT_TRUE(first->WriteTo(ping, b.relay));
  EXPECT_EQ(Recv(*first), pong);
  EXPECT_EQ(Recv(*second, 200ms), std::nullopt);
  EXPECT_EQ(d.Dialed().size(), 2u);  // one flow per association
}

// A server on [::1]: the relay socket is IPv6 and so are the reply addresses.
TEST(AssociateTest, OverIPv6Loopback) {
  TestDialer d;
  RunningServer srv(EngineSettings(&d), "[::1]:0");
  UDPEcho echo("[::1]:0");
  Association a = Associate(srv, AddrBytes("::1", 0));
  ASSERT_EQ(a.reply.size(), 22u) << Hex(a.reply);
  EXPECT_EQ(a.reply[3], 0x04);
  EXPECT_EQ(a.relay.ip.String(), "::1");
  auto client = ClientSocket("[::1]:0");
  ASSERT_TRUE(client->WriteTo(Datagram("::1", echo.Port(), BytesOf("six")), a.relay));
  EXPECT_EQ(Recv(*client), ReplyFrom(echo.Addr(), BytesOf("six")));
  // An IPv4 client address does not match the IPv6 control connection.
  Association b = Associate(srv, AddrBytes("127.0.0.1", 0));
  EXPECT_EQ(Hex(b.reply), Hex(B({5, 2, 0, 1, 0, 0, 0, 0, 0, 0})));
}

TEST(AssociateTest, FlowLimitAndIdleExpiry) {
  TestDialer d;
  Server s = EngineSettings(&d);
  s.UDPIdle = 1s;
  RunningServer srv(s);
  std::vector<std::unique_ptr<UDPEcho>> echoes;
  for (int i = 0; i < 17; ++i) echoes.push_back(std::make_unique<UDPEcho>());
  Association a = AssociateAny(srv);
  auto client = ClientSocket();
  auto ask = [&](int i, Duration limit) {
    client->WriteTo(Datagram("127.0.0.1", echoes[i]->Port(), BytesOf("hi")), a.relay);
    return Recv(*client, limit);
  };
  for (int i = 0; i < 16; ++i) ASSERT_EQ(ask(i, 2s), ReplyFrom(echoes[i]->Addr(), BytesOf("hi"))) << i;
  auto full = Clock::now();
  EXPECT_EQ(ask(16, 300ms), std::nullopt);  // the 17th destination is dropped
  EXPECT_EQ(d.Dialed().size(), 16u);
  // Once the flows have been idle for UDPIdle they are gone, and the new destination is served.
  bool served = Eventually([&] { return ask(16, 100ms).has_value(); }, 5s);
  EXPECT_TRUE(served);
  EXPECT_GE(Clock::now() - full, 500ms);
  EXPECT_EQ(d.Dialed().size(), 17u);
}

TEST(AssociateTest, EndsWithItsControlConnectionOrTheServer) {
  TestDialer d;
  RunningServer srv(EngineSettings(&d));
  UDPEcho echo;
  int before = OpenDescriptors();
  {
    Association a = AssociateAny(srv);
    auto client = ClientSocket();
    ASSERT_TRUE(client->WriteTo(Datagram("127.0.0.1", echo.Port(), BytesOf("x")), a.relay));
    ASSERT_TRUE(Recv(*client));
    a.control->Close();
    // The relay port stops answering: a datagram to it is refused by the system.
    bool refused = Eventually([&] {
      auto probe = DialSocket(Context::Background(), "udp", a.relay.String());
      if (!probe) return false;
      (*probe)->Write(Datagram("127.0.0.1", echo.Port(), BytesOf("x")));
      uint8_t b[64];
      (*probe)->SetReadDeadline(Clock::now() + 100ms);
      auto r = (*probe)->Read(b);
      return !r && r.error().Text().find("connection refused") != std::string::npos;
    });
    EXPECT_TRUE(refused);
  }
  // The relay socket and the flow are closed with it.
  EXPECT_TRUE(Eventually([&] { return OpenDescriptors() <= before; }))
      << OpenDescriptors() << " open, " << before << " before";

  // Cancelling the server ends a running association too.
  Association b = AssociateAny(srv);
  auto client = ClientSocket();
  ASSERT_TRUE(client->WriteTo(Datagram("127.0.0.1", echo.Port(), BytesOf("y")), b.relay));
  ASSERT_TRUE(Recv(*client));
  auto start = Clock::now();
  EXPECT_FALSE(srv.Stop());
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_EQ(ReadToEnd(*b.control), Bytes());
}

}  // namespace
}  // namespace kestle::socks::testing
