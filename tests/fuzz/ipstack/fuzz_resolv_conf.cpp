// The gateway's reading of resolv.conf: any file gives the first usable nameserver as "address:53"
// (IPv6 in brackets) or "gateway has no configured DNS resolver".
#include <cstdint>
#include <cstdlib>

#include "internal/base/netaddr.h"
#include "internal/ipstack/gateway.h"
#include "tests/fuzz/fuzz_io.h"

using namespace kestle;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::ScratchFile file("kestle-fuzz-resolv-conf");
  file.Set(std::string_view(reinterpret_cast<const char*>(data), size));
  auto dns = ipstack::hostDNS(file.Path().c_str());
  if (!dns) {
    if (dns.error().Text() != "gateway has no configured DNS resolver") std::abort();
    return 0;
  }
  auto ap = AddrPort::Parse(*dns);
  if (!ap || ap->port != 53) std::abort();
  return 0;
}
