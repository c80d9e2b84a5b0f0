/*
 * Checks Time's RFC 3339 output and parsing, the range that a 64-bit nanosecond wall clock can
 * hold, and interval arithmetic with and without a monotonic reading. The TimeTest fixture records
 * TZ before each test and restores it afterwards, so a test can switch zones through Zone without
 * affecting later tests. At builds a wall-only Time from Unix nanoseconds for the expected values.
 */
#include "internal/base/walltime.h"

#include <cstdint>
#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

namespace kestle {
namespace {

using namespace std::chrono_literals;

class TimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    if (tz != nullptr) saved_ = tz;
    // had_ tells an unset TZ apart from an empty one, so TearDown can unset it rather than set it
    // to empty.
    had_ = tz != nullptr;
  }
  void TearDown() override {
    if (had_)
      setenv("TZ", saved_.c_str(), 1);
    else
      unsetenv("TZ");
    // tzset makes the C library reread TZ; without it the restored zone would not take effect.
    tzset();
  }
  // Takes a POSIX TZ string, whose sign is the reverse of the printed offset, so "CET-1" prints
  // +01:00.
  static void Zone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  std::string saved_;
  bool had_ = false;
};

Time At(int64_t unix_ns) { return Time::FromWall(Time::Wall(std::chrono::nanoseconds(unix_ns))); }

TEST_F(TimeTest, FormatsNanosecondsWithoutTrailingZerosAndZone) {
  Zone("UTC");
  EXPECT_EQ(At(0).RFC3339Nano(), "1970-01-01T00:00:00Z");
  EXPECT_EQ(At(1'700'000'000'123'456'789).RFC3339Nano(), "2023-11-14T22:13:20.123456789Z");
  EXPECT_EQ(At(1'700'000'000'120'000'000).RFC3339Nano(), "2023-11-14T22:13:20.12Z");
  EXPECT_EQ(At(1'700'000'000'000'000'001).RFC3339Nano(), "2023-11-14T22:13:20.000000001Z");
  // One nanosecond before zero falls in the previous second with a full fraction, so seconds round
  // down rather than toward zero.
  EXPECT_EQ(At(-1).RFC3339Nano(), "1969-12-31T23:59:59.999999999Z");
  Zone("CET-1");
  EXPECT_EQ(At(1'700'000'000'500'000'000).RFC3339Nano(), "2023-11-14T23:13:20.5+01:00");
  Zone("<-0330>3:30");
  // The same instant at -03:30 shows a clock 3 h 30 earlier, and a zero fraction is left out
  // entirely.
  EXPECT_EQ(At(1'700'000'000'000'000'000).RFC3339Nano(), "2023-11-14T18:43:20-03:30");
}

TEST_F(TimeTest, ParsesWhatItWritesAndKeepsTheOffset) {
  Zone("UTC");
  for (const char* s : {"2023-11-14T22:13:20.123456789Z", "2023-11-14T23:13:20.5+01:00", "2024-02-29T00:00:00-03:30",
                        "1970-01-01T00:00:00Z"}) {
    auto t = Time::ParseRFC3339(s);
    ASSERT_TRUE(t) << s;
    EXPECT_EQ(t->RFC3339Nano(), s);
    EXPECT_FALSE(t->HasMonotonic());
  }
  EXPECT_EQ(*Time::ParseRFC3339("2023-11-14T23:13:20.5+01:00"), At(1'700'000'000'500'000'000));
  for (const char* s : {"", "2023-11-14", "2023-11-14T22:13:20", "2023-11-14T22:13:20.Z", "2023-13-01T00:00:00Z",
                        "2023-02-29T00:00:00Z", "2023-11-14T24:00:00Z", "2023-11-14T22:13:20.1234567891Z",
                        "2023-11-14T22:13:20+0100", "2023-11-14T22:13:20Zx", "2023-11-14 22:13:20Z"})
    EXPECT_FALSE(Time::ParseRFC3339(s)) << s;
}

TEST_F(TimeTest, RefusesTimesTheWallClockCannotHold) {
  Zone("UTC");
  // 64-bit nanoseconds reach from 1677-09-21T00:12:43.145224192Z to 2262-04-11T23:47:16.854775807Z.
  EXPECT_EQ(*Time::ParseRFC3339("2262-04-11T23:47:16.854775807Z"), At(INT64_MAX));
  EXPECT_EQ(*Time::ParseRFC3339("1677-09-21T00:12:43.145224192Z"), At(INT64_MIN));
  // The offset is applied before the range check, so a local time one hour ahead still maps to the
  // lowest value.
  EXPECT_EQ(*Time::ParseRFC3339("1677-09-21T01:12:43.145224192+01:00"), At(INT64_MIN));
  for (const char* s : {"2262-04-11T23:47:16.854775808Z", "1677-09-21T00:12:43.145224191Z", "2262-04-12T00:00:00Z",
                        "1677-09-21T00:12:43Z", "2262-04-11T23:47:17+00:00", "2262-04-12T00:47:17+01:00",
                        "9999-12-31T23:59:59.999999999Z", "0000-01-01T00:00:00Z", "0000-01-01T00:00:00-23:59"})
    EXPECT_FALSE(Time::ParseRFC3339(s)) << s;
}

TEST_F(TimeTest, IntervalsUseTheMonotonicReadingWhenBothHaveIt) {
  Time a = Time::Now();
  Time b = a + 420s;
  EXPECT_EQ(b - a, Duration(420s));
  EXPECT_LT(a, b);
  EXPECT_EQ(b - 420s, a);
  // Without a monotonic reading on one side, the wall clock decides.
  Time w = Time::FromWall(a.WallClock() + 10s);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(w - a), 10s);
}

}  // namespace
}  // namespace kestle
