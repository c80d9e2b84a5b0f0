// Functions that lwIP calls through its hooks; defined in core.cpp.
#ifndef KESTLE_LWIP_HOOKS_H
#define KESTLE_LWIP_HOOKS_H

#include "lwip/arch.h"
#include "lwip/ip_addr.h"

#ifdef __cplusplus
extern "C" {
#endif

struct pbuf;
struct netif;
struct tcp_pcb;
struct tcp_hdr;

// RFC 6528: a keyed hash of the connection's addresses and ports plus a 4-microsecond clock.
u32_t kestle_lwip_tcp_isn(const ip_addr_t* local_ip, u16_t local_port, const ip_addr_t* remote_ip, u16_t remote_port);
// Sees every inbound IPv4 and IPv6 packet before lwIP takes it; nonzero when it consumed the packet.
int kestle_lwip_ip_input_hook(struct pbuf* p, struct netif* input_netif);
// Sees every inbound TCP segment that has found its connection or listening port (p holds the
// payload, the options are optlen bytes: opt1len after the header, the rest at opt2 when not null);
// nonzero drops it. Keeps away segments that lwIP mishandles (see tcpguard.h).
int kestle_lwip_tcp_inpacket(struct tcp_pcb* pcb, struct tcp_hdr* hdr, u16_t optlen, u16_t opt1len, u8_t* opt2,
                             struct pbuf* p);

// Sees every TCP segment lwIP sends, its header filled but for the checksum, before the connection's
// next sequence number moves past it (pcb may be null or a listening pcb); returns opts unchanged.
// Counts the segments that carry sequence space sent before: retransmissions.
u32_t* kestle_lwip_tcp_out(struct pbuf* p, struct tcp_hdr* hdr, const struct tcp_pcb* pcb, u32_t* opts);

#ifdef __cplusplus
}
#endif

#endif
