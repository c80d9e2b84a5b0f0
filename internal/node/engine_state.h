// What an engine's loop shares with its callers (Snapshot, DialContext, the IP side's resolver): the
// status, discovery and the IP side to dial through, behind one lock that only this class takes. The
// loop alone changes discovery's peer table; every change of the status is one of the named steps
// below. Only the engine includes this.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/bytes.h"
#include "internal/base/conn.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/base/netaddr.h"
#include "internal/base/walltime.h"
#include "internal/mesh/config.h"
#include "internal/mesh/discovery.h"
#include "internal/node/engine.h"
#include "internal/node/engine_internal.h"

namespace kestle::mesh {

class engineState {
 public:
  // `config` has WithPublicChannel and WithNodeName applied. The status starts in state "starting".
  explicit engineState(const Config& config);

  // A copy of the status with "peers" and "gateway" from discovery at `now`.
  Status Snapshot(Time now);

  // Counts one status counter.
  void Count(uint64_t Status::*counter);
  // A valid runtime update: the sharing flag of the status and discovery's gateway settings.
  void Apply(const Update& u);
  void SetSerial(std::string serial);
  void SetInterface(std::string name);
  void SetQueued(int64_t frames);
  // The SOCKS5 listener listens on `socks`: the node is up.
  void Up(std::string socks);
  // The run ended: "stopped", or "failed" with `err` when it ended without being asked to.
  void Stopped(const Error& err, bool requested);

  // The radio refused a send (`text`); then either GaveUp on the frame, or a later Sent.
  void Refused(std::string text);
  void GaveUp();
  // The radio took a frame; a successful retry clears the last refusal.
  void Sent(bool retry);

  // This node's hello (or goodbye), one sequence number on.
  Bytes Hello(bool withdraw);
  // Discovery's handling of a received frame; a refused one is counted as dropped.
  Result<Discovery::Accepted> Accept(ByteView frame, Time now);
  void Expire(Time now);
  // Whether `gid` is in the peer table, and whether it shares its Internet connection.
  bool Knows(uint64_t gid);
  bool Shares(uint64_t gid);
  // Whether this node shares its Internet connection now.
  bool Sharing();

  // The IP side the node dials through while it runs; null outside a run.
  void SetDialer(std::shared_ptr<Dialer> d);
  // destination, dnsServer and routeDial (engine_internal.h) on the current state; Route also hands
  // out the IP side to dial through.
  Result<uint64_t> Destination(const IPAddr& ip, Time now);
  Result<AddrPort> DNSServer(Time now);
  Result<dialRoute> Route(std::string_view address, Time now, std::shared_ptr<Dialer>& through);

 private:
  const Config config_;
  Mutex mu_;
  Discovery discovery_ GUARDED_BY(mu_);
  Status status_ GUARDED_BY(mu_);
  std::shared_ptr<Dialer> dialer_ GUARDED_BY(mu_);
};

// Wakes the engine loop between its ticks: something was queued for it, or its context ended.
class loopWake {
 public:
  void Raise();
  // Waits until raised or for `tick` at most, and lowers the signal.
  void Wait(Duration tick);

 private:
  Mutex mu_;
  CondVar cv_;
  bool raised_ GUARDED_BY(mu_) = false;
};

}  // namespace kestle::mesh
