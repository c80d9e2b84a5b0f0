#include "internal/ipstack/tcp_conn.h"

#include <fmt/format.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "internal/base/conngate.h"
#include "internal/base/mutex.h"

#include "internal/ipstack/core.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"
#include "lwip/timeouts.h"

namespace kestle::ipstack {
namespace {

using Lock = MutexLock;

// Autocorking, as Linux does it: bytes written while nothing is in flight, which Nagle's algorithm
// would send at once, wait this long for more, so a burst that the source hands over in pieces (a
// response's header, then its body) leaves as one segment rather than a short one and the rest
// after its acknowledgement, a whole round trip on the radio later.
constexpr u32_t kCorkMs = 5;

// Loss on the radio takes whole segments: a full one is seven messages, any one of them lost loses
// it, and each loss costs a retransmission timeout of at least 5 s when too few segments are in
// flight for duplicate acknowledgements. A flow that has lost a segment (lwIP lowered its slow-start
// threshold from the initial TCP_SND_BUF) sends segments of two messages from then on, those it has
// queued split too, and so do new flows to the same peer for a while: a lost message loses less,
// and more segments in flight draw the duplicate acknowledgements that start fast retransmission.
constexpr u16_t kLossyMss = 2 * 182 - 34;  // two radio messages less the compressed headers
constexpr auto kLossMemory = std::chrono::minutes(10);

// A TCP stream over one lwIP control block (pcb).
//
// lwIP's callbacks run with the core mutex held and take the connection's mutex m_; callers of Read,
// Write and friends wait on cv_ holding m_ only, so a Close from another thread wakes them at once.
// Lock order: core mutex, then m_.
class TcpConn final : public Conn, public Endpoint {
 public:
  explicit TcpConn(std::shared_ptr<StackState> st) : st_(std::move(st)) {}
  ~TcpConn() override { Close(); }

  Error Connect(const Context& ctx, const AddrPort& remote);
  // Core mutex held: takes over a pcb whose handshake has completed.
  void AdoptLocked(tcp_pcb* pcb);

  Result<size_t> Read(std::span<uint8_t> buf) override;
  Result<size_t> Write(ByteView buf) override;
  Error CloseWrite() override;
  Error Close() override;
  void SetReadDeadline(std::optional<TimePoint> t) override {
    Lock g(m_);
    gate_.Set(ConnGate::kRead, t);
  }
  void SetWriteDeadline(std::optional<TimePoint> t) override {
    Lock g(m_);
    gate_.Set(ConnGate::kWrite, t);
  }
  AddrPort LocalAddr() const override { return local_; }
  AddrPort RemoteAddr() const override { return remote_; }

  void StackClosedLocked() override;

 private:
  void attachLocked(tcp_pcb* pcb);
  // Hands the pcb to lwIP for good. Inside a callback only the callbacks are removed; elsewhere
  // tcp_close also tells lwIP that nothing will read any more.
  void releaseLocked(bool inCallback);
  void clampRtoLocked();
  void unregisterLocked();
  // After a write: sends what may go now, or corks it (see kCorkMs).
  void outputLocked(bool wrote);
  void uncorkLocked();
  static void onCork(void* arg);
  // After a loss, or towards a peer that lost recently: short segments (see kLossyMss).
  void shortenLocked();

  static err_t onConnected(void* arg, tcp_pcb* pcb, err_t err);
  static err_t onRecv(void* arg, tcp_pcb* pcb, pbuf* p, err_t err);
  static err_t onSent(void* arg, tcp_pcb* pcb, u16_t len);
  static err_t onPoll(void* arg, tcp_pcb* pcb);
  static void onErr(void* arg, err_t err);
  // A released pcb's callbacks: its arg is the StackState, which outlives every pcb of the stack.
  static err_t onReleasedSent(void* arg, tcp_pcb* pcb, u16_t len);
  static err_t onReleasedPoll(void* arg, tcp_pcb* pcb);

  const std::shared_ptr<StackState> st_;
  // Guarded by the core mutex.
  tcp_pcb* pcb_ = nullptr;
  bool registered_ = false;
  bool writeShut_ = false;  // our FIN is queued
  bool corked_ = false;     // a cork timeout is pending
  bool lossy_ = false;      // the flow sends short segments

  Mutex m_;
  CondVar cv_;
  // Deadlines, and the close: over once the pcb is lwIP's and unregistered.
  ConnGate gate_ GUARDED_BY(m_) = ConnGate(cv_, *st_->time);
  Bytes rx_ GUARDED_BY(m_);
  size_t rxOff_ GUARDED_BY(m_) = 0;
  bool connected_ GUARDED_BY(m_) = false, eof_ GUARDED_BY(m_) = false;
  Error err_ GUARDED_BY(m_);  // the connection ended this way (reset, timeout, stack closed)
  uint64_t sentGen_ GUARDED_BY(m_) = 0;

  AddrPort local_, remote_;  // fixed once the connection stands
};

Error ErrorOf(err_t err, bool connected) {
  switch (err) {
    case ERR_RST: return SystemError(connected ? ECONNRESET : ECONNREFUSED);
    case ERR_ABRT: return SystemError(ETIMEDOUT);  // lwIP gave up retransmitting
    case ERR_CLSD: return ErrNetClosed;
    default: return LwipError(err);
  }
}

void TcpConn::attachLocked(tcp_pcb* pcb) {
  pcb_ = pcb;
  tcp_arg(pcb, this);
  tcp_recv(pcb, onRecv);
  tcp_sent(pcb, onSent);
  tcp_err(pcb, onErr);
  tcp_poll(pcb, onPoll, 1);  // every slow tick: keep the RTO's floor and cap after lwIP recomputes it
  // A peer silent for minutes is probed (TCP_KEEP*_DEFAULT in lwipopts.h), so a connection that only
  // receives notices when the other end has gone; a live peer answers each probe and is never cut off.
  ip_set_option(pcb, SOF_KEEPALIVE);
  // Nagle's algorithm stays on: the radio carries one message per pacing interval, so small writes
  // made while data is in flight wait to fill a whole segment rather than each paying headers,
  // fragments and an acknowledgement of their own.
  clampRtoLocked();
}

void TcpConn::releaseLocked(bool inCallback) {
  uncorkLocked();
  tcp_pcb* p = pcb_;
  if (!p) return;
  pcb_ = nullptr;
  tcp_recv(p, nullptr);
  tcp_err(p, nullptr);
  // lwIP goes on delivering what was written, and the FIN: the RTO floor stays with the pcb.
  tcp_arg(p, st_.get());
  tcp_sent(p, onReleasedSent);
  tcp_poll(p, onReleasedPoll, 1);
  if (!inCallback && tcp_close(p) != ERR_OK) tcp_abort(p);
}

// lwIP's retransmission timeout has no floor: lift the timeout and its variance term to the stack's
// minimum whenever lwIP may have lowered them (new RTT sample, backoff reset). Its back-off stops
// only at 0x7FFF ticks (4.5 hours), so a few losses in a row on the mesh would leave a connection
// waiting for many minutes after the path is back: the timeout is capped at 60 s (RFC 6298), which
// also bounds how long a connection to a vanished peer lives (TCP_MAXRTX retransmissions). The poll
// that calls this runs in the same slow-timer tick as the back-off, after it.
constexpr int16_t kMaxRtoTicks = 60000 / TCP_SLOW_INTERVAL;

void ClampRto(tcp_pcb* pcb, int16_t min) {
  const int16_t max = std::max(kMaxRtoTicks, min);
  if (pcb->sv < min) pcb->sv = min;
  if (pcb->rto < min) pcb->rto = min;
  if (pcb->rto > max) pcb->rto = max;
}

void TcpConn::clampRtoLocked() {
  if (pcb_) ClampRto(pcb_, st_->minRtoTicks);
}

err_t TcpConn::onReleasedSent(void* arg, tcp_pcb* pcb, u16_t) {
  ClampRto(pcb, static_cast<StackState*>(arg)->minRtoTicks);
  return ERR_OK;
}

err_t TcpConn::onReleasedPoll(void* arg, tcp_pcb* pcb) {
  ClampRto(pcb, static_cast<StackState*>(arg)->minRtoTicks);
  return ERR_OK;
}

void TcpConn::unregisterLocked() {
  if (registered_) st_->endpoints.erase(this);
  registered_ = false;
}

Error TcpConn::Connect(const Context& ctx, const AddrPort& remote) {
  remote_ = remote;
  {
    std::lock_guard core(core::Mutex());
    if (!st_->up) return ErrNetClosed;
    ip_addr_t dst = core::ToLwip(remote.ip);
    tcp_pcb* pcb = tcp_new_ip_type(static_cast<u8_t>(IP_GET_TYPE(&dst)));
    if (!pcb) return LwipError(ERR_MEM);
    tcp_bind_netif(pcb, &st_->nif);
    attachLocked(pcb);
    err_t err = tcp_connect(pcb, &dst, remote.port, onConnected);
    if (err != ERR_OK) {
      pcb_ = nullptr;
      tcp_abort(pcb);
      return LwipError(err);
    }
    clampRtoLocked();
    st_->endpoints.insert(this);
    registered_ = true;
  }
  Error failure;
  {
    Lock g(m_);
    bool ended = !ctx.Wait(g, cv_, [&]() REQUIRES(m_) { return connected_ || err_ || gate_.Closed(); });
    if (connected_) return {};
    failure = err_ ? err_ : ended ? ctx.Err() : ErrNetClosed;
  }
  Close();
  return failure;
}

void TcpConn::AdoptLocked(tcp_pcb* pcb) {
  attachLocked(pcb);
  local_ = AddrPort{core::FromLwip(pcb->local_ip), pcb->local_port};
  remote_ = AddrPort{core::FromLwip(pcb->remote_ip), pcb->remote_port};
  shortenLocked();
  {
    Lock g(m_);  // no other thread sees the connection yet, but the analysis cannot tell
    connected_ = true;
  }
  st_->endpoints.insert(this);
  registered_ = true;
}

err_t TcpConn::onConnected(void* arg, tcp_pcb* pcb, err_t) {
  auto* c = static_cast<TcpConn*>(arg);
  if (!c) return ERR_OK;
  c->clampRtoLocked();
  c->shortenLocked();
  Lock g(c->m_);
  c->local_ = AddrPort{core::FromLwip(pcb->local_ip), pcb->local_port};
  c->connected_ = true;
  c->cv_.notify_all();
  return ERR_OK;
}

err_t TcpConn::onRecv(void* arg, tcp_pcb* pcb, pbuf* p, err_t) {
  auto* c = static_cast<TcpConn*>(arg);
  if (!c) {  // not reached: a released pcb has no receive callback
    if (p) {
      tcp_recved(pcb, p->tot_len);
      pbuf_free(p);
    }
    return ERR_OK;
  }
  if (!p) {  // the peer's FIN
    {
      Lock g(c->m_);
      c->eof_ = true;
      c->cv_.notify_all();
    }
    // Both directions are done: lwIP finishes the close (FIN_WAIT, TIME_WAIT) on its own and frees
    // the pcb without telling us, so let go of it now.
    if (c->writeShut_) c->releaseLocked(true);
    return ERR_OK;
  }
  Lock g(c->m_);
  if (c->rxOff_ > 0 && c->rxOff_ >= c->rx_.size() / 2) {
    c->rx_.erase(c->rx_.begin(), c->rx_.begin() + static_cast<std::ptrdiff_t>(c->rxOff_));
    c->rxOff_ = 0;
  }
  size_t old = c->rx_.size();
  c->rx_.resize(old + p->tot_len);
  pbuf_copy_partial(p, c->rx_.data() + old, p->tot_len, 0);
  pbuf_free(p);  // the window reopens only as the reader consumes (tcp_recved in Read)
  c->cv_.notify_all();
  return ERR_OK;
}

err_t TcpConn::onSent(void* arg, tcp_pcb*, u16_t) {
  auto* c = static_cast<TcpConn*>(arg);
  if (!c) return ERR_OK;
  c->clampRtoLocked();
  c->shortenLocked();  // before lwIP sends what the acknowledgement lets go
  Lock g(c->m_);
  c->sentGen_++;
  c->cv_.notify_all();
  return ERR_OK;
}

err_t TcpConn::onPoll(void* arg, tcp_pcb*) {
  if (auto* c = static_cast<TcpConn*>(arg)) {
    c->clampRtoLocked();
    c->shortenLocked();
  }
  return ERR_OK;
}

void TcpConn::onErr(void* arg, err_t err) {  // lwIP has already freed the pcb
  auto* c = static_cast<TcpConn*>(arg);
  if (!c) return;
  c->pcb_ = nullptr;
  Lock g(c->m_);
  if (!c->err_) c->err_ = ErrorOf(err, c->connected_);
  c->cv_.notify_all();
}

void TcpConn::StackClosedLocked() {
  registered_ = false;
  if (tcp_pcb* p = pcb_) {
    releaseLocked(true);
    tcp_abort(p);  // the peer learns at once (RST)
  }
  Lock g(m_);
  err_ = ErrNetClosed;
  cv_.notify_all();
}

Result<size_t> TcpConn::Read(std::span<uint8_t> buf) {
  size_t k;
  {
    Lock g(m_);
    for (;;) {
      if (Error e = gate_.Check(ConnGate::kRead)) return Fail(e);
      if (rxOff_ < rx_.size()) break;
      if (eof_) return Fail(ErrEOF);
      if (err_) return Fail(err_);
      if (buf.empty()) return 0;
      gate_.Wait(g, ConnGate::kRead, [&]() REQUIRES(m_) { return rxOff_ < rx_.size() || eof_ || err_; });
    }
    k = std::min(buf.size(), rx_.size() - rxOff_);
    std::memcpy(buf.data(), rx_.data() + rxOff_, k);
    rxOff_ += k;
    if (rxOff_ == rx_.size()) {
      rx_.clear();
      rxOff_ = 0;
    }
  }
  std::lock_guard core(core::Mutex());
  for (size_t left = k; pcb_ && left > 0;) {
    auto n = static_cast<u16_t>(std::min<size_t>(left, 0xffff));
    tcp_recved(pcb_, n);
    left -= n;
  }
  return k;
}

Result<size_t> TcpConn::Write(ByteView buf) {
  size_t done = 0;
  while (done < buf.size()) {
    uint64_t gen;
    size_t k = 0;
    {
      std::lock_guard core(core::Mutex());
      {
        Lock g(m_);
        if (Error e = gate_.Check(ConnGate::kWrite)) return Fail(e);
        if (err_ && !writeShut_) return Fail(err_);
        gen = sentGen_;
      }
      if (writeShut_ || !pcb_) return Fail(SystemError(EPIPE));
      // One byte of the send buffer stays free: lwIP sends an unfinished last segment at once when the
      // buffer is full, where Nagle's algorithm would have it wait for the next write.
      const size_t room = tcp_sndbuf(pcb_) > 0 ? tcp_sndbuf(pcb_) - 1u : 0u;
      k = std::min<size_t>({room, buf.size() - done, 0xffff});
      if (k > 0 && tcp_sndqueuelen(pcb_) < TCP_SND_QUEUELEN) {
        shortenLocked();
        err_t err = tcp_write(pcb_, buf.data() + done, static_cast<u16_t>(k), TCP_WRITE_FLAG_COPY);
        if (err == ERR_OK) {
          done += k;
        } else if (err == ERR_MEM) {
          k = 0;  // queue full: wait for acknowledgements
        } else {
          return Fail(LwipError(err));
        }
      } else {
        k = 0;
      }
      outputLocked(k > 0);
    }
    if (k == 0) {
      Lock g(m_);
      // A deadline set meanwhile is checked again at the top (one moved into the past ends the wait).
      gate_.Wait(g, ConnGate::kWrite, [&]() REQUIRES(m_) { return sentGen_ != gen || err_; });
    }
  }
  return done;
}

void TcpConn::shortenLocked() {
  if (!pcb_) return;
  if (!lossy_) {
    auto it = st_->lossyPeers.find(remote_.ip);
    const bool recent = it != st_->lossyPeers.end() && st_->time->Monotonic() - it->second < kLossMemory;
    if (pcb_->ssthresh >= TCP_SND_BUF && !recent) return;
    lossy_ = true;
  }
  if (pcb_->ssthresh < TCP_SND_BUF) {
    const auto now = st_->time->Monotonic();
    if (st_->lossyPeers.size() >= 256)
      std::erase_if(st_->lossyPeers, [&](const auto& kv) { return now - kv.second >= kLossMemory; });
    st_->lossyPeers[remote_.ip] = now;
  }
  // lwIP splits only the first queued segment: make each the first in turn.
  tcp_seg* const head = pcb_->unsent;
  bool fits = true;
  for (tcp_seg* s = head; s; s = s->next) {
    if (s->len <= kLossyMss) continue;
    pcb_->unsent = s;
    fits = core::SplitUnsentSegment(pcb_, kLossyMss) == ERR_OK;
    pcb_->unsent = head;
    if (!fits) break;
  }
  // A smaller size with a longer segment still queued would have lwIP append past it.
  if (fits && pcb_->mss > kLossyMss) pcb_->mss = kLossyMss;
}

void TcpConn::outputLocked(bool wrote) {
  if (wrote && !pcb_->unacked && pcb_->snd_lbb - pcb_->snd_nxt < pcb_->mss) {
    if (!corked_) {
      corked_ = true;
      sys_timeout(kCorkMs, onCork, this);
      if (st_->wakeTimers) st_->wakeTimers();
    }
    return;
  }
  uncorkLocked();
  tcp_output(pcb_);
}

void TcpConn::uncorkLocked() {
  if (corked_) sys_untimeout(onCork, this);
  corked_ = false;
}

void TcpConn::onCork(void* arg) {
  auto* c = static_cast<TcpConn*>(arg);
  c->corked_ = false;
  if (c->pcb_) tcp_output(c->pcb_);
}

Error TcpConn::CloseWrite() {
  std::lock_guard core(core::Mutex());
  {
    Lock g(m_);
    if (gate_.Closed()) return ErrNetClosed;
    if (writeShut_) return {};
    if (err_) return err_;
  }
  if (!pcb_) return ErrNetClosed;
  err_t err = tcp_shutdown(pcb_, 0, 1);
  if (err != ERR_OK) return LwipError(err);
  writeShut_ = true;
  tcp_output(pcb_);
  bool eof;
  {
    Lock g(m_);
    eof = eof_;
  }
  if (eof) releaseLocked(false);
  return {};
}

Error TcpConn::Close() {
  {
    Lock g(m_);
    if (!gate_.BeginClose(g)) return {};
  }
  {
    std::lock_guard core(core::Mutex());
    releaseLocked(false);
    unregisterLocked();
  }
  Lock g(m_);
  gate_.EndClose();
  return {};
}

}  // namespace

ConnPtr AdoptTCPLocked(const std::shared_ptr<StackState>& st, tcp_pcb* pcb) {
  auto c = std::make_unique<TcpConn>(st);
  c->AdoptLocked(pcb);
  return c;
}

Result<ConnPtr> DialTCP(const std::shared_ptr<StackState>& st, const Context& ctx, const AddrPort& remote) {
  auto c = std::make_unique<TcpConn>(st);
  if (Error e = c->Connect(ctx, remote)) {
    if (e == ctx.Err() || e.Is(ErrCanceled) || e.Is(ErrDeadlineExceeded)) return Fail(e);
    return Fail(Error::Wrap(fmt::format("dial tcp {}: {}", remote.String(), e.Text()), e));
  }
  return c;
}

}  // namespace kestle::ipstack
