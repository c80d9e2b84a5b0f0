// lwIP options of the userspace stack. lwIP runs without an OS layer (NO_SYS): one core mutex guards
// every call into it, and the stack's own timer thread runs its timeouts.
#ifndef KESTLE_LWIPOPTS_H
#define KESTLE_LWIPOPTS_H

#define NO_SYS 1
#define LWIP_TIMERS 1
#define SYS_LIGHTWEIGHT_PROT 0
#define LWIP_NETCONN 0
#define LWIP_SOCKET 0
#define LWIP_RAW 0
#define LWIP_STATS 0

// All memory comes from malloc, so the sanitizers see every allocation. lwIP's pool limits do not
// apply then; the allocator in core.cpp refuses what would take lwIP past kLwipHeapLimit, and lwIP
// handles that as an empty pool (drops the packet, reuses a TIME_WAIT connection, ...).
#define MEM_LIBC_MALLOC 1
#define MEMP_MEM_MALLOC 1
#define MEM_ALIGNMENT 8

// One virtual link without a link layer.
#define LWIP_ARP 0
#define LWIP_ETHERNET 0
#define LWIP_NETIF_LOOPBACK 0
#define LWIP_HAVE_LOOPIF 0
#define LWIP_NETIF_STATUS_CALLBACK 0
#define LWIP_NETIF_LINK_CALLBACK 0

#define LWIP_IPV4 1
// TTL and hop limit 64, as the mesh's header compression expects: lwIP's 255 would cost every packet
// a byte on the radio.
#define IP_DEFAULT_TTL 64
#define IP_FORWARD 0
#define IP_REASSEMBLY 1
#define IP_FRAG 1
#define LWIP_ICMP 1
#define LWIP_DHCP 0
#define LWIP_AUTOIP 0
#define LWIP_IGMP 0
#define LWIP_DNS 0

// IPv6 with fixed addresses: no autoconfiguration, router solicitation, duplicate address detection
// or MLD; nothing but our traffic leaves the link.
#define LWIP_IPV6 1
#define LWIP_IPV6_FORWARD 0
#define LWIP_IPV6_NUM_ADDRESSES 4
#define LWIP_IPV6_AUTOCONFIG 0
#define LWIP_IPV6_SEND_ROUTER_SOLICIT 0
#define LWIP_IPV6_DUP_DETECT_ATTEMPTS 0
#define LWIP_IPV6_MLD 0
#define LWIP_IPV6_DHCP6 0
#define LWIP_ND6_ALLOW_RA_UPDATES 0
#define LWIP_ICMP6 1
#define LWIP_IPV6_FRAG 1
#define LWIP_IPV6_REASS 1
#define IPV6_FRAG_COPYHEADER 1  // 64-bit pointers do not fit the fragment header
#define LWIP_IPV6_SCOPES 0

#define LWIP_UDP 1
#define LWIP_TCP 1
// The largest MTU a stack accepts is 4096; lwIP lowers the MSS to what the link's MTU allows.
#define TCP_MSS (4096 - 40)
// Receive window and send buffer: 8192 bytes, the default of the stack's 4096..16384 range.
#define TCP_WND 8192
#define TCP_SND_BUF 8192
#define TCP_SND_QUEUELEN 64
#define TCP_SNDQUEUELOWAT 8
#define TCP_SNDLOWAT 4096
#define LWIP_WND_SCALE 0
#define TCP_QUEUE_OOSEQ 1
// Out-of-order data kept per connection: one window, in at most 16 buffers (a flood of one-byte
// segments would otherwise keep thousands).
#define TCP_OOSEQ_MAX_BYTES TCP_WND
#define TCP_OOSEQ_MAX_PBUFS 16
#define LWIP_TCP_SACK_OUT 1
// Keepalive on every connection (tcp_conn.cpp): after 2 minutes without a segment from the peer, up
// to 4 probes 30 s apart; a peer that answers none is taken as gone 4 minutes after it was last
// heard, and the connection ends with a reset. A live idle connection costs one probe and its
// acknowledgement per 2 minutes: 60 radio messages per idle hour.
#define LWIP_TCP_KEEPALIVE 1
#define TCP_KEEPIDLE_DEFAULT 120000UL
#define TCP_KEEPINTVL_DEFAULT 30000UL
#define TCP_KEEPCNT_DEFAULT 4U
// A listening port holds at most 16 connections that have not finished the handshake; further SYNs
// are dropped until one finishes or times out.
#define TCP_LISTEN_BACKLOG 1
#define TCP_DEFAULT_LISTEN_BACKLOG 16
#define LWIP_CALLBACK_API 1
#define LWIP_RANDOMIZE_INITIAL_LOCAL_PORTS 1
// The gateway binds one pcb per flow to the address a node asked for; flows may share it.
#define SO_REUSE 1

// Hooks: unpredictable initial sequence numbers, the inbound packet seam, a guard for TCP segments
// that lwIP mishandles, and the count of retransmitted segments.
#define LWIP_HOOK_FILENAME "lwip_hooks.h"
#define LWIP_HOOK_TCP_ISN(local_ip, local_port, remote_ip, remote_port) \
  kestle_lwip_tcp_isn(local_ip, local_port, remote_ip, remote_port)
#define LWIP_HOOK_IP4_INPUT(pbuf, input_netif) kestle_lwip_ip_input_hook(pbuf, input_netif)
#define LWIP_HOOK_IP6_INPUT(pbuf, input_netif) kestle_lwip_ip_input_hook(pbuf, input_netif)
#define LWIP_HOOK_TCP_INPACKET_PCB(pcb, hdr, optlen, opt1len, opt2, p) \
  (kestle_lwip_tcp_inpacket(pcb, hdr, optlen, opt1len, opt2, p) ? ERR_VAL : ERR_OK)
// Adds no options: sees every TCP segment lwIP sends, to count retransmissions.
#define LWIP_HOOK_TCP_OUT_ADD_TCPOPTS(p, hdr, pcb, opts) kestle_lwip_tcp_out(p, hdr, pcb, opts)

#endif
