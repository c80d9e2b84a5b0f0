#include "internal/ipstack/udp_conn.h"

#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>

#include <fmt/format.h>

#include "internal/base/conngate.h"
#include "internal/base/mutex.h"

#include "internal/ipstack/core.h"
#include "lwip/pbuf.h"
#include "lwip/udp.h"

namespace kestle::ipstack {
namespace {

using Lock = MutexLock;

// Datagrams received but not yet read; beyond this, new ones are dropped as a full socket would.
constexpr size_t kRxQueue = 64;
// The largest UDP payload IPv4 can carry (IPv6 could carry 20 bytes more; one limit keeps it simple).
constexpr size_t kMaxDatagram = 65507;

// A UDP pcb connected to one remote address and port; it receives only that peer's datagrams.
// Locking as in tcp_conn.cpp: core mutex, then m_.
class UdpConn final : public FlowEndpoint, public Endpoint {
 public:
  explicit UdpConn(std::shared_ptr<StackState> st) : st_(std::move(st)) {}
  ~UdpConn() override { Close(); }

  Error Connect(const AddrPort& remote);
  // Core mutex held: bound to local, which need not be the stack's own address, and connected to
  // remote; datagrams leave from local.
  Error BindLocked(const AddrPort& local, const AddrPort& remote);

  Result<size_t> Read(std::span<uint8_t> buf) override;
  Result<size_t> Write(ByteView buf) override;
  Error CloseWrite() override { return SystemError(EOPNOTSUPP); }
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
  bool StopIfTakenLocked(uint64_t n) override;

 private:
  static void onRecv(void* arg, udp_pcb* pcb, pbuf* p, const ip_addr_t* addr, u16_t port);

  const std::shared_ptr<StackState> st_;
  udp_pcb* pcb_ = nullptr;   // core mutex
  bool registered_ = false;  // core mutex
  bool spoof_ = false;       // fixed before use: send from local_ (BindLocked)

  Mutex m_;
  CondVar cv_;
  ConnGate gate_ GUARDED_BY(m_) = ConnGate(cv_, *st_->time);
  std::deque<Bytes> rx_ GUARDED_BY(m_);
  uint64_t taken_ GUARDED_BY(m_) = 0;  // datagrams queued in rx_ so far
  bool stackClosed_ GUARDED_BY(m_) = false;

  AddrPort local_, remote_;
};

Error UdpConn::Connect(const AddrPort& remote) {
  remote_ = remote;
  std::lock_guard core(core::Mutex());
  if (!st_->up) return ErrNetClosed;
  ip_addr_t dst = core::ToLwip(remote.ip);
  udp_pcb* pcb = udp_new_ip_type(static_cast<u8_t>(IP_GET_TYPE(&dst)));
  if (!pcb) return LwipError(ERR_MEM);
  udp_bind_netif(pcb, &st_->nif);
  err_t err = udp_connect(pcb, &dst, remote.port);  // also picks the ephemeral port
  if (err != ERR_OK) {
    udp_remove(pcb);
    return LwipError(err);
  }
  udp_recv(pcb, onRecv, this);
  pcb_ = pcb;
  // The source address is chosen per datagram; it is the interface's address of that family.
  std::optional<IPAddr> self = remote.ip.Is4() ? st_->addr4 : st_->addr6;
  local_ = AddrPort{self.value_or(IPAddr()), pcb->local_port};
  st_->endpoints.insert(this);
  registered_ = true;
  return {};
}

Error UdpConn::BindLocked(const AddrPort& local, const AddrPort& remote) {
  local_ = local;
  remote_ = remote;
  spoof_ = true;
  Error e = [&]() -> Error {
    if (!st_->up) return ErrNetClosed;
    ip_addr_t src = core::ToLwip(local.ip), dst = core::ToLwip(remote.ip);
    udp_pcb* pcb = udp_new_ip_type(static_cast<u8_t>(IP_GET_TYPE(&src)));
    if (!pcb) return LwipError(ERR_MEM);
    ip_set_option(pcb, SOF_REUSEADDR);  // several flows may share the address the nodes asked for
    udp_bind_netif(pcb, &st_->nif);
    err_t err = udp_bind(pcb, &src, local.port);
    if (err == ERR_OK) err = udp_connect(pcb, &dst, remote.port);
    if (err != ERR_OK) {
      udp_remove(pcb);
      return LwipError(err);
    }
    udp_recv(pcb, onRecv, this);
    pcb_ = pcb;
    st_->endpoints.insert(this);
    registered_ = true;
    return {};
  }();
  if (e) {  // nothing to release: the destructor must not take the core mutex we hold
    Lock g(m_);
    gate_.BeginClose(g);
    gate_.EndClose();
  }
  return e;
}

void UdpConn::onRecv(void* arg, udp_pcb*, pbuf* p, const ip_addr_t*, u16_t) {
  auto* c = static_cast<UdpConn*>(arg);
  Lock g(c->m_);
  if (c->rx_.size() < kRxQueue) {
    Bytes d(p->tot_len);
    pbuf_copy_partial(p, d.data(), p->tot_len, 0);
    c->rx_.push_back(std::move(d));
    c->taken_++;
    c->cv_.notify_all();
  }
  pbuf_free(p);
}

void UdpConn::StackClosedLocked() {
  registered_ = false;
  if (pcb_) udp_remove(pcb_);
  pcb_ = nullptr;
  Lock g(m_);
  stackClosed_ = true;
  cv_.notify_all();
}

bool UdpConn::StopIfTakenLocked(uint64_t n) {
  {
    Lock g(m_);
    if (taken_ > n) return false;
  }
  if (registered_) st_->endpoints.erase(this);
  StackClosedLocked();
  return true;
}

Result<size_t> UdpConn::Read(std::span<uint8_t> buf) {
  Lock g(m_);
  for (;;) {
    if (stackClosed_) return Fail(ErrNetClosed);
    if (Error e = gate_.Check(ConnGate::kRead)) return Fail(e);
    if (!rx_.empty()) break;
    gate_.Wait(g, ConnGate::kRead, [&]() REQUIRES(m_) { return !rx_.empty() || stackClosed_; });
  }
  Bytes d = std::move(rx_.front());
  rx_.pop_front();
  size_t k = std::min(buf.size(), d.size());
  std::memcpy(buf.data(), d.data(), k);
  return k;
}

Result<size_t> UdpConn::Write(ByteView buf) {
  if (buf.size() > kMaxDatagram) return Fail(SystemError(EMSGSIZE));
  std::lock_guard core(core::Mutex());
  {
    Lock g(m_);
    if (stackClosed_) return Fail(ErrNetClosed);
    if (Error e = gate_.Check(ConnGate::kWrite)) return Fail(e);
  }
  if (!pcb_) return Fail(ErrNetClosed);
  pbuf* p = pbuf_alloc(PBUF_TRANSPORT, static_cast<u16_t>(buf.size()), PBUF_RAM);
  if (!p) return Fail(LwipError(ERR_MEM));
  if (!buf.empty()) pbuf_take(p, buf.data(), static_cast<u16_t>(buf.size()));
  err_t err;
  if (spoof_) {  // lwIP's udp_send insists on the interface's own address as the source
    ip_addr_t src = core::ToLwip(local_.ip), dst = core::ToLwip(remote_.ip);
    err = udp_sendto_if_src(pcb_, p, &dst, remote_.port, &st_->nif, &src);
  } else {
    err = udp_send(pcb_, p);
  }
  pbuf_free(p);
  if (err != ERR_OK) return Fail(LwipError(err));
  return buf.size();
}

Error UdpConn::Close() {
  {
    Lock g(m_);
    if (!gate_.BeginClose(g)) return {};
  }
  {
    std::lock_guard core(core::Mutex());
    if (pcb_) udp_remove(pcb_);
    pcb_ = nullptr;
    if (registered_) st_->endpoints.erase(this);
    registered_ = false;
  }
  Lock g(m_);
  gate_.EndClose();
  return {};
}

}  // namespace

Result<std::unique_ptr<FlowEndpoint>> BindUDPLocked(const std::shared_ptr<StackState>& st, const AddrPort& local,
                                                    const AddrPort& remote) {
  auto c = std::make_unique<UdpConn>(st);
  if (Error e = c->BindLocked(local, remote)) {
    return Fail(Error::Wrap(fmt::format("bind udp {}: {}", local.String(), e.Text()), e));
  }
  return c;
}

Result<ConnPtr> DialUDP(const std::shared_ptr<StackState>& st, const Context&, const AddrPort& remote) {
  auto c = std::make_unique<UdpConn>(st);
  if (Error e = c->Connect(remote))
    return Fail(Error::Wrap(fmt::format("dial udp {}: {}", remote.String(), e.Text()), e));
  return c;
}

}  // namespace kestle::ipstack
