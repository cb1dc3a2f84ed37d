/*
 * Checks the time type against fixed values: parsing and formatting RFC 3339 text, conversion to
 * UTC, truncation, arithmetic and the ends of the range. Parsing and formatting return results
 * that can fail, so the tests either assert success first or dereference where the input is known
 * to be good. A time carries seconds, nanoseconds and an offset, and the tests keep apart what
 * depends on the instant from what depends on the offset.
 */
#include "util/time.h"

#include <gtest/gtest.h>

#include "util/text.h"

namespace {

TEST(RFC3339, ParseAndFormatTable) {
  struct Case {
    const char* in;
    std::int64_t unix;
    std::int32_t nanos;
    std::int32_t offset;
    const char* formatted;  // formatRFC3339 of the parsed time
  };
  // Many rows name one instant in different spellings. 13:30 at +01:30 is 12:00 UTC, so the
  // seconds stay 1772884800 and the offset is 90 * 60 = 5400. Zeros at the end of a fraction are
  // dropped when formatting, and +00:00 comes back as Z. Before 1970 the nanoseconds still count
  // forward: 23:59:59.9 is -1 s plus 900000000 ns.
  const Case cases[] = {
      {"2026-03-07T12:00:00Z", 1772884800, 0, 0, "2026-03-07T12:00:00Z"},
      {"2026-03-07T12:00:00.5Z", 1772884800, 500000000, 0, "2026-03-07T12:00:00.5Z"},
      {"2026-03-07T12:00:00.000Z", 1772884800, 0, 0, "2026-03-07T12:00:00Z"},
      {"2026-03-07T12:00:00.120000Z", 1772884800, 120000000, 0, "2026-03-07T12:00:00.12Z"},
      {"2026-03-07T12:00:00.123456789Z", 1772884800, 123456789, 0, "2026-03-07T12:00:00.123456789Z"},
      {"2026-03-07T12:00:00.000000001Z", 1772884800, 1, 0, "2026-03-07T12:00:00.000000001Z"},
      {"2026-03-07T13:30:00+01:30", 1772884800, 0, 5400, "2026-03-07T13:30:00+01:30"},
      {"2026-03-07T07:00:00-05:00", 1772884800, 0, -18000, "2026-03-07T07:00:00-05:00"},
      {"2026-03-07T12:00:00+00:00", 1772884800, 0, 0, "2026-03-07T12:00:00Z"},
      {"1970-01-01T00:00:00Z", 0, 0, 0, "1970-01-01T00:00:00Z"},
      {"1969-12-31T23:59:59.9Z", -1, 900000000, 0, "1969-12-31T23:59:59.9Z"},
      {"2024-02-29T23:59:59Z", 1709251199, 0, 0, "2024-02-29T23:59:59Z"},
      {"0001-01-01T00:00:00Z", -62135596800, 0, 0, "0001-01-01T00:00:00Z"},
      {"9999-12-31T23:59:59Z", 253402300799, 0, 0, "9999-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    auto t = util::parseRFC3339(c.in);
    // Asserted, because the lines below dereference t.
    ASSERT_TRUE(t) << c.in << ": " << t.error().text();
    EXPECT_EQ(t->unixSeconds(), c.unix) << c.in;
    EXPECT_EQ(t->nanos(), c.nanos) << c.in;
    EXPECT_EQ(t->offset(), c.offset) << c.in;
    auto f = util::formatRFC3339(*t);
    ASSERT_TRUE(f) << c.in;
    EXPECT_EQ(*f, c.formatted);
  }
}

TEST(RFC3339, InvalidInputs) {
  const char* cases[] = {
      "",
      "2026-03-07",
      "2026-03-07T12:00:00",   // no offset
      "2026-03-07 12:00:00Z",  // blank instead of T
      "2026-03-07t12:00:00Z",
      "2026-03-07T12:00:00z",
      "2026-03-07T12:00:00.Z",            // empty fraction
      "2026-03-07T12:00:00.1234567890Z",  // ten digits
      "2026-03-07T12:00:00,5Z",
      "2026-03-07T12:00:00+0100",
      "2026-03-07T12:00:00+01",
      "2026-03-07T12:00:00+24:00",
      "2026-03-07T12:00:00+01:60",
      "2026-03-07T12:00:00Z ",
      " 2026-03-07T12:00:00Z",
      "2026-13-07T12:00:00Z",
      "2026-00-07T12:00:00Z",
      "2026-02-29T12:00:00Z",  // not a leap year
      "2026-04-31T12:00:00Z",
      "2026-03-07T24:00:00Z",
      "2026-03-07T12:60:00Z",
      "2026-03-07T12:00:60Z",  // leap seconds are not accepted
      "26-03-07T12:00:00Z",
      "2026-3-7T12:00:00Z",
      "+2026-03-07T12:00:00Z",
      "2026-03-07T12:00:00ZZ",
  };
  for (const char* in : cases) {
    auto t = util::parseRFC3339(in);
    ASSERT_FALSE(t) << in;
    // rfind with position 0 can match at the start only, so this is a prefix test; the reason
    // after the quoted input is left open here.
    EXPECT_EQ(t.error().text().rfind(std::string("parsing time ") + util::quote(in), 0), 0u) << t.error().text();
  }
}

// Two different reasons: text that does not have the shape of a date-time, and a well-formed one
// whose day does not exist.
TEST(RFC3339, InvalidMessages) {
  EXPECT_EQ(util::parseRFC3339("yesterday").error().text(), "parsing time \"yesterday\": not an RFC 3339 date-time");
  EXPECT_EQ(util::parseRFC3339("2026-02-30T00:00:00Z").error().text(),
            "parsing time \"2026-02-30T00:00:00Z\": field out of range");
}

TEST(Time, OffsetUTCAndTruncation) {
  auto t = util::parseRFC3339("2026-03-07T23:30:15.75-02:00");
  ASSERT_TRUE(t);
  EXPECT_EQ(util::formatRFC3339Seconds(*t), "2026-03-07T23:30:15-02:00");
  // The date is taken in the time's own offset. 23:30:15 at -02:00 is 01:30:15 UTC on the next
  // day, so the same instant gives the 8th once converted.
  EXPECT_EQ(util::formatDate(*t), "2026-03-07");

  const util::Time u = t->utc();
  EXPECT_EQ(*util::formatRFC3339(u), "2026-03-08T01:30:15.75Z");
  EXPECT_EQ(util::formatDate(u), "2026-03-08");
  EXPECT_TRUE(u.sameInstant(*t));
  EXPECT_FALSE(u == *t);  // same instant, different offset

  const util::Time whole = u.truncateSeconds();
  EXPECT_EQ(*util::formatRFC3339(whole), "2026-03-08T01:30:15Z");
  EXPECT_EQ(whole.nanos(), 0);
  EXPECT_TRUE(whole.before(u));

  // Truncation works in absolute time, also before 1970.
  const util::Time early = util::Time::fromUnix(-1, 500000000);
  // The instant is half a second before 1970. Truncation goes down to -1 s; rounding toward zero
  // would give 1970-01-01T00:00:00Z.
  EXPECT_EQ(*util::formatRFC3339(early.truncateSeconds()), "1969-12-31T23:59:59Z");
}

TEST(Time, Arithmetic) {
  const util::Time t = *util::parseRFC3339("2026-03-07T12:00:00Z");
  const util::Time later = t.add(std::chrono::hours(168));
  EXPECT_EQ(*util::formatRFC3339(later), "2026-03-14T12:00:00Z");
  EXPECT_EQ(later.since(t), std::chrono::hours(168));
  // One tick is a nanosecond, so this step has to borrow from the seconds: 12:00:00 becomes
  // 11:59:59.999999999.
  const util::Time back = t.add(util::Duration(-1));
  EXPECT_EQ(*util::formatRFC3339(back), "2026-03-07T11:59:59.999999999Z");
  EXPECT_EQ(t.since(back), util::Duration(1));
  EXPECT_TRUE(back.before(t));
  EXPECT_TRUE(t.after(back));
  // The offset travels with the time.
  const util::Time local = *util::parseRFC3339("2026-03-07T12:00:00+05:30");
  EXPECT_EQ(*util::formatRFC3339(local.add(std::chrono::minutes(90))), "2026-03-07T13:30:00+05:30");
}

TEST(Time, ZeroAndRange) {
  EXPECT_TRUE(util::Time().isZero());
  // The zero time is the first second of year 1, not the Unix epoch.
  EXPECT_EQ(*util::formatRFC3339(util::Time()), "0001-01-01T00:00:00Z");
  EXPECT_FALSE(util::now().isZero());
  EXPECT_EQ(util::now().offset(), 0);
  // One second past 9999-12-31T23:59:59Z (253402300799), the last time that has a four-digit year.
  auto tooLate = util::formatRFC3339(util::Time::fromUnix(253402300800));
  ASSERT_FALSE(tooLate);
  EXPECT_EQ(tooLate.error().text(), "time: year 10000 outside of range [0,9999]");
}

TEST(TimeSince, ExactWithinRangeSaturatingBeyond) {
  using namespace std::chrono_literals;
  const auto t0 = util::Time::fromUnix(1700000000, 250000000);
  EXPECT_EQ(t0.add(100h).since(t0), util::Duration(100h));
  EXPECT_EQ(t0.since(t0.add(100h)), -util::Duration(100h));
  // 1700000001.00 minus 1700000000.25 leaves 0.75 s: the seconds differ by 1 and the nanoseconds
  // by -250000000.
  EXPECT_EQ(util::Time::fromUnix(1700000001, 0).since(t0), util::Duration(750ms));
  // Offsets do not matter: the instants are compared.
  EXPECT_EQ(t0.add(1h).withOffset(3600).since(t0), util::Duration(1h));

  auto farFuture = util::parseRFC3339("9999-12-31T23:59:59Z");
  auto farPast = util::parseRFC3339("0001-01-01T00:00:01Z");
  ASSERT_TRUE(farFuture && farPast);
  // The gap is almost 8000 years, while 64 bits of nanoseconds reach about 292. The result stops
  // at the largest or smallest duration instead of wrapping to a wrong sign.
  EXPECT_EQ(farFuture->since(t0), util::Duration::max());
  EXPECT_EQ(farPast->since(t0), util::Duration::min());
}

}  // namespace
