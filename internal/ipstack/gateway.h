// The Internet gateway of a sharing node: it makes the userspace stack accept TCP connections and UDP
// flows that other mesh nodes open towards any address, opens a matching connection from the host's
// own network stack to the real destination, and copies data both ways. DNS flows to the stack's own
// addresses on port 53 go to the host's nameserver from /etc/resolv.conf.
//
// Created once per run with Stack::NewGateway, disabled; Set switches sharing on and off, Close ends it
// for good. The switch hands every flow a lease (a Context); cancelling the lease closes both of the
// flow's connections, and it is the only signal that stops flows from outside.
//
// What the gateway refuses to reach, whatever a mesh node asks (answered with a TCP reset, or a UDP
// datagram dropped, and no host connection attempted): loopback, unspecified, link-local,
// multicast and broadcast addresses, private networks (10/8, 172.16/12, 192.168/16, 100.64/10,
// fc00::/7), the deprecated IPv4-compatible ::/96, the mesh's own ranges (10.77/16, 10.78/16, the
// /48 of the stack's IPv6 addresses, the stack's own addresses but for DNS), every address of the
// host's own interfaces (read afresh for each flow, so it follows address changes; a connection to
// one would come from the host itself), and the IPv4-mapped forms of all of these. A sharing node is
// reachable by any radio in range; it is an exit to the Internet, not into the host or its networks.
// The DNS redirect is the gateway's own choice and may go to a loopback or private nameserver; a UDP
// flow through it ends as soon as every query it carried has its answer relayed (or after
// kGatewayDNSIdle without a datagram), so lookups do not hold the 32 flows.
//
// Threading. The stack calls the gateway from its input hook with lwIP's core mutex held: the hook
// parses the packet, refuses, takes a slot, starts a flow's task or hands the packet to lwIP, and never
// blocks. Each flow runs in a task of its own (a TCP flow copies one direction on a second task, a
// UDP flow answers on a second task); Set, Close and the flows may run on any threads.
// Lock order: core mutex, then the gateway's switch mutex, then a flow's own mutex. A lease is never
// cancelled with either of the first two held (cancelling closes connections, which takes the core
// mutex), so Set and Close cancel after letting go of the switch mutex.
// Lifetime: Close (also run by the destructor) waits for every flow. The stack may be closed before
// or after the gateway; closing the stack ends every flow's stack side, and the gateway then refuses
// everything until it is destroyed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "internal/base/conn.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/netaddr.h"

namespace kestle::ipstack {

inline constexpr int kGatewayFlows = 32;            // TCP and UDP flows at once
inline constexpr int kGatewayConnectAttempts = 16;  // TCP connection attempts handled at once
inline constexpr uint32_t kGatewayWindow = 8192;    // receive window of accepted TCP connections
inline constexpr Duration kGatewayTCPConnect = std::chrono::seconds(20);
inline constexpr Duration kGatewayUDPConnect = std::chrono::seconds(10);
inline constexpr Duration kGatewayUDPIdle = std::chrono::seconds(180);  // per direction
inline constexpr Duration kGatewayDNSIdle = std::chrono::seconds(5);    // the same for the DNS redirect
inline constexpr size_t kGatewayMaxDatagram = 1232;                     // larger ones are dropped, not truncated
inline constexpr size_t kGatewayCopyBuffer = 1024;                      // per TCP direction
inline constexpr uint16_t kDNSPort = 53;

// The limits a gateway runs with: the fixed values above unless a test needs them shorter.
struct GatewayOptions {
  int flows = kGatewayFlows;
  int connectAttempts = kGatewayConnectAttempts;
  Duration tcpConnect = kGatewayTCPConnect;  // host dial, and the mesh side's handshake after it
  Duration udpConnect = kGatewayUDPConnect;
  Duration udpIdle = kGatewayUDPIdle;
  Duration dnsIdle = kGatewayDNSIdle;
  // Dials from the host's own network stack; nullptr: the operating system (SystemDialer).
  Dialer* host = nullptr;
};

// The endpoint identity of an incoming flow, as the stack sees it: local is the address and port the
// mesh node asked for, remote the mesh node's own.
struct FlowID {
  AddrPort local, remote;
};

class Gateway {
 public:
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // Switches sharing on or off; switching off, or on again, ends every running flow. No effect after
  // Close or when the state does not change.
  void Set(bool enabled);
  // Switches sharing off for good and waits until every flow has ended. A second call returns at once.
  void Close();
  // Flows holding a slot right now (diagnostics and tests).
  int Flows() const;

  struct Inner;  // gateway.cpp

 private:
  friend class Stack;
  explicit Gateway(std::shared_ptr<Inner> in) : in_(std::move(in)) {}
  std::shared_ptr<Inner> in_;
};

// Inside the gateway (declared here for its tests).

// The host's DNS server from /etc/resolv.conf (or `path`), read on every call, as "address:53"
// ("[v6]:53"); the first "nameserver" line whose address parses wins. A read error is returned unchanged.
Result<std::string> hostDNS(const char* path = "/etc/resolv.conf");

// Copies a to b and b to a through 1024-byte buffers until both directions have ended (CopyBothWays:
// a direction whose source ends half-closes its destination, or closes it when it cannot half-close;
// a failing direction closes both connections).
void copyBoth(Conn& a, Conn& b);

}  // namespace kestle::ipstack
