/*
 * Keeps the engine's status, discovery and current dialer behind mu_, and each public method takes
 * the lock for exactly one step, so the loop and callers on other threads never see half of a
 * change. Snapshot copies the status and fills peers and gateway from discovery at the given time.
 * The setters and counters change status fields, Hello, Accept and Expire pass through to
 * discovery, and Destination, DNSServer and Route run the free routing functions on the locked
 * state. loopWake is a separate latch: Raise sets a flag and notifies, and Wait sleeps until the
 * flag is up or the tick passes, then lowers it.
 */
#include "internal/node/engine_state.h"

#include "internal/mesh/address.h"

namespace kestle::mesh {

// Only fields known from the config are set here; Serial, Interface and SOCKS stay empty until
// SetSerial, SetInterface and Up fill them during start.
engineState::engineState(const Config& config) : config_(config), discovery_(NewDiscovery(config)) {
  const NodeAddrs self = config.Address(config.GID);
  status_.Name = config.NodeName;
  status_.DNSName = IdentityName(config.GID);
  status_.Native = config.NativeInterface;
  status_.State = kStateStarting;
  status_.GID = config.GID;
  status_.IPv4 = self.IPv4.String();
  status_.IPv6 = self.IPv6.String();
  status_.Internet = config.ShareInternet;
}

Status engineState::Snapshot(Time now) {
  MutexLock l(mu_);
  Status s = status_;
  s.Peers = discovery_.List(now);
  s.Gateway = discovery_.Gateway(now);
  return s;
}

// The argument selects a uint64_t field of Status by pointer to member, so one locked method
// serves every counter.
void engineState::Count(uint64_t Status::*counter) {
  MutexLock l(mu_);
  ++(status_.*counter);
}

// The sharing flag is written to both the status and discovery's config under one lock, so Sharing
// and Route never disagree with what discovery uses.
void engineState::Apply(const Update& u) {
  MutexLock l(mu_);
  status_.Internet = u.ShareInternet;
  discovery_.Config.ShareInternet = u.ShareInternet;
  discovery_.Config.GatewayPriority = u.GatewayPriority;
  discovery_.Config.PreferredGateway = u.PreferredGateway;
}

void engineState::SetSerial(std::string serial) {
  MutexLock l(mu_);
  status_.Serial = std::move(serial);
}

void engineState::SetInterface(std::string name) {
  MutexLock l(mu_);
  status_.Interface = std::move(name);
}

void engineState::SetQueued(int64_t frames) {
  MutexLock l(mu_);
  status_.QueuedFrames = frames;
}

void engineState::Up(std::string socks) {
  MutexLock l(mu_);
  status_.SOCKS = std::move(socks);
  status_.State = kStateUp;
}

// State becomes "stopped" first and is overwritten with "failed" only for an unrequested error;
// otherwise the Error text from an earlier Refused is left as it was.
void engineState::Stopped(const Error& err, bool requested) {
  MutexLock l(mu_);
  status_.State = kStateStopped;
  status_.Interface.clear();
  status_.QueuedFrames = 0;
  if (err && !requested) {
    status_.State = kStateFailed;
    status_.Error = err.Text();
  }
}

void engineState::Refused(std::string text) {
  MutexLock l(mu_);
  ++status_.Rejected;
  status_.Error = std::move(text);
}

// A frame given up on counts both as a send failure and as dropped.
void engineState::GaveUp() {
  MutexLock l(mu_);
  ++status_.SendFailures;
  ++status_.Dropped;
}

void engineState::Sent(bool retry) {
  MutexLock l(mu_);
  ++status_.TXFrames;
  if (retry) status_.Error.clear();
}

// Hello changes discovery (its sequence number), so even this read-like call needs the lock.
Bytes engineState::Hello(bool withdraw) {
  MutexLock l(mu_);
  return discovery_.Hello(withdraw);
}

Result<Discovery::Accepted> engineState::Accept(ByteView frame, Time now) {
  MutexLock l(mu_);
  auto a = discovery_.Accept(frame, now);
  // A frame discovery rejects is counted before the error is handed back unchanged.
  if (!a) ++status_.Dropped;
  return a;
}

void engineState::Expire(Time now) {
  MutexLock l(mu_);
  discovery_.Expire(now);
}

bool engineState::Knows(uint64_t gid) {
  MutexLock l(mu_);
  return discovery_.Peers.contains(gid);
}

bool engineState::Shares(uint64_t gid) {
  MutexLock l(mu_);
  auto it = discovery_.Peers.find(gid);
  return it != discovery_.Peers.end() && it->second.Internet;
}

bool engineState::Sharing() {
  MutexLock l(mu_);
  return status_.Internet;
}

void engineState::SetDialer(std::shared_ptr<Dialer> d) {
  MutexLock l(mu_);
  dialer_ = std::move(d);
}

Result<uint64_t> engineState::Destination(const IPAddr& ip, Time now) {
  MutexLock l(mu_);
  return destination(config_, discovery_, ip, now);
}

Result<AddrPort> engineState::DNSServer(Time now) {
  MutexLock l(mu_);
  return dnsServer(discovery_, now);
}

// The route and the dialer are read under the same lock, so they belong to the same moment;
// `through` is null outside a run, after shutdown's SetDialer(nullptr).
Result<dialRoute> engineState::Route(std::string_view address, Time now, std::shared_ptr<Dialer>& through) {
  MutexLock l(mu_);
  auto r = routeDial(config_, discovery_, status_.Internet, address, now);
  through = dialer_;
  return r;
}

// The flag is set under the lock and the notify happens after it is released; a Raise that comes
// before Wait is not lost, because the flag stays up.
void loopWake::Raise() {
  {
    MutexLock l(mu_);
    raised_ = true;
  }
  cv_.notify_one();
}

// The predicate makes Wait return at once if already raised and ignore spurious wakeups; the flag
// is lowered on both return paths, so several Raises between two waits give a single wake.
void loopWake::Wait(Duration tick) {
  MutexLock l(mu_);
  cv_.wait_for(l, tick, [&]() REQUIRES(mu_) { return raised_; });
  raised_ = false;
}

}  // namespace kestle::mesh
