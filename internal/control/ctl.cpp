// The `ctl` command: one control action against the local control service, or with --host directly
// against another computer over SSH.
#include "internal/control/ctl.h"

#include <csignal>
#include <cstdio>
#include <stop_token>

#include <fmt/format.h>
#include <httplib.h>

#include "internal/base/file.h"
#include "internal/base/flags.h"
#include "internal/base/json.h"
#include "internal/control/peers.h"
#include "internal/control/remote.h"

namespace kestle::control {

namespace {

using namespace std::chrono_literals;

// Returned as the error when the command line holds anything but exactly one action word.
const char kUsage[] = "ctl [--host macbox] [--config FILE] status|peers|devices|profile|start|stop|update|save";
// Cap on the kept reply body; once a reply reaches it, the rest is not read.
constexpr size_t kMaxReply = 1 << 20;

// Status code and at most kMaxReply bytes of body from one HTTP exchange.
struct reply {
  int status = 0;
  std::string body;
};

// One HTTP exchange within `ctx`: the first 1 MiB of the reply body is kept. Errors read as Go's
// client writes them: `Get "URL": why`.
Result<reply> Exchange(const Context& ctx, const std::string& method, const std::string& url,
                       const httplib::Headers& headers, const std::string& body) {
  // Every error names the method as Get for GET and Post for anything else, followed by the quoted
  // URL.
  auto failed = [&](std::string_view why) {
    return Fail(fmt::format("{} \"{}\": {}", method == "GET" ? "Get" : "Post", url, why));
  };
  size_t scheme = url.find("://");
  if (scheme == std::string::npos) return failed("unsupported protocol scheme \"\"");
  std::string proto = url.substr(0, scheme);
  if (proto != "http" && proto != "https") return failed(fmt::format("unsupported protocol scheme \"{}\"", proto));
  size_t slash = url.find('/', scheme + 3);
  std::string origin = url.substr(0, slash);
  std::string target = slash == std::string::npos ? "/" : url.substr(slash);
  if (origin.size() == scheme + 3) return failed("no Host in request URL");

  httplib::Client client(origin);
  // The target is sent as written, so the query string the caller built is not encoded again.
  client.set_url_encode(false);
  client.set_keep_alive(false);
  if (auto d = ctx.Deadline()) {
    // The remaining time, at least 1 ms, bounds connect, read and write each; without a deadline
    // the client's defaults stay.
    auto left = std::max<Duration>(*d - Clock::now(), 1ms);
    client.set_connection_timeout(left);
    client.set_read_timeout(left);
    client.set_write_timeout(left);
  }
  httplib::Request req;
  req.method = method;
  req.path = target;
  req.headers = headers;
  req.body = body;
  reply out;
  bool full = false;
  req.response_handler = [&](const httplib::Response& r) {
    out.status = r.status;
    return true;
  };
  // Keeps what fits under the cap. A chunk that reaches it exactly, or overflows it, sets full,
  // and returning false cancels the transfer.
  req.content_receiver = [&](const char* d, size_t n, uint64_t, uint64_t) {
    size_t room = kMaxReply - out.body.size();
    out.body.append(d, std::min(n, room));
    full = n >= room;
    return !full;
  };
  // The context's end (its deadline) breaks off the exchange.
  if (Error e = ctx.Err()) return failed(e.Text());
  // Cancelling the context stops the client from another thread, so send returns; the callback is
  // removed when stop leaves scope.
  std::stop_callback stop(ctx.Token(), [&] { client.stop(); });
  httplib::Response res;
  httplib::Error err = httplib::Error::Success;
  bool ok = client.send(req, res, err);
  // A transfer cancelled because the cap was reached counts as a success, with the truncated body.
  if (ok || (full && err == httplib::Error::Canceled)) return out;
  // The context's error takes precedence over the client's, so a passed deadline reads as the
  // context's error rather than as a read failure.
  if (Error e = ctx.Err()) return failed(e.Text());
  switch (err) {
    case httplib::Error::Connection:
    case httplib::Error::ConnectionTimeout: return failed("could not connect to " + origin.substr(scheme + 3));
    case httplib::Error::Read: return failed("reading the reply failed");
    case httplib::Error::Write: return failed("sending the request failed");
    default: return failed(fmt::format("request failed ({})", httplib::to_string(err)));
  }
}

}  // namespace

// Parses the flags, then runs one action either over SSH through remoteAction or over HTTP against
// the local service, and writes the reply through out.
Error cli(std::span<const std::string> args, const writer& out) {
  FlagSet flags("ctl");
  std::string* host = flags.String("host", "", "SSH target; omit to use the local GUI service");
  std::string* url = flags.String("url", "http://127.0.0.1:8777", "local GUI service");
  std::string* config = flags.String("config", "", "configuration file for start/update/save");
  if (Error e = flags.Parse(args)) return e;
  if (flags.Args().size() != 1) return Error(kUsage);
  std::string action = flags.Args()[0];
  // peers sends the status request and draws the table from its reply.
  const bool table = action == "peers";
  if (table) action = "status";
  if ((action == "start" || action == "update" || action == "save") && config->empty())
    return Error("start, update, and save require --config FILE");
  mesh::Config c;
  // The config file is read for any action given --config except peers, which ignores it.
  if (!config->empty() && !table) {
    auto text = ReadFile(*config);
    if (!text) return text.error();
    if (Error e = mesh::ParseConfig(*text, c)) return e;
  }
  // One 30-second budget covers the whole command, including the token lookup.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 30s);
  // Calls cancel on every return path.
  struct canceller {
    Context::CancelFunc f;
    ~canceller() { f(); }
  } end{cancel};

  std::string bytes;
  if (!host->empty()) {
    auto r = remoteAction(ctx, *host, action, c);
    if (!r) return r.error();
    // The remote result is written as one JSON line.
    bytes = JSONLine(*r);
  } else {
    std::string method = "GET", body, token;
    // Read-only actions are a GET with an empty token and an empty body; every other action first
    // fetches the token, then POSTs the config.
    if (action != "status" && action != "devices" && action != "profile") {
      // The token lookup gets at most 5 of the 30 seconds.
      auto [tokenCtx, tokenCancel] = Context::WithTimeout(ctx, 5s);
      auto r = Exchange(tokenCtx, "GET", *url + "/api/config", {}, "");
      tokenCancel();
      if (!r) return r.error();
      auto j = ParseJSON<nlohmann::json>(r->body, "");
      if (!j) return j.error();
      if (!j->is_object()) return Error("want a JSON object, not " + DescribeJSON(*j));
      // A missing or null token leaves the header empty; any other non-string value is an error.
      if (auto it = j->find("token"); it != j->end() && !it->is_null()) {
        if (!it->is_string()) return Error("\"token\" must be a string, not " + DescribeJSON(*it));
        token = it->get<std::string>();
      }
      method = "POST";
      body = JSONString(mesh::ToJSON(c));
    }
    // The action word goes into the query string unescaped.
    auto r = Exchange(ctx, method, *url + "/api/control?target=local&action=" + action,
                      {{"X-Kestle-Token", token}, {"Content-Type", "application/json"}}, body);
    if (!r) return r.error();
    // Any status but 200 turns the service's body, verbatim, into the error.
    if (r->status != 200) return Error(r->body);
    bytes = std::move(r->body);
  }
  // Without the table, the bytes are written unchanged.
  if (!table) return out(bytes);
  auto j = ParseJSON<nlohmann::json>(bytes, "");
  if (!j) return j.error();
  mesh::Status s;
  if (Error e = mesh::FromJSON(*j, s)) return e;
  return writePeers(out, s);
}

// Runs cli with a writer that flushes standard output after each write; a short write or a failed
// flush becomes a write error naming /dev/stdout.
Error CLI(std::span<const std::string> args) {
  // A server that closes early must not end the process with SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  return cli(args, [](std::string_view s) -> Error {
    if (std::fwrite(s.data(), 1, s.size(), stdout) != s.size() || std::fflush(stdout) != 0)
      return SystemError("write", "/dev/stdout", errno);
    return {};
  });
}

}  // namespace kestle::control
