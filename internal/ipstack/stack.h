// The node's userspace TCP/IP stack: IPv4, IPv6, TCP, UDP, ICMP on one virtual link (interface 1)
// whose packets the engine carries over the mesh. Built on lwIP; see state.h for the inner layout.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/conn.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/base/netaddr.h"
#include "internal/ipstack/link.h"

namespace kestle::ipstack {

inline constexpr uint16_t kNIC = 1;  // the one network interface
inline constexpr uint32_t kMinMTU = 1280;
inline constexpr uint32_t kMaxMTU = 4096;
inline constexpr size_t kOutboundQueue = 32;        // packets
inline constexpr size_t kOutboundDatagramRoom = 8;  // of them, slots that TCP segments leave free
inline constexpr size_t kTCPBufferMin = 4096;       // TCP send and receive buffers
inline constexpr size_t kTCPBufferDefault = 8192;
inline constexpr size_t kTCPBufferMax = 16384;
inline constexpr uint16_t kProtoIPv4 = 0x0800;
inline constexpr uint16_t kProtoIPv6 = 0x86DD;

// The stack's endpoint address form.
struct EndpointAddress {
  uint16_t NIC = 0;
  Bytes Addr;  // 4 or 16 bytes
  uint16_t Port = 0;
  friend bool operator==(const EndpointAddress&, const EndpointAddress&) = default;
};
// Interface 1, the address bytes (an IPv4 address as 4 bytes), the port.
EndpointAddress FullAddress(const AddrPort& ap);

// Heap blocks lwIP holds right now. lwIP's own timers keep a fixed few between stacks; everything
// else is given back by Close. For tests and diagnostics.
int64_t LwipAllocations();
// Bytes lwIP holds right now, and the most it may hold: an allocation that would go past it fails.
int64_t LwipHeapBytes();
inline constexpr int64_t kLwipHeapLimit = 16 << 20;

// The network protocol number of a raw IP packet: IPv6 when the first nibble is 6, else IPv4.
uint16_t NetworkProtocol(ByteView packet);

// Chooses the DNS server for each connection the resolver opens.
using SelectServer = std::function<Result<AddrPort>()>;

// Sees every injected packet before lwIP takes it (see SetInputHook).
using InputHook = std::function<bool(ByteView packet)>;

class Resolver;
struct StackState;
class Gateway;
struct GatewayOptions;

class Stack final : public IPSide {
 public:
  // addrs: the stack's own addresses as text (each kept as /32 or /128); mtu 1280..4096; minRTO
  // 0 < minRTO <= 60 s; dns: "IP:port" of a DNS server reached through this stack, or empty. lwIP's
  // timers and the connections' deadlines run on `time`, which must outlive the stack.
  static Result<std::unique_ptr<Stack>> New(const std::vector<std::string>& addrs, uint32_t mtu, Duration minRTO,
                                            std::string_view dns, TimeSource& time = SystemTime());
  ~Stack() override;
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  // Ends every connection, wakes the reader of outbound packets and stops the stack's worker. Only
  // the first call acts; safe from any thread. Afterwards lwIP is ready for the next New.
  void Close() override;

  // network: tcp, tcp4, tcp6, udp, udp4, udp6; address: "host:port", the host an IP literal or a
  // name looked up with the attached resolver.
  Result<ConnPtr> DialContext(const Context& ctx, std::string_view network, std::string_view address) override;
  // The same for one IP address and port.
  Result<ConnPtr> dialIP(const Context& ctx, std::string_view network, const AddrPort& addr);

  // Attaches a resolver that asks selectServer for its server on every connection it opens; it
  // replaces the resolver of New.
  void SetMeshResolver(SelectServer selectServer);

  // Link operations of the engine. ReadOutbound waits for the next packet the stack sends; it fails
  // with the context's error when ctx ends first, and with ErrNetClosed once the stack is closed.
  Result<Bytes> ReadOutbound(const Context& ctx) override;
  // Hands one inbound IP packet to the stack; protocol is NetworkProtocol(packet). Packets that do
  // not match it, or carry loopback addresses, are dropped.
  void InjectInbound(uint16_t protocol, ByteView packet) override;

  // The gateway's seam: hook sees every injected packet, with lwIP's core lock held, before lwIP
  // takes it; returning true takes the packet away from lwIP. The hook must not block or call back
  // into the stack. Empty removes it.
  void SetInputHook(InputHook hook);

  // The Internet gateway on this stack (gateway.h), disabled until its Set(true); ctx is the engine's
  // context, from which every lease derives. Takes the input hook; one gateway per stack.
  Result<std::unique_ptr<Gateway>> NewGateway(const Context& ctx);
  Result<std::unique_ptr<Gateway>> NewGateway(const Context& ctx, const GatewayOptions& opts);

  uint32_t MTU() const { return mtu_; }
  // Outbound packets lost to a full queue: datagrams (UDP, ICMP) and TCP resets. Other TCP segments
  // wait in lwIP until the reader makes room, and are not counted.
  uint64_t OutboundDropped() const;
  // TCP segments sent again because their data, SYN or FIN was not acknowledged in time (timeout,
  // fast retransmit, a zero-window probe of data already sent). Not counted: a segment the link
  // refused for want of room, which lwIP sends as soon as there is room.
  uint64_t TCPRetransmissions() const;

 private:
  Stack() = default;
  Error init(const std::vector<std::string>& addrs, Duration minRTO);
  std::shared_ptr<Resolver> resolver() const;

  std::shared_ptr<StackState> state_;  // lwIP netif, link queue, open connections
  uint32_t mtu_ = 0;
  mutable Mutex mu_;
  std::shared_ptr<Resolver> resolver_ GUARDED_BY(mu_);
  std::once_flag close_;
  struct Worker;
  std::unique_ptr<Worker> worker_;
};

}  // namespace kestle::ipstack
