// The engine loop: its five events, the periodic steps, the receive path and the pacing of sends.
#include "internal/node/engine_loop.h"
#include "internal/ipstack/gateway.h"
#include "internal/ipstack/stack.h"
#include "internal/mesh/address.h"
#include "internal/mesh/message.h"
#include "internal/mesh/radio.h"

namespace kestle::mesh {

namespace {

// The longest the loop sleeps when no event is ready. A raised wake ends the sleep sooner.
constexpr auto kTick = std::chrono::milliseconds(10);
constexpr auto kPollEvery = std::chrono::milliseconds(100);
constexpr auto kNotifyEvery = std::chrono::seconds(1);
constexpr auto kHelloEvery = std::chrono::seconds(120);
constexpr int kHelloJitterSeconds = 30;
constexpr auto kRelayDelay = std::chrono::milliseconds(250);
constexpr auto kRelayJitterStep = std::chrono::milliseconds(4);
constexpr auto kHelloSoon = std::chrono::seconds(3);
constexpr auto kHelloFar = std::chrono::seconds(10);
constexpr uint8_t kBusy = 0xC3;

const Error errInvalidUpdate("invalid runtime radio settings");
const Error errPeerSharing("Internet sharing requires mesh mode");

// Discovery payloads start with 'M','C'; mesh-mode data payloads start with 'M','D' (see
// WrapData).
bool isDiscovery(const Bytes& payload) { return payload.size() >= 2 && payload[0] == 'M' && payload[1] == 'C'; }

}  // namespace

Duration engineLoop::interval() const { return std::chrono::milliseconds(e_.config.IntervalMS); }

Codec engineLoop::codecFor(uint64_t gid) const {
  const NodeAddrs peer = e_.config.Address(gid);
  return Codec{self_.IPv4, peer.IPv4, self_.IPv6, peer.IPv6, peer_};
}

// Fragmenters are made on first use per GID and kept until notify drops GIDs that discovery no
// longer knows. Peer mode sends unwrapped fragments, so it gets the 200-byte frame size.
Fragmenter& engineLoop::fragmenterFor(uint64_t gid) {
  auto it = fragmenters_.find(gid);
  if (it == fragmenters_.end())
    it = fragmenters_.emplace(gid, NewFragmenter(codecFor(gid), peer_ ? kPeerFrameSize : kMaxMeshFrameSize)).first;
  return it->second;
}

Reassembler& engineLoop::reassemblerFor(uint64_t gid) {
  auto it = reassemblers_.find(gid);
  if (it == reassemblers_.end()) it = reassemblers_.emplace(gid, NewReassembler(codecFor(gid))).first;
  return it->second;
}

// Each pass handles at most one event. A pending update is taken before any packet. Packets stay
// waiting while 56 or more frames are queued. Context end is checked before failures, so ending
// the context returns no error even with a failure pending. An event result skips the periodic
// steps so the next event is handled at once.
Error engineLoop::loop() {
  for (;;) {
    // When nothing is ready, the wait lasts up to kTick or until the wake is raised.
    const bool ready = failures_.Len() > 0 || e_.updates.Len() > 0 ||
                       (queue_.size() < kQueueIntake && packets_.Len() > 0) || ectx_.Done();
    if (!ready) {
      e_.wake.Wait(kTick);
    }
    if (ectx_.Done()) return {};
    if (auto err = failures_.TryTake()) return *err;

    Result<next> handled = next::periodic;
    if (auto u = e_.updates.TryTake()) {
      handled = update(*u);
    } else if (queue_.size() < kQueueIntake) {
      if (auto p = packets_.TryTake()) handled = outgoing(std::move(*p));
    }
    if (!handled) return handled.error();
    if (*handled == next::event) continue;
    if (auto r = periodic(); !r) return r.error();
  }
}

// Each reason a packet is not sent is counted: unparseable, no destination or failed encoding
// count as dropped, multicast or link-local as filtered. In mesh mode every fragment is wrapped.
// Each frame gets MaxHops as TTL and the zero time, so it is due at once.
Result<engineLoop::next> engineLoop::outgoing(Bytes packet) {
  auto addrs = Addresses(packet);
  if (!addrs) {
    count(&Status::Dropped);
    return next::event;
  }
  if (addrs->Dst.IsMulticast() || addrs->Dst.IsLinkLocalUnicast()) {
    count(&Status::Filtered);
    return next::event;
  }
  auto gid = e_.state.Destination(addrs->Dst, clockNow());
  if (!gid) {
    count(&Status::Dropped);
    return next::event;
  }
  auto frames = fragmenterFor(*gid).Encode(packet);
  if (!frames) {
    count(&Status::Dropped);
    return next::event;
  }
  std::vector<transmission> entries;
  for (Bytes& f : *frames)
    entries.push_back({*gid, peer_ ? std::move(f) : WrapData(f), Time(), static_cast<uint8_t>(e_.config.MaxHops), 0});
  // The ack filter is given the whole packet together with its frames and places them on the
  // transmit queue.
  acks_.Enqueue(queue_, packet, std::move(entries), clockNow());
  count(&Status::TXIP);
  return next::periodic;
}

// Ranges are checked here and not when the update is read. An out-of-range update, or sharing
// asked for in peer mode, returns an error that ends the run.
Result<engineLoop::next> engineLoop::update(const Update& u) {
  if (u.GatewayPriority < 0 || u.GatewayPriority > 0xFFFF || u.PreferredGateway > kMaxGID)
    return Fail(errInvalidUpdate);
  if (peer_ && u.ShareInternet) return Fail(errPeerSharing);
  e_.state.Apply(u);
  if (gateway_) gateway_->Set(u.ShareInternet);
  // The zero time makes the next periodic step send a hello at once in mesh mode, so peers learn
  // of the change.
  nextHello_ = Time();
  return next::periodic;
}

Result<engineLoop::next> engineLoop::periodic() {
  Time now = clockNow();
  // Hellos are mesh-mode only, are broadcast with TTL 1, and are skipped while 64 or more frames
  // are queued. The next one is 120 s plus 0..29 s later.
  if (!peer_ && now >= nextHello_ && queue_.size() < kQueueControl) {
    queue_.push_back({0, e_.state.Hello(false), Time(), 1, 0});
    nextHello_ = now + kHelloEvery + std::chrono::seconds(random() % kHelloJitterSeconds);
  }
  if (now >= nextPoll_) {
    auto r = poll();
    if (!r) return r;
    // A poll that produced an event skips the send and notify steps for this pass. The time is
    // re-read after a poll because Receive takes time.
    if (*r == next::event) return next::event;
    now = clockNow();
  }
  if (!queue_.empty() && now >= nextSend_)
    if (Error err = send(now)) return Fail(err);
  e_.state.SetQueued(static_cast<int64_t>(queue_.size()));
  notify(clockNow());
  return next::periodic;
}

Result<engineLoop::next> engineLoop::poll() {
  auto m = radio_->Receive();
  // The next poll is timed from when Receive returned, not from when it was called.
  nextPoll_ = clockNow() + kPollEvery;
  if (!m) {
    // ErrPacket is a bad message and is only counted as dropped. Any other receive error ends the
    // run.
    if (m.error().Is(ErrPacket)) {
      count(&Status::Dropped);
      return next::event;
    }
    return Fail(m.error());
  }
  return received(*m);
}

Result<engineLoop::next> engineLoop::received(const Message& m) {
  // Empty messages and those of other applications are ignored without being counted.
  if (m.Data.empty() || m.App != kAppNumber) return next::periodic;
  count(&Status::RXFrames);
  if (!peer_ && m.Destination == 0 && isDiscovery(m.Data)) {
    const Time now = clockNow();
    auto a = e_.state.Accept(m.Data, now);
    if (!a) return next::periodic;
    if (!a->forward.empty() && queue_.size() < kQueueControl) {
      // random() gives 0..255, so the relay waits 250 ms plus 0..1020 ms, between 250 and 1270 ms
      // in all. This spreads out relays from nodes that heard the same broadcast.
      const Duration delay = kRelayDelay + kRelayJitterStep * random();
      queue_.push_back({0, std::move(a->forward), now + delay, 1, 0});
    }
    // After a change, a hello more than 10 s away is pulled in to 3 s from now.
    if (a->changed && nextHello_ - now > kHelloFar) nextHello_ = now + kHelloSoon;
    return next::periodic;
  }
  // Only frames addressed to this GID become data. In peer mode they must also come from PeerGID.
  if (m.Destination == e_.config.GID && (!peer_ || m.Sender == e_.config.PeerGID)) return data(m);
  return next::periodic;
}

Result<engineLoop::next> engineLoop::data(const Message& m) {
  ByteView fragment = m.Data;
  if (!peer_) {
    // In mesh mode, data from a sender unknown to discovery is treated like a bad wrapper and
    // dropped.
    auto inner = e_.state.Knows(m.Sender) ? UnwrapData(m.Data) : Result<ByteView>(Fail(ErrPacket));
    if (!inner) {
      count(&Status::Dropped);
      return next::event;
    }
    fragment = *inner;
  }
  // Reassembly times are counted from base_. An empty result means more fragments are needed and
  // counts nothing.
  auto packet = reassemblerFor(m.Sender).Feed(fragment, steady(clockNow()));
  if (!packet) {
    count(&Status::Dropped);
    return next::event;
  }
  if (!*packet) return next::periodic;
  const Bytes& p = **packet;

  auto addrs = Addresses(p);
  if (!addrs) {
    count(&Status::Dropped);
    return next::event;
  }
  const NodeAddrs sender = e_.config.Address(m.Sender);
  const bool sharing = e_.state.Sharing();
  // Unless the sender shares its Internet connection, the inner source must be one of the sender's
  // own four addresses: IPv4 or IPv6, mesh or proxy.
  if (!peer_ && !e_.state.Shares(m.Sender)) {
    const IPAddr& src = addrs->Src;
    if (src != sender.IPv4 && src != sender.IPv6 && src != ProxyAddress(sender.IPv4) &&
        src != ProxyAddress(sender.IPv6)) {
      count(&Status::Dropped);
      return next::event;
    }
  }

  // Packets for this node's mesh addresses go to the device when it exists. Packets for the proxy
  // addresses go into the stack, as does anything at all while this node shares its connection.
  const IPAddr& dst = addrs->Dst;
  if (dst == self_.IPv4 || dst == self_.IPv6) {
    if (!device_)
      count(&Status::Dropped);
    else if (Error err = writeDevice(p))
      return Fail(err);
  } else if (dst == proxy_.IPv4 || dst == proxy_.IPv6 || sharing) {
    ip_->InjectInbound(ipstack::NetworkProtocol(p), p);
  } else {
    count(&Status::Dropped);
    return next::event;
  }
  count(&Status::RXIP);
  return next::periodic;
}

Error engineLoop::send(Time now) {
  auto chosen = chooseTransmission(queue_, now);
  if (!chosen) return {};
  const size_t i = *chosen;
  transmission& t = queue_[i];
  // Only the CommandError refusals below are handled. Any other send error ends the run.
  const bool retry = t.Retries > 0;
  if (retry) count(&Status::SendRetries);

  Error err = radio_->Send(t.Data, t.To, t.TTL);
  Duration delay = interval();
  if (err) {
    const CommandError* refusal = err.As<CommandError>();
    if (!refusal) return err;
    e_.state.Refused(err.Text());
    // A busy refusal of the send command keeps the entry in place and raises its retry count.
    // chooseTransmission then picks it first once due. Any other refusal, or a busy refusal after
    // 4 retries, drops the entry. For example, retry 3 waits at least 2 s plus jitter.
    if (refusal->Opcode == opcode::kSend && refusal->Status == kBusy && t.Retries < kMaxSendRetries) {
      ++t.Retries;
      delay = sendRetryDelay(interval(), t.Retries, random());
    } else {
      e_.state.GaveUp();
      queue_.erase(queue_.begin() + static_cast<ptrdiff_t>(i));
    }
  } else {
    e_.state.Sent(retry);
    queue_.erase(queue_.begin() + static_cast<ptrdiff_t>(i));
  }
  // The pacing delay counts from after the send returns: interval after a success or give-up, the
  // backoff after a busy refusal.
  nextSend_ = clockNow() + delay;
  return {};
}

void engineLoop::notify(Time now) {
  // The work below runs at most once per second. In mesh mode expired peers go first, then their
  // fragmenters and reassemblers. A peer that returns later starts with fresh ones.
  if (now < nextNotify_) return;
  if (!peer_) {
    e_.state.Expire(now);
    std::erase_if(fragmenters_, [&](const auto& kv) { return !e_.state.Knows(kv.first); });
    std::erase_if(reassemblers_, [&](const auto& kv) { return !e_.state.Knows(kv.first); });
  }
  if (e_.notify) e_.notify(e_.state.Snapshot(clockNow()));
  nextNotify_ = now + kNotifyEvery;
}

}  // namespace kestle::mesh
