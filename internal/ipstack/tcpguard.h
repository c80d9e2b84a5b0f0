// Inbound TCP segments that lwIP 2.1.3 mishandles, recognised before it takes them. Internal to the
// ipstack library; the lwIP hook that applies it is in core.cpp.
#pragma once

#include <cstdint>

#include "internal/base/bytes.h"

namespace kestle::ipstack {

// Whether a segment with sequence number seqno and length tcplen (payload, plus one when SYN or FIN
// is set, as lwIP counts; more than zero) may go to a connection that expects rcvNxt next and has rcvWnd bytes of
// receive window. Two kinds are refused:
// - one whose start lies so far before rcvNxt that lwIP's test for trimming it wraps round: lwIP
//   then trims by 2^31 (truncated to 16 bits) and takes it as the next in order, so a FIN alone,
//   its sequence number 2^31 behind, closes the connection;
// - one that arrives out of order and reaches past the window's right edge: lwIP queues it whole,
//   and when the gap before it fills its window count goes below zero and wraps, so the peer may
//   send without limit.
// A peer that keeps to the protocol never sends either.
bool SegmentAcceptable(uint32_t rcvNxt, uint32_t rcvWnd, uint32_t seqno, uint32_t tcplen);

// Whether a segment whose sequence space, leaving out a FIN of its own, ends before `end` reaches past
// a FIN that lwIP holds out of order at sequence number `fin`. lwIP copies a FIN it holds onto an
// in-order segment that covers it, so that segment then counts one more than it carries: filling the
// window, it makes the window count wrap. A peer never sends data after its FIN.
bool PastQueuedFin(uint32_t end, uint32_t fin);

// Whether TCP options hold together: each option but End and No-operation has a length byte inside
// the options and a length of at least 2 that ends inside them. lwIP 2.1.3 reads an option's length
// byte without checking that it lies inside the options, past the end of the packet.
bool TCPOptionsSound(ByteView options);

// Whether sound options (TCPOptionsSound) hold a maximum segment size. lwIP 2.1.3 takes one from any
// segment, also on an established connection: a smaller size there leaves its send queue sized for
// the old one, which its own checks then find inconsistent. The option belongs in a SYN alone.
bool HasMSSOption(ByteView options);

}  // namespace kestle::ipstack
