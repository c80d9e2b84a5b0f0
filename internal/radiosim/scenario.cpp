/*
 * Turns a scenario JSON object into a Scenario and a Scenario into mesh links, air times and
 * firmware. Each key is checked for type and range, and the first bad one ends parsing with an
 * Error naming it. ParseScenario uses ParseLinkParams and ParseAirTime for the top-level keys,
 * then again for each entry of "links" with the scenario's defaults as the base, so a link's
 * faults start from those defaults. Apply lays down the topology's links first and the listed
 * links after them, so a listed link replaces the topology's link in that direction.
 */
#include "internal/radiosim/scenario.h"

#include <fmt/format.h>

#include <cmath>
#include <set>

namespace radiosim {

using kestle::Error;
using kestle::Result;
using nlohmann::json;

namespace {

constexpr double kMaxMillis = 600000;  // ten minutes: longer is a typo, not a radio

// Callers check contains() first, because at() throws when the key is absent. The range is
// inclusive, so both lo and hi pass, and a non-finite value is refused.
Result<double> Number(const json& j, const char* key, double lo, double hi) {
  const json& v = j.at(key);
  if (!v.is_number()) return std::unexpected(Error(fmt::format("scenario: \"{}\" must be a number", key)));
  double d = v.get<double>();
  if (!std::isfinite(d) || d < lo || d > hi)
    return std::unexpected(Error(fmt::format("scenario: \"{}\" must be within {} and {}", key, lo, hi)));
  return d;
}

// A negative integer is stored signed, so it is compared as int64 (-1 against lo 0 fails), and a
// large unsigned one is compared as uint64 without wrapping. Once the range holds, get<uint64_t>
// yields the same number for either form.
Result<size_t> Count(const json& j, const char* key, size_t lo, size_t hi) {
  const json& v = j.at(key);
  if (!v.is_number_integer()) return std::unexpected(Error(fmt::format("scenario: \"{}\" must be an integer", key)));
  if (v.is_number_unsigned()
          ? v.get<uint64_t>() < lo || v.get<uint64_t>() > hi
          : v.get<int64_t>() < static_cast<int64_t>(lo) || v.get<int64_t>() > static_cast<int64_t>(hi))
    return std::unexpected(Error(fmt::format("scenario: \"{}\" must be within {} and {}", key, lo, hi)));
  return static_cast<size_t>(v.get<uint64_t>());
}

// duration_cast truncates toward zero, so any fraction finer than Duration's tick is lost.
Duration FromMillis(double ms) {
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double, std::milli>(ms));
}

}  // namespace

// Works on a copy of base, so an error leaves the caller's values unchanged, and a key that is
// absent keeps base's value.
Result<LinkParams> ParseLinkParams(const json& j, LinkParams p) {
  if (!j.is_object()) return std::unexpected(Error("scenario: link settings must be an object"));
  for (auto [key, field] :
       {std::pair{"loss", &p.loss}, {"duplicate", &p.duplicate}, {"corrupt", &p.corrupt}, {"reorder", &p.reorder}}) {
    if (!j.contains(key)) continue;
    auto v = Number(j, key, 0, 1);
    if (!v) return std::unexpected(v.error());
    *field = *v;
  }
  if (j.contains("reorderMS")) {
    auto v = Number(j, "reorderMS", 0, kMaxMillis);
    if (!v) return std::unexpected(v.error());
    p.reorder_delay = FromMillis(*v);
  }
  return p;
}

// Keys that are absent keep base's values, so a control command can change one field of a radio's
// current air time.
Result<AirTime> ParseAirTime(const json& j, AirTime a) {
  if (!j.is_object()) return std::unexpected(Error("scenario: air time settings must be an object"));
  for (auto [key, field] : {std::pair{"messageMS", &a.per_message}, {"byteMS", &a.per_byte}}) {
    if (!j.contains(key)) continue;
    auto v = Number(j, key, 0, kMaxMillis);
    if (!v) return std::unexpected(v.error());
    *field = FromMillis(*v);
  }
  if (j.contains("queue")) {
    auto v = Count(j, "queue", 0, 100000);
    if (!v) return std::unexpected(v.error());
    a.queue = *v;
  }
  return a;
}

bool KnownTopology(const std::string& name) {
  return name == "full" || name == "chain" || name == "ring" || name == "none";
}

// Every undirected edge becomes two pairs. For n=3, "full" gives
// (0,1),(1,0),(0,2),(2,0),(1,2),(2,1); "chain" gives (0,1),(1,0),(1,2),(2,1); "ring" adds
// (2,0),(0,2). The ring closes only for n>2, because with n=2 it would repeat the chain's edge.
// "none" and unknown names give nothing.
std::vector<std::pair<size_t, size_t>> TopologyLinks(const std::string& name, size_t n) {
  std::vector<std::pair<size_t, size_t>> out;
  auto both = [&](size_t a, size_t b) {
    out.emplace_back(a, b);
    out.emplace_back(b, a);
  };
  if (name == "full") {
    for (size_t a = 0; a < n; ++a)
      for (size_t b = a + 1; b < n; ++b) both(a, b);
  } else if (name == "chain" || name == "ring") {
    for (size_t a = 0; a + 1 < n; ++a) both(a, a + 1);
    if (name == "ring" && n > 2) both(n - 1, 0);
  }
  return out;
}

// Unknown keys are refused before anything is read. "radios" is read before "links" because the
// link endpoints are bounded by it, and the defaults are read before the links because each link
// is parsed over them.
Result<Scenario> ParseScenario(const json& j) {
  static const std::set<std::string> known = {"radios",    "seed",    "topology", "channel",   "loss",
                                              "duplicate", "corrupt", "reorder",  "reorderMS", "messageMS",
                                              "byteMS",    "queue",   "inbox",    "links"};
  if (!j.is_object()) return std::unexpected(Error("scenario: not a JSON object"));
  for (auto it = j.begin(); it != j.end(); ++it)
    if (!known.contains(it.key())) return std::unexpected(Error(fmt::format("scenario: unknown key \"{}\"", it.key())));
  Scenario s;
  if (j.contains("radios")) {
    auto v = Count(j, "radios", 1, 256);
    if (!v) return std::unexpected(v.error());
    s.radios = *v;
  }
  if (j.contains("seed")) {
    // A negative integer or a float is refused, since only an unsigned JSON integer passes.
    if (!j["seed"].is_number_unsigned())
      return std::unexpected(Error("scenario: \"seed\" must be a non-negative integer"));
    s.seed = j["seed"].get<uint64_t>();
  }
  if (j.contains("topology")) {
    if (!j["topology"].is_string() || !KnownTopology(j["topology"].get<std::string>()))
      return std::unexpected(Error("scenario: \"topology\" must be \"full\", \"chain\", \"ring\" or \"none\""));
    s.topology = j["topology"].get<std::string>();
  }
  if (j.contains("channel")) {
    // A value that is not a string counts as nullopt, so it gets the same error as an unknown
    // name.
    auto c = j["channel"].is_string() ? ParseChannel(j["channel"].get<std::string>()) : std::nullopt;
    if (!c) return std::unexpected(Error("scenario: \"channel\" must be \"radio\" or \"shared\""));
    s.channel = *c;
  }
  auto link = ParseLinkParams(j, {});
  if (!link) return std::unexpected(link.error());
  s.defaults = *link;
  auto air = ParseAirTime(j, {});
  if (!air) return std::unexpected(air.error());
  s.air = *air;
  if (j.contains("inbox")) {
    auto v = Count(j, "inbox", 0, 65535);
    if (!v) return std::unexpected(v.error());
    s.inbox = *v;
  }
  if (j.contains("links")) {
    if (!j["links"].is_array()) return std::unexpected(Error("scenario: \"links\" must be a list"));
    for (const json& l : j["links"]) {
      Scenario::LinkSpec spec;
      // A two-element array [from, to] becomes an object holding only its endpoints, so that link
      // takes the defaults and runs both ways.
      json obj = l;
      if (l.is_array() && l.size() == 2) obj = json{{"from", l[0]}, {"to", l[1]}};
      if (!obj.is_object() || !obj.contains("from") || !obj.contains("to"))
        return std::unexpected(Error("scenario: a link needs \"from\" and \"to\""));
      for (auto [key, field] : {std::pair{"from", &spec.from}, {"to", &spec.to}}) {
        // The bound is inclusive: with "radios": 3, endpoints 0 to 2 are accepted.
        auto v = Count(obj, key, 0, s.radios - 1);
        if (!v) return std::unexpected(v.error());
        *field = *v;
      }
      if (spec.from == spec.to) return std::unexpected(Error("scenario: a link joins two different radios"));
      if (obj.contains("oneway") && !obj["oneway"].is_boolean())
        return std::unexpected(Error("scenario: \"oneway\" must be true or false"));
      spec.oneway = obj.value("oneway", false);
      // "from", "to" and "oneway" are ignored here; only the fault keys override the defaults.
      auto p = ParseLinkParams(obj, s.defaults);
      if (!p) return std::unexpected(p.error());
      spec.params = *p;
      s.links.push_back(spec);
    }
  }
  return s;
}

std::unique_ptr<Firmware> NewFirmware(const Scenario& s, size_t i, const std::string& prefix) {
  // i counts from 0 but the serial counts from 1, so radio 0 with prefix "R" gets "R000001".
  auto fw = std::make_unique<Firmware>(fmt::format("{}{:06d}", prefix, i + 1));
  fw->SetInboxCapacity(s.inbox);
  return fw;
}

// Off and Invalid share 0x83 and differ only in their data byte: 02 for Off, 01 for Invalid.
SendAnswer AnswerOf(Mesh::Submitted r) {
  switch (r) {
    case Mesh::Submitted::Accepted: return SendAnswer::Accepted();
    case Mesh::Submitted::Busy: return SendAnswer::Busy();
    case Mesh::Submitted::Off: return SendAnswer(uint8_t{0x83}, Bytes{0x02});
    case Mesh::Submitted::Invalid: break;
  }
  // A message the radio cannot read: refused (not busy, so the driver does not retry), with data 01.
  return SendAnswer(uint8_t{0x83}, Bytes{0x01});
}

// RemoveAllLinks comes first, so calling this again replaces every link instead of adding to the
// old ones. The loops use m.Size(), not s.radios, and cmdTopology depends on that when it
// reapplies a changed copy.
void Apply(const Scenario& s, Mesh& m) {
  m.SetChannel(s.channel);
  m.RemoveAllLinks();
  for (auto [a, b] : TopologyLinks(s.topology, m.Size())) m.SetLink(a, b, s.defaults);
  for (const auto& l : s.links) {
    m.SetLink(l.from, l.to, l.params);
    if (!l.oneway) m.SetLink(l.to, l.from, l.params);
  }
  for (size_t i = 0; i < m.Size(); ++i) m.SetAirTime(i, s.air);
}

}  // namespace radiosim
