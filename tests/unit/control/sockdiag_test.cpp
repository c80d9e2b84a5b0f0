#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "internal/base/socket.h"
#include "internal/control/sockdiag.h"

using namespace kestle;
using namespace kestle::control;

namespace {

IPAddr IP(const char* s) { return *IPAddr::Parse(s); }

// The service's view of a connection from port 40000 to its port 8777.
const tcpEnds kV4{{IP("127.0.0.1"), 8777}, {IP("127.0.0.2"), 40000}};
const tcpEnds kV6{{IP("::1"), 8777}, {IP("::1"), 40000}};

// Netlink's numbers are in host byte order, addresses and ports in network order.
void Host(Bytes& b, uint64_t v, size_t n) {
  uint8_t tmp[8];
  if (n == 2) {
    uint16_t x = static_cast<uint16_t>(v);
    std::memcpy(tmp, &x, 2);
  } else {
    uint32_t x = static_cast<uint32_t>(v);
    std::memcpy(tmp, &x, 4);
  }
  b.insert(b.end(), tmp, tmp + n);
}

void Addr(Bytes& b, const IPAddr& ip, bool v4) {
  IPAddr u = ip.Unmap();
  ByteView a = v4 ? u.Bytes() : ByteView(ip.As16());
  b.insert(b.end(), a.begin(), a.end());
  b.insert(b.end(), 16 - a.size(), 0);
}

// A netlink header (nlmsghdr) with sender 0, the kernel.
Bytes Header(uint32_t len, uint16_t type, uint16_t flags, uint32_t seq) {
  Bytes b;
  Host(b, len, 4);
  Host(b, type, 2);
  Host(b, flags, 2);
  Host(b, seq, 4);
  Host(b, 0, 4);
  return b;
}

struct diagMsg {
  uint8_t family = AF_INET;
  uint8_t state = 1;  // established
  AddrPort src = kV4.peer, dst = kV4.local;
  uint32_t uid = 1000, inode = 81234;
};

// A reply as the kernel writes it: the netlink header, inet_diag_msg, then one attribute
// (INET_DIAG_SHUTDOWN), which the parser must skip.
Bytes Reply(const diagMsg& m, uint32_t seq = 7) {
  Bytes b = Header(16 + 72 + 8, 20, 0, seq);  // SOCK_DIAG_BY_FAMILY
  b.insert(b.end(), {m.family, m.state, 0, 0});
  AppendBE(b, m.src.port, 2);
  AppendBE(b, m.dst.port, 2);
  Addr(b, m.src.ip, m.family == AF_INET);
  Addr(b, m.dst.ip, m.family == AF_INET);
  Host(b, 0, 4);                              // interface
  b.insert(b.end(), 8, 0x5a);                 // cookie
  for (int i = 0; i < 3; ++i) Host(b, 0, 4);  // expires, rqueue, wqueue
  Host(b, m.uid, 4);
  Host(b, m.inode, 4);
  b.insert(b.end(), {5, 0, 8, 0, 0, 0, 0, 0});  // nla_len 5, type 8, one byte, padding
  return b;
}

Bytes ErrorReply(int code, uint32_t seq = 7) {
  Bytes b = Header(16 + 4 + 16, 2, 0, seq);  // NLMSG_ERROR
  Host(b, static_cast<uint32_t>(code), 4);
  b.insert(b.end(), 16, 0);  // the request's header
  return b;
}

}  // namespace

TEST(SockDiag, RequestAsksForThePeersSocketByExactAddresses) {
  auto want = [](uint8_t family, const char* peer, const char* local) {
    Bytes b = Header(72, 20, 1, 7);  // SOCK_DIAG_BY_FAMILY, NLM_F_REQUEST: one socket, no dump
    b.insert(b.end(), {family, IPPROTO_TCP, 0, 0, 0xff, 0xff, 0xff, 0xff, 0x9c, 0x40, 0x22, 0x49});
    Addr(b, IP(peer), family == AF_INET);
    Addr(b, IP(local), family == AF_INET);
    Host(b, 0, 4);
    b.insert(b.end(), 8, 0xff);  // no cookie
    return b;
  };
  // The socket asked for is the peer's: its own end (source) first.
  EXPECT_EQ(OwnerRequest(kV4, 7), want(AF_INET, "127.0.0.2", "127.0.0.1"));
  EXPECT_EQ(OwnerRequest(kV6, 7), want(AF_INET6, "::1", "::1"));
  // IPv4-mapped ends are asked for as IPv4.
  tcpEnds mapped{{IP("::ffff:127.0.0.1"), 8777}, {IP("::ffff:127.0.0.2"), 40000}};
  EXPECT_EQ(OwnerRequest(mapped, 7), want(AF_INET, "127.0.0.2", "127.0.0.1"));
}

TEST(SockDiag, ReplyTable) {
  diagMsg v6{.family = AF_INET6, .src = kV6.peer, .dst = kV6.local, .uid = 0};
  // An IPv6 client socket connected to the IPv4 service through a mapped address.
  diagMsg mapped{
      .family = AF_INET6, .src = {IP("::ffff:127.0.0.2"), 40000}, .dst = {IP("::ffff:127.0.0.1"), 8777}, .uid = 4242};
  struct row {
    const char* name;
    Bytes reply;
    tcpEnds ends;
    Result<uint32_t> want;
  } rows[] = {
      {"ipv4", Reply({}), kV4, 1000u},
      {"ipv6, root", Reply(v6), kV6, 0u},
      {"ipv4-mapped", Reply(mapped), kV4, 4242u},
      {"gone", ErrorReply(-ENOENT), kV4, Fail("socket diagnostics: no such connection")},
      {"kernel error", ErrorReply(-EPERM), kV4, Fail("socket diagnostics: operation not permitted")},
      {"bare acknowledgement", ErrorReply(0), kV4, Fail("socket diagnostics: no answer")},
      // Closed, or in TIME-WAIT: the kernel says uid 0 with no inode.
      {"held by no process", Reply({.uid = 0, .inode = 0}), kV4,
       Fail("socket diagnostics: the connection is held by no process")},
      {"a listener", Reply({.dst = {IP("0.0.0.0"), 0}}), kV4,
       Fail("socket diagnostics: reply about another connection")},
      {"the service's own end", Reply({.src = kV4.local, .dst = kV4.peer}), kV4,
       Fail("socket diagnostics: reply about another connection")},
      {"another port", Reply({.src = {IP("127.0.0.2"), 40001}}), kV4,
       Fail("socket diagnostics: reply about another connection")},
      {"another address",
       Reply({}),
       {{IP("127.0.0.3"), 8777}, kV4.peer},
       Fail("socket diagnostics: reply about another connection")},
      {"ipv4 reply to ipv6 ends", Reply({}), kV6, Fail("socket diagnostics: reply about another connection")},
      {"another request", Reply({}, 8), kV4, Fail("socket diagnostics: reply to another request")},
      {"other family", Reply({.family = AF_UNIX}), kV4, Fail("socket diagnostics: unexpected address family 1")},
  };
  for (const row& r : rows) {
    Result<uint32_t> got = ParseOwnerReply(r.reply, r.ends, 7);
    if (r.want) {
      EXPECT_EQ(got, r.want) << r.name << ": " << TextOf(got);
    } else {
      EXPECT_EQ(TextOf(got), TextOf(r.want)) << r.name;
    }
  }

  Bytes done = Reply({});
  done[4] = 3;  // NLMSG_DONE
  EXPECT_EQ(TextOf(ParseOwnerReply(done, kV4, 7)), "socket diagnostics: unexpected message type 3");
  Bytes claimsLess = Reply({});
  claimsLess[0] = 16 + 71;
  EXPECT_EQ(TextOf(ParseOwnerReply(claimsLess, kV4, 7)), "socket diagnostics: short reply");
  // Every cut of a good reply or of an error is refused.
  for (const Bytes& whole : {Reply({}), ErrorReply(-ENOENT)})
    for (size_t n = 0; n < whole.size(); ++n) EXPECT_FALSE(ParseOwnerReply(ByteView(whole).first(n), kV4, 7)) << n;
}

namespace {

tcpEnds Ends(const Conn& c) { return {c.LocalAddr(), c.RemoteAddr()}; }

}  // namespace

TEST(SockDiag, TheKernelNamesThePeersOwner) {
  peerOwners owners;  // one socket for every question; after a failed one, a fresh one
  for (const char* where : {"127.0.0.1:0", "[::1]:0"}) {
    auto l = ListenTCP("tcp", where);
    ASSERT_TRUE(l) << TextOf(l);
    auto client = DialSocket(Context::Background(), "tcp", (*l)->Addr().String());
    ASSERT_TRUE(client) << TextOf(client);
    auto accepted = (*l)->Accept();
    ASSERT_TRUE(accepted) << TextOf(accepted);
    EXPECT_EQ(owners.Of(Ends(**accepted)), geteuid()) << where;
    EXPECT_EQ(owners.Of(Ends(**client)), geteuid()) << where;
    // Questions from several threads take turns on the one socket.
    std::vector<std::thread> askers;
    std::atomic<int> right = 0;
    for (int t = 0; t < 4; ++t)
      askers.emplace_back([&] {
        for (int i = 0; i < 50; ++i) right += owners.Of(Ends(**accepted)) == geteuid();
      });
    for (auto& t : askers) t.join();
    EXPECT_EQ(right, 200) << where;

    // Once the client has closed its end, nobody owns it: no owner, and never root.
    (*client)->Close();
    Result<uint32_t> gone = owners.Of(Ends(**accepted));
    EXPECT_FALSE(gone) << where << ": uid " << gone.value_or(~0u);
  }
  EXPECT_EQ(TextOf(owners.Of({})), "socket diagnostics: connection without addresses");
}

TEST(SockDiag, AnotherUsersConnection) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  auto l = ListenTCP("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l) << TextOf(l);
  // The child connects as uid 4242 and keeps its connection until the pipe closes.
  int done[2];
  ASSERT_EQ(pipe(done), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(done[1]);
    char c;
    if (setresgid(4242, 4242, 4242) != 0 || setresuid(4242, 4242, 4242) != 0) _exit(1);
    auto conn = DialSocket(Context::Background(), "tcp", (*l)->Addr().String());
    _exit(conn && read(done[0], &c, 1) == 0 ? 0 : 2);
  }
  close(done[0]);
  int status = -1;
  std::thread reaper([&] {
    waitpid(child, &status, 0);
    (*l)->Close();  // a child that failed leaves Accept nothing to wait for
  });
  auto accepted = (*l)->Accept();
  peerOwners owners;
  Result<uint32_t> owner = accepted ? owners.Of(Ends(**accepted)) : Fail("accept: " + TextOf(accepted));
  close(done[1]);
  reaper.join();
  EXPECT_EQ(owner, 4242u) << TextOf(owner);
  EXPECT_EQ(status, 0);
}
