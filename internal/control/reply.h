// Reading the members of a helper reply (shared by the call and the actions).
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/control/remote.h"

namespace kestle::control {

// The value under "_0" of a reply member; null when the member is null or has no "_0". A missing
// member is the JSON decoder's end-of-input error; a member that is no object, a decoding error.
Result<nlohmann::ordered_json> replyValue(const ReplyMembers& members, const std::string& name);

// A helper reply as ssh wrote it: the members of one JSON object, or the error `remote` gives for it
// (the decoder's message, "invalid helper reply: ...", or the daemon's "failure" message).
Result<ReplyMembers> decodeReply(std::string_view text);

// The value the local target gives for the reply to `action`, as remoteAction returns it.
Result<nlohmann::ordered_json> actionValue(std::string_view action, const ReplyMembers& members);

// "invalid helper reply: WHAT must be WANT, not GOT".
Error badReply(std::string_view what, std::string_view want, const nlohmann::ordered_json& got);

}  // namespace kestle::control
