#pragma once
// Instants that remember the UTC offset they were written with, RFC 3339
// reading and writing, and the clock.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/duration.h"
#include "util/error.h"

namespace util {

struct Civil {
  int year, month, day, hour, minute, second;
};

class Time final {
 public:
  // The zero time, 0001-01-01T00:00:00Z: "unset".
  Time() = default;
  static Time fromUnix(std::int64_t sec, std::int32_t nsec = 0, std::int32_t offsetSeconds = 0);

  bool isZero() const { return sec_ == kZeroUnix && nsec_ == 0; }
  std::int64_t unixSeconds() const { return sec_; }
  std::int32_t nanos() const { return nsec_; }
  // Seconds east of UTC of the offset the time is written in.
  std::int32_t offset() const { return offset_; }

  Time utc() const { return withOffset(0); }
  Time withOffset(std::int32_t offsetSeconds) const;
  Time truncateSeconds() const;
  Time add(Duration d) const;
  // this - earlier, saturating at the ends of the Duration range.
  Duration since(const Time& earlier) const;

  // The calendar fields in the time's own offset.
  Civil civil() const;

  // Instant comparisons, independent of the offsets.
  bool before(const Time& o) const { return instant() < o.instant(); }
  bool after(const Time& o) const { return instant() > o.instant(); }
  bool sameInstant(const Time& o) const { return instant() == o.instant(); }

  // Full equality: instant and offset.
  friend bool operator==(const Time&, const Time&) = default;

 private:
  static constexpr std::int64_t kZeroUnix = -62135596800;
  std::pair<std::int64_t, std::int32_t> instant() const { return {sec_, nsec_}; }

  std::int64_t sec_ = kZeroUnix;
  std::int32_t nsec_ = 0;
  std::int32_t offset_ = 0;
};

// The current time in UTC, to the nanosecond the clock gives.
Time now();

// RFC 3339: YYYY-MM-DDTHH:MM:SS, an optional fraction of one to nine digits,
// then "Z" or ±hh:mm. The offset is kept.
Result<Time> parseRFC3339(std::string_view s);

// RFC 3339 in the time's own offset ("Z" for UTC), with the fraction only when
// it is non-zero (trailing zeros dropped). Fails when the year is outside
// 0000..9999.
Result<std::string> formatRFC3339(const Time& t);
// The same to the second (any fraction dropped); the year must fit.
std::string formatRFC3339Seconds(const Time& t);
// "2026-03-07" in the time's own offset.
std::string formatDate(const Time& t);

}  // namespace util
