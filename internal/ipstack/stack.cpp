#include "internal/ipstack/stack.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "internal/base/quote.h"
#include "internal/ipstack/core.h"
#include "internal/ipstack/exthdr.h"
#include "internal/ipstack/resolver.h"
#include "internal/ipstack/state.h"
#include "internal/ipstack/tcp_conn.h"
#include "internal/ipstack/udp_conn.h"
#include "lwip/inet_chksum.h"
#include "lwip/ip.h"
#include "lwip/ip4_frag.h"
#include "lwip/ip6_frag.h"
#include "lwip/netif.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/timeouts.h"
#include "lwip/udp.h"

namespace kestle::ipstack {

static_assert(TCP_WND >= kTCPBufferMin && TCP_WND <= kTCPBufferMax && TCP_WND == kTCPBufferDefault);
static_assert(kLwipHeapLimit == core::kHeapLimit);
static_assert(TCP_SND_BUF >= kTCPBufferMin && TCP_SND_BUF <= kTCPBufferMax && TCP_SND_BUF == kTCPBufferDefault);
static_assert(TCP_MSS == kMaxMTU - 40);

namespace {

constexpr auto kMaxMinRTO = std::chrono::seconds(60);
constexpr auto kSlowTick = std::chrono::milliseconds(TCP_SLOW_INTERVAL);

// One stack per process at a time: lwIP's state is global.
bool stackActive = false;  // core mutex

// A TCP segment that lwIP sends again when the link refuses it: every one but a reset, which lwIP
// sends once and forgets.
bool HeldBack(const pbuf* p) {
  auto* b = static_cast<const uint8_t*>(p->payload);
  size_t l4;
  if (p->len >= 20 && (b[0] >> 4) == 4 && b[9] == IP_PROTO_TCP) {
    l4 = (b[0] & 0x0f) * 4u;
  } else if (p->len >= 40 && (b[0] >> 4) == 6 && b[6] == IP6_NEXTH_TCP) {
    l4 = 40;
  } else {
    return false;
  }
  return p->len >= l4 + 14 && !(b[l4 + 13] & TCP_RST);
}

// lwIP leaves DF clear on IPv4 packets it did not fragment. Such a packet is never fragmented on its
// way (it ends at the next node's stack or kernel, within the link's MTU), and the mesh's header
// compression carries the flags-and-offset field only when it differs from DF alone: two bytes of
// radio per packet, enough to push a full-size segment into one more radio message.
void MarkDontFragment(Bytes& pkt) {
  if (pkt.size() < 20 || (pkt[0] >> 4) != 4 || pkt[6] != 0 || pkt[7] != 0) return;
  const size_t hlen = (pkt[0] & 0x0f) * 4u;
  if (hlen < 20 || hlen > pkt.size()) return;
  pkt[6] = 0x40;
  pkt[10] = pkt[11] = 0;
  const u16_t sum = inet_chksum(pkt.data(), static_cast<u16_t>(hlen));
  std::memcpy(&pkt[10], &sum, 2);  // inet_chksum's result is in network order already
}

// The virtual link's transmit side: lwIP hands over finished IP packets (core mutex held). TCP
// segments fill the queue only up to kOutboundDatagramRoom slots short of full, so that DNS
// queries, relayed datagrams and pings still get through while a long TCP transfer waits for the
// radio. A refused TCP segment stays queued in lwIP, which sends it again as soon as the reader
// makes room, instead of waiting out a retransmission timeout of seconds. Datagrams that find no
// room are lost, as on a busy radio.
err_t LinkOutput(netif* nif, pbuf* p) {
  auto* st = static_cast<StackState*>(nif->state);
  const bool held = HeldBack(p);
  {
    MutexLock q(st->qmu);
    if (st->linkClosed) return ERR_OK;
    if (held && st->outq.size() >= kOutboundQueue - kOutboundDatagramRoom) {
      st->txBlocked = true;
      return ERR_MEM;
    }
    if (st->outq.size() >= kOutboundQueue) {
      st->dropped++;
      return ERR_OK;
    }
  }
  Bytes pkt(p->tot_len);
  pbuf_copy_partial(p, pkt.data(), p->tot_len, 0);
  MarkDontFragment(pkt);
  MutexLock q(st->qmu);  // the reader only takes packets away meanwhile
  st->outq.push_back(std::move(pkt));
  st->qcv.notify_one();
  return ERR_OK;
}
err_t LinkOutput4(netif* nif, pbuf* p, const ip4_addr_t*) { return LinkOutput(nif, p); }
err_t LinkOutput6(netif* nif, pbuf* p, const ip6_addr_t*) { return LinkOutput(nif, p); }

uint32_t initMTU = 0;  // handed to LinkInit; core mutex
err_t LinkInit(netif* nif) {
  nif->name[0] = 'm';
  nif->name[1] = 'e';
  nif->mtu = static_cast<u16_t>(initMTU);
  nif->output = LinkOutput4;
  nif->output_ip6 = LinkOutput6;
  nif->flags = 0;  // no link layer, no broadcast, no IGMP/MLD
  return ERR_OK;
}

// Destinations that nothing on the mesh carries: the engine filters multicast and link-local
// packets, a gateway's link drops loopback ones, and a reset from any of these addresses would be
// dropped as a martian by the receiver. A dial to one is refused at once instead of timing out.
bool Unreachable(const IPAddr& ip) {
  static const IPAddr broadcast = IPAddr::V4(255, 255, 255, 255);
  const auto& b = ip.As16();
  bool compatible = ip.Is6() && std::all_of(b.begin(), b.begin() + 12, [](uint8_t x) { return x == 0; });  // ::/96
  return ip.IsLoopback() || ip.IsUnspecified() || ip.IsLinkLocalUnicast() || ip.IsMulticast() || ip == broadcast ||
         compatible;
}

}  // namespace

Error LwipError(int8_t err) {
  switch (err) {
    case ERR_MEM: return Error("out of memory");
    case ERR_BUF: return Error("buffer error");
    case ERR_TIMEOUT: return Error("timeout");
    case ERR_RTE: return Error("no route to host");
    case ERR_INPROGRESS: return Error("operation in progress");
    case ERR_VAL: return Error("illegal value");
    case ERR_WOULDBLOCK: return Error("operation would block");
    case ERR_USE: return Error("address in use");
    case ERR_ALREADY: return Error("already connecting");
    case ERR_ISCONN: return Error("already connected");
    case ERR_CONN: return Error("not connected");
    case ERR_IF: return Error("low-level netif error");
    case ERR_ABRT: return Error("connection aborted");
    case ERR_RST: return Error("connection reset");
    case ERR_CLSD: return Error("connection closed");
    case ERR_ARG: return Error("illegal argument");
    default: return Error(fmt::format("lwip error {}", err));
  }
}

EndpointAddress FullAddress(const AddrPort& ap) {
  auto b = ap.ip.Bytes();
  return EndpointAddress{kNIC, Bytes(b.begin(), b.end()), ap.port};
}

int64_t LwipAllocations() { return core::liveAllocations.load(); }
int64_t LwipHeapBytes() { return core::heapBytes.load(); }

uint16_t NetworkProtocol(ByteView packet) { return !packet.empty() && (packet[0] >> 4) == 6 ? kProtoIPv6 : kProtoIPv4; }

// Runs lwIP's timers for as long as the stack lives: a thread that sleeps until the next is due on
// the system's time; on a stepped clock, the thread that moves it, so a test's step has run every
// timer it made due by the time it returns.
struct Stack::Worker {
  Mutex mu;
  std::condition_variable_any cv;  // waits on the thread's stop_token too
  bool woken GUARDED_BY(mu) = false;
  std::unique_ptr<TimeWatch> watch;
  std::jthread thread;

  // Core mutex not held. Returns the milliseconds until the next timer is due.
  static uint32_t runTimers() {
    std::lock_guard core(core::Mutex());
    core::MendPersistTimers();
    sys_check_timeouts();
    return sys_timeouts_sleeptime();
  }

  // A timer set from outside the worker (a corked write's) may fall due before the worker's next
  // look: have it look again.
  void Wake() {
    MutexLock l(mu);
    woken = true;
    cv.notify_all();
  }

  explicit Worker(TimeSource& time) {
    if (time.Stepped()) {  // a stepped clock runs the timers as it moves
      watch = time.Watch([] { runTimers(); });
      return;
    }
    thread = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        uint32_t sleep = runTimers();
        MutexLock l(mu);
        cv.wait_for(l, stop, std::chrono::milliseconds(std::min<uint32_t>(sleep, 50)),
                    [this]() REQUIRES(mu) { return std::exchange(woken, false); });
      }
    });
  }
};

Result<std::unique_ptr<Stack>> Stack::New(const std::vector<std::string>& addrs, uint32_t mtu, Duration minRTO,
                                          std::string_view dns, TimeSource& time) {
  if (mtu < kMinMTU || mtu > kMaxMTU || minRTO <= Duration::zero() || minRTO > kMaxMinRTO) {
    return Fail("MTU must be 1280..4096 and minimum TCP RTO must be >0 and <=60s");
  }
  std::unique_ptr<Stack> s(new Stack());
  s->mtu_ = mtu;
  s->state_ = std::make_shared<StackState>();
  s->state_->time = &time;
  {
    std::lock_guard core(core::Mutex());
    if (stackActive) return Fail("create NIC: another userspace stack is running in this process");
    core::InitOnce();
    core::SetTime(time);
    StackState& st = *s->state_;
    initMTU = mtu;
    ip4_addr_t mask;
    IP4_ADDR(&mask, 255, 255, 255, 255);
    if (!netif_add(&st.nif, IP4_ADDR_ANY4, &mask, IP4_ADDR_ANY4, &st, LinkInit, ip_input)) {
      return Fail("create NIC: lwIP refused the interface");
    }
    st.nif.num = kNIC - 1;  // lwIP's interface index is num + 1
    netif_set_up(&st.nif);
    netif_set_link_up(&st.nif);
    st.up = true;
    stackActive = true;
    core::CountRetransmissionsIn(&st.tcpRetransmissions);
  }
  s->worker_ = std::make_unique<Worker>(time);
  {
    std::lock_guard core(core::Mutex());
    s->state_->wakeTimers = [w = s->worker_.get()] { w->Wake(); };
  }
  if (Error e = s->init(addrs, minRTO)) {
    s->Close();
    return Fail(e);
  }
  if (!dns.empty()) {
    auto hp = SplitHostPort(dns);
    std::optional<IPAddr> ip;
    std::optional<uint16_t> port;
    if (hp && hp->first.find('%') == std::string::npos) {
      ip = IPAddr::Parse(hp->first);
      port = ParsePort(hp->second);
      if (port == 0) port.reset();
    }
    if (!ip || !port) {
      s->Close();
      return Fail("DNS must be a literal IP:port (e.g. 10.77.0.2:53)");
    }
    AddrPort server{*ip, *port};
    Stack* self = s.get();
    MutexLock l(s->mu_);
    s->resolver_ = std::make_shared<Resolver>(
        [self](const Context& ctx, std::string_view net, const AddrPort& a) { return self->dialIP(ctx, net, a); },
        [server]() -> Result<AddrPort> { return server; });
  }
  return s;
}

Error Stack::init(const std::vector<std::string>& addrs, Duration minRTO) {
  if (addrs.empty()) return Error("at least one local IP address is required");
  std::lock_guard core(core::Mutex());
  StackState& st = *state_;
  for (const std::string& text : addrs) {
    std::optional<IPAddr> ip;
    if (text.find('%') == std::string::npos) ip = IPAddr::Parse(text);
    if (!ip || ip->IsUnspecified() || ip->IsMulticast() || ip->Is4In6()) {
      return Error(fmt::format("invalid local address: {}", ip ? ip->String() : text));
    }
    if (ip->Is4()) {
      if (st.addr4 == ip) return Error("add address: duplicate address");
      if (st.addr4) return Error("add address: no free address slot");
      ip_addr_t a = core::ToLwip(*ip);
      netif_set_ipaddr(&st.nif, ip_2_ip4(&a));
      st.addr4 = ip;
      continue;
    }
    ip_addr_t a = core::ToLwip(*ip);
    if (netif_get_ip6_addr_match(&st.nif, ip_2_ip6(&a)) >= 0) return Error("add address: duplicate address");
    s8_t slot = -1;
    for (s8_t i = 0; i < LWIP_IPV6_NUM_ADDRESSES; ++i) {
      if (ip6_addr_isinvalid(netif_ip6_addr_state(&st.nif, i))) {
        slot = i;
        break;
      }
    }
    if (slot < 0) return Error("add address: no free address slot");
    netif_ip6_addr_set(&st.nif, slot, ip_2_ip6(&a));
    netif_ip6_addr_set_state(&st.nif, slot, IP6_ADDR_PREFERRED);  // usable at once: no DAD on this link
    if (!st.addr6) st.addr6 = ip;
  }
  // The two routes, 0.0.0.0/0 and ::/0, both through interface 1: the default interface serves both
  // families, and it is the only one.
  netif_set_default(&st.nif);
  // TCP options. The send and receive buffers are lwIP build options (checked above); the minimum
  // RTO is kept per connection in 500 ms slow-timer ticks. lwIP counts a tick that may begin just
  // after a segment leaves, so one more tick keeps a retransmission from coming early.
  auto ticks = (minRTO + kSlowTick - Duration(1)) / kSlowTick + 1;
  st.minRtoTicks = static_cast<int16_t>(ticks);
  return {};
}

Stack::~Stack() { Close(); }

void Stack::Close() {
  std::call_once(close_, [this] {
    if (!state_) return;
    StackState& st = *state_;
    {
      std::lock_guard core(core::Mutex());
      st.wakeTimers = nullptr;  // the worker stops below
      if (st.up) {              // lwIP's global state is this stack's only when it came up
        core::SetInputHook(nullptr);
        core::CountRetransmissionsIn(nullptr);
        auto endpoints = std::move(st.endpoints);
        st.endpoints.clear();
        for (Endpoint* e : endpoints) e->StackClosedLocked();
        // What lwIP still owns on its own (closing connections, TIME_WAIT) ends too.
        while (tcp_active_pcbs) tcp_abort(tcp_active_pcbs);
        while (tcp_tw_pcbs) tcp_abort(tcp_tw_pcbs);
        while (tcp_bound_pcbs) tcp_close(tcp_bound_pcbs);
        while (tcp_listen_pcbs.pcbs) tcp_close(tcp_listen_pcbs.pcbs);
        while (udp_pcbs) udp_remove(udp_pcbs);
        netif_remove(&st.nif);
        st.up = false;
        // Partly reassembled packets age out now rather than in the next stack.
        for (int i = 0; i <= IP_REASS_MAXAGE; ++i) ip_reass_tmr();
#if LWIP_IPV6_REASS
        for (int i = 0; i <= IPV6_REASS_MAXAGE; ++i) ip6_reass_tmr();
#endif
        stackActive = false;
        core::SetTime(SystemTime());  // the stack's clock may not outlive it
      }
    }
    {
      MutexLock q(st.qmu);
      st.linkClosed = true;
      st.outq.clear();
    }
    st.qcv.notify_all();
    if (worker_) {
      worker_->watch.reset();
      worker_->thread.request_stop();
      if (worker_->thread.joinable() && worker_->thread.get_id() != std::this_thread::get_id()) worker_->thread.join();
    }
  });
}

std::shared_ptr<Resolver> Stack::resolver() const {
  MutexLock l(mu_);
  return resolver_;
}

void Stack::SetMeshResolver(SelectServer selectServer) {
  auto r = std::make_shared<Resolver>(
      [this](const Context& ctx, std::string_view net, const AddrPort& a) { return dialIP(ctx, net, a); },
      std::move(selectServer));
  MutexLock l(mu_);
  resolver_ = std::move(r);
}

Result<ConnPtr> Stack::DialContext(const Context& ctx, std::string_view network, std::string_view address) {
  auto hp = SplitHostPort(address);
  if (!hp) return Fail(hp.error());
  auto& [host, portText] = *hp;
  auto port = ParsePort(portText);
  if (!port || *port == 0) return Fail("destination port must be 1..65535");

  std::vector<IPAddr> candidates;
  size_t pct = host.find('%');
  if (auto ip = IPAddr::Parse(host.substr(0, pct))) {
    if (pct != std::string::npos) return Fail("scoped destination addresses unsupported");
    candidates.push_back(*ip);
  } else {
    auto r = resolver();
    if (!r) return Fail("domain request requires --dns IP:port reachable over the mesh");
    auto found = r->LookupIP(ctx, host);
    if (!found) return Fail(found.error());
    candidates = std::move(*found);
  }
  Error last;
  for (const IPAddr& ip : candidates) {
    auto c = dialIP(ctx, network, AddrPort{ip.Unmap(), *port});
    if (c) return c;
    last = c.error();
  }
  if (last) return Fail(last);
  return Fail("DNS returned no addresses");
}

Result<ConnPtr> Stack::dialIP(const Context& ctx, std::string_view network, const AddrPort& addr) {
  if (Error e = ctx.Err()) return Fail(e);
  AddrPort remote{addr.ip.Unmap(), addr.port};
  const bool tcp = network == "tcp" || network == "tcp4" || network == "tcp6";
  if (!tcp && network != "udp" && network != "udp4" && network != "udp6") {
    return Fail(fmt::format("unsupported network {}", Quote(network)));
  }
  if (Unreachable(remote.ip)) {
    Error refused = SystemError(ECONNREFUSED);
    return Fail(Error::Wrap(fmt::format("dial {} {}: {}", network, remote.String(), refused.Text()), refused));
  }
  {
    std::lock_guard core(core::Mutex());
    if (!(remote.ip.Is4() ? state_->addr4 : state_->addr6)) {  // no source address of that family
      return Fail(fmt::format("dial {} {}: no route to host", network, remote.String()));
    }
  }
  return tcp ? DialTCP(state_, ctx, remote) : DialUDP(state_, ctx, remote);
}

Result<Bytes> Stack::ReadOutbound(const Context& ctx) {
  StackState& st = *state_;
  MutexLock q(st.qmu);
  ctx.Wait(q, st.qcv, [&]() REQUIRES(st.qmu) { return !st.outq.empty() || st.linkClosed; });
  if (!st.outq.empty() && !st.linkClosed) {
    Bytes p = std::move(st.outq.front());
    st.outq.pop_front();
    bool retry = st.txBlocked && st.outq.size() < kOutboundQueue - kOutboundDatagramRoom;
    if (retry) st.txBlocked = false;
    q.unlock();
    if (retry) {  // TCP segments refused by the full queue go out now
      std::lock_guard core(core::Mutex());
      if (st.up) tcp_txnow();
    }
    return p;
  }
  if (st.linkClosed) return Fail(ErrNetClosed);
  return Fail(ctx.Err());
}

void Stack::InjectInbound(uint16_t protocol, ByteView packet) {
  if (packet.size() < 20 || packet.size() > 0xffff || protocol != NetworkProtocol(packet)) return;
  int version = packet[0] >> 4;
  if (version == 4) {
    if (IPAddr::FromBytes(packet.subspan(12, 4)).IsLoopback() || IPAddr::FromBytes(packet.subspan(16, 4)).IsLoopback())
      return;
  } else if (version == 6 && packet.size() >= 40) {
    // ::1 only: an IPv4-mapped loopback is left to the gateway, which refuses it with a reset.
    auto loop6 = [](ByteView b) { return IPAddr::FromBytes(b).IsLoopback() && !IPAddr::FromBytes(b).Is4In6(); };
    if (loop6(packet.subspan(8, 16)) || loop6(packet.subspan(24, 16))) return;
    if (!ExtensionHeadersSound(packet)) return;  // lwIP would read past the packet
  } else {
    return;
  }
  std::lock_guard core(core::Mutex());
  StackState& st = *state_;
  if (!st.up) return;  // a removed interface must not see packets
  pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(packet.size()), PBUF_RAM);
  if (!p) return;
  pbuf_take(p, packet.data(), static_cast<u16_t>(packet.size()));
  st.nif.input(p, &st.nif);  // ip_input: consumes p
}

void Stack::SetInputHook(InputHook hook) {
  std::lock_guard core(core::Mutex());
  if (state_->up) core::SetInputHook(std::move(hook));
}

uint64_t Stack::TCPRetransmissions() const {
  std::lock_guard core(core::Mutex());
  return state_->tcpRetransmissions;
}

uint64_t Stack::OutboundDropped() const {
  MutexLock q(state_->qmu);
  return state_->dropped;
}

}  // namespace kestle::ipstack
