// radiosim: a simulated mesh of goTenna Mesh radios on pseudo-terminals, for tests and the demo.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "internal/base/json.h"
#include "internal/base/stdstreams.h"
#include "internal/radiosim/control.h"
#include "internal/radiosim/simulator.h"

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Printed to stderr whenever Parse rejects the arguments; main then exits with 2.
const char kUsage[] =
    "usage: radiosim [--scenario FILE] [--radios N] [--topology full|chain|ring|none] [--link A-B]...\n"
    "                [--channel radio|shared]\n"
    "                [--seed N] [--message-ms MS] [--byte-ms MS] [--queue N] [--inbox N]\n"
    "                [--loss P] [--duplicate P] [--corrupt P] [--reorder P] [--reorder-ms MS]\n"
    "                [--link-dir DIR | --no-link] [--serial-prefix TEXT] [--control SOCKET]\n"
    "Simulates N radios, each on a pseudo-terminal linked as DIR/usb-GOTENNA_Mesh_<serial>-if00\n"
    "(DIR defaults to /dev/serial/by-id), joined into a mesh. Flags override the scenario file's\n"
    "keys; --link adds a two-way link (A>B: one-way). Prints one JSON line per radio, then\n"
    "{\"ready\":true,\"seed\":N}; runs until SIGINT or SIGTERM and removes its links.\n";

// Only flags becomes part of the scenario JSON; sim goes straight to the Simulator, and an empty
// control means no control server.
struct Options {
  radiosim::Simulator::Options sim;
  std::string scenario_file;
  json flags = json::object();  // scenario keys given as flags
  std::string control;
};

// Converts text to a JSON number, rejecting empty input, trailing characters ("5x") or a range
// error reported through errno.
bool Number(const char* text, json& out) {
  char* end = nullptr;
  errno = 0;
  double d = std::strtod(text, &end);
  if (errno != 0 || end == text || *end != '\0') return false;
  // Integral text without a dot becomes an integer: "3" and "1e3" give 3 and 1000, while "3.0"
  // stays the double 3.0.
  if (d == static_cast<double>(static_cast<int64_t>(d)) && std::strchr(text, '.') == nullptr)
    out = static_cast<int64_t>(d);
  else
    out = d;
  return true;
}

bool Parse(int argc, char** argv, Options& o) {
  // Maps each numeric flag to the scenario key it overrides.
  static const std::pair<const char*, const char*> numeric[] = {
      {"--radios", "radios"},   {"--seed", "seed"},           {"--message-ms", "messageMS"},
      {"--byte-ms", "byteMS"},  {"--queue", "queue"},         {"--inbox", "inbox"},
      {"--loss", "loss"},       {"--duplicate", "duplicate"}, {"--corrupt", "corrupt"},
      {"--reorder", "reorder"}, {"--reorder-ms", "reorderMS"}};
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Consumes the following argument, or gives null when the flag is last.
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    bool done = false;
    for (auto [flag, key] : numeric) {
      if (a != flag) continue;
      json n;
      // A numeric flag that lacks its value or has a non-number value makes the whole parse fail.
      if (!(v = value()) || !Number(v, n)) return false;
      // A non-negative integer seed is stored as unsigned ("--seed 7" gives uint64 7), while a
      // negative one stays signed.
      if (std::string(key) == "seed" && n.is_number_integer() && n.get<int64_t>() >= 0) n = n.get<uint64_t>();
      o.flags[key] = n;
      done = true;
    }
    if (done) continue;
    // When value() returns null, every branch is false and the final else rejects the arguments.
    if (a == "--scenario" && (v = value())) {
      o.scenario_file = v;
    } else if (a == "--topology" && (v = value())) {
      o.flags["topology"] = v;
    } else if (a == "--channel" && (v = value())) {
      o.flags["channel"] = v;
    } else if (a == "--link" && (v = value())) {
      std::string s = v;
      // The first '-' or '>' separates the endpoints: "2-5" gives a two-way link and "2>5" a
      // one-way one.
      size_t sep = s.find_first_of("->");
      if (sep == std::string::npos) return false;
      json a1, b1;
      if (!Number(s.substr(0, sep).c_str(), a1) || !Number(s.substr(sep + 1).c_str(), b1)) return false;
      json link = {{"from", a1}, {"to", b1}};
      if (s[sep] == '>') link["oneway"] = true;
      // push_back turns the initially absent "links" member into an array, so repeated --link
      // flags accumulate.
      o.flags["links"].push_back(link);
    } else if (a == "--link-dir" && (v = value())) {
      // The link, link-dir and serial-prefix settings are simulator options, not scenario keys, so
      // a scenario file cannot set them.
      o.sim.link_dir = v;
    } else if (a == "--no-link") {
      o.sim.link = false;
    } else if (a == "--serial-prefix" && (v = value())) {
      o.sim.prefix = v;
    } else if (a == "--control" && (v = value())) {
      o.control = v;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  kestle::ProtectStandardStreams();
  Options opt;
  if (!Parse(argc, argv, opt)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  json spec = json::object();
  // Without a file, spec stays an empty object and the flags alone make up the scenario.
  if (!opt.scenario_file.empty()) {
    std::ifstream in(opt.scenario_file);
    if (!in) {
      std::fprintf(stderr, "radiosim: cannot read %s: %s\n", opt.scenario_file.c_str(), std::strerror(errno));
      return 1;
    }
    // Parsing without exceptions marks bad JSON as discarded instead of throwing.
    spec = json::parse(in, nullptr, false);
    if (spec.is_discarded()) {
      std::fprintf(stderr, "radiosim: %s is not valid JSON\n", opt.scenario_file.c_str());
      return 1;
    }
  }
  // When the file holds something other than an object, the flags are not merged and ParseScenario
  // gets the file's value unchanged.
  if (spec.is_object()) {
    for (auto& [k, v] : opt.flags.items()) {
      // Flag links are appended to the file's own links, and every other flag key replaces the
      // file's value.
      if (k == "links" && spec.contains("links") && spec["links"].is_array())
        for (auto& l : v) spec["links"].push_back(l);
      else
        spec[k] = v;
    }
  }
  auto scenario = radiosim::ParseScenario(spec);
  if (!scenario) {
    std::fprintf(stderr, "radiosim: %s\n", scenario.error().Text().c_str());
    return 1;
  }

  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  // The mask is set before the simulator starts its threads, so SIGINT and SIGTERM are only taken
  // by the sigwait below.
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);  // threads inherit the mask; main waits below

  radiosim::Simulator sim(*scenario, opt.sim);
  if (std::string err = sim.Start(); !err.empty()) {
    std::fprintf(stderr, "radiosim: %s\n", err.c_str());
    return 1;
  }
  // The handler forwards each control request to the simulator, and the server is only started
  // when a socket path was given.
  radiosim::ControlServer control(opt.control, [&](const json& req) { return sim.Control(req); });
  if (!opt.control.empty()) {
    if (std::string err = control.Start(); !err.empty()) {
      std::fprintf(stderr, "radiosim: %s\n", err.c_str());
      return 1;
    }
  }

  // Radio descriptions come first, so a reader that waits for the ready line has seen every radio.
  for (size_t i = 0; i < sim.Size(); ++i) std::fputs(kestle::JSONLine(sim.Describe(i)).c_str(), stdout);
  std::fputs(kestle::JSONLine(ordered_json{{"ready", true}, {"seed", sim.Seed()}}).c_str(), stdout);
  std::fflush(stdout);

  int sig = 0;
  sigwait(&sigs, &sig);
  return 0;  // the control server stops first, then the ports unplug and remove their links
}
