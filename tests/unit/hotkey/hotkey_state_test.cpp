// The small state machines of the keyboard watcher: chord, power key, launcher gesture, resume guard.
#include <gtest/gtest.h>

#include "rmt/launcher_gesture.h"
#include "rmt/power_key.h"
#include "rmt/shortcut_chord.h"

namespace {

using rmt::LauncherGesture;
using rmt::PowerKey;
using rmt::ResumeGuard;
using rmt::ShortcutChord;

TEST(ShortcutChord, OptDependsOnTheKeyboardAndOtherModifiersBlock) {
  struct Case {
    bool folio;
    std::vector<std::uint32_t> held;
    bool active;
  };
  const std::vector<Case> cases = {
      {false, {100, 125}, true},
      {false, {100, 126}, true},
      {false, {100, 107}, false},
      {true, {100, 107}, true},
      {true, {100, 125}, false},
      {true, {100, 126}, false},
      {false, {125}, false},
      {false, {100}, false},
      {false, {100, 125, 30, 14}, true},  // other keys do not matter
      {false, {100, 125, 29}, false},
      {false, {100, 125, 97}, false},
      {false, {100, 125, 56}, false},
      {false, {100, 125, 42}, false},
      {false, {100, 125, 54}, false},
      {false, {100, 125, 58}, false},
  };
  for (const Case& c : cases) {
    ShortcutChord chord(c.folio);
    for (auto code : c.held) chord.update(code, 1);
    EXPECT_EQ(chord.active(), c.active) << "folio " << c.folio << " first " << c.held.front() << " size "
                                        << c.held.size();
  }

  ShortcutChord chord(false);
  chord.update(125, 1);
  chord.update(100, 2);  // autorepeat keeps it held
  chord.update(14, 1);
  chord.update(1000, 1);  // beyond the table: ignored
  EXPECT_TRUE(chord.recovery_held());
  chord.update(14, 0);
  EXPECT_TRUE(chord.active());
  EXPECT_FALSE(chord.recovery_held());
  chord.reset();
  EXPECT_FALSE(chord.active());
  EXPECT_FALSE(chord.folio());
}

TEST(PowerKey, ReleaseCompletesAnUnblockedPress) {
  PowerKey key;
  EXPECT_FALSE(key.event(1, false));
  EXPECT_FALSE(key.event(2, false));
  EXPECT_TRUE(key.event(0, false));
  EXPECT_FALSE(key.event(0, false));  // no press pending
  EXPECT_FALSE(key.event(1, false));
  EXPECT_FALSE(key.event(0, true));  // blocked forgets the press
  EXPECT_FALSE(key.event(1, true));
  EXPECT_FALSE(key.event(0, false));  // the press happened while blocked
  key.event(1, false);
  key.reset();
  EXPECT_FALSE(key.event(0, false));
}

// Presses the power key at `at` for `hold` ms; true when the release completes the gesture.
bool press(LauncherGesture& g, std::int64_t at, std::int64_t hold = 100) {
  g.event(1, at);
  return g.event(0, at + hold);
}

TEST(LauncherGesture, ThreeQuickPressesWithCooldown) {
  LauncherGesture g;
  const std::int64_t t = 1'000'000;
  EXPECT_FALSE(press(g, t));
  EXPECT_FALSE(press(g, t + 1500));      // released 1500 ms after the previous release
  EXPECT_TRUE(press(g, t + 2300, 800));  // 800 ms press, released 1500 ms after the previous release
  // Within 5 s of a completed gesture nothing counts.
  EXPECT_FALSE(press(g, t + 3200));
  EXPECT_FALSE(press(g, t + 3400));
  EXPECT_FALSE(press(g, t + 3600));
  // After the cooldown it works again.
  EXPECT_FALSE(press(g, t + 9000));
  EXPECT_FALSE(press(g, t + 9200));
  EXPECT_TRUE(press(g, t + 9400));
}

TEST(LauncherGesture, LongPressesGapsAndResetsRestartTheCount) {
  const std::int64_t t = 1'000'000;
  {
    LauncherGesture g;
    press(g, t);
    press(g, t + 200);
    EXPECT_FALSE(press(g, t + 400, 900));  // long press resets
    press(g, t + 1500);
    EXPECT_FALSE(press(g, t + 1700));
    EXPECT_TRUE(press(g, t + 1900));
  }
  {
    LauncherGesture g;
    press(g, t);
    press(g, t + 200);
    EXPECT_FALSE(press(g, t + 1802));  // 1502 ms after the previous release
    press(g, t + 2000);
    EXPECT_TRUE(press(g, t + 2200));
  }
  {
    LauncherGesture g;
    press(g, t);
    press(g, t + 200);
    g.reset();
    EXPECT_FALSE(press(g, t + 400));
    EXPECT_FALSE(g.event(1, t + 600) || g.event(2, t + 650));
    EXPECT_FALSE(g.event(0, t + 500));  // release before its press: not counted
  }
}

TEST(ResumeGuard, DetectsSuspendAndBlocksForTwoSeconds) {
  ResumeGuard guard;
  EXPECT_FALSE(guard.observe(1000, 5000));  // first call only sets the offset
  EXPECT_FALSE(guard.observe(2000, 6099));  // grew by 99 ms
  EXPECT_FALSE(guard.blocked(2000));
  EXPECT_TRUE(guard.observe(3000, 7199));  // grew by 100 ms since the previous call
  EXPECT_TRUE(guard.blocked(4999));
  EXPECT_FALSE(guard.blocked(5000));
  EXPECT_FALSE(guard.redraw_due(4999));
  EXPECT_TRUE(guard.redraw_due(5100));
  EXPECT_FALSE(guard.redraw_due(6000));  // once
  EXPECT_FALSE(guard.observe(4000, 8199));
  guard.block(9000);
  EXPECT_TRUE(guard.blocked(8999));
  EXPECT_FALSE(guard.blocked(9000));
}

}  // namespace
