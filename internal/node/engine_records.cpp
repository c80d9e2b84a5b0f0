// The Status and Update records and their JSON.
#include <climits>
#include <limits>

#include <fmt/format.h>

#include "internal/base/json.h"
#include "internal/node/engine.h"

namespace kestle::mesh {

// ordered_json keeps this key order in the output. Peers are written by their own ToJSON.
nlohmann::ordered_json ToJSON(const Status& s) {
  return nlohmann::ordered_json{
      {"name", s.Name},
      {"dnsName", s.DNSName},
      {"nativeInterface", s.Native},
      {"state", s.State},
      {"interfaceName", s.Interface},
      {"serial", s.Serial},
      {"gid", s.GID},
      {"ipv4", s.IPv4},
      {"ipv6", s.IPv6},
      {"socks", s.SOCKS},
      {"shareInternet", s.Internet},
      {"gateway", s.Gateway},
      {"peers", ToJSON(s.Peers)},
      {"txFrames", s.TXFrames},
      {"rxFrames", s.RXFrames},
      {"txIP", s.TXIP},
      {"rxIP", s.RXIP},
      {"dropped", s.Dropped},
      {"rejected", s.Rejected},
      {"filtered", s.Filtered},
      {"sendRetries", s.SendRetries},
      {"sendFailures", s.SendFailures},
      {"queuedFrames", s.QueuedFrames},
      {"lastError", s.Error},
  };
}

nlohmann::ordered_json ToJSON(const Update& u) {
  return nlohmann::ordered_json{
      {"shareInternet", u.ShareInternet},
      {"gatewayPriority", u.GatewayPriority},
      {"preferredGateway", u.PreferredGateway},
  };
}

namespace {

// Only ASCII letters are folded, so keys match without regard to case only in ASCII.
std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Typed readers of one JSON member into a field; each returns an error naming the record and key.
struct fieldReader {
  std::string_view record;
  std::string_view key;
  const nlohmann::json& v;

  Error bad(std::string_view want) const {
    return Error(fmt::format("invalid {}: \"{}\" must be {}", record, key, want));
  }
  Error text(std::string& f) const {
    if (!v.is_string()) return bad("a string");
    f = v.get<std::string>();
    return {};
  }
  Error flag(bool& f) const {
    if (!v.is_boolean()) return bad("true or false");
    f = v.get<bool>();
    return {};
  }
  // A negative or fractional value is rejected.
  Error unsignedNum(uint64_t& f) const {
    if (!v.is_number_unsigned()) return bad("an unsigned 64-bit integer");
    f = v.get<uint64_t>();
    return {};
  }
  // An unsigned value above INT64_MAX, such as 9223372036854775808, is rejected rather than
  // wrapped. Floating-point values are rejected.
  Error signedNum(int64_t& f) const {
    if (v.is_number_unsigned()) {
      if (v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return bad("a 64-bit integer");
      f = static_cast<int64_t>(v.get<uint64_t>());
      return {};
    }
    if (!v.is_number_integer()) return bad("a 64-bit integer");
    f = v.get<int64_t>();
    return {};
  }
};

}  // namespace

// The work is done on a copy that is assigned to `s` only after every member is read. Unknown keys
// match no branch and leave `e` empty. Keys that differ only in case, such as "Name" and "name",
// are both applied in the object's sorted key order, so "name" wins.
Error FromJSON(const nlohmann::json& j, Status& s) {
  if (!j.is_object()) return Error("invalid status: not a JSON object");
  Status r = s;
  for (const auto& [k, v] : j.items()) {
    if (v.is_null()) continue;
    const std::string key = lowerASCII(k);
    fieldReader f{"status", k, v};
    Error e;
    if (key == "name")
      e = f.text(r.Name);
    else if (key == "dnsname")
      e = f.text(r.DNSName);
    else if (key == "nativeinterface")
      e = f.flag(r.Native);
    else if (key == "state")
      e = f.text(r.State);
    else if (key == "interfacename")
      e = f.text(r.Interface);
    else if (key == "serial")
      e = f.text(r.Serial);
    else if (key == "gid")
      e = f.unsignedNum(r.GID);
    else if (key == "ipv4")
      e = f.text(r.IPv4);
    else if (key == "ipv6")
      e = f.text(r.IPv6);
    else if (key == "socks")
      e = f.text(r.SOCKS);
    else if (key == "shareinternet")
      e = f.flag(r.Internet);
    else if (key == "gateway")
      e = f.unsignedNum(r.Gateway);
    else if (key == "txframes")
      e = f.unsignedNum(r.TXFrames);
    else if (key == "rxframes")
      e = f.unsignedNum(r.RXFrames);
    else if (key == "txip")
      e = f.unsignedNum(r.TXIP);
    else if (key == "rxip")
      e = f.unsignedNum(r.RXIP);
    else if (key == "dropped")
      e = f.unsignedNum(r.Dropped);
    else if (key == "rejected")
      e = f.unsignedNum(r.Rejected);
    else if (key == "filtered")
      e = f.unsignedNum(r.Filtered);
    else if (key == "sendretries")
      e = f.unsignedNum(r.SendRetries);
    else if (key == "sendfailures")
      e = f.unsignedNum(r.SendFailures);
    else if (key == "queuedframes")
      e = f.signedNum(r.QueuedFrames);
    else if (key == "lasterror")
      e = f.text(r.Error);
    else if (key == "peers") {
      // A peers list replaces the current one as a whole. An empty array clears it, and the first
      // bad peer fails the whole read.
      if (!v.is_array()) return f.bad("a list of peers");
      std::vector<Peer> peers;
      for (const auto& p : v) {
        Peer peer;
        if (Error pe = FromJSON(p, peer)) return pe;
        peers.push_back(std::move(peer));
      }
      r.Peers = std::move(peers);
    }
    if (e) return e;
  }
  s = std::move(r);
  return {};
}

// Ranges are not checked here; engineLoop::update checks them when it applies the update.
Error FromJSON(const nlohmann::json& j, Update& u) {
  if (!j.is_object()) return Error("invalid update: not a JSON object");
  Update r = u;
  for (const auto& [k, v] : j.items()) {
    if (v.is_null()) continue;
    const std::string key = lowerASCII(k);
    fieldReader f{"update", k, v};
    Error e;
    if (key == "shareinternet")
      e = f.flag(r.ShareInternet);
    else if (key == "gatewaypriority")
      e = f.signedNum(r.GatewayPriority);
    else if (key == "preferredgateway")
      e = f.unsignedNum(r.PreferredGateway);
    if (e) return e;
  }
  u = r;
  return {};
}

Error ParseUpdate(std::string_view text, Update& u) {
  // JSON that is not an object parses here but fails in FromJSON.
  auto j = ParseJSON<nlohmann::json>(text, "invalid update JSON: ");
  if (!j) return j.error();
  return FromJSON(*j, u);
}

}  // namespace kestle::mesh
