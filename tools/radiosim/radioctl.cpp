// radioctl: drives one radio through the driver's own serial code (OpenRadio, Configure, Send,
// Receive), so that tests and the demo exercise the real link against simulated radios.
//
//   radioctl DEVICE ACTION...   runs the actions in order; stops at the first error (exit status 1)
//   radioctl DEVICE             reads one action per line from standard input, answers each
//
// Each action prints one JSON line: its result, or {"error":TEXT} (with "opcode", "status" and
// "data" for a refusal).
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/stdstreams.h"
#include "internal/mesh/radio.h"

using namespace kestle;
using namespace kestle::mesh;
using nlohmann::ordered_json;

namespace {

const char kUsage[] =
    "usage: radioctl DEVICE [ACTION...]\n"
    "actions: info | configure GID | send DEST HOPLIMIT HEX [COUNT] | receive [WAIT_MS]\n"
    "         | receive-all QUIET_MS | sleep MS\n"
    "send with COUNT sends COUNT messages, each HEX followed by its 16-bit index, and retries\n"
    "refusals for a full radio queue; receive-all collects messages until none came for QUIET_MS.\n";

// Interval between empty Receive polls and between retries of a refused Send.
constexpr auto kPollEvery = std::chrono::milliseconds(5);

// Refusals that carry a CommandError add its opcode, status and hex data to the text.
ordered_json ErrorJSON(const Error& e) {
  ordered_json j = {{"error", e.Text()}};
  if (const CommandError* ce = e.As<CommandError>()) {
    j["opcode"] = ce->Opcode;
    j["status"] = ce->Status;
    j["data"] = Hex(ce->Data);
  }
  return j;
}

ordered_json MessageJSON(const Message& m) {
  return {
      {"sender", m.Sender}, {"destination", m.Destination}, {"app", m.App}, {"hops", m.Hops}, {"data", Hex(m.Data)}};
}

// Base 0 accepts decimal, 0x hex and leading-0 octal: "0x10" gives 16 and "010" gives 8. Empty
// strings, trailing characters, out-of-range values and a leading minus are rejected; strtoull
// would otherwise turn "-1" into 2^64-1.
std::optional<uint64_t> Unsigned(const std::string& s) {
  if (s.empty()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  uint64_t v = std::strtoull(s.c_str(), &end, 0);
  if (errno != 0 || *end != '\0' || s[0] == '-') return std::nullopt;
  return v;
}

class Driver {
 public:
  explicit Driver(std::unique_ptr<Radio> r) : radio_(std::move(r)) {}

  // Runs one action; the JSON answer.
  ordered_json Run(const std::vector<std::string>& a) {
    if (a.empty()) return {{"error", "no action"}};
    const std::string& op = a[0];
    // arg(i) is nullopt for a missing word or a non-number, so the arg checks in each condition
    // also validate the arguments.
    auto arg = [&](size_t i) { return i < a.size() ? Unsigned(a[i]) : std::nullopt; };
    if (op == "info" && a.size() == 1) {
      auto info = radio_->Info();
      if (!info) return ErrorJSON(info.error());
      return {{"Serial", info->Serial}, {"Firmware", info->Firmware}, {"Queued", info->Queued}};
    }
    if (op == "configure" && a.size() == 2 && arg(1)) {
      if (Error e = radio_->Configure(*arg(1))) return ErrorJSON(e);
      return {{"ok", true}, {"gid", radio_->GID()}};
    }
    // The hop limit must fit in a byte; DEST is passed on unchecked here.
    if (op == "send" && (a.size() == 4 || a.size() == 5) && arg(1) && arg(2) && *arg(2) <= 255) {
      auto data = Unhex(a[3]);
      if (!data) return ErrorJSON(data.error());
      if (a.size() == 4) {
        if (Error e = radio_->Send(*data, *arg(1), static_cast<uint8_t>(*arg(2)))) return ErrorJSON(e);
        return {{"ok", true}};
      }
      auto count = arg(4);
      // Capping at 65536 keeps the two-byte index in range, since indices run from 0 to 65535.
      if (!count || *count > 65536) return {{"error", "bad count"}};
      return sendMany(*data, *arg(1), static_cast<uint8_t>(*arg(2)), *count);
    }
    if (op == "receive" && a.size() <= 2) {
      // Without WAIT_MS, until is now, so a single empty poll answers empty.
      auto wait = std::chrono::milliseconds(a.size() == 2 && arg(1) ? *arg(1) : 0);
      auto until = Clock::now() + wait;
      for (;;) {
        auto m = radio_->Receive();
        if (!m) return ErrorJSON(m.error());
        if (!m->Empty()) return MessageJSON(*m);
        if (Clock::now() >= until) return {{"empty", true}};
        std::this_thread::sleep_for(kPollEvery);
      }
    }
    if (op == "receive-all" && a.size() == 2 && arg(1)) return receiveAll(std::chrono::milliseconds(*arg(1)));
    if (op == "sleep" && a.size() == 2 && arg(1)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(*arg(1)));
      return {{"ok", true}};
    }
    return {{"error", "unknown action or bad arguments: " + op}};
  }

 private:
  // Each message is the prefix with its index i appended as two bytes by AppendBE. busy counts
  // every retried refusal across all messages.
  ordered_json sendMany(const Bytes& prefix, uint64_t dest, uint8_t hops, uint64_t count) {
    uint64_t busy = 0;
    for (uint64_t i = 0; i < count; ++i) {
      Bytes data = prefix;
      AppendBE(data, i, 2);
      // A full radio queue empties as the radio transmits: retry, within a bound, as the engine does.
      for (int attempt = 0;; ++attempt) {
        Error e = radio_->Send(data, dest, hops);
        if (!e) break;
        const CommandError* ce = e.As<CommandError>();
        // Only status 0xC3 is retried, for up to 2001 attempts per message. Any other error, or
        // running out of attempts, ends the run; "sent" then counts the messages that got through
        // before it.
        if (!ce || ce->Status != 0xC3 || attempt >= 2000) {
          ordered_json j = ErrorJSON(e);
          j["sent"] = i;
          return j;
        }
        ++busy;
        std::this_thread::sleep_for(kPollEvery);
      }
    }
    return {{"ok", true}, {"sent", count}, {"busy", busy}};
  }

  // The quiet window restarts on each message or undecodable packet but not on empty polls. The
  // total time is therefore unbounded while traffic keeps arriving.
  ordered_json receiveAll(Duration quiet) {
    ordered_json messages = ordered_json::array(), errors = ordered_json::array();
    auto last = Clock::now();
    while (Clock::now() - last < quiet) {
      auto m = radio_->Receive();
      if (!m) {
        // A message that does not decode has been removed from the radio; anything else ends it.
        if (!m.error().Is(ErrPacket)) return ErrorJSON(m.error());
        errors.push_back(m.error().Text());
        last = Clock::now();
        continue;
      }
      if (m->Empty()) {
        std::this_thread::sleep_for(kPollEvery);
        continue;
      }
      messages.push_back(MessageJSON(*m));
      last = Clock::now();
    }
    return {{"messages", messages}, {"errors", errors}};
  }

  std::unique_ptr<Radio> radio_;
};

// Splits on whitespace, so runs of spaces and tabs give no empty words.
std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> w;
  for (std::string s; in >> s;) w.push_back(s);
  return w;
}

}  // namespace

int main(int argc, char** argv) {
  ProtectStandardStreams();
  if (argc < 2) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  auto radio = OpenRadio(Context::Background(), argv[1]);
  if (!radio) {
    std::fprintf(stderr, "%s\n", radio.error().Text().c_str());
    return 1;
  }
  Driver d(std::move(*radio));
  // Stdin mode keeps going after an error and flushes each answer, so a caller reading line by
  // line sees it at once.
  if (argc == 2) {
    for (std::string line; std::getline(std::cin, line);) {
      auto words = Words(line);
      if (words.empty()) continue;
      std::fputs(JSONLine(d.Run(words)).c_str(), stdout);
      std::fflush(stdout);
    }
    return 0;
  }
  // Arguments: actions start at each known action name.
  static const std::vector<std::string> names = {"info", "configure", "send", "receive", "receive-all", "sleep"};
  std::vector<std::vector<std::string>> actions;
  for (int i = 2; i < argc; ++i) {
    // A known name starts a new action, and so does the first word whatever it is. "send 5 3 ab 10
    // receive 100" splits into [send 5 3 ab 10] and [receive 100]; an unknown first word forms its
    // own action and is refused.
    if (std::find(names.begin(), names.end(), argv[i]) != names.end() || actions.empty()) actions.emplace_back();
    actions.back().push_back(argv[i]);
  }
  for (const auto& a : actions) {
    ordered_json out = d.Run(a);
    std::fputs(JSONLine(out).c_str(), stdout);
    std::fflush(stdout);
    // Actions after the first error are not run.
    if (out.contains("error")) return 1;
  }
  return 0;
}
