/*
 * Checks the seven engine parts in a fixed order and names the first one missing, so an engine is
 * never built without its clock, random source, dialer or any opener.
 */
#include "internal/node/parts.h"

namespace kestle::mesh {

Error CheckParts(const Parts& p) {
  const std::pair<bool, const char*> parts[] = {
      {p.Time != nullptr, "time"},        {bool(p.Random), "random"}, {p.Host != nullptr, "host dialer"},
      {bool(p.Radio), "radio"},           {bool(p.IP), "IP side"},    {bool(p.Device), "packet device"},
      {bool(p.Listen), "SOCKS listener"},
  };
  for (const auto& [present, name] : parts)
    if (!present) return Error(std::string("incomplete engine parts: ") + name);
  return {};
}

}  // namespace kestle::mesh
