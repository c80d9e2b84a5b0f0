// Startup, the tasks beside the loop, and shutdown of one engine run.
#include <array>

#include <fmt/format.h>

#include "internal/base/task.h"
#include "internal/ipstack/gateway.h"
#include "internal/mesh/address.h"
#include "internal/node/engine_loop.h"
#include "internal/socks/server.h"

namespace kestle::mesh {

namespace {

// Bounds the goodbye sent at shutdown; it runs under a fresh background context, because ectx_ is
// already cancelled by then.
constexpr auto kGoodbyeTimeout = std::chrono::seconds(3);
constexpr size_t kDeviceReadSize = 1281;

}  // namespace

engineLoop::engineLoop(Uses e, const Context& ctx)
    : e_(e),
      self_(e.config.Address(e.config.GID)),
      ctx_(ctx),
      ectx_(ctx),
      peer_(e.config.PeerMode()),
      base_(e.parts.Time->Now()) {
  // ectx_ becomes a cancellable child of the caller's ctx, so cancel_ can end every task without
  // ending ctx itself; shutdown tells a requested stop from a failure by checking ctx_ alone.
  auto [ectx, cancel] = Context::WithCancel(ctx);
  ectx_ = ectx;
  cancel_ = cancel;
  // Each producer queue raises the loop's wake on a put, so the loop does not sit out the rest of
  // its tick before handling a packet or a failure.
  packets_.SetNotify([&w = e.wake] { w.Raise(); });
  failures_.SetNotify([&w = e.wake] { w.Raise(); });
  // Registered on ectx_'s token so that cancellation also wakes the loop.
  wakeHook_.emplace(ectx_.Token(), [&w = e.wake] { w.Raise(); });
  queue_.reserve(kQueueControl);
}

// Cancelling first matters: cancel_ fires deviceHook_, which closes the device and so ends a
// blocked Read; joining before that could wait forever.
engineLoop::~engineLoop() {
  cancel_();
  for (std::thread* t : {&socksTask_, &stackTask_, &deviceTask_})
    if (t->joinable()) t->join();
}

void engineLoop::startTask(std::thread& t, std::function<void()> f) {
  // Without a thread the task cannot run; the engine reports it through the failure queue.
  if (!Go(t, std::move(f))) (void)failures_.TryPut(Error("cannot start an engine task"));
}

// Opens the parts in order: radio, IP side, then the optional device, the stack reader and finally
// the SOCKS listener. It returns at the first error, and shutdown checks each member before
// closing it, so it copes with a start that stopped part way.
Error engineLoop::start() {
  const Config& c = e_.config;
  if (Error err = c.ValidateForOS("linux")) return err;

  auto radio = e_.parts.Radio(ectx_, c);
  if (!radio) return radio.error();
  radio_ = std::move(*radio);
  auto info = radio_->Info();
  if (!info) return info.error();
  if (Error err = radio_->Configure(c.GID)) return err;
  // Set only after Configure succeeds; shutdown sends a goodbye only when it is set.
  configured_ = true;
  e_.state.SetSerial(info->Serial);

  proxy_ = {ProxyAddress(self_.IPv4), ProxyAddress(self_.IPv6)};
  // A connection may keep the stack, and its resolver, past this run: the choice uses only what the
  // engine owns.
  DNSChoice dns = [&state = e_.state, time = e_.parts.Time] { return state.DNSServer(time->Now()); };
  auto ip = e_.parts.IP(ectx_, proxy_, std::move(dns));
  if (!ip) return ip.error();
  ip_ = std::move(ip->Side);
  gateway_ = std::move(ip->Gateway);
  if (gateway_) gateway_->Set(c.ShareInternet);
  // Lets Route hand this IP side to dialers; shutdown sets it back to null.
  e_.state.SetDialer(ip_);

  if (c.NativeInterface) {
    auto d = e_.parts.Device(c);
    if (!d) return d.error();
    device_ = std::move(*d);
    // The hook holds its own shared_ptr, so the device it closes on cancellation stays alive as
    // long as the hook.
    deviceHook_.emplace(ectx_.Token(), [d = device_] { (void)d->Close(); });
    e_.state.SetInterface(device_->Name());
    startTask(deviceTask_, [this] { deviceReader(); });
  }

  startTask(stackTask_, [this] { stackReader(); });

  // The listener binds to loopback only; Up runs only after every earlier part opened, so the
  // status reads "up" only for a complete start.
  auto ln = e_.parts.Listen(fmt::format("127.0.0.1:{}", c.SOCKSPort));
  if (!ln) return ln.error();
  listener_ = std::move(*ln);
  e_.state.Up(listener_->Addr().String());
  startTask(socksTask_, [this] { socksServer(); });
  return {};
}

// Moves packets the IP side sends out into packets_ for the loop; a failed read or a non-empty
// error from Put ends the task.
void engineLoop::stackReader() {
  for (;;) {
    auto p = ip_->ReadOutbound(ectx_);
    if (!p) return;
    if (packets_.Put(ectx_, std::move(*p))) return;
  }
}

// A packet the device rejects as ErrPacket is skipped and reading goes on. Any other device error
// goes to failures_ and ends the task, and only the n bytes read are copied, so a 60-byte read
// queues a 60-byte packet.
void engineLoop::deviceReader() {
  std::array<uint8_t, kDeviceReadSize> buf;
  for (;;) {
    auto n = device_->Read(buf);
    if (!n) {
      if (n.error().Is(ErrPacket)) continue;
      (void)failures_.Put(ectx_, n.error());
      return;
    }
    if (packets_.Put(ectx_, Bytes(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n)))) return;
  }
}

// The byte count is discarded; only the error is kept.
Error engineLoop::writeDevice(ByteView packet) {
  auto n = device_->Write(packet);
  return n ? Error() : n.error();
}

void engineLoop::socksServer() {
  socks::Server server{
      .Dialer = &e_.dialer,
      .Timeout = std::chrono::seconds(300),
      .UDPIdle = std::chrono::seconds(180),
      .MaxClients = 16,
      .MaxUDPFlows = 16,
      .MaxUDPPayload = 1232,
  };
  // Dials from SOCKS clients go through e_.dialer, and an error from Serve is passed to the loop
  // through failures_.
  if (Error err = server.Serve(ectx_, *listener_)) (void)failures_.Put(ectx_, err);
}

// Closes the listener and device first so their tasks return, drops the hook before the direct
// Close, then cancels, closes the IP side and gateway, clears the dialer and joins all three tasks
// before using the radio again.
Error engineLoop::shutdown(Error err) {
  if (listener_) (void)listener_->Close();
  deviceHook_.reset();
  if (device_) (void)device_->Close();

  cancel_();
  if (ip_) ip_->Close();
  if (gateway_) gateway_->Close();
  e_.state.SetDialer(nullptr);
  for (std::thread* t : {&socksTask_, &stackTask_, &deviceTask_})
    if (t->joinable()) t->join();

  const bool requested = ctx_.Done();
  // The goodbye is sent only in mesh mode, on a stop the caller asked for and to a configured
  // radio; the radio is switched to a three-second background context because its own is
  // cancelled.
  if (requested && !peer_ && configured_) {
    auto [gctx, gcancel] = Context::WithTimeout(Context::Background(), kGoodbyeTimeout);
    radio_->SetContext(gctx);
    (void)radio_->Send(e_.state.Hello(true), 0, 1);
    gcancel();
  }
  if (radio_) (void)radio_->Close();

  e_.state.Stopped(err, requested);
  if (e_.notify) e_.notify(e_.state.Snapshot(clockNow()));
  // A requested stop returns no error even when err is set; only an unrequested end passes err
  // back.
  return requested ? Error() : err;
}

}  // namespace kestle::mesh
