// Opens a tunnel for the tunnel tests in a process of its own, so that a test can choose its search
// path and privileges: tunnel_open CONFIG_JSON. Prints one JSON line, {"name":...} or
// {"error":...,"errno":...}, keeps the tunnel open until standard input ends, then closes it.
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include <nlohmann/json.hpp>

#include "internal/node/tunnel.h"

using namespace kestle;
using namespace kestle::mesh;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: tunnel_open CONFIG_JSON\n";
    return 2;
  }
  Config c;
  if (Error e = ParseConfig(argv[1], c)) {
    std::cerr << e.Text() << "\n";
    return 2;
  }
  auto t = OpenTunnel(c);
  nlohmann::json out;
  if (t) {
    out["name"] = (*t)->Name();
  } else {
    out["error"] = t.error().Text();
    const SysError* s = t.error().As<SysError>();
    out["errno"] = s ? s->code : 0;
  }
  std::cout << out.dump() << std::endl;
  char b;
  while (::read(0, &b, 1) > 0) {
  }
  if (t) {
    if (Error e = (*t)->Close()) {
      std::cerr << e.Text() << "\n";
      return 1;
    }
  }
  return 0;
}
