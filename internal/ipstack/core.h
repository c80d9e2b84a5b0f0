// The lwIP core shared by every Stack of the process. lwIP keeps global state, so there is one core
// mutex around every call into it; lwIP's callbacks run with it held. Internal to the ipstack library.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

#include "internal/base/bytes.h"
#include "internal/base/clock.h"
#include "internal/base/netaddr.h"
#include "lwip/ip_addr.h"
#include "lwip/tcp.h"

namespace kestle::ipstack::core {

// The mutex that owns lwIP. Lock order: core mutex before any connection or queue mutex.
// It stays a plain std::mutex, outside the thread-safety analysis: lwIP calls back through C function
// pointers with it held, which the analysis cannot follow, so what it guards is marked in comments.
std::mutex& Mutex();

// Initialises lwIP once per process (core mutex held).
void InitOnce();
// Core mutex held: lwIP's clock (sys_now) reads `time` from now on, carrying on from its last reading
// so that timers set on the previous clock stay in order.
void SetTime(TimeSource& time);

// The inbound packet seam: called for every packet injected into the stack, core mutex held, before
// lwIP parses it. Returning true takes the packet away from lwIP. Empty: every packet goes to lwIP.
using InputHook = std::function<bool(ByteView packet)>;
void SetInputHook(InputHook hook);  // core mutex held

// Splits the first unsent segment of `pcb` at `size` bytes, as lwIP's tcp_split_unsent_seg does
// (core mutex held). lwIP 2.1.3 gives the remainder the segment's FIN and PSH but leaves them on the
// first part too, so a segment that ended the stream would announce the end `size` bytes early and
// the receiver would drop the rest: here only the remainder keeps them.
err_t SplitUnsentSegment(tcp_pcb* pcb, u16_t size);

// Mends two faults of lwIP 2.1.3's persist timer (core mutex held; call it before lwIP's timers run):
// - lwIP sends a window probe's byte from the send queue and leaves the timer running when the peer
//   acknowledges that byte while still offering no window, though the queue is then empty; the timer
//   has nothing to probe, and lwIP asserts on it. Such timers are stopped.
// - When the first queued segment is larger than the peer's open window, the timer splits it with
//   the fault above; a segment that ends the stream is split here first, at the window.
void MendPersistTimers();

// Where lwIP's TCP output hook counts segments sent again (core mutex held): the running stack's
// counter, nullptr while no stack is up. The stack sets it, so the core never looks into a stack.
void CountRetransmissionsIn(uint64_t* counter);

// Blocks lwIP has taken from the heap and not given back, and their bytes (at most kHeapLimit, which
// the stack publishes as kLwipHeapLimit).
extern std::atomic<int64_t> liveAllocations;
extern std::atomic<int64_t> heapBytes;
inline constexpr int64_t kHeapLimit = 16 << 20;

ip_addr_t ToLwip(const IPAddr& ip);  // IPv4-mapped addresses stay IPv6
IPAddr FromLwip(const ip_addr_t& ip);

}  // namespace kestle::ipstack::core
