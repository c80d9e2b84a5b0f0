/*
 * Implements Time: a wall-clock reading plus an optional monotonic reading, with arithmetic,
 * comparison and RFC 3339 text. Now takes both readings; FromWall and ParseRFC3339 take only the
 * wall one, so intervals involving those times use wall-clock differences. Formatting splits the
 * nanosecond count into whole seconds and a fraction by floor division, shifts by the zone offset
 * and turns days into a calendar date. Parsing runs the inverse conversion and checks the range
 * before building the nanosecond count.
 */
#include "internal/base/walltime.h"

#include <ctime>
#include <type_traits>

#include <fmt/format.h>

namespace kestle {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// Days since 1970-01-01 of a proleptic Gregorian date, and back (H. Hinnant's civil algorithms).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Counts the year from March, so January and February belong to the previous year; 1970-01-01
  // becomes year 1969, month index 10.
  y -= m <= 2;
  // Floors the division for negative years, so yoe below stays in 0..399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // For January, (153*10+2)/5 = 306, and d-1 = 0 gives day 306 of the March-based year.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Traced for 1970-01-01: era 4, yoe 369, doe 134685+92-3+306 = 135080, and 4*146097 + 135080 -
  // 719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Inverse of daysFromCivil; z = 0 yields 1970, 1, 1.
void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  // mp 0..9 are March to December; 10 and 11 are January and February, which then move into the
  // next year.
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

// Rounds toward negative infinity: floorDiv(-1, 1000000000) is 0 - 1 = -1, where plain / gives 0.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Local offset east of UTC in seconds at that instant, from tm_gmtoff; 0 if localtime_r fails,
// which RFC3339Nano then writes as Z.
int localOffset(int64_t unix_s) {
  std::time_t t = static_cast<std::time_t>(unix_s);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return static_cast<int>(tm.tm_gmtoff);
}

// Reads exactly n decimal digits at pos; false if the text is too short or any character is not a
// digit, so a sign or a space is refused.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// 2000 and 2024 are leap years, 1900 is not.
bool leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

// Only Now sets a monotonic reading; every other constructor leaves has_mono_ false.
Time Time::Now() {
  Time t;
  t.wall_ = std::chrono::system_clock::now();
  t.mono_ = Clock::now();
  t.has_mono_ = true;
  return t;
}

Time Time::FromWall(Wall w) {
  Time t;
  t.wall_ = w;
  return t;
}

Time Time::operator+(Duration d) const {
  Time t = *this;
  t.wall_ += std::chrono::duration_cast<Wall::duration>(d);
  if (has_mono_) t.mono_ += d;
  return t;
}

Duration Time::operator-(const Time& o) const {
  // The monotonic readings are used only when both times have one; otherwise the wall readings are
  // subtracted, and only then does a wall-clock step show up.
  if (has_mono_ && o.has_mono_) return mono_ - o.mono_;
  return std::chrono::duration_cast<Duration>(wall_ - o.wall_);
}

std::strong_ordering Time::operator<=>(const Time& o) const {
  // Ordering follows subtraction, so two times that both have monotonic readings compare by those
  // readings.
  const auto d = *this - o;
  return d.count() <=> 0;
}

std::string Time::RFC3339Nano() const {
  const int64_t ns = std::chrono::duration_cast<nanoseconds>(wall_.time_since_epoch()).count();
  // Floor division keeps the fraction non-negative: ns = -1 gives unix_s = -1 and frac =
  // 999999999.
  const int64_t unix_s = floorDiv(ns, 1'000'000'000);
  const int64_t frac = ns - unix_s * 1'000'000'000;
  // The local offset is looked up for this instant, so it follows daylight-saving changes.
  const int offset = offset_s_ ? *offset_s_ : localOffset(unix_s);
  const int64_t local_s = unix_s + offset;
  const int64_t days = floorDiv(local_s, 86400);
  // Seconds into the local day, in 0..86399 because days is floored.
  const int64_t sod = local_s - days * 86400;
  int64_t y;
  unsigned m, d;
  civilFromDays(days, y, m, d);
  std::string out =
      fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", y, m, d, sod / 3600, sod / 60 % 60, sod % 60);
  if (frac != 0) {
    std::string f = fmt::format("{:09d}", frac);
    while (f.back() == '0') f.pop_back();
    out += "." + f;
  }
  if (offset == 0) {
    out += "Z";
  } else {
    // Offset seconds below a minute are dropped; -3600 prints as -01:00.
    const int a = offset < 0 ? -offset : offset;
    out += fmt::format("{}{:02d}:{:02d}", offset < 0 ? '-' : '+', a / 3600, a / 60 % 60);
  }
  return out;
}

std::optional<Time> Time::ParseRFC3339(std::string_view s) {
  int y, mo, d, h, mi, se;
  // Fixed layout YYYY-MM-DDTHH:MM:SS at positions 0..18; requiring 20 characters leaves room for
  // at least a one-character zone. A lowercase t is accepted.
  if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se))
    return std::nullopt;
  static constexpr int kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Refuses impossible dates such as February 29 of a non-leap year, and a seconds field of 60.
  if (mo < 1 || mo > 12 || d < 1 || d > kMonthDays[mo - 1] + (mo == 2 && leap(y) ? 1 : 0) || h > 23 || mi > 59 ||
      se > 59)
    return std::nullopt;
  size_t pos = 19;
  int64_t frac_ns = 0;
  // The fraction has 1 to 9 digits, scaled to nanoseconds: ".5" becomes 500000000; a dot with no
  // digits, or a tenth digit, fails.
  if (pos < s.size() && s[pos] == '.') {
    size_t n = 0;
    ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (++n > 9) return std::nullopt;
      frac_ns = frac_ns * 10 + (s[pos++] - '0');
    }
    if (n == 0) return std::nullopt;
    for (; n < 9; ++n) frac_ns *= 10;
  }
  int offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    // The offset must be exactly ±hh:mm, with hh at most 23 and mm at most 59; the colon's
    // position is checked against the size before it is read.
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59)
      return std::nullopt;
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  // Any text after the zone fails the whole parse.
  if (pos != s.size()) return std::nullopt;
  // Subtracting the offset gives UTC: T01:00:00+01:00 yields the same second as T00:00:00Z.
  int64_t unix_s =
      daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 + mi * 60 + se - offset;
  // The wall clock counts nanoseconds in 64 bits (about 1677 to 2262): a time outside is refused. A
  // negative second with a fraction is taken as the next second less the rest, so the earliest
  // representable time does not overflow on the way.
  static_assert(std::is_same_v<Wall::duration, nanoseconds>);
  // Traced: 1969-12-31T23:59:59.5Z has unix_s -1 and frac 500000000, which become 0 and
  // -500000000, so ns = -500000000.
  if (unix_s < 0 && frac_ns > 0) {
    ++unix_s;
    frac_ns -= 1'000'000'000;
  }
  int64_t ns;
  // Overflow in either step puts the time outside the 64-bit nanosecond range, and the parse fails
  // instead of wrapping.
  if (__builtin_mul_overflow(unix_s, int64_t{1'000'000'000}, &ns) || __builtin_add_overflow(ns, frac_ns, &ns))
    return std::nullopt;
  Time t;
  t.wall_ = Wall(nanoseconds(ns));
  // The offset is kept so that RFC3339Nano writes the time back in the zone it was read in.
  t.offset_s_ = offset;
  return t;
}

}  // namespace kestle
