// Control actions as helper requests, and the helper's replies as the local target's values.
#include <fmt/format.h>

#include "internal/base/json.h"
#include "internal/control/remote.h"
#include "internal/control/reply.h"
#include "internal/node/engine.h"

namespace kestle::control {

using nlohmann::ordered_json;

namespace {

// Each action becomes a one-member object: "start" sends the whole Config, "update" only three of
// its fields, and the others send an empty argument object. "save" and any unknown action fail
// here, before ssh is run.
Result<ordered_json> request(std::string_view action, const mesh::Config& config) {
  const auto none = ordered_json::object();
  if (action == "start") return ordered_json{{"connectRadio", {{"profile", mesh::ToJSON(config)}}}};
  if (action == "stop") return ordered_json{{"disconnectRadio", none}};
  if (action == "status") return ordered_json{{"status", none}};
  if (action == "update") {
    mesh::Update u{config.ShareInternet, config.GatewayPriority, config.PreferredGateway};
    return ordered_json{{"updateRadio", {{"settings", mesh::ToJSON(u)}}}};
  }
  if (action == "devices") return ordered_json{{"radioDevices", none}};
  if (action == "profile") return ordered_json{{"radioProfile", none}};
  return Fail("unknown control action");
}

// A null member, or an object without "radio", gives a stopped Status. Otherwise "radio" is
// decoded into mesh::Status and re-encoded, so the result has the same form as the local target's
// status.
Result<ordered_json> status(const ReplyMembers& members) {
  auto v = replyValue(members, "status");
  if (!v) return v;
  ordered_json radio;
  if (v->is_object()) {
    if (auto it = v->find("radio"); it != v->end()) radio = *it;
  } else if (!v->is_null()) {
    return Fail(badReply("\"status\"", "{\"_0\":{\"radio\":...}}", *v));
  }
  mesh::Status s;
  if (radio.is_null()) {
    s.State = mesh::kStateStopped;
    return mesh::ToJSON(s);
  }
  if (Error e = mesh::FromJSON(nlohmann::json(radio), s)) return Fail(e);
  return mesh::ToJSON(s);
}

Result<ordered_json> devices(const ReplyMembers& members) {
  auto v = replyValue(members, "radioDevices");
  if (!v) return v;
  ordered_json paths = ordered_json::array();
  // A null member gives an empty list, not an error.
  if (v->is_null()) return paths;
  if (!v->is_array()) return Fail(badReply("\"radioDevices\"", "a list of devices", *v));
  for (const auto& d : *v) {
    // Null entries are skipped. A device without "calloutPath" keeps an empty path but can still
    // be listed if its identifiers match.
    if (d.is_null()) continue;
    if (!d.is_object()) return Fail(badReply("a device", "an object", d));
    std::string path;
    int64_t ids[2] = {0, 0};
    const char* idKeys[2] = {"vendorID", "productID"};
    if (auto it = d.find("calloutPath"); it != d.end() && !it->is_null()) {
      if (!it->is_string()) return Fail(badReply("\"calloutPath\"", "a string", *it));
      path = it->get<std::string>();
    }
    for (int k = 0; k < 2; ++k) {
      auto it = d.find(idKeys[k]);
      if (it == d.end() || it->is_null()) continue;
      if (!it->is_number_integer()) return Fail(badReply(fmt::format("\"{}\"", idKeys[k]), "an integer", *it));
      // An unsigned value above INT64_MAX leaves the identifier at 0, so that device cannot match
      // the radio.
      if (it->is_number_unsigned() && it->get<uint64_t>() > INT64_MAX) continue;  // no radio's
      ids[k] = it->get<int64_t>();
    }
    // Both identifiers must match: vendorID 8137 with productID 33153 is listed, while a missing
    // identifier stays 0 and the device is dropped.
    if (ids[0] == kRadioVendorID && ids[1] == kRadioProductID) paths.push_back(path);
  }
  return paths;
}

Result<ordered_json> profile(const ReplyMembers& members) {
  auto v = replyValue(members, "radioProfile");
  // Both an error and a null value are returned unchanged; null is the "no profile" answer.
  if (!v || v->is_null()) return v;
  mesh::Config c;
  if (Error e = mesh::FromJSON(*v, c)) return Fail(e);
  return mesh::ToJSON(c);
}

}  // namespace

Result<ordered_json> remoteAction(const Context& ctx, std::string_view host, std::string_view action,
                                  const mesh::Config& config) {
  auto req = request(action, config);
  // An unknown action fails here, so ssh is never run for it.
  if (!req) return req;
  auto members = remote(ctx, host, *req);
  if (!members) return Fail(members.error());
  return actionValue(action, *members);
}

Result<ordered_json> actionValue(std::string_view action, const ReplyMembers& members) {
  if (action == "status") return status(members);
  if (action == "devices") return devices(members);
  if (action == "profile") return profile(members);
  // For "start", "stop" and "update" the reply is only checked for "failure" (in decodeReply);
  // nothing else in it is read.
  return ordered_json{{"ok", true}};
}

}  // namespace kestle::control
