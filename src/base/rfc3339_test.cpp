/*
 * Tests parsing, formatting, calendar conversion and arithmetic of Time against fixed
 * expectations. ParsesAndFormatsBack and RefusesMalformedAndOutOfRangeTimes pin down the exact
 * stored instant, offset and error text for each input. ZeroTime and OffsetsKeepTheInstant show
 * that offsets change how an instant is shown but not the instant itself.
 * RefusesToFormatYearsOutsideFourDigits and CivilDatesMatchTheStandardCalendar check the year
 * range and every calendar day against std::chrono. The last three tests cover FromUnix carrying,
 * Add and Sub with their saturation, ordering, and Now.
 */
#include "base/rfc3339.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

namespace tvn {
namespace {

using std::chrono::nanoseconds;

// Unix seconds below come from Python's calendar.timegm, not from this code.
constexpr std::int64_t kYear0Unix = -62167219200;      // 0000-01-01T00:00:00Z
// One second before this is 9999-12-31T23:59:59, the last second that formatting accepts.
constexpr std::int64_t kYear10000Unix = 253402300800;  // 10000-01-01T00:00:00Z

// Each text is parsed, its stored instant and offset are checked, and it is then formatted with
// and without fraction.
TEST(RFC3339Test, ParsesAndFormatsBack) {
  struct Case {
    std::string text;
    std::int64_t unix;
    std::int32_t nanos;
    std::int32_t offset;
    std::string formatted;  // FormatRFC3339Nano of the parsed time
  };
  // Notable cases: "+05:30" stores 1709231399, the UTC reading 18:29:59. "-00:00" formats back as
  // "Z". For "-23:59" the stored seconds are the local value plus 86340. ".120" formats as ".12".
  const Case cases[] = {
      {"2006-01-02T15:04:05Z", 1136214245, 0, 0, "2006-01-02T15:04:05Z"},
      {"2024-02-29T23:59:59.5+05:30", 1709231399, 500000000, 19800, "2024-02-29T23:59:59.5+05:30"},
      {"1970-01-01T00:00:00Z", 0, 0, 0, "1970-01-01T00:00:00Z"},
      {"1969-12-31T23:59:59.999999999Z", -1, 999999999, 0, "1969-12-31T23:59:59.999999999Z"},
      {"0001-01-01T00:00:00Z", -62135596800, 0, 0, "0001-01-01T00:00:00Z"},
      {"0000-01-01T00:00:00Z", kYear0Unix, 0, 0, "0000-01-01T00:00:00Z"},
      {"0000-02-29T00:00:00Z", kYear0Unix + 59 * 86400, 0, 0, "0000-02-29T00:00:00Z"},
      {"9999-12-31T23:59:59.999999999Z", 253402300799, 999999999, 0,
       "9999-12-31T23:59:59.999999999Z"},
      {"2000-02-29T00:00:00-00:00", 951782400, 0, 0, "2000-02-29T00:00:00Z"},
      {"1900-03-01T00:00:00-23:59", -2203804860, 0, -86340, "1900-03-01T00:00:00-23:59"},
      {"2006-01-02T15:04:05.000Z", 1136214245, 0, 0, "2006-01-02T15:04:05Z"},
      {"2006-01-02T15:04:05.120+00:01", 1136214185, 120000000, 60, "2006-01-02T15:04:05.12+00:01"},
      {"2006-01-02T15:04:05.000000001Z", 1136214245, 1, 0, "2006-01-02T15:04:05.000000001Z"},
      // Digits beyond nanoseconds are dropped, not rounded.
      {"2006-01-02T15:04:05.123456789987654Z", 1136214245, 123456789, 0,
       "2006-01-02T15:04:05.123456789Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Result<Time> time = ParseRFC3339(c.text);
    ASSERT_TRUE(time.has_value()) << time.error().Text();
    EXPECT_EQ(time->Unix(), c.unix);
    EXPECT_EQ(time->Nanosecond(), c.nanos);
    EXPECT_EQ(time->Offset(), c.offset);
    const Result<std::string> formatted = FormatRFC3339Nano(*time);
    ASSERT_TRUE(formatted.has_value()) << formatted.error().Text();
    EXPECT_EQ(*formatted, c.formatted);
    // Without fraction: the same text up to the seconds, then the offset.
    const Result<std::string> whole = FormatRFC3339(*time);
    ASSERT_TRUE(whole.has_value());
    // 19 characters is "YYYY-MM-DDTHH:MM:SS", the part before any fraction or offset.
    EXPECT_EQ(whole->substr(0, 19), c.formatted.substr(0, 19));
    EXPECT_EQ(whole->find('.'), std::string::npos);
    // Reparsing the formatted text must give back the same offset, including the "Z" that "-00:00"
    // became.
    EXPECT_EQ(ParseRFC3339(*formatted)->Offset(), c.offset);
  }
}

// The full error text is compared, so changing any message or the order of checks in the parser
// breaks this test.
TEST(RFC3339Test, RefusesMalformedAndOutOfRangeTimes) {
  // The shared middle part of every syntax error, between the quoted input and the quoted rest.
  constexpr char kAs[] = R"( as "2006-01-02T15:04:05Z07:00": cannot parse )";
  struct Case {
    std::string text;
    std::string error;
  };
  // Cases of note: "2024-01-00" passes the early day check and is caught after the whole text is
  // read. "+5:30" is shorter than six characters. "+05:3x" quotes the whole offset because the
  // parser restores rest_. In ".Z" the dot has no digit after it.
  const Case cases[] = {
      {"2023-02-29T00:00:00Z", R"(parsing time "2023-02-29T00:00:00Z": day out of range)"},
      {"1900-02-29T00:00:00Z", R"(parsing time "1900-02-29T00:00:00Z": day out of range)"},
      {"2024-04-31T00:00:00Z", R"(parsing time "2024-04-31T00:00:00Z": day out of range)"},
      {"2024-01-00T00:00:00Z", R"(parsing time "2024-01-00T00:00:00Z": day out of range)"},
      {"2024-01-32T00:00:00Z", R"(parsing time "2024-01-32T00:00:00Z": day out of range)"},
      {"2024-13-01T00:00:00Z", R"(parsing time "2024-13-01T00:00:00Z": month out of range)"},
      {"2024-00-01T00:00:00Z", R"(parsing time "2024-00-01T00:00:00Z": month out of range)"},
      {"2024-01-01T24:00:00Z", R"(parsing time "2024-01-01T24:00:00Z": hour out of range)"},
      {"2024-01-01T23:60:00Z", R"(parsing time "2024-01-01T23:60:00Z": minute out of range)"},
      {"2024-01-01T23:59:60Z", R"(parsing time "2024-01-01T23:59:60Z": second out of range)"},
      {"2024-01-01T00:00:00+24:00",
       R"(parsing time "2024-01-01T00:00:00+24:00": time zone offset hour out of range)"},
      {"2024-01-01T00:00:00-01:60",
       R"(parsing time "2024-01-01T00:00:00-01:60": time zone offset minute out of range)"},
      {"2024-02-29t23:59:59Z",
       std::string(R"(parsing time "2024-02-29t23:59:59Z")") + kAs + R"("t23:59:59Z" as "T")"},
      {"2024-02-29T23:59:59z",
       std::string(R"(parsing time "2024-02-29T23:59:59z")") + kAs + R"("z" as "Z07:00")"},
      {"2024-02-29T23:59:59",
       std::string(R"(parsing time "2024-02-29T23:59:59")") + kAs + R"("" as "Z07:00")"},
      {"2024-02-29T23:59:59+5:30",
       std::string(R"(parsing time "2024-02-29T23:59:59+5:30")") + kAs + R"("+5:30" as "Z07:00")"},
      {"2024-02-29T23:59:59+05:3x", std::string(R"(parsing time "2024-02-29T23:59:59+05:3x")") +
                                        kAs + R"("+05:3x" as "Z07:00")"},
      {"2024-02-29T23:59:59+0530",
       std::string(R"(parsing time "2024-02-29T23:59:59+0530")") + kAs + R"("+0530" as "Z07:00")"},
      {"2024-02-29T23:59:59.Z",
       std::string(R"(parsing time "2024-02-29T23:59:59.Z")") + kAs + R"(".Z" as "Z07:00")"},
      {"2024-02-29T23:59:59,5Z",
       std::string(R"(parsing time "2024-02-29T23:59:59,5Z")") + kAs + R"(",5Z" as "Z07:00")"},
      {"2024-2-29T23:59:59Z",
       std::string(R"(parsing time "2024-2-29T23:59:59Z")") + kAs + R"("2-29T23:59:59Z" as "01")"},
      {"24-02-29T23:59:59Z", std::string(R"(parsing time "24-02-29T23:59:59Z")") + kAs +
                                 R"("24-02-29T23:59:59Z" as "2006")"},
      {"+2024-02-29T23:59:59Z", std::string(R"(parsing time "+2024-02-29T23:59:59Z")") + kAs +
                                    R"("+2024-02-29T23:59:59Z" as "2006")"},
      {"2024-02-29 23:59:59Z",
       std::string(R"(parsing time "2024-02-29 23:59:59Z")") + kAs + R"(" 23:59:59Z" as "T")"},
      {"2024-02-29T3:59:59Z",
       std::string(R"(parsing time "2024-02-29T3:59:59Z")") + kAs + R"("3:59:59Z" as "15")"},
      {"", std::string(R"(parsing time "")") + kAs + R"("" as "2006")"},
      {"2024-02-29T23:59:59Z ", R"(parsing time "2024-02-29T23:59:59Z ": extra text: " ")"},
      {"2024-02-29T23:59:59+01:00Z",
       R"(parsing time "2024-02-29T23:59:59+01:00Z": extra text: "Z")"},
  };
  for (const Case& c : cases) {
    const Result<Time> time = ParseRFC3339(c.text);
    ASSERT_FALSE(time.has_value()) << c.text;
    EXPECT_EQ(time.error().Text(), c.error);
  }
}

TEST(RFC3339Test, ZeroTime) {
  // A default Time is 0001-01-01T00:00:00Z, unix -62135596800.
  const Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero, Time::Zero());
  EXPECT_EQ(*FormatRFC3339Nano(zero), "0001-01-01T00:00:00Z");
  EXPECT_TRUE(ParseRFC3339("0001-01-01T00:00:00Z")->IsZero());
  // The zero instant in another offset is still zero.
  EXPECT_TRUE(ParseRFC3339("0001-01-01T01:00:00+01:00")->IsZero());
  // One nanosecond past the zero instant, or the Unix epoch, is not zero.
  EXPECT_FALSE(ParseRFC3339("0001-01-01T00:00:00.000000001Z")->IsZero());
  EXPECT_FALSE(Time::FromUnix(0, 0).IsZero());
}

TEST(RFC3339Test, OffsetsKeepTheInstant) {
  const Time local = *ParseRFC3339("2024-02-29T23:59:59.5+05:30");
  // Same instant with offset 0, so Equal holds while == sees different offsets.
  const Time utc = local.UTC();
  EXPECT_EQ(*FormatRFC3339Nano(utc), "2024-02-29T18:29:59.5Z");
  EXPECT_EQ(*FormatRFC3339(utc), "2024-02-29T18:29:59Z");
  EXPECT_TRUE(local.Equal(utc));
  EXPECT_FALSE(local == utc);
  EXPECT_EQ(utc, *ParseRFC3339("2024-02-29T18:29:59.5Z"));
  // -3 * 3600 - 45 * 60 is -13500 seconds. 18:29:59.5 minus 3:45 is 14:44:59.5.
  EXPECT_EQ(*FormatRFC3339Nano(utc.WithOffset(-3 * 3600 - 45 * 60)), "2024-02-29T14:44:59.5-03:45");

  // Civil reads the fields in the time's own offset, +05:30 here, not in UTC.
  const CivilTime civil = local.Civil();
  EXPECT_EQ(civil.year, 2024);
  EXPECT_EQ(civil.month, 2);
  EXPECT_EQ(civil.day, 29);
  EXPECT_EQ(civil.hour, 23);
  EXPECT_EQ(civil.minute, 59);
  EXPECT_EQ(civil.second, 59);
  EXPECT_EQ(civil.nanosecond, 500000000);
}

TEST(RFC3339Test, RefusesToFormatYearsOutsideFourDigits) {
  const Time last = *ParseRFC3339("9999-12-31T23:59:59.999999999Z");
  const Time first = *ParseRFC3339("0000-01-01T00:00:00Z");
  struct Case {
    const char* name;
    Time time;
  };
  // "year 10000 in UTC only": 23:30 at -01:00 is 00:30 on 10000-01-01 in UTC. "year -1 in its
  // offset": 00:30 at +01:00 on 0000-01-01 is 23:30Z on the last day of year -1, and -01:00 moves
  // it to 22:30. The extreme Unix values reach Civil through its saturating add of the offset.
  const Case refused[] = {
      {"one nanosecond after 9999", last.Add(nanoseconds(1))},
      {"year 10000 from Unix seconds", Time::FromUnix(kYear10000Unix, 0)},
      {"one nanosecond before year 0", first.Add(nanoseconds(-1))},
      {"year 10000 in UTC only", ParseRFC3339("9999-12-31T23:30:00-01:00")->UTC()},
      {"year -1 in its offset", ParseRFC3339("0000-01-01T00:30:00+01:00")->WithOffset(-3600)},
      {"far future", Time::FromUnix(std::numeric_limits<std::int64_t>::max(), 0)},
      {"far past", Time::FromUnix(std::numeric_limits<std::int64_t>::min(), 0)},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    const Result<std::string> text = FormatRFC3339(c.time);
    ASSERT_FALSE(text.has_value()) << *text;
    EXPECT_TRUE(text.error().Is(kErrYearOutOfRange));
    EXPECT_EQ(text.error().Text(), "Time.MarshalText: year outside of range [0,9999]");
    EXPECT_FALSE(FormatRFC3339Nano(c.time).has_value());
  }
  // The first and last seconds of the accepted range both format.
  EXPECT_EQ(*FormatRFC3339(Time::FromUnix(kYear10000Unix - 1, 0)), "9999-12-31T23:59:59Z");
  EXPECT_EQ(*FormatRFC3339(Time::FromUnix(kYear0Unix, 0)), "0000-01-01T00:00:00Z");
  // The year is judged in the time's own offset.
  EXPECT_EQ(*FormatRFC3339(*ParseRFC3339("9999-12-31T23:30:00-01:00")),
            "9999-12-31T23:30:00-01:00");

  // An offset of exactly one day is refused even though the year is in range.
  const Result<std::string> bad_offset = FormatRFC3339(Time::FromUnix(0, 0).WithOffset(86400));
  ASSERT_FALSE(bad_offset.has_value());
  EXPECT_EQ(bad_offset.error().Text(), "Time.MarshalText: timezone hour outside of range [0,23]");
}

// Every day from 0001-01-01 minus a few hundred years to past 9999, against
// the standard library's calendar.
TEST(RFC3339Test, CivilDatesMatchTheStandardCalendar) {
  using namespace std::chrono;
  // Covers the years from -400 to 10400, so CivilFromDays is tested over several 400-year eras on
  // both sides of year 0.
  const sys_days from = sys_days(year(-400) / January / 1);
  const sys_days to = sys_days(year(10400) / December / 31);
  for (sys_days day = from; day <= to; day += days(1)) {
    const year_month_day want(day);
    // Unix seconds of midnight on that day. The day count may be negative.
    const std::int64_t unix = std::int64_t{day.time_since_epoch().count()} * 86400;
    // Noon, seen from 13 hours west: the previous day at 23:00.
    const CivilTime civil = Time::FromUnix(unix + 12 * 3600, 0).Civil();
    // 12:00 UTC at -13:00 is 23:00 on the previous date, which checks the day, month and year
    // rollback in Civil.
    const CivilTime west = Time::FromUnix(unix + 12 * 3600, 0).WithOffset(-13 * 3600).Civil();
    const year_month_day previous(day - days(1));
    if (civil.year != int(want.year()) || civil.month != int(unsigned(want.month())) ||
        civil.day != int(unsigned(want.day())) || civil.hour != 12 || west.hour != 23 ||
        west.day != int(unsigned(previous.day())) ||
        west.month != int(unsigned(previous.month())) || west.year != int(previous.year())) {
      FAIL() << "day " << day.time_since_epoch().count() << ": got " << civil.year << "-"
             << civil.month << "-" << civil.day;
    }
    // Parsing goes the other way (days from the date); check a sample.
    if (day.time_since_epoch().count() % 61 == 0 && want.year() >= year(0) &&
        want.year() <= year(9999)) {
      const Result<std::string> text = FormatRFC3339(Time::FromUnix(unix, 0));
      ASSERT_TRUE(text.has_value());
      ASSERT_EQ(ParseRFC3339(*text)->Unix(), unix) << *text;
    }
  }
}

TEST(RFC3339Test, FromUnixCarriesNanoseconds) {
  struct Case {
    std::int64_t seconds;
    std::int64_t nanos;
    std::int64_t want_seconds;
    std::int32_t want_nanos;
  };
  // {1, -2500000000}: -2500000000 % 1e9 is -500000000, which borrows to 500000000 with carry -3,
  // so seconds are 1 - 3 = -2. The last case saturates at the maximum instead of overflowing.
  const Case cases[] = {
      {0, -1, -1, 999999999},
      {1, 2500000000, 3, 500000000},
      {1, -2500000000, -2, 500000000},
      {5, 999999999, 5, 999999999},
      {std::numeric_limits<std::int64_t>::max(), 1000000000,
       std::numeric_limits<std::int64_t>::max(), 0},
  };
  for (const Case& c : cases) {
    const Time time = Time::FromUnix(c.seconds, c.nanos);
    EXPECT_EQ(time.Unix(), c.want_seconds) << c.seconds << " " << c.nanos;
    EXPECT_EQ(time.Nanosecond(), c.want_nanos) << c.seconds << " " << c.nanos;
    EXPECT_EQ(time.Offset(), 0);
  }
}

TEST(RFC3339Test, ArithmeticAndOrder) {
  const Time a = Time::FromUnix(100, 999999999);
  // 100.999999999 plus 2 ns carries into the next second: 101 s and 1 ns.
  const Time b = a.Add(nanoseconds(2));
  EXPECT_EQ(b.Unix(), 101);
  EXPECT_EQ(b.Nanosecond(), 1);
  EXPECT_EQ(b.Sub(a), nanoseconds(2));
  EXPECT_EQ(a.Sub(b), nanoseconds(-2));
  EXPECT_TRUE(a.Before(b));
  EXPECT_TRUE(b.After(a));
  EXPECT_FALSE(a.After(a));
  EXPECT_FALSE(a.Before(a));
  EXPECT_EQ(a.Add(-std::chrono::hours(48)).Sub(a), -std::chrono::hours(48));
  // Sub ignores the offset, so a different offset leaves the difference unchanged.
  EXPECT_EQ(b.WithOffset(3600).Sub(a), nanoseconds(2));

  // Differences beyond about 292 years saturate.
  const Time zero;
  // About 9999 years after the zero time, far beyond the roughly 292 years that nanoseconds can
  // hold.
  const Time far = Time::FromUnix(kYear10000Unix, 0);
  EXPECT_EQ(far.Sub(zero), nanoseconds::max());
  EXPECT_EQ(zero.Sub(far), nanoseconds::min());
  // Close to the limit, but within it.
  EXPECT_EQ(Time::FromUnix(9223372036, 854775806).Sub(Time::FromUnix(0, 0)),
            nanoseconds::max() - nanoseconds(1));
  EXPECT_EQ(Time::FromUnix(9223372036, 854775808).Sub(Time::FromUnix(0, 0)), nanoseconds::max());
  // Here the seconds alone would overflow when multiplied by 1e9. The borrow in Sub brings them to
  // 9223372036 s plus 1 ns, which fits.
  EXPECT_EQ(Time::FromUnix(9223372037, 0).Sub(Time::FromUnix(0, 999999999)),
            nanoseconds(9223372036000000001));
  // The mirror case: -9223372037 s plus 999999999 ns becomes -9223372036 s minus 1 ns.
  EXPECT_EQ(Time::FromUnix(-9223372037, 999999999).Sub(Time::FromUnix(0, 0)),
            nanoseconds(-9223372036000000001));

  const Time top = Time::FromUnix(std::numeric_limits<std::int64_t>::max(), 0);
  // Add pins to the ends of the range instead of wrapping around.
  EXPECT_EQ(top.Add(std::chrono::hours(1)).Unix(), std::numeric_limits<std::int64_t>::max());
  const Time bottom = Time::FromUnix(std::numeric_limits<std::int64_t>::min(), 0);
  EXPECT_EQ(bottom.Add(-std::chrono::hours(1)).Unix(), std::numeric_limits<std::int64_t>::min());
  // At the low end the nanoseconds are pinned to 0.
  EXPECT_EQ(bottom.Add(-std::chrono::hours(1)).Nanosecond(), 0);
}

TEST(RFC3339Test, NowFollowsTheSystemClock) {
  using namespace std::chrono;
  const auto before = duration_cast<nanoseconds>(system_clock::now().time_since_epoch());
  // Now must fall between the two clock readings taken around it, and it is always in UTC.
  const Time now = Time::Now();
  const auto after = duration_cast<nanoseconds>(system_clock::now().time_since_epoch());
  const Time epoch = Time::FromUnix(0, 0);
  EXPECT_GE(now.Sub(epoch), before);
  EXPECT_LE(now.Sub(epoch), after);
  EXPECT_EQ(now.Offset(), 0);
}

}  // namespace
}  // namespace tvn
