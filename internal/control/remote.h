// Control of a radio on another computer over SSH, and the helper endpoint that computer runs.
//
// A remote action is one `ssh` run of "/usr/local/libexec/kestle-radio helper-request" on the other
// computer: one helper request line goes in on standard input, the radio daemon's one-line reply
// comes back on standard output. Nothing persists between calls; several calls may run at once, each
// with its own ssh process.
//
// Helper request: {"COMMAND":{ARGUMENTS}} on one line. Helper reply: one JSON object whose members
// wrap their values under "_0"; a member "failure" ({"_0":"message"}) means the daemon refused.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/mesh/config.h"

namespace kestle::control {

using namespace std::chrono_literals;

inline constexpr std::string_view kRemoteProgram = "/usr/local/libexec/kestle-radio";
inline constexpr std::string_view kDaemonSocket = "/var/run/kestle-modemd.sock";
inline constexpr Duration kRemoteLimit = 20s;          // one whole remote call, ssh included
inline constexpr Duration kHelperConnectLimit = 5s;    // helper-request connecting to the daemon
inline constexpr Duration kHelperExchangeLimit = 15s;  // helper-request's exchange with the daemon
inline constexpr size_t kMaxHelperRequest = 65536;     // bytes of a request line, line feed excluded
inline constexpr size_t kMaxHelperReply = 1 << 20;     // bytes of a reply, line feed included
inline constexpr size_t kMaxSSHErrorChars = 500;       // characters of ssh's standard error in messages

// The USB identifiers of the radio; remote devices with others are not reported.
inline constexpr int64_t kRadioVendorID = 8137;    // 0x1FC9
inline constexpr int64_t kRadioProductID = 33153;  // 0x8181

// Performs a control action on the radio of SSH host `host` and returns the value the local target
// gives for it, ready to be written as the JSON reply:
//   "status"   the remote Status (mesh::ToJSON), or a stopped Status when no radio runs there
//   "devices"  array of the remote radio device paths (only devices with the radio's identifiers)
//   "profile"  the remote computer's Config (mesh::ToJSON), or null
//   "start"    asks the remote daemon to run its radio with `config`; {"ok":true}
//   "stop"     asks it to stop the radio; {"ok":true}
//   "update"   sends config's shareInternet, gatewayPriority and preferredGateway; {"ok":true}
// Errors: "unknown control action" (nothing is run; "save" is the web service's own), every error
// of `remote`, and the JSON decoder's message for a reply member that is missing or malformed.
// Cancelling `ctx` kills ssh.
Result<nlohmann::ordered_json> remoteAction(const Context& ctx, std::string_view host, std::string_view action,
                                            const mesh::Config& config);

// The reply's members: member name -> its JSON text.
using ReplyMembers = std::map<std::string, std::string>;

// Runs `ssh -T -o BatchMode=yes -o ConnectTimeout=8 HOST "/usr/local/libexec/kestle-radio
// helper-request"` with the request as one line on its standard input and decodes its reply. Errors:
//   "invalid SSH host" (empty, leading "-", or one of space, tab, CR, LF, ; | & $ ` \ " '; nothing is
//     run);
//   "SSH control failed: RUN-ERROR: STDERR" when ssh cannot start, exits non-zero ("exit status 255";
//     "exit status 1" when helper-request failed there, its message in STDERR) or is killed ("signal:
//     killed") because `limit` passed or `ctx` ended; STDERR is at most the first 500 characters of
//     what ssh wrote there;
//   "oversized helper response" for more than 1 MiB on standard output;
//   the JSON decoder's message for a reply that is not one JSON object;
//   the daemon's message, unchanged, for a reply with a "failure" member.
// `limit` is the whole call's time limit (20 s; tests shorten it).
Result<ReplyMembers> remote(const Context& ctx, std::string_view host, const nlohmann::ordered_json& request,
                            Duration limit = kRemoteLimit);

// The helper endpoint's ends; the command uses the defaults.
struct HelperEnds {
  std::string Socket = std::string(kDaemonSocket);
  int In = 0;   // the request line is read from here
  int Out = 1;  // the reply line is written here
  Duration ConnectLimit = kHelperConnectLimit;
  Duration ExchangeLimit = kHelperExchangeLimit;
};

// The `helper-request` command: connects to the daemon's socket (5 s), reads one request line from
// standard input (at most 65536 bytes; the line feed and a carriage return before it are dropped),
// refuses one that is not JSON ("request must be JSON"), sends it with a line feed, reads the reply up
// to its line feed (at most 1 MiB, 15 s for the exchange) and writes it to standard output. Errors:
// the connection's, ErrEOF for empty input, "request must be JSON", "request line too long",
// "oversized helper response", the exchange's read and write errors.
Error helperRequest(const HelperEnds& ends = {});

}  // namespace kestle::control
