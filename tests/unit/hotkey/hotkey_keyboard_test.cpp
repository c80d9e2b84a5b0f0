// One keyboard's state and the end of a daemon pass, driven by scripts of key events and time steps
// (no devices, no clocks, no sleeping), in the manner of keyd's tests.
#include <linux/input.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rmt/hotkey_daemon.h"
#include "rmt/hotkey_keyboard.h"

namespace {

using namespace std::chrono_literals;
using namespace rmt::hotkeys;
using rmt::ResumeGuard;

// Runs a script on a fresh keyboard and returns what it asked for, space-separated. Tokens:
//   +N / -N / ~N   key N pressed / released / repeated (the kernel's key state follows)
//   !+N / !-N      key N pressed / released with the event lost (only the kernel's key state changes)
//   drop / sync    SYN_DROPPED / SYN_REPORT
//   Nms            time passes (both clocks)
//   fwd / nofwd    another process starts / stops forwarding the keyboard
//   block / unblock  power presses are blocked (after a resume or a sleep request) / no longer
//   resume         the daemon re-reads the key state after a suspend
// Outputs: terminal, binding:N, sleep:N, launcher, and recover when the emergency hold is due.
std::string run(const std::string& script, bool folio = false) {
  BindingMap bindings;
  bindings[KEY_E] = Binding{KEY_E, "e", {"/bin/e"}, "terminal"};
  Keyboard k;
  k.chord = rmt::ShortcutChord(folio);
  Moment now{std::chrono::steady_clock::time_point{} + 1000h, 1'000'000};
  std::set<int> kernel;
  bool forwarding = false, blocked = false;
  auto state = [&] {
    KeyBits bits{};
    for (int code : kernel) bits[code / 8] |= static_cast<std::uint8_t>(1 << (code % 8));
    return bits;
  };
  std::vector<std::string> out;
  auto feed = [&](std::uint16_t type, std::uint16_t code, std::int32_t value) {
    const Trigger t = k.event(type, code, value, now, bindings, blocked, forwarding);
    if (k.snapshot_due) k.snapshot(state(), false, now.steady);
    switch (t.type) {
      case TriggerType::Terminal: out.push_back("terminal"); break;
      case TriggerType::Binding: out.push_back("binding:" + std::to_string(t.code)); break;
      case TriggerType::Sleep: out.push_back("sleep:" + std::to_string(t.code)); break;
      case TriggerType::Launcher: out.push_back("launcher"); break;
      case TriggerType::None: break;
    }
  };
  std::istringstream in(script);
  for (std::string tok; in >> tok;) {
    if (tok == "drop") {
      feed(EV_SYN, SYN_DROPPED, 0);
    } else if (tok == "sync") {
      feed(EV_SYN, SYN_REPORT, 0);
    } else if (tok == "fwd" || tok == "nofwd") {
      forwarding = tok == "fwd";
    } else if (tok == "block" || tok == "unblock") {
      blocked = tok == "block";
    } else if (tok == "resume") {
      k.snapshot(state(), true, now.steady);
    } else if (tok.ends_with("ms")) {
      const int ms = std::stoi(tok);
      now.steady += std::chrono::milliseconds(ms);
      now.boottime_ms += ms;
    } else {
      const bool lost = tok[0] == '!';
      const char op = tok[lost ? 1 : 0];
      const int code = std::stoi(tok.substr(lost ? 2 : 1));
      if (op == '+') kernel.insert(code);
      if (op == '-') kernel.erase(code);
      if (!lost) feed(EV_KEY, static_cast<std::uint16_t>(code), op == '+' ? 1 : op == '-' ? 0 : 2);
    }
    if (!forwarding && k.emergency_due(now.steady)) out.push_back("recover");
  }
  std::string joined;
  for (const auto& o : out) joined += (joined.empty() ? "" : " ") + o;
  return joined;
}

// Codes: 14 Backspace, 18 E (bound), 20 T, 42 LeftShift, 100 RightAlt, 107 folio Opt,
// 125/126 Meta (Opt elsewhere), 116 power, 142 sleep.
struct Case {
  const char* what;
  const char* script;
  const char* expected;
  bool folio = false;
};

void check(const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(run(c.script, c.folio), c.expected) << c.what << ": " << c.script;
}

TEST(KeyboardScript, Chords) {
  check({
      {"Opt+RightAlt+T in either order", "+125 +100 +20 -20 -100 -125 +100 +126 +20", "terminal terminal"},
      {"no binding needed for T, none for an unbound key", "+125 +100 +30 -30 +20", "terminal"},
      {"bound key fires once despite autorepeat", "+100 +126 +18 ~18 ~18 -18", "binding:18"},
      {"shift spoils it", "+42 +100 +125 +20", ""},
      {"a modifier pressed last never fires", "+125 +18 +100", ""},
      {"folio: only its Opt key", "+125 +100 +20 -20 -125 +107 +20", "terminal", true},
      {"forwarding clears the chord; power keys still work",
       "+125 +100 fwd +20 +116 -116 nofwd -20 +20 -20 -100 -125 +125 +100 +20", "sleep:116 terminal"},
  });
}

TEST(KeyboardScript, EmergencyHoldFiresOnceAfterTwoSeconds) {
  check({
      {"1.9 s and released", "+125 +100 +14 1900ms -14 5000ms", ""},
      {"2 s", "+125 +100 +14 1999ms 1ms", "recover"},
      {"held on: once", "+125 +100 +14 2000ms 5000ms ~14 5000ms", "recover"},
      {"a new hold fires again", "+125 +100 +14 2000ms -14 +14 1999ms 1ms", "recover recover"},
      {"another modifier breaks the hold", "+125 +100 +14 1000ms +42 -42 1999ms 1ms", "recover"},
      {"forwarding breaks the hold", "+125 +100 +14 1000ms fwd +14 nofwd 5000ms", ""},
  });
}

TEST(KeyboardScript, LostEventsResynchroniseFromTheKernelState) {
  check({
      {"modifiers let go while events were lost", "+125 +100 drop !-125 !-100 +20 sync -20 +20 -20 +125 +100 +20",
       "terminal"},
      {"chord and T still held: only a new T press fires", "+125 +100 !+20 drop sync ~20 -20 +20", "terminal"},
      {"events before the report are ignored", "drop +125 +100 +20 sync", ""},
      {"a hold found by the resync is timed from then", "+125 +100 drop !+14 1000ms sync 1999ms 1ms", "recover"},
  });
}

TEST(KeyboardScript, PowerKeysAndTheLauncherGesture) {
  check({
      {"a press and release asks for sleep", "+116 -116 +142 ~142 -142", "sleep:116 sleep:142"},
      {"blocked presses are forgotten", "block +116 unblock -116 +116 block -116", ""},
      {"three quick presses", "+116 100ms -116 150ms +116 100ms -116 150ms +116 100ms -116",
       "sleep:116 sleep:116 launcher"},
      {"a long press resets the count", "+116 900ms -116 +116 100ms -116 +116 100ms -116 +116 100ms -116",
       "sleep:116 sleep:116 sleep:116 launcher"},
      {"the gesture survives a resume", "+116 -116 +116 -116 resume +116 -116", "sleep:116 sleep:116 launcher"},
  });
}

TEST(Plan, SleepRequestsAreRateLimitedAndRecoveryDropsThePass) {
  const Trigger sleep_power{TriggerType::Sleep, KEY_POWER}, sleep_key{TriggerType::Sleep, KEY_SLEEP};
  ResumeGuard guard;
  guard.observe(10'000, 10'000);
  using A = std::vector<Action>;
  // Power and sleep keys in one pass: one request, then none for 2000 ms.
  EXPECT_EQ(plan({sleep_power, sleep_key}, false, guard, 20'000), (A{{ActionType::Sleep}}));
  EXPECT_EQ(plan({sleep_key}, false, guard, 21'999), A{});
  EXPECT_EQ(plan({sleep_key, {TriggerType::Launcher, KEY_POWER}}, false, guard, 22'000),
            (A{{ActionType::Sleep}, {ActionType::Launcher}}));
  // A recovery drops the pass's triggers.
  EXPECT_EQ(plan({{TriggerType::Terminal, KEY_T}}, true, guard, 30'000), (A{{ActionType::Recover}}));
  EXPECT_EQ(plan({{TriggerType::Terminal, KEY_T}, {TriggerType::Binding, KEY_E}}, false, guard, 30'000),
            (A{{ActionType::Terminal}, {ActionType::Binding, KEY_E}}));
  // After a resume: presses blocked for 2000 ms, then one redraw first in its pass.
  ASSERT_TRUE(guard.observe(40'000, 45'000));
  EXPECT_EQ(plan({sleep_power}, false, guard, 41'999), A{});
  EXPECT_EQ(plan({sleep_power}, true, guard, 42'000), (A{{ActionType::Resume}, {ActionType::Recover}}));
  EXPECT_EQ(plan({sleep_power}, false, guard, 42'001), (A{{ActionType::Sleep}}));
}

}  // namespace
