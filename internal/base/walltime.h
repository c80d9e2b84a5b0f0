// A point in time that carries both a wall-clock reading (for display and RFC 3339 text) and, when
// taken from the running system, a monotonic reading (for intervals), in the manner of Go's time.Time.
// Intervals between two times that both have the monotonic reading ignore wall-clock steps, so a
// clock set back by an hour does not keep stale state alive for an hour.
#pragma once

#include <chrono>
#include <compare>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/monotonic.h"

namespace kestle {

class Time {
 public:
  using Wall = std::chrono::system_clock::time_point;

  Time() = default;  // the zero time: the Unix epoch, no monotonic reading
  static Time Now();
  // A time with only a wall-clock reading (no monotonic reading), shown in the local zone.
  static Time FromWall(Wall w);

  Wall WallClock() const { return wall_; }
  bool HasMonotonic() const { return has_mono_; }
  // The monotonic reading, or for a time without one the wall reading in its place (so a clock set
  // to such a time still measures deadlines consistently).
  TimePoint Monotonic() const {
    return has_mono_ ? mono_ : TimePoint(std::chrono::duration_cast<Duration>(wall_.time_since_epoch()));
  }

  // Moves both readings.
  Time operator+(Duration d) const;
  Time operator-(Duration d) const { return *this + (-d); }
  // The interval from `o` to this time: by the monotonic readings when both have one, else by wall.
  Duration operator-(const Time& o) const;
  std::strong_ordering operator<=>(const Time& o) const;
  bool operator==(const Time& o) const { return (*this <=> o) == 0; }

  // RFC 3339 with up to nine fractional digits (trailing zeros dropped, no dot when the fraction is
  // zero) and the zone offset ("Z" for UTC): the local zone, or the offset a parsed text carried.
  std::string RFC3339Nano() const;
  // Parses the form RFC3339Nano writes (any 1-9 fractional digits, "Z", "z" or +hh:mm / -hh:mm).
  static std::optional<Time> ParseRFC3339(std::string_view s);

 private:
  Wall wall_{};
  TimePoint mono_{};
  bool has_mono_ = false;
  std::optional<int> offset_s_;  // zone offset of a parsed time; absent: the local zone
};

}  // namespace kestle
