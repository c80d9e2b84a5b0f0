#include "internal/ipstack/gateway.h"

#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/base/copy.h"
#include "internal/base/mutex.h"
#include "internal/base/socket.h"
#include "internal/base/task.h"
#include "internal/ipstack/core.h"
#include "internal/ipstack/stack.h"
#include "internal/ipstack/state.h"
#include "internal/ipstack/tcp_conn.h"
#include "internal/ipstack/udp_conn.h"
#include "lwip/inet_chksum.h"
#include "lwip/ip.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/prot/ip4.h"
#include "lwip/prot/ip6.h"
#include "lwip/tcp.h"
#include "lwip/udp.h"

namespace kestle::ipstack {

static_assert(TCP_WND == kGatewayWindow, "accepted connections use lwIP's receive window");

namespace {

constexpr uint8_t kTCP = 6, kUDP = 17;
constexpr uint8_t kFIN = 0x01, kSYN = 0x02, kRST = 0x04, kACK = 0x10;

// A TCP or UDP packet as the input hook sees it.
struct Packet {
  ByteView ip;      // the whole packet, cut to the length its header gives
  size_t hlen = 0;  // IP header
  uint8_t proto = 0;
  IPAddr src, dst;
  uint16_t sport = 0, dport = 0;
  uint8_t flags = 0;    // TCP
  uint32_t seq = 0;     // TCP
  uint32_t seqLen = 0;  // TCP: payload plus SYN and FIN
  FlowID ID() const { return {{dst, dport}, {src, sport}}; }
};

// Only what the gateway handles itself: unfragmented TCP and UDP with a sound IP header. IPv6
// extension headers and fragments are lwIP's (which drops them for addresses it does not own; the
// largest forwarded datagram fits the link's 1280-byte MTU whole).
std::optional<Packet> Parse(ByteView b) {
  Packet p;
  if (b.size() < 20) return std::nullopt;
  if ((b[0] >> 4) == 4) {
    size_t hl = (b[0] & 0x0f) * 4u, total = LoadBE(b.subspan(2, 2));
    if (hl < 20 || total < hl || total > b.size()) return std::nullopt;
    if (inet_chksum(b.data(), static_cast<u16_t>(hl)) != 0) return std::nullopt;
    if (LoadBE(b.subspan(6, 2)) & 0x3fff) return std::nullopt;  // a fragment
    p.ip = b.first(total);
    p.hlen = hl;
    p.proto = b[9];
    p.src = IPAddr::FromBytes(b.subspan(12, 4));
    p.dst = IPAddr::FromBytes(b.subspan(16, 4));
  } else if ((b[0] >> 4) == 6) {
    if (b.size() < 40) return std::nullopt;
    size_t total = 40 + LoadBE(b.subspan(4, 2));
    if (total > b.size()) return std::nullopt;
    p.ip = b.first(total);
    p.hlen = 40;
    p.proto = b[6];
    p.src = IPAddr::FromBytes(b.subspan(8, 16));
    p.dst = IPAddr::FromBytes(b.subspan(24, 16));
  } else {
    return std::nullopt;
  }
  ByteView t = p.ip.subspan(p.hlen);
  if (p.proto == kTCP) {
    size_t off = t.size() >= 20 ? (t[12] >> 4) * 4u : 0;
    if (off < 20 || off > t.size()) return std::nullopt;
    p.flags = t[13];
    p.seq = static_cast<uint32_t>(LoadBE(t.subspan(4, 4)));
    p.seqLen = static_cast<uint32_t>(t.size() - off) + ((p.flags & kSYN) ? 1 : 0) + ((p.flags & kFIN) ? 1 : 0);
  } else if (p.proto != kUDP || t.size() < 8) {
    return std::nullopt;
  }
  p.sport = static_cast<uint16_t>(LoadBE(t.subspan(0, 2)));
  p.dport = static_cast<uint16_t>(LoadBE(t.subspan(2, 2)));
  return p;
}

// An address prefix, matched on the 16-byte form in which IPAddr keeps IPv4 as ::ffff:a.b.c.d.
struct Prefix {
  IPAddr net;
  int bits;  // of the 16-byte form
  bool Contains(const IPAddr& a) const {
    const auto &x = a.As16(), &y = net.As16();
    for (int i = 0; i < bits; i += 8) {
      int n = std::min(8, bits - i);
      uint8_t mask = static_cast<uint8_t>(0xff << (8 - n));
      if ((x[i / 8] & mask) != (y[i / 8] & mask)) return false;
    }
    return true;
  }
};

Prefix P(std::string_view cidr) {
  size_t slash = cidr.find('/');
  IPAddr ip = *IPAddr::Parse(cidr.substr(0, slash));
  int bits = std::stoi(std::string(cidr.substr(slash + 1)));
  return Prefix{ip, ip.Is4() ? 96 + bits : bits};
}

const Prefix kBroadcast = P("255.255.255.255/32");

// The destination classes no mesh node may reach through the gateway (see gateway.h), but for the
// stack's own addresses and IPv6 prefix; an IPv4-mapped address is judged by its IPv4 form.
bool RefusedClass(const IPAddr& ip) {
  static const Prefix others[] = {kBroadcast, P("100.64.0.0/10"),        // shared address space
                                  P("10.77.0.0/16"), P("10.78.0.0/16"),  // the mesh (inside 10/8)
                                  P("::/96")};  // IPv4-compatible (deprecated; ::1 and :: among them)
  IPAddr u = ip.Unmap();
  if (u.IsLoopback() || u.IsUnspecified() || u.IsLinkLocalUnicast() || u.IsMulticast() || u.IsPrivate()) return true;
  return std::any_of(std::begin(others), std::end(others), [&](const Prefix& p) { return p.Contains(u); });
}

// The addresses of the host's own interfaces, read afresh for every flow: flows are rare on this
// link, and addresses come and go.
Result<std::vector<IPAddr>> HostAddresses() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return Fail(SystemError("getifaddrs", errno));
  std::vector<IPAddr> out;
  for (const ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      out.push_back(IPAddr::FromBytes(ByteView(reinterpret_cast<const uint8_t*>(&a->sin_addr), 4)));
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* a = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      out.push_back(IPAddr::FromBytes(ByteView(a->sin6_addr.s6_addr, 16)).Unmap());
    }
  }
  freeifaddrs(list);
  return out;
}

// Feeds a packet to lwIP's transport input with the current-packet fields that ip4_input/ip6_input
// would have filled (core mutex held). lwIP takes packets for addresses it does not own this way.
void DeliverLocked(netif* nif, const Packet& pk) {
  pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(pk.ip.size()), PBUF_RAM);
  if (!p) return;
  pbuf_take(p, pk.ip.data(), static_cast<u16_t>(pk.ip.size()));
  ip_data.current_netif = nif;
  ip_data.current_input_netif = nif;
  if (pk.src.Is4()) {
    auto* h = static_cast<const ip_hdr*>(p->payload);
    ip_data.current_ip4_header = h;
    ip_addr_copy_from_ip4(ip_data.current_iphdr_dest, h->dest);
    ip_addr_copy_from_ip4(ip_data.current_iphdr_src, h->src);
  } else {
    auto* h = static_cast<ip6_hdr*>(p->payload);
    ip_data.current_ip6_header = h;
    ip_addr_copy_from_ip6_packed(ip_data.current_iphdr_dest, h->dest);
    ip_addr_copy_from_ip6_packed(ip_data.current_iphdr_src, h->src);
  }
  ip_data.current_ip_header_tot_len = static_cast<u16_t>(pk.hlen);
  pbuf_remove_header(p, pk.hlen);
  if (pk.proto == kTCP) {
    tcp_input(p, nif);
  } else {
    udp_input(p, nif);
  }
  ip_data.current_netif = nullptr;
  ip_data.current_input_netif = nullptr;
  ip_data.current_ip4_header = nullptr;
  ip_data.current_ip6_header = nullptr;
  ip_data.current_ip_header_tot_len = 0;
  ip_addr_set_zero(&ip_data.current_iphdr_src);
  ip_addr_set_zero(&ip_data.current_iphdr_dest);
}

// A reset answering a connection attempt (core mutex held).
void ResetLocked(const FlowID& id, uint32_t ackno) {
  ip_addr_t local = core::ToLwip(id.local.ip), remote = core::ToLwip(id.remote.ip);
  tcp_rst(nullptr, 0, ackno, &local, &remote, id.local.port, id.remote.port);
}

bool SameFlow(const ip_addr_t& lip, uint16_t lport, const ip_addr_t& rip, uint16_t rport, const FlowID& id) {
  return lport == id.local.port && rport == id.remote.port && core::FromLwip(lip) == id.local.ip &&
         core::FromLwip(rip) == id.remote.ip;
}

tcp_pcb* FindTCPLocked(tcp_pcb* list, const FlowID& id) {
  for (tcp_pcb* p = list; p; p = p->next) {
    if (SameFlow(p->local_ip, p->local_port, p->remote_ip, p->remote_port, id)) return p;
  }
  return nullptr;
}

bool HasUDPLocked(const FlowID& id) {
  for (udp_pcb* p = udp_pcbs; p; p = p->next) {
    if ((p->flags & UDP_FLAGS_CONNECTED) && SameFlow(p->local_ip, p->local_port, p->remote_ip, p->remote_port, id))
      return true;
  }
  return false;
}

struct FlowKey {
  IPAddr lip, rip;
  uint16_t lport, rport;
  explicit FlowKey(const FlowID& id)
      : lip(id.local.ip), rip(id.remote.ip), lport(id.local.port), rport(id.remote.port) {}
  friend auto operator<=>(const FlowKey&, const FlowKey&) = default;
};

// A TCP connection attempt from its SYN until the mesh side's handshake has completed or failed.
struct Attempt {
  std::shared_ptr<StackState> st;
  FlowID id;
  Bytes syn;  // the SYN, held until the host connection stands
  uint32_t ackno = 0;
  // Core mutex.
  tcp_pcb* child = nullptr;  // lwIP's connection in SYN_RCVD
  bool listening = false;    // holds a use of the listener for its address
  bool finished = false;
  Mutex m;
  CondVar cv;
  ConnPtr conn GUARDED_BY(m);  // set when the handshake completes
  bool failed GUARDED_BY(m) = false;
  void Signal(ConnPtr c, bool fail) {
    {
      MutexLock l(m);
      if (c) conn = std::move(c);
      failed = failed || fail;
    }
    cv.notify_all();
  }
};

// A UDP flow's stack endpoint, handed from the input hook to the flow's task.
struct Handoff {
  Mutex m;
  CondVar cv;
  bool ready GUARDED_BY(m) = false;
  std::unique_ptr<FlowEndpoint> ep GUARDED_BY(m);
};

// The stack this process's gateway hook belongs to (core mutex).
std::weak_ptr<StackState> hookedStack;

}  // namespace

struct Gateway::Inner : std::enable_shared_from_this<Gateway::Inner> {
  Inner(std::shared_ptr<StackState> s, const Context& p, const GatewayOptions& o)
      : st(std::move(s)), opts(o), host(o.host ? o.host : &system), parent(p) {}

  const std::shared_ptr<StackState> st;
  const GatewayOptions opts;
  SystemDialer system;
  Dialer* const host;

  // The switch.
  const Context parent;
  Mutex mu;
  Context ctx GUARDED_BY(mu) = Context::Background();
  Context::CancelFunc cancel GUARDED_BY(mu) = [] {};
  bool enabled GUARDED_BY(mu) = false, closed GUARDED_BY(mu) = false;
  TaskGroup wg;  // the flows; at most opts.flows at once (the limit's slots)
  std::atomic<int> running{0};

  // Core mutex.
  std::optional<IPAddr> own4;
  std::vector<IPAddr> own6;
  std::map<FlowKey, std::shared_ptr<Attempt>> pending;  // SYNs held while the host connection is made
  int attempts = 0;                                     // from SYN to completed handshake
  std::map<std::pair<IPAddr, uint16_t>, std::pair<tcp_pcb*, int>> listeners;  // by the address the nodes asked; users

  std::optional<Context> begin();
  void end() {
    running--;
    wg.Done();
  }
  Result<std::string> gatewayDestination(const FlowID& id);

  bool ownLocked(const IPAddr& ip) const;
  bool refusedLocked(const IPAddr& ip) const;
  bool hookLocked(ByteView packet);
  bool tcpLocked(const Packet& p, bool dns);
  bool udpLocked(const Packet& p, bool dns);

  void runTCP(const std::shared_ptr<Attempt>& a, const Context& lease);
  ConnPtr handshake(const std::shared_ptr<Attempt>& a, const Context& lease);
  void finishAttemptLocked(const std::shared_ptr<Attempt>& a, bool reset);
  void releaseListenerLocked(const AddrPort& local);
  void runUDP(const std::shared_ptr<Handoff>& h, const FlowID& id, const Context& lease, bool dns);
};

namespace {

err_t OnAccept(void* arg, tcp_pcb* pcb, err_t err);
void OnAttemptErr(void* arg, err_t err);

}  // namespace

std::optional<Context> Gateway::Inner::begin() {
  MutexLock l(mu);
  if (!enabled || closed || !wg.TryAdd(opts.flows)) return std::nullopt;
  running++;
  return ctx;
}

bool Gateway::Inner::ownLocked(const IPAddr& ip) const {
  return ip == own4 || std::find(own6.begin(), own6.end(), ip) != own6.end();
}

bool Gateway::Inner::refusedLocked(const IPAddr& ip) const {
  if (ownLocked(ip.Unmap()) || RefusedClass(ip)) return true;
  // The mesh's IPv6 prefix: the /48 of the stack's own IPv6 addresses.
  for (const IPAddr& a : own6)
    if (Prefix{a, 48}.Contains(ip)) return true;
  return false;
}

Result<std::string> Gateway::Inner::gatewayDestination(const FlowID& id) {
  bool own, refused;
  {
    std::lock_guard core(core::Mutex());
    own = ownLocked(id.local.ip);
    refused = refusedLocked(id.local.ip);
  }
  if (own && id.local.port == kDNSPort) return hostDNS();
  if (refused) return Fail(fmt::format("gateway refuses destination {}", id.local.ip.String()));
  // The host's own addresses: a connection to one of them would come from the host itself, trusted
  // by services that trust local senders.
  auto host = HostAddresses();
  if (!host) return Fail(host.error());
  if (std::find(host->begin(), host->end(), id.local.ip.Unmap()) != host->end())
    return Fail(fmt::format("gateway refuses destination {}: an address of its own host", id.local.ip.String()));
  return id.local.String();
}

bool Gateway::Inner::hookLocked(ByteView packet) {
  if (!st->up) return false;
  auto p = Parse(packet);
  if (!p) return false;
  bool own = ownLocked(p->dst);
  bool dns = own && p->dport == kDNSPort;
  if (own && !dns) return false;  // the stack's own traffic
  // lwIP's own source check, for the packets it does not see: no group address as a source.
  if (p->src.IsMulticast() || kBroadcast.Contains(p->src)) return false;
  return p->proto == kTCP ? tcpLocked(*p, dns) : udpLocked(*p, dns);
}

bool Gateway::Inner::tcpLocked(const Packet& p, bool dns) {
  FlowID id = p.ID();
  FlowKey key(id);
  if (pending.contains(key)) return true;  // the SYN again, while the host connection is made
  bool newAttempt = (p.flags & (kSYN | kACK | kRST)) == kSYN && !FindTCPLocked(tcp_active_pcbs, id) &&
                    !FindTCPLocked(tcp_tw_pcbs, id);
  if (!newAttempt) {
    if (dns) return false;  // addressed to the stack itself: lwIP's usual path
    DeliverLocked(&st->nif, p);
    return true;
  }
  uint32_t ackno = p.seq + p.seqLen;
  if (!dns && refusedLocked(p.dst)) {
    ResetLocked(id, ackno);
    return true;
  }
  if (attempts >= opts.connectAttempts) return true;  // dropped: the node sends its SYN again
  auto lease = begin();
  if (!lease) {
    ResetLocked(id, ackno);
    return true;
  }
  auto a = std::make_shared<Attempt>();
  a->st = st;
  a->id = id;
  a->syn.assign(p.ip.begin(), p.ip.end());
  a->ackno = ackno;
  auto self = shared_from_this();
  if (!Go([self, a, l = *lease] { self->runTCP(a, l); })) {
    end();
    ResetLocked(id, ackno);
    return true;
  }
  pending.emplace(key, a);
  attempts++;
  return true;
}

void Gateway::Inner::runTCP(const std::shared_ptr<Attempt>& a, const Context& lease) {
  ConnPtr out;
  if (auto target = gatewayDestination(a->id)) {
    auto [dctx, dcancel] = Context::WithTimeout(lease, opts.tcpConnect);
    auto c = host->DialContext(dctx, "tcp", *target);
    dcancel();
    if (c) out = std::move(*c);
  }
  if (!out) {
    std::lock_guard core(core::Mutex());
    finishAttemptLocked(a, true);
  } else {
    Conn* o = out.get();
    std::stop_callback closeOut(lease.Token(), [o] { o->Close(); });
    if (ConnPtr in = handshake(a, lease)) {
      Conn* i = in.get();
      std::stop_callback closeIn(lease.Token(), [i] { i->Close(); });
      copyBoth(*in, *out);
      in->Close();
    }
    out->Close();
  }
  end();
}

// Hands the held SYN to lwIP through a listener bound to the address the node asked for, and waits
// for the mesh side's handshake to complete. A failure resets the attempt.
ConnPtr Gateway::Inner::handshake(const std::shared_ptr<Attempt>& a, const Context& lease) {
  {
    std::lock_guard core(core::Mutex());
    pending.erase(FlowKey(a->id));  // the SYN's repetitions go to lwIP from now on
    if (!st->up) {
      finishAttemptLocked(a, false);
      return nullptr;
    }
    auto it = listeners.find({a->id.local.ip, a->id.local.port});
    if (it == listeners.end()) {
      ip_addr_t local = core::ToLwip(a->id.local.ip);
      tcp_pcb* pcb = tcp_new_ip_type(static_cast<u8_t>(IP_GET_TYPE(&local)));
      tcp_pcb* l = nullptr;
      if (pcb) {
        ip_set_option(pcb, SOF_REUSEADDR);  // the flows to one address share its port
        tcp_bind_netif(pcb, &st->nif);
        err_t err = tcp_bind(pcb, &local, a->id.local.port);
        if (err == ERR_OK) l = tcp_listen_with_backlog_and_err(pcb, TCP_DEFAULT_LISTEN_BACKLOG, &err);
        if (!l) tcp_close(pcb);
      }
      if (!l) {
        finishAttemptLocked(a, true);
        return nullptr;
      }
      tcp_accept(l, OnAccept);
      it = listeners.emplace(std::make_pair(a->id.local.ip, a->id.local.port), std::make_pair(l, 0)).first;
    }
    it->second.second++;
    a->listening = true;
    auto pk = Parse(a->syn);
    DeliverLocked(&st->nif, *pk);
    a->child = FindTCPLocked(tcp_active_pcbs, a->id);
    if (!a->child || a->child->state != SYN_RCVD) {
      a->child = nullptr;
      finishAttemptLocked(a, true);
      return nullptr;
    }
    tcp_arg(a->child, a.get());
    tcp_err(a->child, OnAttemptErr);
  }
  std::stop_callback wake(lease.Token(), [&a] { a->Signal(nullptr, false); });
  {
    MutexLock l(a->m);
    TimeSource& time = lease.Time();
    time.WaitUntil(l, a->cv, time.Monotonic() + opts.tcpConnect,
                   [&]() REQUIRES(a->m) { return a->conn || a->failed || lease.Done(); });
  }
  ConnPtr conn;
  {
    std::lock_guard core(core::Mutex());
    finishAttemptLocked(a, false);
    MutexLock l(a->m);
    conn = std::move(a->conn);
  }
  if (conn && !lease.Done()) return conn;
  if (conn) conn->Close();
  return nullptr;
}

// Ends an attempt's handshake phase (core mutex held): lets go of its listener, and resets a
// connection that did not complete (or, before lwIP saw the SYN, answers the SYN with a reset).
void Gateway::Inner::finishAttemptLocked(const std::shared_ptr<Attempt>& a, bool reset) {
  if (std::exchange(a->finished, true)) return;
  attempts--;
  pending.erase(FlowKey(a->id));
  if (!st->up) {  // the stack has ended every connection and listener already
    listeners.clear();
    return;
  }
  if (tcp_pcb* c = std::exchange(a->child, nullptr)) {
    tcp_arg(c, nullptr);
    tcp_err(c, nullptr);
    tcp_abort(c);
  } else if (reset) {
    ResetLocked(a->id, a->ackno);
  }
  if (a->listening) releaseListenerLocked(a->id.local);
}

void Gateway::Inner::releaseListenerLocked(const AddrPort& local) {
  auto it = listeners.find({local.ip, local.port});
  if (it == listeners.end() || --it->second.second > 0) return;
  tcp_close(it->second.first);
  listeners.erase(it);
}

namespace {

// The mesh side's handshake completed (core mutex held); arg is the Attempt.
err_t OnAccept(void* arg, tcp_pcb* pcb, err_t err) {
  auto* a = static_cast<Attempt*>(arg);
  if (!a || !pcb || err != ERR_OK) return ERR_VAL;  // lwIP resets the connection
  a->child = nullptr;
  a->Signal(AdoptTCPLocked(a->st, pcb), false);
  return ERR_OK;
}

void OnAttemptErr(void* arg, err_t) {  // lwIP has freed the connection
  auto* a = static_cast<Attempt*>(arg);
  if (!a) return;
  a->child = nullptr;
  a->Signal(nullptr, true);
}

}  // namespace

bool Gateway::Inner::udpLocked(const Packet& p, bool dns) {
  FlowID id = p.ID();
  if (HasUDPLocked(id)) {
    if (dns) return false;
    DeliverLocked(&st->nif, p);
    return true;
  }
  if (!dns && refusedLocked(p.dst)) return false;
  auto lease = begin();
  if (!lease) return false;
  auto h = std::make_shared<Handoff>();
  auto self = shared_from_this();
  if (!Go([self, h, id, l = *lease, dns] { self->runUDP(h, id, l, dns); })) {
    end();
    return false;
  }
  auto ep = BindUDPLocked(st, id.local, id.remote);
  bool handled = static_cast<bool>(ep);
  if (handled) DeliverLocked(&st->nif, p);  // the first datagram goes to the new endpoint
  {
    MutexLock l(h->m);
    if (handled) h->ep = std::move(*ep);
    h->ready = true;
  }
  h->cv.notify_all();
  return handled;
}

void Gateway::Inner::runUDP(const std::shared_ptr<Handoff>& h, const FlowID& id, const Context& lease, bool dns) {
  std::unique_ptr<FlowEndpoint> ep;
  {
    MutexLock l(h->m);
    h->cv.wait(l, [&]() REQUIRES(h->m) { return h->ready; });
    ep = std::move(h->ep);
  }
  if (!ep) {
    end();
    return;
  }
  ConnPtr out;
  if (auto target = gatewayDestination(id)) {
    auto [dctx, dcancel] = Context::WithTimeout(lease, opts.udpConnect);
    auto c = host->DialContext(dctx, "udp", *target);
    dcancel();
    if (c) out = std::move(*c);
  }
  if (out) {
    Conn *e = ep.get(), *o = out.get();
    std::stop_callback closeBoth(lease.Token(), [e, o] {
      o->Close();
      e->Close();
    });
    // One direction: datagrams of at most kGatewayMaxDatagram bytes until a read or write fails, a
    // read waits at most the idle limit, or `done`, given the count relayed so far, ends it. False:
    // the write failed.
    const Duration idle = dns ? opts.dnsIdle : opts.udpIdle;
    auto relay = [idle, &time = lease.Time()](Conn& src, Conn& dst, const std::function<bool(uint64_t)>& done) -> bool {
      std::array<uint8_t, kGatewayMaxDatagram + 1> buf;
      for (uint64_t relayed = 0;;) {
        src.SetReadDeadline(time.Monotonic() + idle);
        auto n = src.Read(buf);
        if (!n) return true;
        if (*n > kGatewayMaxDatagram) continue;
        if (!dst.Write(ByteView(buf.data(), *n))) return false;
        if (done && done(++relayed)) return true;
      }
    };
    // A lookup through the DNS redirect ends its flow as soon as every query the flow took in has its
    // answer relayed, so lookups do not hold flows for the UDP idle limit; a query arriving later
    // starts a new flow.
    std::function<bool(uint64_t)> answered;
    if (dns) {
      answered = [ep = ep.get()](uint64_t n) {
        std::lock_guard core(core::Mutex());
        return ep->StopIfTakenLocked(n);
      };
    }
    std::thread back;
    bool started = Go(back, [&] {
      if (!relay(*o, *e, answered)) o->Close();
      e->Close();
    });
    if (started) relay(*e, *o, nullptr);
    o->Close();
    if (started) back.join();
  }
  ep->Close();
  end();
}

Gateway::~Gateway() {
  Close();
  std::lock_guard core(core::Mutex());
  if (in_->st->up && hookedStack.lock() == in_->st) {
    core::SetInputHook(nullptr);
    hookedStack.reset();
  }
}

void Gateway::Set(bool enabled) {
  Context::CancelFunc old;
  {
    MutexLock l(in_->mu);
    if (in_->closed || enabled == in_->enabled) return;
    old = std::exchange(in_->cancel, nullptr);
    auto [ctx, cancel] = Context::WithCancel(in_->parent);
    in_->ctx = ctx;
    in_->cancel = cancel;
    in_->enabled = enabled;
    if (!enabled) cancel();  // a fresh lease has no flows yet
  }
  old();  // ends the running flows; their closing hooks take the core mutex
}

void Gateway::Close() {
  Context::CancelFunc old;
  {
    MutexLock l(in_->mu);
    if (in_->closed) return;
    in_->closed = true;
    in_->enabled = false;
    old = in_->cancel;
  }
  old();
  in_->wg.Wait();
}

int Gateway::Flows() const { return in_->running.load(); }

Result<std::unique_ptr<Gateway>> Stack::NewGateway(const Context& ctx) { return NewGateway(ctx, GatewayOptions{}); }

Result<std::unique_ptr<Gateway>> Stack::NewGateway(const Context& ctx, const GatewayOptions& opts) {
  auto in = std::make_shared<Gateway::Inner>(state_, ctx, opts);
  {
    auto [lease, cancel] = Context::WithCancel(ctx);
    cancel();  // disabled until Set(true)
    MutexLock l(in->mu);
    in->ctx = lease;
    in->cancel = cancel;
  }
  std::lock_guard core(core::Mutex());
  StackState& st = *state_;
  if (!st.up) return Fail(ErrNetClosed);
  if (hookedStack.lock() == state_) return Fail("the stack already has a gateway");
  // Promiscuous mode and spoofing: the hook takes the flows for any address, and the gateway's
  // connections answer from the address each node asked for.
  in->own4 = st.addr4;
  for (int i = 0; i < LWIP_IPV6_NUM_ADDRESSES; ++i) {
    if (ip6_addr_isvalid(netif_ip6_addr_state(&st.nif, i))) {
      ip_addr_t a;
      ip_addr_copy_from_ip6(a, *netif_ip6_addr(&st.nif, i));
      in->own6.push_back(core::FromLwip(a));
    }
  }
  core::SetInputHook([in](ByteView packet) { return in->hookLocked(packet); });
  hookedStack = state_;
  return std::unique_ptr<Gateway>(new Gateway(in));
}

Result<std::string> hostDNS(const char* path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(SystemError("open", path, errno));
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      close(fd);
      return Fail(SystemError("read", path, e));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  for (size_t start = 0; start <= text.size();) {
    size_t nl = text.find('\n', start);
    std::string_view line =
        std::string_view(text).substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    start = nl == std::string::npos ? text.size() + 1 : nl + 1;
    std::vector<std::string_view> fields;
    for (size_t i = 0; i < line.size();) {
      size_t j = line.find_first_not_of(" \t\r\v\f", i);
      if (j == std::string_view::npos) break;
      size_t k = line.find_first_of(" \t\r\v\f", j);
      fields.push_back(line.substr(j, k == std::string_view::npos ? std::string_view::npos : k - j));
      i = k == std::string_view::npos ? line.size() : k;
    }
    if (fields.size() >= 2 && fields[0] == "nameserver" && IPAddr::Parse(fields[1])) {
      return JoinHostPort(fields[1], "53");
    }
  }
  return Fail("gateway has no configured DNS resolver");
}

void copyBoth(Conn& a, Conn& b) { CopyBothWays(a, b, kGatewayCopyBuffer); }

}  // namespace kestle::ipstack
