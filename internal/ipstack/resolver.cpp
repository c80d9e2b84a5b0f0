/*
 * Resolves a host name to its IPv4 and IPv6 addresses: c-ares builds each query and parses each
 * answer, while exchange sends the query to a server picked per call, over UDP and again over TCP
 * when the UDP answer is truncated. LookupIP asks the A question on the caller's thread and the
 * AAAA question on a second thread, then merges the results with IPv4 first.
 */
#include "internal/ipstack/resolver.h"

#include <ares.h>

#include <algorithm>
#include <cstring>
#include <stop_token>
#include <thread>

#include <fmt/format.h>

#include "internal/base/task.h"

namespace kestle::ipstack {
namespace {

constexpr int kTypeA = 1;
constexpr int kTypeAAAA = 28;
constexpr int kClassIN = 1;
// Capacity of the c-ares parse buffers: at most this many addresses are taken from one answer.
constexpr size_t kMaxAddrs = 64;

uint16_t ID(ByteView msg) { return static_cast<uint16_t>(msg[0] << 8 | msg[1]); }

}  // namespace

// Picks a server afresh on each call; `server` stays empty only when that choice fails, which is
// how query tells a choice failure from a network one.
Result<Bytes> Resolver::exchange(const Context& ctx, ByteView query, bool tcp, std::string& server) const {
  server.clear();  // a failed choice is the lookup's error as it stands, also on a retry
  auto addr = selectServer_();
  if (!addr) return Fail(addr.error());
  server = addr->String();
  auto conn = dial_(ctx, tcp ? "tcp" : "udp", *addr);
  if (!conn) return Fail(conn.error());
  Conn& c = **conn;
  // Cancelling the lookup closes the connection, which ends a blocked read at once.
  std::stop_callback closer(ctx.Token(), [&c] { c.Close(); });
  // The connection deadline is the earlier of kTimeout and the context's own deadline.
  TimePoint deadline = Clock::now() + kTimeout;
  if (auto d = ctx.Deadline()) deadline = std::min(deadline, *d);
  c.SetDeadline(deadline);

  Bytes reply;
  if (!tcp) {
    if (auto w = c.Write(query); !w) return Fail(w.error());
    // Large enough for any UDP datagram, so a reply is never cut short here.
    reply.resize(65535);
    for (;;) {  // skip stray datagrams that do not answer this query
      auto n = c.Read(reply);
      if (!n) return Fail(n.error());
      // Accepts only a full header with the query's ID and the response bit (0x80 of byte 2) set;
      // anything else is read past until the deadline.
      if (*n >= 12 && ID(ByteView(reply).first(*n)) == ID(query) && (reply[2] & 0x80)) {
        reply.resize(*n);
        return reply;
      }
    }
  }
  Bytes msg;
  // DNS over TCP prefixes the message with its length, two bytes big-endian: a 29-byte query goes
  // out as 0x00 0x1D and then the query.
  AppendBE(msg, query.size(), 2);
  msg.insert(msg.end(), query.begin(), query.end());
  if (auto w = c.Write(msg); !w) return Fail(w.error());
  uint8_t len[2];
  if (Error e = ReadFull(c, len)) return Fail(e);
  reply.resize(LoadBE(ByteView(len, 2)));
  if (Error e = ReadFull(c, reply)) return Fail(e);
  if (reply.size() < 12 || ID(reply) != ID(query)) return Fail("server misbehaving");
  return reply;
}

Result<std::vector<IPAddr>> Resolver::query(const Context& ctx, const std::string& name, int type) const {
  unsigned char* q = nullptr;
  int qlen = 0;
  // A random ID, so that stray datagrams answering other queries are skipped by exchange.
  auto id = RandomNumber<uint16_t>();
  if (ares_create_query(name.c_str(), kClassIN, type, id, 1, &q, &qlen, 0) != ARES_SUCCESS) {
    return Fail(fmt::format("lookup {}: no such host", name.substr(0, name.size() - 1)));
  }
  Bytes query(q, q + qlen);
  ares_free_string(q);
  std::string shown = name.substr(0, name.size() - 1);  // without the root dot

  std::string server;
  // Cancellation outranks every other cause, and a failed server choice is returned without the
  // lookup wrapper.
  auto fail = [&](const Error& cause) {
    if (ctx.Done()) return ctx.Err();
    if (server.empty()) return cause;  // the server choice itself failed
    return Error::Wrap(fmt::format("lookup {} on {}: {}", shown, server, cause.Text()), cause);
  };
  Result<Bytes> reply = Fail("no reply");
  for (int i = 0; i < kAttempts; ++i) {
    reply = exchange(ctx, query, false, server);
    if (reply || ctx.Done() || server.empty()) break;
  }
  // The TC bit (0x02 of byte 2) marks a truncated answer; it is asked once more over TCP, on a
  // freshly chosen server.
  if (reply && ((*reply)[2] & 0x02)) reply = exchange(ctx, query, true, server);  // truncated
  if (!reply) return Fail(fail(reply.error()));

  const Bytes& r = *reply;
  // The low four bits of byte 3 are the response code: 0 means no error, 3 means the name does not
  // exist.
  switch (r[3] & 0x0f) {
    case 0: break;
    case 3: return Fail(fmt::format("lookup {} on {}: no such host", shown, server));
    default: return Fail(fmt::format("lookup {} on {}: server misbehaving", shown, server));
  }
  std::vector<IPAddr> out;
  // In/out: the buffer's capacity going in, the number of parsed addresses coming out.
  int n = kMaxAddrs;
  int rc;
  if (type == kTypeA) {
    ares_addrttl addrs[kMaxAddrs];
    rc = ares_parse_a_reply(r.data(), static_cast<int>(r.size()), nullptr, addrs, &n);
    for (int i = 0; rc == ARES_SUCCESS && i < n; ++i) {
      uint8_t b[4];
      std::memcpy(b, &addrs[i].ipaddr, 4);
      out.push_back(IPAddr::V4(b[0], b[1], b[2], b[3]));
    }
  } else {
    ares_addr6ttl addrs[kMaxAddrs];
    rc = ares_parse_aaaa_reply(r.data(), static_cast<int>(r.size()), nullptr, addrs, &n);
    for (int i = 0; rc == ARES_SUCCESS && i < n; ++i) {
      std::array<uint8_t, 16> b;
      std::memcpy(b.data(), &addrs[i].ip6addr, 16);
      out.push_back(IPAddr::V6(b));
    }
  }
  // ARES_ENODATA means the name exists but has no record of this type, so it gives an empty list
  // rather than an error.
  if (rc != ARES_SUCCESS && rc != ARES_ENODATA) {
    return Fail(fmt::format("lookup {} on {}: cannot parse DNS message", shown, server));
  }
  return out;
}

Result<std::vector<IPAddr>> Resolver::LookupIP(const Context& ctx, std::string_view host) const {
  std::string name(host);
  if (name.empty()) return Fail("lookup : no such host");
  if (name.back() != '.') name += '.';
  // Both questions go out at once; a radio round trip is long.
  Result<std::vector<IPAddr>> v6 = Fail("no answer");
  std::thread six;
  // v6 is written only by the second thread and read only after join.
  if (!Go(six, [&] { v6 = query(ctx, name, kTypeAAAA); })) {
    return Fail(fmt::format("lookup {}: cannot start a task for the query", host));
  }
  auto four = query(ctx, name, kTypeA);
  six.join();
  std::vector<IPAddr> out;
  if (four) out = *four;
  if (v6) out.insert(out.end(), v6->begin(), v6->end());
  // Any address is a success; errors are reported only when both queries yield nothing, the IPv4
  // error taking precedence.
  if (!out.empty()) return out;
  if (!four) return Fail(four.error());
  if (!v6) return Fail(v6.error());
  return out;
}

}  // namespace kestle::ipstack
