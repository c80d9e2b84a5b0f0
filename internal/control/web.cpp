/*
 * Serves the local control web page and its JSON API. head() vets each request (exactly one
 * matching Host header, Origin if present, the token header for anything but GET) and answers what
 * needs no body. It returns false only for a POST whose action takes a body, leaving that request
 * to body(). body() decodes a Config over the saved one, validates and saves it under mu, then
 * runs the action. control() passes remote targets to the injected remote function and runs local
 * ones on the local engine. Every answer is a status code with either plain text or one JSON line.
 */
#include "internal/control/web.h"

#include <pwd.h>
#include <unistd.h>

#include <filesystem>

#include "internal/base/bytes.h"
#include "internal/base/crypto.h"
#include "internal/base/json.h"
#include "internal/control/httpserver.h"

namespace kestle::control {

namespace {

const char kTextType[] = "text/plain; charset=utf-8";
const char kJSONType[] = "application/json";
const char kTokenHeader[] = "X-Kestle-Token";
const char kPlaceholder[] = "CONTROL_TOKEN";

void Plain(httplib::Response& res, int status, std::string_view message) {
  res.status = status;
  // A line feed is added to every plain-text answer.
  res.set_content(std::string(message) + "\n", kTextType);
}

void Reply(httplib::Response& res, const std::string& jsonLine) {
  res.status = 200;
  res.set_content(jsonLine, kJSONType);
}

// Failed actions answer status 400 with {"error": message}, not a plain-text body.
void Fault(httplib::Response& res, const Error& e) {
  nlohmann::json j;
  j["error"] = e.Text();
  res.status = 400;
  res.set_content(JSONLine(j), kJSONType);
}

void OK(httplib::Response& res) {
  nlohmann::json j;
  j["ok"] = true;
  Reply(res, JSONLine(j));
}

bool ReadOnly(std::string_view action) { return action == "status" || action == "devices" || action == "profile"; }
bool TakesBody(std::string_view action) { return action == "start" || action == "update" || action == "save"; }

// The login name of the user running the service, or "".
std::string UserName() {
  // If the passwd entry does not fit in 16384 bytes, getpwuid_r fails and the name is empty.
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return "";
  return found->pw_name;
}

// "kestle-radio-mosh" beside the running program.
std::string MoshLauncher() {
  std::error_code ec;
  // If /proc/self/exe cannot be read, the launcher path is empty.
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "";
  return (self.parent_path() / "kestle-radio-mosh").string();
}

std::string Page(std::string_view token) {
  std::string page(kPage);
  // The next search starts after the inserted token, so a token that contained the placeholder
  // would not be replaced again.
  for (size_t at = page.find(kPlaceholder); at != std::string::npos; at = page.find(kPlaceholder, at + token.size()))
    page.replace(at, sizeof kPlaceholder - 1, token);
  return page;
}

}  // namespace

std::string newToken() {
  uint8_t b[32];
  // 32 random bytes give a 64-character hex token.
  RandomBytes(b);
  return Hex(ByteView(b, sizeof b));
}

// The comparison time does not depend on where the two tokens first differ.
bool sameToken(std::string_view a, std::string_view b) { return ConstantTimeEqual(View(a), View(b)); }

webServer::webServer(Context ctx, settings s)
    : ctx_(std::move(ctx)),
      local_(s.os, std::move(s.nodes)),
      targets{std::string(kLocalTarget)},
      path_(std::move(s.path)),
      token_(std::move(s.token)),
      host_(std::move(s.host)),
      os_(std::move(s.os)),
      devices_(std::move(s.devices)),
      remote_(std::move(s.remote)) {}

// Gives each listed remote target a default Config that shares the local network key and sets
// NativeInterface, keeping any saved one. Configs of targets not listed are dropped, every Config
// gets WithPublicChannel, and the result is saved at once.
Error webServer::load(std::span<const std::string> remotes) {
  MutexLock l(mu);
  removeLeftovers(path_);
  auto saved = readState(path_);
  if (!saved) return saved.error();
  configs = std::move(*saved);
  if (!configs.contains(std::string(kLocalTarget))) configs[std::string(kLocalTarget)] = mesh::DefaultConfig();
  for (const std::string& t : remotes) {
    targets.insert(t);
    if (configs.contains(t)) continue;
    mesh::Config c = mesh::DefaultConfig();
    c.NetworkKey = configs[std::string(kLocalTarget)].NetworkKey;
    c.NativeInterface = true;
    configs[t] = c;
  }
  // A saved "old-host" not among `remotes` is dropped here and will be missing from the next save.
  std::erase_if(configs, [&](const auto& kv) { return !targets.contains(kv.first); });
  for (auto& [name, c] : configs) c = c.WithPublicChannel();
  return saveState(path_, configs);
}

configMap webServer::savedConfigs() {
  MutexLock l(mu);
  return configs;
}

bool webServer::head(const httplib::Request& req, httplib::Response& res) {
  if (req.get_header_value_count("Host") != 1 || req.get_header_value("Host") != host_) {
    Plain(res, 403, "invalid host");
    return true;
  }
  if (std::string origin = req.get_header_value("Origin"); !origin.empty() && origin != "http://" + host_) {
    Plain(res, 403, "invalid origin");
    return true;
  }
  const bool get = req.method == "GET";
  // GET needs no token because the page it serves already embeds the token; every other method
  // must send it.
  if (!get && !sameToken(req.get_header_value(kTokenHeader), token_)) {
    Plain(res, 403, "missing control token");
    return true;
  }
  if (req.path == "/" && get) {
    res.status = 200;
    res.set_content(Page(token_), "text/html; charset=utf-8");
    return true;
  }
  if (req.path == "/api/config" && get) {
    nlohmann::ordered_json j;
    {
      MutexLock l(mu);
      nlohmann::ordered_json saved = nlohmann::ordered_json::object();
      for (const auto& [name, c] : configs) saved[name] = mesh::ToJSON(c);
      j["configs"] = std::move(saved);
    }
    j["moshLauncher"] = MoshLauncher();
    j["token"] = token_;
    j["username"] = UserName();
    Reply(res, JSONLine(j));
    return true;
  }
  if (req.path != "/api/control") {
    Plain(res, 404, "404 page not found");
    return true;
  }
  const std::string target = req.get_param_value("target");
  const std::string action = req.get_param_value("action");
  const bool post = req.method == "POST";
  if (!targets.contains(target)) {
    Fault(res, Error("unknown target"));
  } else if (get && !ReadOnly(action)) {
    Fault(res, Error("this action requires POST"));
  } else if (!get && !post) {
    Fault(res, Error("unsupported method"));
  } else if (post && TakesBody(action)) {
    // false leaves the request to body(), which reads and applies the JSON body.
    return false;
  } else {
    mesh::Config c;
    {
      MutexLock l(mu);
      // The target was checked against targets, so this reads its saved Config.
      c = configs[target];
    }
    control(target, action, c, res);
  }
  return true;
}

void webServer::body(const httplib::Request& req, const std::string& body, httplib::Response& res) {
  const std::string target = req.get_param_value("target");
  const std::string action = req.get_param_value("action");
  mesh::Config c;
  {
    MutexLock l(mu);
    c = configs[target];
  }
  auto j = ParseFirstJSON<nlohmann::ordered_json>(body, "");
  if (!j) return Fault(res, j.error());
  // A JSON null changes nothing, as for a decoder filling a record.
  if (!j->is_null())
    if (Error e = mesh::FromJSON(*j, c)) return Fault(res, e);
  c = c.WithPublicChannel();
  // Remote targets are always validated for "darwin"; only the local target uses the service's own
  // OS.
  if (Error e = c.ValidateForOS(target == kLocalTarget ? os_ : "darwin")) return Fault(res, e);
  {
    MutexLock l(mu);
    configs[target] = c;
    // The new Config is saved before the action runs, and a failed save stops the action.
    if (Error e = saveState(path_, configs)) return Fault(res, e);
  }
  if (action == "save") return OK(res);
  control(target, action, c, res);
}

void webServer::control(const std::string& target, const std::string& action, const mesh::Config& c,
                        httplib::Response& res) {
  if (target != kLocalTarget) {
    // The remote call uses the HTTP request's context, while a local start gets the service's
    // context.
    auto r = remote_(httpServer::RequestContext(), target, action, c);
    if (!r) return Fault(res, r.error());
    return Reply(res, JSONLine(*r));
  }
  if (action == "status") return Reply(res, JSONLine(mesh::ToJSON(local_.status())));
  if (action == "devices") return Reply(res, JSONLine(nlohmann::ordered_json(devices_())));
  // The local profile is the Config the service holds, not one read from the engine.
  if (action == "profile") return Reply(res, JSONLine(mesh::ToJSON(c)));
  Error e;
  if (action == "start") {
    e = local_.start(ctx_, c);
  } else if (action == "stop") {
    e = local_.stop();
  } else if (action == "update") {
    e = local_.update(mesh::Update{c.ShareInternet, c.GatewayPriority, c.PreferredGateway});
  } else {
    e = Error("unknown action");
  }
  if (e) return Fault(res, e);
  OK(res);
}

}  // namespace kestle::control
