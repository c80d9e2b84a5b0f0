// UDP ASSOCIATE: the SOCKS UDP request header that starts every relayed datagram (RFC 1928,
// section 7). The relay itself is Server::associate (udp.cpp).
#pragma once

#include "internal/socks/server.h"

namespace kestle::socks {

// One client datagram: RSV (00 00), FRAG (00), a SOCKS address and port, then the payload.
struct udpRequest {
  destination dst;
  ByteView payload;  // points into the datagram
};

// Reads the header of a client datagram. Fails for a datagram under 4 bytes, RSV or FRAG not 0 (no
// fragment support), an address readDestination refuses or cannot finish, and port 0.
Result<udpRequest> readUDPRequest(ByteView datagram);

}  // namespace kestle::socks
