/*
 * Runs a whole simulated mesh: one PtyPort per radio, each owning a firmware whose hooks call into
 * one shared Mesh under mu_, plus a runner thread that advances the mesh and hands due messages to
 * each radio's firmware. A driver's send reaches the firmware on its port's thread, the send hook
 * submits it to the mesh and calls changed(), and that wakes the runner. Control sends each JSON
 * command, by its "cmd", to a handler that changes faults, links, topology, air time, channel or
 * seed while the mesh runs. Locks are taken port first, then mu_, and never the other way round.
 * Start follows construction, and the destructor stops the runner before any port goes.
 */
#include "internal/radiosim/simulator.h"

#include <fmt/format.h>

#include <map>
#include <stdexcept>

namespace radiosim {

using kestle::Clock;
using kestle::MutexLock;
using nlohmann::json;
using nlohmann::ordered_json;

// The seed is the scenario's or a random 32-bit one, and mesh_.Seed() reports whichever was used.
// The hooks capture this and the radio index and run on port threads while the port's lock is
// held, so they take mu_ second.
Simulator::Simulator(Scenario s, Options o)
    : scenario_(std::move(s)),
      mesh_(scenario_.radios, scenario_.seed ? *scenario_.seed : kestle::RandomNumber<uint32_t>()) {
  Apply(scenario_, mesh_);
  for (size_t i = 0; i < scenario_.radios; ++i) {
    auto fw = NewFirmware(scenario_, i, o.prefix);
    // An empty link means the port makes no link, and its Path() is the pseudo-terminal itself.
    std::string link = o.link ? fmt::format("{}/usb-GOTENNA_Mesh_{}-if00", o.link_dir, fw->Serial()) : "";
    fw->SetSendHook([this, i](ByteView m) -> SendAnswer {
      MutexLock lock(mu_);
      auto r = mesh_.Submit(i, m, Clock::now());
      changed();
      return AnswerOf(r);
    });
    fw->SetIdentityHook([this, i](uint64_t gid) {
      MutexLock lock(mu_);
      mesh_.SetIdentity(i, gid);
    });
    auto port = std::make_unique<PtyPort>(std::move(fw), link);
    port->SetPlugHook([this, i](bool plugged) {
      MutexLock lock(mu_);
      mesh_.SetPowered(i, plugged, Clock::now());
      changed();
    });
    ports_.push_back(std::move(port));
  }
}

Simulator::~Simulator() {
  // The runner is joined before the ports go, because it reaches them through ports_.
  if (runner_.joinable()) {
    runner_.request_stop();
    runner_.join();
  }
  // The first port made the link directory; the others' links must be gone before it removes it.
  while (!ports_.empty()) ports_.pop_back();
}

// Returns the first port's error. The ports plugged before it stay plugged, and the runner is not
// started.
std::string Simulator::Start() {
  for (auto& p : ports_)
    if (std::string err = p->Plug(); !err.empty()) return err;
  runner_ = std::jthread([this](std::stop_token st) { run(st); });
  return "";
}

uint64_t Simulator::Seed() {
  MutexLock lock(mu_);
  return mesh_.Seed();
}

// Every caller here holds mu_, and run's wait predicate reads dirty_ under that lock. A change
// made between run's Advance and its wait therefore still ends the wait.
void Simulator::changed() {
  dirty_ = true;
  cv_.notify_all();
}

// Holds mu_ except while waiting or delivering. dirty_ is cleared before Advance, so only a change
// made after this pass wakes the next wait.
void Simulator::run(std::stop_token st) {
  MutexLock lock(mu_);
  while (!st.stop_requested()) {
    dirty_ = false;
    mesh_.Advance(Clock::now());
    auto deliveries = mesh_.TakeDeliveries();
    if (!deliveries.empty()) {
      // Ports are locked without the mesh lock: a port calls into the mesh with its own lock held.
      lock.unlock();
      std::vector<std::pair<size_t, size_t>> refused;
      for (auto& d : deliveries) {
        // The size is taken before the bytes are moved into Enqueue.
        size_t n = d.raw.size();
        if (!ports_[d.radio]->WithFirmware([&](Firmware& fw) { return fw.Enqueue(std::move(d.raw)); }))
          refused.emplace_back(d.radio, n);
      }
      lock.lock();
      // Refused messages go back to the mesh with their sizes once mu_ is held again. The loop
      // then runs again without waiting, because more may have come due during delivery.
      for (auto [radio, n] : refused) mesh_.Undelivered(radio, n);
      continue;
    }
    auto pred = [this]() REQUIRES(mu_) { return dirty_; };
    // Waits until the mesh's next event, a change or a stop request; with no pending event, only a
    // change or a stop wakes it.
    if (auto next = mesh_.NextEvent())
      cv_.wait_until(lock, st, *next, pred);
    else
      cv_.wait(lock, st, pred);
  }
}

ordered_json Simulator::Describe(size_t i) {
  // at() throws for a bad index. Each port call locks the port separately, so the fields may come
  // from slightly different moments.
  PtyPort& p = *ports_.at(i);
  ordered_json j;
  j["radio"] = i;
  j["serial"] = p.WithFirmware([](Firmware& f) { return f.Serial(); });
  j["path"] = p.Path();
  j["pty"] = p.PtyName();
  j["plugged"] = p.Plugged();
  return j;
}

size_t Simulator::radioIndex(const json& req, const char* key) const {
  // A missing key means radio 0. A value that is not a number makes get throw, as does an index
  // out of range, and the exception leaves Control.
  int64_t i = req.contains(key) ? req[key].get<int64_t>() : 0;
  if (i < 0 || i >= static_cast<int64_t>(ports_.size())) throw std::runtime_error("no such radio");
  return static_cast<size_t>(i);
}

ordered_json Simulator::stats(bool reset) {
  std::vector<ordered_json> radios;
  // Firmware figures are gathered before mu_ is taken, which keeps the port-then-mesh lock order.
  for (auto& p : ports_) {
    bool plugged = p->Plugged();
    radios.push_back(p->WithFirmware([&](Firmware& fw) {
      const auto& s = fw.Stats();
      return ordered_json{{"serial", fw.Serial()},   {"plugged", plugged},       {"identity", fw.Identity()},
                          {"waiting", fw.Waiting()}, {"commands", s.commands},   {"badFrames", s.bad_frames},
                          {"read", s.read},          {"inboxFull", s.inbox_full}};
    }));
  }
  MutexLock lock(mu_);
  ordered_json m = mesh_.StatsJSON();
  ordered_json out = {
      {"seed", m["seed"]}, {"channel", m["channel"]}, {"radios", ordered_json::array()}, {"links", m["links"]}};
  for (size_t i = 0; i < radios.size(); ++i) {
    ordered_json r = {{"radio", i}};
    // Firmware fields come first; a mesh field with the same name replaces them, except radio,
    // identity and powered.
    for (auto& [k, v] : radios[i].items()) r[k] = v;
    for (auto& [k, v] : m["radios"][i].items())
      if (k != "radio" && k != "identity" && k != "powered") r[k] = v;
    out["radios"].push_back(r);
  }
  // The counters are reset after the snapshot, so the reply holds the values that were cleared.
  // Only the mesh's counters are reset.
  if (reset) mesh_.ResetStats();
  return out;
}

ordered_json Simulator::Control(const json& req) {
  using Handler = ordered_json (Simulator::*)(const json&);
  // std::less<> lets find() take the string without building a key. "link" and "unlink" share one
  // handler, which reads "cmd" again.
  static const std::map<std::string, Handler, std::less<>> handlers = {
      {"radios", &Simulator::cmdRadios},     {"stats", &Simulator::cmdStats},     {"fault", &Simulator::cmdFault},
      {"clear", &Simulator::cmdClear},       {"inject", &Simulator::cmdInject},   {"unplug", &Simulator::cmdUnplug},
      {"replug", &Simulator::cmdReplug},     {"link", &Simulator::cmdLink},       {"unlink", &Simulator::cmdLink},
      {"topology", &Simulator::cmdTopology}, {"airtime", &Simulator::cmdAirtime}, {"seed", &Simulator::cmdSeed},
      {"channel", &Simulator::cmdChannel},
  };
  auto it = handlers.find(req.value("cmd", ""));
  if (it == handlers.end()) return {{"error", "unknown command"}};
  return (this->*it->second)(req);
}

namespace {
const ordered_json kOK = {{"ok", true}};
}  // namespace

ordered_json Simulator::cmdRadios(const json&) {
  ordered_json list = ordered_json::array();
  for (size_t i = 0; i < ports_.size(); ++i) list.push_back(Describe(i));
  return {{"radios", list}};
}

ordered_json Simulator::cmdStats(const json& req) { return stats(req.value("reset", false)); }

ordered_json Simulator::cmdFault(const json& req) {
  auto kind = ParseFaultKind(req.value("kind", ""));
  if (!kind) return {{"error", "unknown fault kind"}};
  Fault f;
  f.kind = *kind;
  if (req.contains("opcode")) f.opcode = req["opcode"].get<uint8_t>();
  // Garbage defaults to a value of 16 and other kinds to 0. Without "times" the fault fires once.
  f.value = req.value("value", f.kind == Fault::Kind::Garbage ? 16 : 0);
  f.times = req.value("times", 1);
  if (req.contains("data")) {
    auto d = kestle::Unhex(req["data"].get<std::string>());
    if (!d) return {{"error", d.error().Text()}};
    f.data = *d;
  }
  ports_[radioIndex(req)]->WithFirmware([&](Firmware& fw) { fw.AddFault(f); });
  return kOK;
}

ordered_json Simulator::cmdClear(const json& req) {
  ports_[radioIndex(req)]->WithFirmware([](Firmware& fw) { fw.ClearFaults(); });
  return kOK;
}

ordered_json Simulator::cmdInject(const json& req) {
  auto raw = kestle::Unhex(req.value("raw", ""));
  if (!raw) return {{"error", raw.error().Text()}};
  // The hex bytes go straight into the radio's queue without passing through the mesh.
  bool ok = ports_[radioIndex(req)]->WithFirmware([&](Firmware& fw) { return fw.Enqueue(*raw); });
  if (!ok) return {{"error", "radio is off or its queue is full"}};
  return kOK;
}

ordered_json Simulator::cmdUnplug(const json& req) {
  ports_[radioIndex(req)]->Unplug();
  return kOK;
}

ordered_json Simulator::cmdReplug(const json& req) {
  if (std::string err = ports_[radioIndex(req)]->Plug(); !err.empty()) return {{"error", err}};
  return kOK;
}

// "link" adds a link or changes its faults; "unlink" removes it.
ordered_json Simulator::cmdLink(const json& req) {
  // Both directions change unless "oneway" is set, and then only from to. For an existing link
  // only the given keys change; a new link starts from the scenario's defaults.
  const bool unlink = req.value("cmd", "") == "unlink";
  size_t from = radioIndex(req, "from"), to = radioIndex(req, "to");
  if (from == to) return {{"error", "a link joins two different radios"}};
  bool oneway = req.value("oneway", false);
  MutexLock lock(mu_);
  for (auto [a, b] : {std::pair{from, to}, {to, from}}) {
    if (unlink) {
      mesh_.RemoveLink(a, b);
    } else {
      auto p = ParseLinkParams(req, mesh_.Link(a, b).value_or(scenario_.defaults));
      if (!p) return {{"error", p.error().Text()}};
      mesh_.SetLink(a, b, *p);
    }
    if (oneway) break;
  }
  changed();
  return kOK;
}

ordered_json Simulator::cmdTopology(const json& req) {
  // The defaults come from the request over the starting defaults, not over the current links. The
  // listed links are dropped, and the channel and per-radio air times are kept. scenario_ itself
  // stays unchanged.
  Scenario s = scenario_;
  s.topology = req.value("topology", "");
  if (!KnownTopology(s.topology)) return {{"error", "unknown topology"}};
  auto p = ParseLinkParams(req, scenario_.defaults);
  if (!p) return {{"error", p.error().Text()}};
  s.defaults = *p;
  s.links.clear();
  MutexLock lock(mu_);
  s.channel = mesh_.GetChannel();  // a topology change keeps the channel
  // Air times may have been changed per radio since the start: keep them.
  std::vector<AirTime> air;
  for (size_t i = 0; i < mesh_.Size(); ++i) air.push_back(mesh_.GetAirTime(i));
  Apply(s, mesh_);
  for (size_t i = 0; i < mesh_.Size(); ++i) mesh_.SetAirTime(i, air[i]);
  changed();
  return kOK;
}

ordered_json Simulator::cmdAirtime(const json& req) {
  MutexLock lock(mu_);
  // With "radio" only that radio changes; otherwise every radio does, each parsed over its own
  // current air time.
  std::vector<size_t> which;
  if (req.contains("radio"))
    which.push_back(radioIndex(req));
  else
    for (size_t i = 0; i < mesh_.Size(); ++i) which.push_back(i);
  for (size_t i : which) {
    auto a = ParseAirTime(req, mesh_.GetAirTime(i));
    if (!a) return {{"error", a.error().Text()}};
    mesh_.SetAirTime(i, *a);
  }
  return kOK;
}

ordered_json Simulator::cmdChannel(const json& req) {
  auto c = ParseChannel(req.value("channel", ""));
  if (!c) return {{"error", "channel must be \"radio\" or \"shared\""}};
  MutexLock lock(mu_);
  mesh_.SetChannel(*c);
  changed();
  return kOK;
}

ordered_json Simulator::cmdSeed(const json& req) {
  MutexLock lock(mu_);
  // at() throws when "seed" is absent.
  mesh_.Reseed(req.at("seed").get<uint64_t>());
  return kOK;
}

}  // namespace radiosim
