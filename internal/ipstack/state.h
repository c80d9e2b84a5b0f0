// Inner state of a Stack, shared with its connections so that a connection outliving its stack
// stays safe. Internal to the ipstack library.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "internal/base/bytes.h"
#include "internal/base/clock.h"
#include "internal/base/mutex.h"
#include "internal/base/netaddr.h"
#include "lwip/netif.h"

namespace kestle::ipstack {

// A connection registered with its stack, so that closing the stack ends it.
class Endpoint {
 public:
  virtual ~Endpoint() = default;
  // Core mutex held: let go of the lwIP control block and fail every pending and later call.
  virtual void StackClosedLocked() = 0;
};

struct StackState {
  TimeSource* time = &SystemTime();  // lwIP's clock and the connections' deadlines; fixed by New
  // Guarded by the core mutex (not annotated: see core.h).
  struct netif nif {};
  bool up = false;  // the netif is registered with lwIP; packets may be injected
  std::set<Endpoint*> endpoints;
  std::optional<IPAddr> addr4, addr6;  // first local address of each family
  int16_t minRtoTicks = 0;             // lwIP slow-timer ticks of 500 ms
  uint64_t tcpRetransmissions = 0;     // TCP segments sent again (timeout, fast retransmit, probe)
  // Makes the timer thread look again at lwIP's next timeout (after a sys_timeout sooner than it).
  std::function<void()> wakeTimers;
  // Peers towards which a TCP flow lost a segment, and when: new flows to them start with short
  // segments (tcp_conn.cpp).
  std::map<IPAddr, TimePoint> lossyPeers;

  // The outbound packet queue.
  Mutex qmu;
  CondVar qcv;
  std::deque<Bytes> outq GUARDED_BY(qmu);
  bool linkClosed GUARDED_BY(qmu) = false;
  bool txBlocked GUARDED_BY(qmu) = false;  // a TCP segment was refused for want of room
  uint64_t dropped GUARDED_BY(qmu) = 0;
};

// Converts errors of lwIP's raw API to error values.
Error LwipError(int8_t err);

}  // namespace kestle::ipstack
