// The clocks: the system's carries a monotonic reading; a manual one moves only when told.
#include "internal/base/clock.h"

#include <gtest/gtest.h>

#include "internal/base/clocktest.h"

namespace kestle {
namespace {

using namespace std::chrono_literals;

TEST(Clock, SystemTimeIsMonotonicAndManualTimeMovesOnlyWhenTold) {
  Time a = SystemTime().Now();
  EXPECT_TRUE(a.HasMonotonic());
  EXPECT_GE(SystemTime().Now() - a, 0ns);

  ManualTime t;
  Time start = t.Now();
  EXPECT_EQ(t.Now(), start);
  t.Advance(90s);
  EXPECT_EQ(t.Now() - start, 90s);
  EXPECT_EQ(t.Now().WallClock() - start.WallClock(), 90s);
  t.Advance(-30s);
  EXPECT_EQ(t.Now() - start, 60s);
  Time wall_only = Time::FromWall(Time::Wall(std::chrono::seconds(1'700'000'000)));
  t.Set(wall_only);
  EXPECT_EQ(t.Now(), wall_only);
  EXPECT_FALSE(t.Now().HasMonotonic());
}

}  // namespace
}  // namespace kestle
