/*
 * Keeps an instant as whole seconds since 1970 plus nanoseconds, with the UTC offset held beside
 * it for calendar fields and text. parseRFC3339 turns a local date into days with daysFromCivil
 * and subtracts the offset; formatting goes the other way through Time::civil and civilFromDays.
 * fromUnix brings the nanoseconds into 0..999999999, and comparisons between times rely on that.
 */
#include "util/time.h"

#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "util/text.h"

namespace util {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's algorithm).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last; January and February belong to the
  // year before.
  y -= m <= 2;
  // An era is 400 years, or 146097 days. The shift by 399 makes the division round down for
  // negative years, so yoe stays in 0..399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Five months from March span 153 days, which gives the month's start without a table. For
  // 1970-01-01, doy is 306, doe is 135080 and era is 4, so the sum 719468 cancels out to day 0.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing by 365, or late days would spill into the next year.
  // The last day of an era, 146096, becomes 145999 and gives year 399, not 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // Undoes the March-based year: January and February go back to the following calendar year.
  y += m <= 2;
}

bool isLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1..12, as it indexes the table; parseRFC3339 tests the month first in the same
// condition.
int daysIn(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

// C++ division rounds toward zero, which is wrong before 1970: second -1 must fall on day -1 at
// 23:59:59, not on day 0 with a negative time.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Leaves out unchanged on failure. It does not check for overflow, so n must stay small; the
// callers ask for at most four digits.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

// The sign is taken apart from the hours because -1800 has zero hours and must still read
// "-00:30". Seconds of an offset are dropped, and a parsed "+00:00" is written back as "Z".
std::string offsetText(std::int32_t offset) {
  if (offset == 0) return "Z";
  const char sign = offset < 0 ? '-' : '+';
  const int abs = offset < 0 ? -offset : offset;
  return fmt::format("{}{:02d}:{:02d}", sign, abs / 3600, (abs / 60) % 60);
}

}  // namespace

Time Time::fromUnix(std::int64_t sec, std::int32_t nsec, std::int32_t offsetSeconds) {
  Time t;
  // Moves whole seconds out of nsec, negative ones too: second 0 with nsec -1 becomes second -1
  // with 999999999.
  t.sec_ = sec + floorDiv(nsec, 1000000000);
  t.nsec_ = static_cast<std::int32_t>(nsec - floorDiv(nsec, 1000000000) * 1000000000);
  t.offset_ = offsetSeconds;
  return t;
}

Time Time::withOffset(std::int32_t offsetSeconds) const {
  Time t = *this;
  t.offset_ = offsetSeconds;
  return t;
}

Time Time::truncateSeconds() const {
  Time t = *this;
  t.nsec_ = 0;
  return t;
}

Time Time::add(Duration d) const {
  const std::int64_t n = d.count();
  // The remainder has the sign of n, so the nanosecond sum lies between -999999999 and 1999999998,
  // which fits 32 bits. Taking 0.7 s from 0.5 s passes -200000000, and fromUnix settles it as
  // second -1 plus 800000000.
  return fromUnix(sec_ + n / 1000000000, static_cast<std::int32_t>(nsec_ + n % 1000000000), offset_);
}

Duration Time::since(const Time& earlier) const {
  // Instants more than about 292 years apart do not fit; saturate instead of
  // wrapping, so that comparisons on the result stay right.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t secs = 0;
  std::int64_t scaled = 0;
  std::int64_t out = 0;
  // Each builtin returns true on overflow, and the chain stops at the first one. Overflow needs
  // differing whole seconds, so comparing those alone gives the sign of the limit.
  if (__builtin_sub_overflow(sec_, earlier.sec_, &secs) || __builtin_mul_overflow(secs, 1000000000LL, &scaled) ||
      __builtin_add_overflow(scaled, static_cast<std::int64_t>(nsec_) - earlier.nsec_, &out)) {
    return Duration(sec_ < earlier.sec_ ? kMin : kMax);
  }
  return Duration(out);
}

Civil Time::civil() const {
  // The offset is added before the split into days, so the date also moves when local time crosses
  // midnight.
  const std::int64_t local = sec_ + offset_;
  const std::int64_t days = floorDiv(local, 86400);
  const std::int64_t secs = local - days * 86400;
  std::int64_t y = 0;
  unsigned m = 0;
  unsigned d = 0;
  civilFromDays(days, y, m, d);
  return Civil{static_cast<int>(y),
               static_cast<int>(m),
               static_cast<int>(d),
               static_cast<int>(secs / 3600),
               static_cast<int>((secs / 60) % 60),
               static_cast<int>(secs % 60)};
}

Time now() {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return Time::fromUnix(ns / 1000000000, static_cast<std::int32_t>(ns % 1000000000));
}

Result<Time> parseRFC3339(std::string_view s) {
  const auto bad = [&] { return fail("parsing time " + quote(s) + ": not an RFC 3339 date-time"); };
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The length test must precede s[4] and the other direct reads; digits checks its own bounds.
  // Twenty is the length of the shortest form, ending in "Z".
  if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day) || s[10] != 'T' || !digits(s, 11, 2, hour) || s[13] != ':' || !digits(s, 14, 2, minute) ||
      s[16] != ':' || !digits(s, 17, 2, second)) {
    return bad();
  }
  // Second 60 is refused, so a leap second does not parse.
  if (month < 1 || month > 12 || day < 1 || day > daysIn(year, month) || hour > 23 || minute > 59 || second > 59) {
    return fail("parsing time " + quote(s) + ": field out of range");
  }
  std::size_t i = 19;
  std::int32_t nanos = 0;
  if (s[i] == '.') {
    ++i;
    std::size_t n = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // A tenth digit is refused rather than rounded, which also keeps nanos within 32 bits.
      if (n == 9) return bad();
      nanos = nanos * 10 + (s[i] - '0');
      ++n;
      ++i;
    }
    if (n == 0) return bad();
    // Scales a short fraction to nanoseconds: ".5" reads as 5 and eight multiplications make it
    // 500000000.
    for (std::size_t k = n; k < 9; ++k) nanos *= 10;
  }
  std::int32_t offset = 0;
  // The bound on i matters after a fraction, whose digits may run to the end of the text with no
  // zone following.
  if (i < s.size() && s[i] == 'Z' && i + 1 == s.size()) {
    offset = 0;
  } else if (i + 6 == s.size() && (s[i] == '+' || s[i] == '-') && s[i + 3] == ':') {
    int oh = 0, om = 0;
    if (!digits(s, i + 1, 2, oh) || !digits(s, i + 4, 2, om) || oh > 23 || om > 59) return bad();
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
  } else {
    return bad();
  }
  // The fields are local time, so the offset is subtracted: 01:00:00+01:00 on 1970-01-01 is 3600 -
  // 3600, second 0.
  const std::int64_t local = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                             std::int64_t{hour} * 3600 + std::int64_t{minute} * 60 + second;
  return Time::fromUnix(local - offset, nanos, offset);
}

Result<std::string> formatRFC3339(const Time& t) {
  const Civil c = t.civil();
  if (c.year < 0 || c.year > 9999) return fail(fmt::format("time: year {} outside of range [0,9999]", c.year));
  std::string out = formatRFC3339Seconds(t);
  if (t.nanos() != 0) {
    std::string frac = fmt::format("{:09d}", t.nanos());
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    // Position 19 is just after the seconds, which holds because the year check above guarantees
    // four digits. 250000000 nanoseconds are inserted as ".25".
    out.insert(19, "." + frac);
  }
  return out;
}

std::string formatRFC3339Seconds(const Time& t) {
  const Civil c = t.civil();
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}{}", c.year, c.month, c.day, c.hour, c.minute, c.second,
                     offsetText(t.offset()));
}

std::string formatDate(const Time& t) {
  const Civil c = t.civil();
  return fmt::format("{:04d}-{:02d}-{:02d}", c.year, c.month, c.day);
}

}  // namespace util
