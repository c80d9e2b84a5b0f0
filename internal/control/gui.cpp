// The `gui` command: start-up of the control web service, serving, and shutdown.
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "internal/base/flags.h"
#include "internal/base/netaddr.h"
#include "internal/control/engine_node.h"
#include "internal/control/httpserver.h"
#include "internal/control/remote.h"
#include "internal/control/sockdiag.h"
#include "internal/control/web.h"
#include "internal/mesh/radio.h"

namespace kestle::control {

namespace {

// The sample SSH target of the usage texts and the default of --remote. It sorts after "local", so the
// page, which opens on the first target, opens on this computer.
const char kDefaultRemote[] = "macbox";

std::string Trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t a = s.find_first_not_of(ws);
  if (a == std::string_view::npos) return "";
  size_t b = s.find_last_not_of(ws);
  return std::string(s.substr(a, b - a + 1));
}

std::vector<std::string> SplitTargets(std::string_view list) {
  std::vector<std::string> out;
  for (;;) {
    size_t comma = list.find(',');
    std::string piece = Trim(list.substr(0, comma));
    if (!piece.empty()) out.push_back(piece);
    if (comma == std::string_view::npos) return out;
    list.remove_prefix(comma + 1);
  }
}

// Only the user running the service, and root (who can read its memory anyway), may use it: the
// token would give any other local user the radio. A connection whose owner is unknown is refused.
bool OwnerOrRoot(peerOwners& owners, const AddrPort& local, const AddrPort& peer) {
  auto uid = owners.Of({local, peer});
  return uid && (*uid == geteuid() || *uid == 0);
}

}  // namespace

Error GUI(const Context& ctx, std::span<const std::string> args, std::function<void(std::string_view)> out) {
  FlagSet flags("gui");
  std::string* listen = flags.String("listen", "127.0.0.1:8777", "loopback control panel");
  std::string* remote = flags.String("remote", kDefaultRemote, "comma-separated SSH targets");
  std::string* state = flags.String("state", "", "private configuration file");
  if (Error e = flags.Parse(args)) return e;

  auto addr = AddrPort::Parse(*listen);
  if (!addr || !addr->ip.IsLoopback()) return Error("GUI must bind a literal loopback address");
  std::string path = *state;
  if (path.empty()) {
    auto p = defaultStatePath();
    if (!p) return p.error();
    path = *p;
  }

  webServer web(ctx, {.path = path,
                      .token = newToken(),
                      .host = *listen,
                      .nodes = newEngineNode,
                      .devices = mesh::Devices,
                      .remote = remoteAction});
  if (Error e = web.load(SplitTargets(*remote))) return e;

  peerOwners owners;
  httpServer server(
      {},
      {[&](const httplib::Request& req, httplib::Response& res) { return web.head(req, res); },
       [&](const httplib::Request& req, const std::string& body, httplib::Response& res) { web.body(req, body, res); },
       [&](const AddrPort& local, const AddrPort& peer) { return OwnerOrRoot(owners, local, peer); }},
      {{"Cache-Control", "no-store"},
       {"X-Content-Type-Options", "nosniff"},
       {"Content-Security-Policy",
        "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
        "frame-ancestors 'none'"}});
  if (Error e = server.Listen(*addr)) return e;

  std::string line = "Kestle Modem radio controls: http://" + *listen + "\n";
  if (out) {
    out(line);
  } else {
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
  }

  // From here on the local radio is stopped whenever GUI returns.
  struct stopLocal {
    manager& m;
    ~stopLocal() { (void)m.stop(); }
  } stopper{web.local()};

  std::stop_callback onEnd(ctx.Token(), [&] { server.Shutdown(std::chrono::seconds(5)); });
  return server.Serve();
}

}  // namespace kestle::control
