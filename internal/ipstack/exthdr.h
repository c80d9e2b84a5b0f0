// The IPv6 extension-header chain of an inbound packet, checked before lwIP sees it. lwIP 2.1.3 reads
// an extension header's length byte before it knows the packet holds it, and an option's length
// byte past its header's end; a packet that passes here gives it nothing to read out of bounds.
// Internal to the ipstack library.
#pragma once

#include "internal/base/bytes.h"

namespace kestle::ipstack {

// True when packet (a whole IPv6 packet) holds its header and payload length, and every hop-by-hop,
// routing, destination-options and fragment header that lwIP walks lies whole inside the payload,
// each option of an options header inside its header. The walk stops at the first other header.
// lwIP walks the first fragment of a fragmented packet again once the packet is reassembled, so
// the chain goes on through it and must end inside it. A later fragment must not name an extension
// header as its next header: lwIP takes the next header of whichever fragment came first, and a
// later fragment's would make it walk data of the first fragment that was never checked as headers.
bool ExtensionHeadersSound(ByteView packet);

}  // namespace kestle::ipstack
