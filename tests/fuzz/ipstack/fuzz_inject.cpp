// Packets from the mesh into the userspace stack: whatever arrives must not crash it. The stack holds
// UDP endpoints, a TCP connection of each family dialed through the stack and completed by hand, and
// a listening TCP port (lwIP's raw API, as the gateway uses it) with the connections it accepts.
//
// The first input byte steers, the rest is the packet:
//   bit 0: lengths and checksums are made right, so the fuzzer reaches past the IP, TCP, UDP and
//          ICMP checks into reassembly and the protocols;
//   bit 1: a TCP segment is aimed at the stack: from the peer to the stack's address, to the dialed
//          connection (bit 2 clear) or to the listening port (bit 2 set). Its sequence and
//          acknowledgement numbers count from where the connection they reach stands, so that
//          small values land inside the window. Checksums are then made right too;
//   bit 3: the dialed connections write a few bytes back.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <thread>

#include "internal/ipstack/core.h"
#include "internal/ipstack/stack.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"

using namespace kestle;
using namespace kestle::ipstack;

namespace {

constexpr uint16_t kListenPort = 8080;
constexpr uint16_t kPeerPort = 4000;
constexpr size_t kMaxAccepted = 8;
const IPAddr kSelf4 = IPAddr::V4(10, 78, 1, 2), kPeer4 = IPAddr::V4(10, 77, 0, 9);
const IPAddr kSelf6 = *IPAddr::Parse("fd12:3456:789a:1::1:2"), kPeer6 = *IPAddr::Parse("fd12:3456:789a::9");

uint32_t Add(uint32_t sum, ByteView b) {
  for (size_t i = 0; i + 1 < b.size(); i += 2) sum += static_cast<uint32_t>(b[i] << 8 | b[i + 1]);
  if (b.size() % 2) sum += static_cast<uint32_t>(b.back() << 8);
  return sum;
}

uint16_t Fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

void Put16(Bytes& p, size_t at, uint16_t v) { StoreBE(std::span(p).subspan(at, 2), v); }
void Put32(Bytes& p, size_t at, uint32_t v) { StoreBE(std::span(p).subspan(at, 4), v); }
uint32_t Get32(const Bytes& p, size_t at) { return static_cast<uint32_t>(LoadBE(ByteView(p).subspan(at, 4))); }
void PutAddr(Bytes& p, size_t at, const IPAddr& a) {
  auto b = a.Bytes();
  std::copy(b.begin(), b.end(), p.begin() + static_cast<std::ptrdiff_t>(at));
}

// Sets the transport checksum at offset `field` of the segment at `l4`, given the pseudo-header sum.
void FixTransport(Bytes& p, size_t l4, uint8_t proto, uint32_t pseudo) {
  size_t field = proto == 6 ? 16 : proto == 17 ? 6 : 2;  // TCP, UDP, ICMP/ICMPv6
  if (l4 + field + 2 > p.size()) return;
  if (proto == 17 && l4 + 8 <= p.size()) Put16(p, l4 + 4, static_cast<uint16_t>(p.size() - l4));
  Put16(p, l4 + field, 0);
  uint32_t sum = Add(proto == 1 ? 0 : pseudo, ByteView(p).subspan(l4));
  Put16(p, l4 + field, Fold(sum));
}

void Fix(Bytes& p) {
  if (p.size() >= 20 && (p[0] >> 4) == 4) {
    size_t hl = (p[0] & 0x0f) * 4u;
    if (hl < 20 || hl > p.size()) return;
    Put16(p, 2, static_cast<uint16_t>(p.size()));
    Put16(p, 10, 0);
    Put16(p, 10, Fold(Add(0, ByteView(p).first(hl))));
    uint8_t proto = p[9];
    bool first = (LoadBE(ByteView(p).subspan(6, 2)) & 0x1fff) == 0;
    if (!first || (proto != 6 && proto != 17 && proto != 1)) return;
    uint32_t pseudo = Add(0, ByteView(p).subspan(12, 8)) + proto + static_cast<uint32_t>(p.size() - hl);
    FixTransport(p, hl, proto, pseudo);
  } else if (p.size() >= 40 && (p[0] >> 4) == 6) {
    Put16(p, 4, static_cast<uint16_t>(p.size() - 40));
    uint8_t proto = p[6];
    if (proto != 6 && proto != 17 && proto != 58) return;
    uint32_t pseudo = Add(0, ByteView(p).subspan(8, 32)) + proto + static_cast<uint32_t>(p.size() - 40);
    FixTransport(p, 40, proto, pseudo);
  }
}

// Where the TCP header of p starts, or 0 when p is no (first-fragment) TCP segment.
size_t TCPHeader(const Bytes& p) {
  if (p.size() >= 20 && (p[0] >> 4) == 4 && p[9] == 6 && (LoadBE(ByteView(p).subspan(6, 2)) & 0x1fff) == 0) {
    size_t hl = (p[0] & 0x0f) * 4u;
    return hl >= 20 && hl + 20 <= p.size() ? hl : 0;
  }
  if (p.size() >= 60 && (p[0] >> 4) == 6 && p[6] == 6) return 40;
  return 0;
}

// A connection the listener accepted; pcb is null once lwIP has let go of it or we have.
struct Accepted {
  tcp_pcb* pcb;
};

struct Fixture {
  std::unique_ptr<Stack> stack;
  ConnPtr udp4, udp6;
  ConnPtr tcp4, tcp6;                              // the dialed connections
  tcp_pcb* listener = nullptr;                     // core mutex
  std::deque<std::unique_ptr<Accepted>> accepted;  // core mutex

  Fixture() {
    auto s = Stack::New({kSelf4.String(), kSelf6.String()}, 1280, std::chrono::seconds(5), "");
    if (!s) std::abort();
    stack = std::move(*s);
    udp4 = std::move(*stack->DialContext(Context::Background(), "udp", "10.77.0.1:53"));
    udp6 = std::move(*stack->DialContext(Context::Background(), "udp", "[fd12:3456:789a::1]:53"));
    std::lock_guard core(core::Mutex());
    tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_ANY);
    if (!pcb || tcp_bind(pcb, IP_ANY_TYPE, kListenPort) != ERR_OK) std::abort();
    listener = tcp_listen(pcb);
    if (!listener) std::abort();
    tcp_arg(listener, this);
    tcp_accept(listener, OnAccept);
  }
  ~Fixture() {
    udp4.reset();
    udp6.reset();
    tcp4.reset();
    tcp6.reset();
    stack->Close();  // also closes the listener and what it accepted
  }

  static err_t OnAccept(void* arg, tcp_pcb* pcb, err_t err) {
    if (err != ERR_OK || !pcb) return ERR_VAL;
    auto& list = static_cast<Fixture*>(arg)->accepted;
    list.push_back(std::make_unique<Accepted>(pcb));
    tcp_arg(pcb, list.back().get());
    tcp_recv(pcb, [](void* arg, tcp_pcb* pcb, pbuf* p, err_t) -> err_t {
      auto* a = static_cast<Accepted*>(arg);
      if (!p) {  // the peer's FIN: close our side and leave the rest to lwIP
        a->pcb = nullptr;
        tcp_arg(pcb, nullptr);
        tcp_recv(pcb, nullptr);
        tcp_err(pcb, nullptr);
        if (tcp_close(pcb) != ERR_OK) {
          tcp_abort(pcb);
          return ERR_ABRT;
        }
        return ERR_OK;
      }
      tcp_recved(pcb, p->tot_len);
      // An echo of the first bytes exercises the sending side.
      uint8_t echo[64];
      u16_t n = pbuf_copy_partial(p, echo, sizeof echo, 0);
      tcp_write(pcb, echo, n, TCP_WRITE_FLAG_COPY);
      pbuf_free(p);
      return ERR_OK;
    });
    tcp_err(pcb, [](void* arg, err_t) { static_cast<Accepted*>(arg)->pcb = nullptr; });
    return ERR_OK;
  }

  // Core mutex held: a long run keeps a few accepted connections, aborting the oldest.
  void TrimLocked() {
    std::erase_if(accepted, [](const auto& a) { return !a->pcb; });
    while (accepted.size() > kMaxAccepted) {
      if (tcp_pcb* old = accepted.front()->pcb) tcp_abort(old);
      accepted.pop_front();
    }
  }

  // The live pcb of the dialed connection of one family, core mutex held.
  static tcp_pcb* Find(const ConnPtr& c) {
    if (!c) return nullptr;
    uint16_t local = c->LocalAddr().port;
    for (tcp_pcb* p = tcp_active_pcbs; p; p = p->next)
      if (p->local_port == local && p->remote_port == kPeerPort && p->state == ESTABLISHED) return p;
    return nullptr;
  }

  // Dials the peer and answers the SYN by hand.
  ConnPtr Dial(const IPAddr& self, const IPAddr& peer) {
    Result<ConnPtr> c = Fail("not dialed");
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(2));
    std::thread dial([&, ctx = ctx] { c = stack->DialContext(ctx, "tcp", AddrPort{peer, kPeerPort}.String()); });
    for (int i = 0; i < 64; ++i) {
      auto syn = stack->ReadOutbound(ctx);
      if (!syn) break;
      size_t l4 = TCPHeader(*syn);
      if (!l4 || !((*syn)[l4 + 13] & 0x02)) continue;
      Bytes reply = *syn;  // the SYN turned round into a SYN-ACK
      bool v4 = self.Is4();
      PutAddr(reply, v4 ? 12 : 8, peer);
      PutAddr(reply, v4 ? 16 : 24, self);
      Put16(reply, l4, kPeerPort);
      Put16(reply, l4 + 2, static_cast<uint16_t>(LoadBE(ByteView(*syn).subspan(l4, 2))));
      Put32(reply, l4 + 4, 1000);
      Put32(reply, l4 + 8, Get32(*syn, l4 + 4) + 1);
      reply[l4 + 13] = 0x12;
      Fix(reply);
      stack->InjectInbound(NetworkProtocol(reply), reply);
      break;
    }
    dial.join();
    return c ? std::move(*c) : nullptr;
  }

  // The dialed connections stand at the start of every input; a dead one is closed, what lwIP still
  // keeps of it is aborted, and the peer is dialed again.
  void Establish() {
    for (ConnPtr* c : {&tcp4, &tcp6}) {
      {
        std::lock_guard core(core::Mutex());
        if (Find(*c)) continue;
      }
      const bool v4 = c == &tcp4;
      if (*c) {
        uint16_t local = (*c)->LocalAddr().port;
        c->reset();
        std::lock_guard core(core::Mutex());
        for (tcp_pcb* p = tcp_active_pcbs; p;) {
          tcp_pcb* next = p->next;
          if (p->local_port == local && p->remote_port == kPeerPort) tcp_abort(p);
          p = next;
        }
      }
      *c = Dial(v4 ? kSelf4 : kSelf6, v4 ? kPeer4 : kPeer6);
    }
  }

  // Rewrites a TCP segment towards the stack (see the top of the file).
  void Aim(Bytes& p, bool toListener) {
    size_t l4 = TCPHeader(p);
    if (!l4) return;
    bool v4 = (p[0] >> 4) == 4;
    PutAddr(p, v4 ? 12 : 8, v4 ? kPeer4 : kPeer6);
    PutAddr(p, v4 ? 16 : 24, v4 ? kSelf4 : kSelf6);
    const ConnPtr& dialed = v4 ? tcp4 : tcp6;
    if (toListener) {
      Put16(p, l4 + 2, kListenPort);
    } else if (dialed) {
      Put16(p, l4, kPeerPort);
      Put16(p, l4 + 2, dialed->LocalAddr().port);
    }
    uint16_t sport = static_cast<uint16_t>(LoadBE(ByteView(p).subspan(l4, 2)));
    uint16_t dport = static_cast<uint16_t>(LoadBE(ByteView(p).subspan(l4 + 2, 2)));
    std::lock_guard core(core::Mutex());
    for (tcp_pcb* pcb = tcp_active_pcbs; pcb; pcb = pcb->next) {
      if (pcb->local_port == dport && pcb->remote_port == sport && IP_IS_V4_VAL(pcb->remote_ip) == v4) {
        Put32(p, l4 + 4, Get32(p, l4 + 4) + pcb->rcv_nxt);
        Put32(p, l4 + 8, Get32(p, l4 + 8) + pcb->lastack);
        break;
      }
    }
  }

  void Drain(bool writeBack) {
    auto [done, cancel] = Context::WithCancel(Context::Background());
    cancel();
    while (stack->ReadOutbound(done)) {
    }
    uint8_t buf[2048];
    for (Conn* c : {udp4.get(), udp6.get(), tcp4.get(), tcp6.get()}) {
      if (!c) continue;
      c->SetReadDeadline(Clock::now() - std::chrono::seconds(1));
      while (c->Read(buf)) {
      }
    }
    if (writeBack) {
      for (const ConnPtr* c : {&tcp4, &tcp6}) {
        bool room;
        {
          std::lock_guard core(core::Mutex());
          tcp_pcb* pcb = Find(*c);
          room = pcb && tcp_sndbuf(pcb) >= 5 && tcp_sndqueuelen(pcb) < TCP_SND_QUEUELEN;
        }
        if (!room) continue;
        // It goes into lwIP at once; the deadline only guards against lwIP refusing it all the same.
        (*c)->SetWriteDeadline(Clock::now() + std::chrono::milliseconds(50));
        (void)(*c)->Write(View("reply"));
      }
      while (stack->ReadOutbound(done)) {
      }
    }
  }
};

Fixture* fixture = nullptr;

}  // namespace

// lwIP links the fragments of an IPv6 packet under reassembly through pointers at 4-byte offsets
// (its helper overlays the fragment header); the leak checker must follow them too.
extern "C" const char* __lsan_default_options() { return "use_unaligned=1"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!fixture) {
    fixture = new Fixture();  // one stack for the whole run
    // Closing it at exit gives back what lwIP still holds, so the leak check at exit sees only
    // real leaks.
    std::atexit([] {
      delete fixture;
      fixture = nullptr;
    });
  }
  Fixture* f = fixture;
  if (size == 0 || size > 65536) return 0;
  const uint8_t steer = data[0];
  Bytes p(data + 1, data + size);
  f->Establish();
  if (steer & 2) f->Aim(p, steer & 4);
  if (steer & 3) Fix(p);
  f->stack->InjectInbound(NetworkProtocol(p), p);
  {
    std::lock_guard core(core::Mutex());
    f->TrimLocked();
  }
  f->Drain(steer & 8);
  return 0;
}
