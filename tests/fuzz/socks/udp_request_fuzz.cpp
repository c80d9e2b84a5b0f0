// The UDP request header parser on arbitrary datagrams: accepted headers are exactly RSV/FRAG zero, a
// readable address, a non-zero port, and a payload that is the rest of the datagram.
#include "internal/socks/udp.h"

using namespace kestle;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteView in(data, size);
  auto req = socks::readUDPRequest(in);
  if (!req) return 0;
  if (size < 4 || data[0] != 0 || data[1] != 0 || data[2] != 0 || req->dst.port == 0) __builtin_trap();
  if (req->payload.data() + req->payload.size() != data + size) __builtin_trap();
  size_t header = size - req->payload.size();
  // Re-encoding the header gives the same bytes for IPv4 and names.
  Bytes again = {0, 0, 0};
  if (data[3] == 0x01) {
    Bytes a = socks::encodeAddress(AddrPort{*IPAddr::Parse(req->dst.host), req->dst.port});
    again.insert(again.end(), a.begin(), a.end());
  } else if (data[3] == 0x03) {
    again.push_back(0x03);
    again.push_back(static_cast<uint8_t>(req->dst.host.size()));
    again.insert(again.end(), req->dst.host.begin(), req->dst.host.end());
    AppendBE(again, req->dst.port, 2);
  } else if (data[3] == 0x04) {
    if (header != 3 + 1 + 16 + 2) __builtin_trap();
    return 0;
  } else {
    __builtin_trap();
  }
  if (again.size() != header || !std::equal(again.begin(), again.end(), data)) __builtin_trap();
  return 0;
}
