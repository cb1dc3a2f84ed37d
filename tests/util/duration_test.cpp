/*
 * Checks how durations are read from text and written back, in the syntax of Go's time package.
 * One table holds accepted texts, one holds refused texts with their exact messages, and one holds
 * the formatted output. A last test sends values through both directions. Comparisons are made on
 * the count of nanoseconds held in 64 bits, so the ends of that range appear in each part.
 */
#include "util/duration.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(Duration, ParseTable) {
  struct Case {
    const char* in;
    util::Duration want;
  };
  // Only a zero may go without a unit. The ends of the range are exact: 9223372036854775808ns is
  // accepted with a minus sign, since INT64_MIN has a magnitude one larger than INT64_MAX, so the
  // limit has to depend on the sign.
  const Case cases[] = {
      {"0", util::Duration(0)},
      {"+0", util::Duration(0)},
      {"-0", util::Duration(0)},
      {"0s", util::Duration(0)},
      {"2160h", hours(2160)},
      {"1h30m", minutes(90)},
      {"1h30m15s", seconds(5415)},
      {"-5m", minutes(-5)},
      {"+5m", minutes(5)},
      {"1.5s", milliseconds(1500)},
      {".5s", milliseconds(500)},
      {"1.s", seconds(1)},
      {"1.5h", minutes(90)},
      {"100ms", milliseconds(100)},
      {"10us", microseconds(10)},
      {"10\xc2\xb5s", microseconds(10)},  // U+00B5 micro sign
      {"10\xce\xbcs", microseconds(10)},  // U+03BC Greek mu
      {"7ns", nanoseconds(7)},
      {"1h1h", hours(2)},
      {"0.000000001s", nanoseconds(1)},
      {"0.0000000019s", nanoseconds(1)},              // below the resolution: truncated
      {"1.00000000000000000000000001s", seconds(1)},  // long fractions are fine
      {"9223372036854775807ns", nanoseconds(INT64_MAX)},
      {"-9223372036854775808ns", nanoseconds(INT64_MIN)},
      {"2562047h47m16.854775807s", nanoseconds(INT64_MAX)},
  };
  for (const auto& c : cases) {
    auto d = util::parseDuration(c.in);
    ASSERT_TRUE(d) << c.in << ": " << d.error().text();
    EXPECT_EQ(d->count(), c.want.count()) << c.in;
  }
}

TEST(Duration, ParseErrors) {
  struct Case {
    const char* in;
    const char* want;
  };
  // The unit is whatever follows the number, spaces included, so "1 h" has the unknown unit " h".
  // The large values overflow at different steps: 18446744073709551616 is 2 to the 64th and would
  // wrap round to 0 in an unchecked 64-bit sum, while in "2562047h48m" each part fits but their
  // total does not, as the largest duration ends at 47m16.854775807s.
  const Case cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"10", R"(time: missing unit in duration "10")"},
      {"1h30", R"(time: missing unit in duration "1h30")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1 h", R"(time: unknown unit " h" in duration "1 h")"},
      {"1H", R"(time: unknown unit "H" in duration "1H")"},
      {"1sec", R"(time: unknown unit "sec" in duration "1sec")"},
      {".s", R"(time: invalid duration ".s")"},
      {"h", R"(time: invalid duration "h")"},
      {"--1s", R"(time: invalid duration "--1s")"},
      {"1s ", R"(time: unknown unit "s " in duration "1s ")"},
      {" 1s", R"(time: invalid duration " 1s")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"18446744073709551616ns", R"(time: invalid duration "18446744073709551616ns")"},
      {"184467440737095516160ns", R"(time: invalid duration "184467440737095516160ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"2562048h", R"(time: invalid duration "2562048h")"},
      {"2562047h48m", R"(time: invalid duration "2562047h48m")"},
  };
  for (const auto& c : cases) {
    auto d = util::parseDuration(c.in);
    // If a bad text is accepted, the message shows the value it was read as.
    ASSERT_FALSE(d) << c.in << " parsed as " << d->count();
    EXPECT_EQ(d.error().text(), c.want);
  }
}

TEST(Duration, FormatTable) {
  struct Case {
    util::Duration in;
    const char* want;
  };
  const Case cases[] = {
      {hours(72), "72h0m0s"},
      {minutes(90), "1h30m0s"},
      {milliseconds(1500), "1.5s"},
      {milliseconds(100), "100ms"},
      {util::Duration(0), "0s"},
      {minutes(-5), "-5m0s"},
      {hours(2160), "2160h0m0s"},
      {seconds(1), "1s"},
      {seconds(61), "1m1s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(1500), "1.5\xc2\xb5s"},
      {microseconds(1), "1\xc2\xb5s"},
      {nanoseconds(1100000), "1.1ms"},
      {nanoseconds(-1), "-1ns"},
      {nanoseconds(3723000000001), "1h2m3.000000001s"},
      {nanoseconds(INT64_MAX), "2562047h47m16.854775807s"},
      {nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(util::formatDuration(c.in), c.want) << c.in.count();
}

TEST(Duration, FormatParsesBack) {
  // 999 and 1000 lie on either side of the change from nanoseconds to microseconds, and the two
  // extremes show that no digit is lost.
  for (std::int64_t n : {INT64_MIN, std::int64_t{-3600000000000}, std::int64_t{-1}, std::int64_t{0}, std::int64_t{999},
                         std::int64_t{1000}, std::int64_t{1234567890123}, INT64_MAX}) {
    const std::string text = util::formatDuration(util::Duration(n));
    auto back = util::parseDuration(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(back->count(), n) << text;
  }
}

}  // namespace
