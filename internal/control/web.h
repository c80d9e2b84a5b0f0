// The control web service: the page and the JSON API that the page and `ctl` use to connect,
// disconnect and reconfigure the radio of this computer (target "local", on the manager) and of the
// SSH targets (through the remote control). Every saved configuration lives in the state file.
//
// Access rules, in order: the Host header must be the listen address exactly; an Origin, when sent,
// must be the service's own; every method but GET must carry the run's token in "X-Kestle-Token".
//
// Locking: `mu` guards `configs` and serialises saves of the state file; it is never held while
// talking to the manager or to ssh. `targets`, `path`, `token` and `host` never change.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/control/manager.h"
#include "internal/control/state.h"

namespace kestle::control {

inline constexpr std::string_view kLocalTarget = "local";

// The control panel page (page.html, embedded at build time).
extern const std::string_view kPage;

// Performs an action on an SSH target (remoteAction in the product).
using remoteFunc = std::function<Result<nlohmann::ordered_json>(const Context&, std::string_view host,
                                                                std::string_view action, const mesh::Config&)>;

// The candidate radio serial devices of this computer (mesh::Devices in the product).
using deviceScan = std::function<std::vector<std::string>()>;

// The token: 32 bytes of the system's random source as 64 lowercase hexadecimal characters.
std::string newToken();

// Equal texts, compared in time that does not depend on where they differ.
bool sameToken(std::string_view a, std::string_view b);

class webServer {
 public:
  struct settings {
    std::string path;   // the state file
    std::string token;  // the control token
    std::string host;   // the listen text, the only Host accepted
    std::string os = "linux";
    nodeFactory nodes;   // makes the local radio's node (required)
    deviceScan devices;  // lists this computer's radio devices (required)
    remoteFunc remote;
  };
  webServer(Context ctx, settings s);

  // Start-up steps 7 to 12: reads the state file, adds the missing configurations, forgets the
  // targets not given, applies the public channel and saves.
  Error load(std::span<const std::string> remotes);

  // The request handling of the HTTP server (see httpServer): `head` answers every request that
  // needs no body; `body` finishes the POSTs of start, update and save.
  bool head(const httplib::Request& req, httplib::Response& res);
  void body(const httplib::Request& req, const std::string& body, httplib::Response& res);

  manager& local() { return local_; }
  configMap savedConfigs();

 private:
  // Performs a read-only action, or a POSTed one with the configuration already saved.
  void control(const std::string& target, const std::string& action, const mesh::Config& c, httplib::Response& res);

  const Context ctx_;
  manager local_;
  Mutex mu;
  configMap configs GUARDED_BY(mu);
  std::set<std::string> targets;  // fixed by load, before the server serves: read without mu
  const std::string path_, token_, host_, os_;
  const deviceScan devices_;
  const remoteFunc remote_;
};

// The `gui` command: options, then serves until `ctx` ends (the command line ends it on SIGINT and
// SIGTERM). Everything it starts has stopped when it returns.
Error GUI(const Context& ctx, std::span<const std::string> args, std::function<void(std::string_view)> out = {});

}  // namespace kestle::control
