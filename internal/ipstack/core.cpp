#include "internal/ipstack/core.h"

#include <malloc.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal/base/crypto.h"
#include "internal/ipstack/tcpguard.h"
#include "lwip/init.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/sys.h"
#include "lwip/tcp.h"
#include "lwip/udp.h"
#include "lwip_hooks.h"

namespace kestle::ipstack::core {
namespace {

// Secret of the initial sequence number function, drawn once per process.
std::array<uint8_t, 32>& IsnSecret() {
  static std::array<uint8_t, 32> secret = [] {
    std::array<uint8_t, 32> s;
    RandomBytes(s);
    return s;
  }();
  return secret;
}

// lwIP's clock: origin_ms at origin on the source, counting on from there. Core mutex.
struct LwipClock {
  TimeSource* time = &SystemTime();
  TimePoint origin = Clock::now();
  uint32_t origin_ms = 0;
  uint32_t Now() const {
    auto since = std::chrono::duration_cast<std::chrono::milliseconds>(time->Monotonic() - origin).count();
    return origin_ms + static_cast<uint32_t>(since);
  }
};

LwipClock& LwipTime() {
  static LwipClock c;
  return c;
}

InputHook& Hook() {
  static InputHook hook;
  return hook;
}

uint64_t* retransmissions = nullptr;  // core mutex

void AppendAddr(Bytes& out, const ip_addr_t* a) {
  IPAddr ip = FromLwip(*a);
  auto b = ip.Bytes();
  out.insert(out.end(), b.begin(), b.end());
}

}  // namespace

std::atomic<int64_t> liveAllocations{0};
std::atomic<int64_t> heapBytes{0};

std::mutex& Mutex() {
  static std::mutex mu;
  return mu;
}

void InitOnce() {
  static bool done = false;
  if (!done) {
    IsnSecret();
    lwip_init();
    done = true;
  }
  // Every stack starts its ephemeral ports at a fresh random place.
  tcp_init();
  udp_init();
}

void SetInputHook(InputHook hook) { Hook() = std::move(hook); }

void CountRetransmissionsIn(uint64_t* counter) { retransmissions = counter; }

void SetTime(TimeSource& time) {
  LwipClock& c = LwipTime();
  c.origin_ms = c.Now();
  c.time = &time;
  c.origin = time.Monotonic();
}

ip_addr_t ToLwip(const IPAddr& ip) {
  ip_addr_t a;
  std::memset(&a, 0, sizeof a);
  if (ip.Is4()) {
    IP_SET_TYPE_VAL(a, IPADDR_TYPE_V4);
    auto b = ip.As4();
    std::memcpy(&ip_2_ip4(&a)->addr, b.data(), 4);
  } else {
    IP_SET_TYPE_VAL(a, IPADDR_TYPE_V6);
    std::memcpy(ip_2_ip6(&a)->addr, ip.As16().data(), 16);
  }
  return a;
}

IPAddr FromLwip(const ip_addr_t& a) {
  if (IP_IS_V4_VAL(a)) {
    uint8_t b[4];
    std::memcpy(b, &ip_2_ip4(&a)->addr, 4);
    return IPAddr::V4(b[0], b[1], b[2], b[3]);
  }
  std::array<uint8_t, 16> b;
  std::memcpy(b.data(), ip_2_ip6(&a)->addr, 16);
  return IPAddr::V6(b);
}

}  // namespace kestle::ipstack::core

using namespace kestle;
using namespace kestle::ipstack;

err_t core::SplitUnsentSegment(tcp_pcb* pcb, u16_t size) {
  tcp_seg* const head = pcb->unsent;
  const u16_t len = head ? head->len : 0;
  const err_t err = tcp_split_unsent_seg(pcb, size);
  if (err == ERR_OK && head && head->len < len) TCPH_UNSET_FLAG(head->tcphdr, TCP_FIN | TCP_PSH);
  return err;
}

void core::MendPersistTimers() {
  for (tcp_pcb* pcb = tcp_active_pcbs; pcb; pcb = pcb->next) {
    if (pcb->persist_backoff == 0) continue;
    tcp_seg* const head = pcb->unsent;
    if (head == nullptr) {
      pcb->persist_backoff = 0;
    } else if (pcb->snd_wnd > 0 && head->len > pcb->snd_wnd && (TCPH_FLAGS(head->tcphdr) & TCP_FIN)) {
      (void)SplitUnsentSegment(pcb, static_cast<u16_t>(pcb->snd_wnd));
    }
  }
}

extern "C" {

u32_t sys_now(void) { return core::LwipTime().Now(); }

void kestle_lwip_diag(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
}

void kestle_lwip_assert(const char* msg, const char* file, int line) {
  std::fprintf(stderr, "lwip assertion \"%s\" failed at %s:%d\n", msg, file, line);
#ifdef KESTLE_FUZZ
  std::abort();  // the fuzzer sees it as a finding; the driver only reports it
#endif
}

uint32_t kestle_lwip_rand(void) { return RandomNumber<uint32_t>(); }

// lwIP allocates with the core mutex held, so the count and the check against the ceiling agree.
// A block counts with the size malloc gave it, which may be a little more than was asked.
static bool Room(size_t size) { return core::heapBytes.load() + static_cast<int64_t>(size) <= core::kHeapLimit; }

static void* Counted(void* p) {
  if (!p) return nullptr;
  const size_t size = malloc_usable_size(p);
  if (!Room(size)) {
    std::free(p);
    return nullptr;
  }
  core::liveAllocations++;
  core::heapBytes += static_cast<int64_t>(size);
  return p;
}

void* kestle_lwip_malloc(size_t size) { return Room(size) ? Counted(std::malloc(size)) : nullptr; }

void* kestle_lwip_calloc(size_t count, size_t size) {
  size_t total;
  if (__builtin_mul_overflow(count, size, &total) || !Room(total)) return nullptr;
  return Counted(std::calloc(count, size));
}

void kestle_lwip_free(void* p) {
  if (p) {
    core::liveAllocations--;
    core::heapBytes -= static_cast<int64_t>(malloc_usable_size(p));
  }
  std::free(p);
}

u32_t kestle_lwip_tcp_isn(const ip_addr_t* local_ip, u16_t local_port, const ip_addr_t* remote_ip, u16_t remote_port) {
  Bytes in;
  core::AppendAddr(in, local_ip);
  AppendBE(in, local_port, 2);
  core::AppendAddr(in, remote_ip);
  AppendBE(in, remote_port, 2);
  const auto& key = core::IsnSecret();
  const Digest256 mac = HmacSha256(key, in);
  uint32_t f = static_cast<uint32_t>(LoadBE(ByteView(mac).first(4)));
  using namespace std::chrono;
  auto m = static_cast<uint32_t>(duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count() / 4);
  return m + f;
}

int kestle_lwip_ip_input_hook(struct pbuf* p, struct netif*) {
  auto& hook = core::Hook();
  if (!hook) return 0;
  ByteView packet;
  Bytes copy;
  if (p->next == nullptr) {
    packet = ByteView(static_cast<const uint8_t*>(p->payload), p->len);
  } else {
    copy.resize(p->tot_len);
    pbuf_copy_partial(p, copy.data(), p->tot_len, 0);
    packet = copy;
  }
  if (!hook(packet)) return 0;
  pbuf_free(p);
  return 1;
}

int kestle_lwip_tcp_inpacket(struct tcp_pcb* pcb, struct tcp_hdr* hdr, u16_t optlen, u16_t opt1len, u8_t* opt2,
                             struct pbuf* p) {
  // The options may be split between two buffers: the first part follows the header.
  uint8_t options[40];
  if (optlen > sizeof options) return 1;
  auto* opt1 = reinterpret_cast<const uint8_t*>(hdr + 1);
  for (u16_t i = 0; i < optlen; ++i) options[i] = opt2 && i >= opt1len ? opt2[i - opt1len] : opt1[i];
  if (!TCPOptionsSound(ByteView(options, optlen))) return 1;
  // A maximum segment size counts only in a SYN while the connection is being set up.
  if (HasMSSOption(ByteView(options, optlen)) && !((TCPH_FLAGS(hdr) & TCP_SYN) && pcb->state <= SYN_RCVD)) return 1;
  // Only connections past the handshake's first step hold a receive sequence that counts (a
  // listening pcb is a smaller struct: nothing else of it is read).
  if (pcb->state < SYN_RCVD || pcb->state >= CLOSE_WAIT) return 0;
  const uint8_t flags = TCPH_FLAGS(hdr);
  const uint32_t tcplen = p->tot_len + ((flags & (TCP_SYN | TCP_FIN)) ? 1 : 0);
  if (tcplen == 0) return 0;
  // tcp_input has turned the sequence number to host order already (the flags it leaves).
  if (!SegmentAcceptable(pcb->rcv_nxt, pcb->rcv_wnd, hdr->seqno, tcplen)) return 1;
  const uint32_t end = hdr->seqno + tcplen - ((flags & TCP_FIN) ? 1 : 0);
  for (const tcp_seg* seg = pcb->ooseq; seg; seg = seg->next) {  // held segments are in host order too
    if ((TCPH_FLAGS(seg->tcphdr) & TCP_FIN) && PastQueuedFin(end, seg->tcphdr->seqno + seg->len)) return 1;
  }
  return 0;
}

u32_t* kestle_lwip_tcp_out(struct pbuf* p, struct tcp_hdr* hdr, const struct tcp_pcb* pcb, u32_t* opts) {
  // A listening pcb is a smaller struct: only its state is read.
  if (!pcb || pcb->state == LISTEN || pcb->state == CLOSED || !core::retransmissions) return opts;
  const uint8_t flags = TCPH_FLAGS(hdr);
  const uint32_t tcplen = p->tot_len - TCPH_HDRLEN_BYTES(hdr) + ((flags & (TCP_SYN | TCP_FIN)) ? 1 : 0);
  // A connecting pcb's SYN carries the sequence number before snd_nxt from the start (lwIP numbers
  // it from snd_lbb); it counts once the retransmission timer has fired.
  const bool again = pcb->state == SYN_SENT ? pcb->nrtx > 0 : TCP_SEQ_LT(lwip_ntohl(hdr->seqno), pcb->snd_nxt);
  if (tcplen > 0 && again) {
    ++*core::retransmissions;
  }
  return opts;
}

}  // extern "C"
