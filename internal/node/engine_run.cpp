// Startup, the tasks beside the loop, and shutdown of one engine run.
#include <array>

#include <fmt/format.h>

#include "internal/base/task.h"
#include "internal/ipstack/gateway.h"
#include "internal/ipstack/stack.h"
#include "internal/mesh/address.h"
#include "internal/node/engine_loop.h"
#include "internal/mesh/radio.h"
#include "internal/node/tunnel.h"
#include "internal/socks/server.h"

namespace kestle::mesh {

namespace {

constexpr uint32_t kStackMTU = 1280;
constexpr auto kStackMinRTO = std::chrono::seconds(5);
constexpr auto kGoodbyeTimeout = std::chrono::seconds(3);
constexpr size_t kTunnelReadSize = 1281;

}  // namespace

engineLoop::engineLoop(Engine& e, const Context& ctx)
    : e_(e), ctx_(ctx), ectx_(ctx), peer_(e.Config.PeerMode()), base_(e.now()) {
  auto [ectx, cancel] = Context::WithCancel(ctx);
  ectx_ = ectx;
  cancel_ = cancel;
  packets_.SetNotify([&e] { e.wake(); });
  failures_.SetNotify([&e] { e.wake(); });
  wakeHook_.emplace(ectx_.Token(), [&e] { e.wake(); });
  queue_.reserve(kQueueControl);
}

engineLoop::~engineLoop() {
  cancel_();
  for (std::thread* t : {&socksTask_, &stackTask_, &tunnelTask_})
    if (t->joinable()) t->join();
}

void engineLoop::startTask(std::thread& t, std::function<void()> f) {
  // Without a thread the task cannot run; the engine reports it through the failure queue.
  if (!Go(t, std::move(f))) (void)failures_.TryPut(Error("cannot start an engine task"));
}

Error engineLoop::start() {
  const Config& c = e_.Config;
  if (Error err = c.ValidateForOS("linux")) return err;

  radio_ = e_.Modem;
  if (!radio_) {
    auto r = OpenRadio(ectx_, c.DevicePath);
    if (!r) return r.error();
    radio_ = std::shared_ptr<Modem>(std::move(*r));
    radio_->SetLog(e_.Log);
  }
  auto info = radio_->Info();
  if (!info) return info.error();
  if (Error err = radio_->Configure(c.GID)) return err;
  configured_ = true;
  {
    std::lock_guard l(e_.mu_);
    e_.status_.Serial = info->Serial;
  }

  proxy_ = {ProxyAddress(e_.self_.IPv4), ProxyAddress(e_.self_.IPv6)};
  if (e_.Test.IPSide) {
    auto side = e_.Test.IPSide();
    if (!side) return side.error();
    ip_ = std::move(*side);
  } else {
    auto stack = ipstack::Stack::New({proxy_.IPv4.String(), proxy_.IPv6.String()}, kStackMTU, kStackMinRTO, "");
    if (!stack) return stack.error();
    stack_ = stack->get();
    ip_ = std::shared_ptr<ipstack::IPSide>(std::move(*stack));
    auto gw = stack_->NewGateway(ectx_);
    if (!gw) return gw.error();
    gateway_ = std::move(*gw);
    gateway_->Set(c.ShareInternet);
    stack_->SetMeshResolver([&e = e_] { return e.dnsServer(); });
  }
  {
    std::lock_guard l(e_.mu_);
    e_.stack_ = ip_;
  }

  if (c.NativeInterface) {
    auto t = OpenTunnel(c);
    if (!t) return t.error();
    tunnel_ = std::move(*t);
    tunnelHook_.emplace(ectx_.Token(), [t = tunnel_] { (void)t->Close(); });
    {
      std::lock_guard l(e_.mu_);
      e_.status_.Interface = tunnel_->Name();
    }
    startTask(tunnelTask_, [this] { tunnelReader(); });
  }

  startTask(stackTask_, [this] { stackReader(); });

  auto ln = socks::Listen(fmt::format("127.0.0.1:{}", c.SOCKSPort));
  if (!ln) return ln.error();
  listener_ = std::move(*ln);
  {
    std::lock_guard l(e_.mu_);
    e_.status_.SOCKS = listener_->Addr().String();
    e_.status_.State = kStateUp;
  }
  startTask(socksTask_, [this] { socksServer(); });
  return {};
}

void engineLoop::stackReader() {
  for (;;) {
    auto p = ip_->ReadOutbound(ectx_);
    if (!p) return;
    if (packets_.Put(ectx_, std::move(*p))) return;
  }
}

void engineLoop::tunnelReader() {
  std::array<uint8_t, kTunnelReadSize> buf;
  for (;;) {
    auto n = tunnel_->Read(buf);
    if (!n) {
      if (n.error().Is(ErrPacket)) continue;
      (void)failures_.Put(ectx_, n.error());
      return;
    }
    if (packets_.Put(ectx_, Bytes(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n)))) return;
  }
}

Error engineLoop::writeTunnel(ByteView packet) {
  auto n = tunnel_->Write(packet);
  return n ? Error() : n.error();
}

void engineLoop::socksServer() {
  socks::Server server{
      .Dialer = &e_,
      .Timeout = std::chrono::seconds(300),
      .UDPIdle = std::chrono::seconds(180),
      .MaxClients = 16,
      .MaxUDPFlows = 16,
      .MaxUDPPayload = 1232,
  };
  if (Error err = server.Serve(ectx_, *listener_)) (void)failures_.Put(ectx_, err);
}

Error engineLoop::shutdown(Error err) {
  if (listener_) (void)listener_->Close();
  tunnelHook_.reset();
  if (tunnel_) (void)tunnel_->Close();

  cancel_();
  if (ip_) ip_->Close();
  if (gateway_) gateway_->Close();
  {
    std::lock_guard l(e_.mu_);
    e_.stack_.reset();
  }
  for (std::thread* t : {&socksTask_, &stackTask_, &tunnelTask_})
    if (t->joinable()) t->join();

  const bool requested = ctx_.Done();
  if (requested && !peer_ && configured_) {
    auto [gctx, gcancel] = Context::WithTimeout(Context::Background(), kGoodbyeTimeout);
    radio_->SetContext(gctx);
    Bytes bye;
    {
      std::lock_guard l(e_.mu_);
      bye = e_.discovery_.Hello(true);
    }
    (void)radio_->Send(bye, 0, 1);
    gcancel();
  }
  if (radio_) (void)radio_->Close();

  {
    std::lock_guard l(e_.mu_);
    e_.status_.State = kStateStopped;
    e_.status_.Interface.clear();
    e_.status_.QueuedFrames = 0;
    if (err && !requested) {
      e_.status_.State = kStateFailed;
      e_.status_.Error = err.Text();
    }
  }
  if (e_.Notify) e_.Notify(e_.Snapshot());
  return requested ? Error() : err;
}

}  // namespace kestle::mesh
