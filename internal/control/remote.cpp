// The controlling side: helper requests out through ssh, replies back into the local target's values.
#include "internal/control/remote.h"

#include <fmt/format.h>

#include "internal/base/exec.h"
#include "internal/base/json.h"
#include "internal/control/reply.h"

namespace kestle::control {

using nlohmann::ordered_json;

namespace {

// Host texts that ssh could take for an option, or that a remote shell could split or expand.
bool validSSHHost(std::string_view host) {
  // Refused hosts never reach ssh: "-oProxyCommand=x" fails on its first character and "a b" on
  // the space, so `remote` fails before looking ssh up or starting anything.
  return !host.empty() && host.front() != '-' && host.find_first_of(" \t\r\n;|&$`\\\"'") == std::string_view::npos;
}

// The first n characters of s, as Go's %.Ns counts them: UTF-8 sequences, a stray byte counting one.
std::string firstChars(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t chars = 0; i < s.size() && chars < n; ++chars) {
    auto b = static_cast<unsigned char>(s[i]);
    // The lead byte gives the sequence length: below 0x80 is one byte, 110xxxxx two, 1110xxxx
    // three, 11110xxx four; a continuation byte or any other lead counts as one character alone.
    // For "é" (C3 A9), 0xC3 >> 5 is 6, so two bytes.
    size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
    bool whole = i + len <= s.size();
    // A sequence cut off by the end of s, or with a following byte outside 10xxxxxx, counts as one
    // character of one byte. For "\xC3A", 'A' & 0xC0 is 0x40, so 0xC3 and 'A' are two characters.
    for (size_t k = 1; whole && k < len; ++k) whole = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    i += whole ? len : 1;
  }
  // i only ever stops after a whole sequence or a single stray byte, so the prefix never splits a
  // valid sequence.
  return std::string(s.substr(0, i));
}

}  // namespace

Error badReply(std::string_view what, std::string_view want, const ordered_json& got) {
  return Error(fmt::format("invalid helper reply: {} must be {}, not {}", what, want, DescribeJSON(got)));
}

Result<ordered_json> replyValue(const ReplyMembers& members, const std::string& name) {
  auto it = members.find(name);
  // A missing member is parsed as empty text, so it fails with the decoder's end-of-input error.
  auto v = ParseJSON<ordered_json>(it == members.end() ? std::string_view() : std::string_view(it->second), "");
  if (!v) return Fail(v.error());
  if (v->is_null()) return ordered_json();
  if (!v->is_object()) return Fail(badReply(fmt::format("\"{}\"", name), "an object", *v));
  auto inner = v->find("_0");
  return inner == v->end() ? ordered_json() : *inner;
}

Result<ReplyMembers> remote(const Context& ctx, std::string_view host, const ordered_json& request, Duration limit) {
  if (!validSSHHost(host)) return Fail("invalid SSH host");
  auto [call, cancel] = Context::WithTimeout(ctx, limit);
  PipedOutput run;
  if (auto ssh = LookPath("ssh"); !ssh) {
    // A missing ssh takes the same "SSH control failed" path as a failed run, with empty stderr
    // text.
    run.Err = ssh.error();
  } else {
    PipedInput in;
    in.Stdin = JSONLine(request);
    // One byte more than a reply may have, so that an oversized reply can still show a size above
    // kMaxHelperReply for the check after the run.
    in.StdoutLimit = kMaxHelperReply + 1;
    in.StderrLimit = 4 * kMaxSSHErrorChars;  // a character has at most 4 bytes
    run = RunPiped(call, *ssh,
                   {"-T", "-o", "BatchMode=yes", "-o", "ConnectTimeout=8", std::string(host),
                    std::string(kRemoteProgram) + " helper-request"},
                   in);
  }
  // The timeout context is released on every path before any result is built.
  cancel();
  if (run.Err)
    return Fail(Error::Wrap(
        fmt::format("SSH control failed: {}: {}", run.Err.Text(), firstChars(run.Stderr, kMaxSSHErrorChars)), run.Err));
  if (run.StdoutSize > kMaxHelperReply) return Fail("oversized helper response");
  return decodeReply(run.Stdout);
}

Result<ReplyMembers> decodeReply(std::string_view text) {
  auto reply = ParseJSON<ordered_json>(text, "");
  if (!reply) return Fail(reply.error());
  if (!reply->is_object()) return Fail(badReply("the reply", "a JSON object", *reply));
  ReplyMembers members;
  // Each member is re-serialised on its own, so replyValue later parses only the member it is
  // asked for.
  for (const auto& [name, value] : reply->items()) members[name] = value.dump();
  // A "failure" member wins over any other members of the same reply.
  if (members.contains("failure")) {
    auto text = replyValue(members, "failure");
    if (!text) return Fail(text.error());
    if (!text->is_string()) return Fail(badReply("\"failure\"", "{\"_0\":\"message\"}", *text));
    return Fail(text->get<std::string>());
  }
  return members;
}

}  // namespace kestle::control
