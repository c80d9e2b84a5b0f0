/*
 * Finds the user owning the far end of a local TCP connection by asking the kernel's socket
 * diagnostics over netlink. OwnerRequest builds one request datagram and ParseOwnerReply checks
 * the answer against the same connection and sequence number. peerOwners keeps one netlink socket
 * under its mutex, opening it on first use. Each question takes a fresh sequence number, and any
 * failed question closes the socket so a stray reply cannot be read as the next answer.
 */
#include "internal/control/sockdiag.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace kestle::control {

namespace {

// Header and body are sent as one datagram, so sizeof of this struct is the message length.
struct request {
  nlmsghdr head;
  inet_diag_req_v2 body;
};

// Both ends in IPv4 when both are (also when written IPv4-mapped): the kernel then looks the socket
// up among the IPv4 connections, where an IPv6 socket connected to a mapped address lives too.
bool BothV4(const tcpEnds& c) { return c.local.ip.Unmap().Is4() && c.peer.ip.Unmap().Is4(); }

// For IPv4 only the first 4 bytes are written; the other three words stay zero from the
// zero-initialised request.
void PutAddr(__be32 (&out)[4], const IPAddr& ip, bool v4) {
  if (v4) {
    auto b = ip.As4();
    std::memcpy(out, b.data(), b.size());
  } else {
    std::memcpy(out, ip.As16().data(), 16);
  }
}

// The result is unmapped so it can be compared with the unmapped addresses of the connection.
IPAddr GetAddr(const __be32 (&in)[4], bool v4) {
  return IPAddr::FromBytes(ByteView(reinterpret_cast<const uint8_t*>(in), v4 ? 4 : 16)).Unmap();
}

Error DiagError(std::string_view what) { return Error(fmt::format("socket diagnostics: {}", what)); }

}  // namespace

Bytes OwnerRequest(const tcpEnds& c, uint32_t seq) {
  request r{};
  r.head.nlmsg_len = sizeof r;
  r.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  r.head.nlmsg_flags = NLM_F_REQUEST;  // one socket by its exact addresses, no dump
  r.head.nlmsg_seq = seq;
  bool v4 = BothV4(c);
  r.body.sdiag_family = v4 ? AF_INET : AF_INET6;
  r.body.sdiag_protocol = IPPROTO_TCP;
  // All TCP states are accepted, so a socket in TIME-WAIT is found too; ParseOwnerReply then
  // refuses it.
  r.body.idiag_states = ~0u;
  r.body.id.idiag_sport = htons(c.peer.port);
  r.body.id.idiag_dport = htons(c.local.port);
  PutAddr(r.body.id.idiag_src, c.peer.ip, v4);
  PutAddr(r.body.id.idiag_dst, c.local.ip, v4);
  // Without a cookie, the kernel matches the socket by its addresses and ports alone.
  r.body.id.idiag_cookie[0] = r.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  Bytes out(sizeof r);
  std::memcpy(out.data(), &r, sizeof r);
  return out;
}

Result<uint32_t> ParseOwnerReply(ByteView reply, const tcpEnds& c, uint32_t seq) {
  nlmsghdr head;
  if (reply.size() < sizeof head) return Fail(DiagError("short reply"));
  std::memcpy(&head, reply.data(), sizeof head);
  // The message must fit inside what was received, and must be at least a header long.
  if (head.nlmsg_len < sizeof head || head.nlmsg_len > reply.size()) return Fail(DiagError("malformed reply"));
  if (head.nlmsg_seq != seq) return Fail(DiagError("reply to another request"));
  ByteView payload = reply.subspan(sizeof head, head.nlmsg_len - sizeof head);
  // An error message's payload starts with a negative errno. ENOENT means no such socket, and 0 is
  // only an acknowledgement, so it carries no owner.
  if (head.nlmsg_type == NLMSG_ERROR) {
    int code;
    if (payload.size() < sizeof code) return Fail(DiagError("short reply"));
    std::memcpy(&code, payload.data(), sizeof code);
    if (code == -ENOENT) return Fail(DiagError("no such connection"));
    if (code >= 0) return Fail(DiagError("no answer"));
    return Fail(SystemError("socket diagnostics", -code));
  }
  if (head.nlmsg_type != SOCK_DIAG_BY_FAMILY)
    return Fail(DiagError(fmt::format("unexpected message type {}", head.nlmsg_type)));
  inet_diag_msg m;
  if (payload.size() < sizeof m) return Fail(DiagError("short reply"));
  std::memcpy(&m, payload.data(), sizeof m);
  if (m.idiag_family != AF_INET && m.idiag_family != AF_INET6)
    return Fail(DiagError(fmt::format("unexpected address family {}", m.idiag_family)));
  bool v4 = m.idiag_family == AF_INET;
  // Both families are compared after unmapping, so an IPv4 reply still matches a connection
  // written with IPv4-mapped addresses.
  if (GetAddr(m.id.idiag_src, v4) != c.peer.ip.Unmap() || ntohs(m.id.idiag_sport) != c.peer.port ||
      GetAddr(m.id.idiag_dst, v4) != c.local.ip.Unmap() || ntohs(m.id.idiag_dport) != c.local.port)
    return Fail(DiagError("reply about another connection"));
  // Inode 0 means no process holds the socket; the uid the kernel reports for it is not used.
  if (m.idiag_inode == 0) return Fail(DiagError("the connection is held by no process"));
  return m.idiag_uid;
}

peerOwners::~peerOwners() {
  if (fd_ >= 0) close(fd_);
}

Result<uint32_t> peerOwners::Of(const tcpEnds& c) {
  if (!c.local.ip.Valid() || !c.peer.ip.Valid()) return Fail(DiagError("connection without addresses"));
  MutexLock l(mu_);
  if (fd_ < 0) {
    // The socket is opened lazily, and again after a failure closed it.
    fd_ = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd_ < 0) return Fail(SystemError("socket diagnostics: socket", errno));
  }
  Result<uint32_t> owner = ask(c);
  if (!owner) {
    // A reply that comes late would answer the next question: start that one on a fresh socket.
    close(fd_);
    fd_ = -1;
  }
  return owner;
}

Result<uint32_t> peerOwners::ask(const tcpEnds& c) {
  // Sequence numbers only grow, wrapping after 2^32 questions; the reply must carry the number of
  // this request.
  uint32_t seq = ++seq_;
  Bytes req = OwnerRequest(c, seq);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd_, req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(req.size()))
    return Fail(SystemError("socket diagnostics: send", errno));

  // The kernel answers while handling the send; the wait is only a bound in case it does not.
  uint8_t buf[8192];
  sockaddr_nl from{};
  ssize_t n = -1;
  // At most three non-blocking receives, each failure on EAGAIN or EINTR followed by a wait of up
  // to one second; any other error ends the loop at once.
  for (int tries = 0; tries < 3; ++tries) {
    socklen_t len = sizeof from;
    // With MSG_TRUNC, n is the datagram's real length even when it was cut to fit buf, which the
    // next check relies on.
    n = recvfrom(fd_, buf, sizeof buf, MSG_TRUNC | MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
    if (n >= 0 || (errno != EAGAIN && errno != EINTR)) break;
    pollfd p{fd_, POLLIN, 0};
    poll(&p, 1, 1000);
  }
  if (n < 0) return Fail(SystemError("socket diagnostics: receive", errno));
  if (static_cast<size_t>(n) > sizeof buf) return Fail(DiagError("reply too long"));
  // Netlink port id 0 is the kernel; a message from any other sender is refused.
  if (from.nl_pid != 0) return Fail(DiagError("reply not from the kernel"));
  return ParseOwnerReply(ByteView(buf, static_cast<size_t>(n)), c, seq);
}

}  // namespace kestle::control
