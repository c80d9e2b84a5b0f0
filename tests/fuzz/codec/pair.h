// The codecs of one link for the fuzz targets: node L sends to node P.
#pragma once

#include "internal/mesh/codec.h"

namespace kestle::mesh::fuzz {

inline IPAddr Addr(const char* s) { return *IPAddr::Parse(s); }

// At L, towards P.
inline Codec Sender(bool legacy) {
  return {Addr("10.77.1.1"), Addr("10.77.2.2"), Addr("fd11:2233:4455::a1"), Addr("fd11:2233:4455::b2"), legacy};
}
// At P, from L.
inline Codec Receiver(bool legacy) {
  Codec s = Sender(legacy);
  return {s.Peer4, s.Local4, s.Peer6, s.Local6, legacy};
}

}  // namespace kestle::mesh::fuzz
