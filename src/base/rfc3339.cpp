/*
 * Converts between RFC 3339 text and Time values, and implements Time's arithmetic. Parser reads
 * the text once, consuming rest_ field by field and checking each range. It then turns the
 * calendar date into days since 1970 with DaysFromCivil and subtracts the offset to get the
 * instant. FormatTime goes the other way through Time::Civil, which adds the offset back and
 * splits the result with CivilFromDays. A Time keeps whole UTC seconds since 1970 plus nanoseconds
 * in [0, 1e9); offset_ only changes how the instant is shown, so Equal, Before, After and Sub
 * ignore it.
 */
#include "base/rfc3339.h"

#include <cstdlib>
#include <limits>

#include "base/format.h"

namespace tvn {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();
// Quoted in every syntax error as the form the text must fit.
constexpr std::string_view kLayout = "2006-01-02T15:04:05Z07:00";

std::int64_t SaturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  // Overflow is possible only when both operands have the same sign, so the sign of b gives the
  // direction to pin to.
  if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? kInt64Max : kInt64Min;
  return sum;
}

std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  const std::int64_t quotient = a / b;
  // C++ division truncates toward zero; this rounds toward minus infinity instead. Example:
  // FloorDiv(-1, 400) has quotient 0 and remainder -1, and the signs differ, so the result is -1.
  return (a % b != 0 && (a < 0) != (b < 0)) ? quotient - 1 : quotient;
}

bool IsLeapYear(std::int64_t year) {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

int DaysInMonth(int month, std::int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // month must be 1 to 12, or kDays is read out of bounds; Parse checks the month before calling
  // this.
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's
// days_from_civil): exact for any year, negative ones included.
std::int64_t DaysFromCivil(std::int64_t year, int month, int day) {
  // Counting years from March puts the leap day last. Example for 1970-01-01: year becomes 1969,
  // era 4, year_of_era 369, day_of_year 306, day_of_era 135080. 4 * 146097 + 135080 is 719468, so
  // the result is 0.
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = FloorDiv(year, 400);
  const std::int64_t year_of_era = year - era * 400;                         // [0, 399]
  const std::int64_t shifted_month = month > 2 ? month - 3 : month + 9;      // March is 0
  const std::int64_t day_of_year = (153 * shifted_month + 2) / 5 + day - 1;  // [0, 365]
  const std::int64_t day_of_era =
      year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;  // [0, 146096]
  return era * 146097 + day_of_era - 719468;
}

struct CivilDate {
  std::int64_t year;
  int month;
  int day;
};

// The inverse of DaysFromCivil (Hinnant's civil_from_days).
CivilDate CivilFromDays(std::int64_t days) {
  days += 719468;
  const std::int64_t era = FloorDiv(days, 146097);
  const std::int64_t day_of_era = days - era * 146097;  // [0, 146096]
  const std::int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const std::int64_t day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const std::int64_t shifted_month = (5 * day_of_year + 2) / 153;
  const int day = static_cast<int>(day_of_year - (153 * shifted_month + 2) / 5 + 1);
  const int month = static_cast<int>(shifted_month < 10 ? shifted_month + 3 : shifted_month - 9);
  const std::int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

// text_ keeps the whole input for error messages. rest_ is the unread tail, which shrinks from the
// front as each field is accepted.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text), rest_(text) {}

  Result<Time> Parse() {
    int year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    if (!Digits(4, year)) return Syntax("2006");
    if (!Literal('-')) return Syntax("-");
    if (!Digits(2, month)) return Syntax("01");
    if (month < 1 || month > 12) return Range("month");
    if (!Literal('-')) return Syntax("-");
    if (!Digits(2, day)) return Syntax("02");
    // Only the upper bound is checked here. Day zero and days past the end of the month are
    // refused only after the whole text has parsed, since that check needs the year. So
    // "2024-01-00..." and "2023-02-29..." still fail with "day out of range", but only once the
    // rest of the text fits the form.
    if (day > 31) return Range("day");
    if (!Literal('T')) return Syntax("T");
    if (!Digits(2, hour)) return Syntax("15");
    if (hour > 23) return Range("hour");
    if (!Literal(':')) return Syntax(":");
    if (!Digits(2, minute)) return Syntax("04");
    if (minute > 59) return Range("minute");
    if (!Literal(':')) return Syntax(":");
    if (!Digits(2, second)) return Syntax("05");
    if (second > 59) return Range("second");

    std::int64_t nanos = 0;
    // A '.' must be followed by a digit to count as a fraction. In ".Z" the dot stays in rest_ and
    // the offset check below reports ".Z".
    if (rest_.size() >= 2 && rest_[0] == '.' && IsDigit(rest_[1])) {
      rest_.remove_prefix(1);
      std::int64_t scale = kNanosPerSecond;
      while (!rest_.empty() && IsDigit(rest_[0])) {
        // Digits beyond nanoseconds are dropped, not rounded.
        if (scale > 1) {
          // Each digit is worth a tenth of the one before. ".5" makes scale 1e8 and nanos 5e8.
          // After nine digits scale is 1, so later digits are still consumed but add nothing.
          scale /= 10;
          nanos += (rest_[0] - '0') * scale;
        }
        rest_.remove_prefix(1);
      }
    }

    std::int32_t offset = 0;
    if (!Literal('Z')) {
      int offset_hours = 0;
      int offset_minutes = 0;
      const std::string_view zone = rest_;
      // The form needs at least six characters, a sign, and ':' at index 3. So "+5:30" and "+0530"
      // fail here.
      if (zone.size() < 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':') {
        return Syntax("Z07:00");
      }
      rest_.remove_prefix(1);
      if (!Digits(2, offset_hours) || !Literal(':') || !Digits(2, offset_minutes)) {
        // Restores rest_ so the message quotes the whole offset, as in "+05:3x" rather than "3x".
        rest_ = zone;
        return Syntax("Z07:00");
      }
      if (offset_hours > 23) return Range("time zone offset hour");
      if (offset_minutes > 59) return Range("time zone offset minute");
      // Example: "-23:59" gives -(23 * 3600 + 59 * 60) = -86340. The 23 and 59 limits keep every
      // offset within a day.
      offset = (offset_hours * 3600 + offset_minutes * 60) * (zone[0] == '-' ? -1 : 1);
    }
    if (!rest_.empty()) return Errorf("parsing time %q: extra text: %q", text_, rest_);
    if (day < 1 || day > DaysInMonth(month, year)) return Range("day");

    const std::int64_t local =
        DaysFromCivil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second;
    // local counts seconds on the offset's clock, so subtracting the offset yields UTC. For
    // "2024-02-29T23:59:59.5+05:30" the offset is 19800, and the instant is 18:29:59.5Z.
    return Time::FromUnix(local - offset, nanos).WithOffset(offset);
  }

 private:
  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

  // On failure rest_ is not advanced, so a syntax error quotes the text from the failed field
  // onward; value may already be partly overwritten.
  bool Digits(std::size_t count, int& value) {
    if (rest_.size() < count) return false;
    value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (!IsDigit(rest_[i])) return false;
      value = value * 10 + (rest_[i] - '0');
    }
    rest_.remove_prefix(count);
    return true;
  }

  bool Literal(char c) {
    if (rest_.empty() || rest_[0] != c) return false;
    rest_.remove_prefix(1);
    return true;
  }

  Error Syntax(std::string_view element) const {
    return Errorf("parsing time %q as %q: cannot parse %q as %q", text_, kLayout, rest_, element);
  }

  Error Range(std::string_view field) const {
    return Errorf("parsing time %q: %s out of range", text_, field);
  }

  std::string_view text_;
  std::string_view rest_;  // what is left to read
};

Result<std::string> FormatTime(const Time& time, bool with_fraction) {
  const std::int32_t offset = time.Offset();
  if (offset <= -kSecondsPerDay || offset >= kSecondsPerDay) {
    // Formatting shows whole minutes of offset and needs hours below 24, so offsets of a day or
    // more in either direction are refused.
    return Errorf("Time.MarshalText: timezone hour outside of range [0,23]");
  }
  const CivilTime civil = time.Civil();
  // The year is judged after the offset is applied, so one instant may format in one offset and be
  // refused in another.
  if (civil.year < 0 || civil.year > 9999) return kErrYearOutOfRange;
  std::string text = Format("%04d-%02d-%02dT%02d:%02d:%02d", civil.year, civil.month, civil.day,
                            civil.hour, civil.minute, civil.second);
  if (with_fraction && civil.nanosecond != 0) {
    std::string digits = Format("%09d", civil.nanosecond);
    // civil.nanosecond is nonzero here, so a nonzero digit exists. Example: 120000000 prints
    // "120000000" and is cut to "12".
    digits.erase(digits.find_last_not_of('0') + 1);
    text += '.';
    text += digits;
  }
  // Any zero offset prints "Z", so "-00:00" comes back as "Z". Seconds below a whole minute of
  // offset are dropped from the text.
  if (offset == 0) {
    text += 'Z';
  } else {
    const std::int32_t minutes = std::abs(offset) / 60;
    text += Format("%s%02d:%02d", offset < 0 ? "-" : "+", minutes / 60, minutes % 60);
  }
  return text;
}

}  // namespace

Time Time::FromUnix(std::int64_t seconds, std::int64_t nanoseconds) {
  // % truncates toward zero, so a negative remainder borrows one second. Example: nanoseconds -1
  // gives carry 0 and remainder -1, which becomes 999999999 with carry -1.
  std::int64_t carry = nanoseconds / kNanosPerSecond;
  std::int64_t nanos = nanoseconds % kNanosPerSecond;
  if (nanos < 0) {
    nanos += kNanosPerSecond;
    --carry;
  }
  Time time;
  time.seconds_ = SaturatingAdd(seconds, carry);
  time.nanos_ = static_cast<std::int32_t>(nanos);
  time.offset_ = 0;
  return time;
}

Time Time::Now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // floor rather than truncation keeps the nanosecond part non-negative for clocks before 1970.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds);
  return FromUnix(seconds.count(), nanos.count());
}

bool Time::IsZero() const {
  // Compares only the instant, so the zero instant in any offset counts as zero.
  return seconds_ == kZeroUnix && nanos_ == 0;
}

Time Time::WithOffset(std::int32_t offset_seconds) const {
  Time time = *this;
  time.offset_ = offset_seconds;
  return time;
}

CivilTime Time::Civil() const {
  // The offset is added before splitting, so the fields are those seen in that offset. Example:
  // local -1 gives second_of_day 86399 and day -1, which is 1969-12-31T23:59:59.
  const std::int64_t local = SaturatingAdd(seconds_, offset_);
  std::int64_t second_of_day = local % kSecondsPerDay;
  if (second_of_day < 0) second_of_day += kSecondsPerDay;
  const CivilDate date = CivilFromDays(FloorDiv(local, kSecondsPerDay));
  CivilTime civil;
  civil.year = date.year;
  civil.month = date.month;
  civil.day = date.day;
  civil.hour = static_cast<int>(second_of_day / 3600);
  civil.minute = static_cast<int>(second_of_day / 60 % 60);
  civil.second = static_cast<int>(second_of_day % 60);
  civil.nanosecond = nanos_;
  return civil;
}

Time Time::Add(std::chrono::nanoseconds duration) const {
  const std::int64_t count = duration.count();
  std::int64_t seconds = count / kNanosPerSecond;
  // count % 1e9 keeps the sign of count, so nanos lies in (-1e9, 2e9) and needs at most one borrow
  // or carry. Example: 999999999 + 2 becomes 1 with one second carried.
  std::int64_t nanos = nanos_ + count % kNanosPerSecond;
  if (nanos >= kNanosPerSecond) {
    nanos -= kNanosPerSecond;
    ++seconds;
  } else if (nanos < 0) {
    nanos += kNanosPerSecond;
    --seconds;
  }
  Time time = *this;
  if (__builtin_add_overflow(seconds_, seconds, &time.seconds_)) {
    time.seconds_ = seconds > 0 ? kInt64Max : kInt64Min;
    // When seconds overflow, the result pins to the last or first representable nanosecond of the
    // range.
    nanos = seconds > 0 ? kNanosPerSecond - 1 : 0;
  }
  time.nanos_ = static_cast<std::int32_t>(nanos);
  return time;
}

std::chrono::nanoseconds Time::Sub(const Time& other) const {
  const std::chrono::nanoseconds saturated =
      After(other) ? std::chrono::nanoseconds::max() : std::chrono::nanoseconds::min();
  std::int64_t seconds = 0;
  if (__builtin_sub_overflow(seconds_, other.seconds_, &seconds)) return saturated;
  // Give both parts the same sign, so that the product overflows only when
  // the sum does.
  std::int64_t nanos = std::int64_t{nanos_} - other.nanos_;
  // Example: 9223372037 s minus 0.999999999 s becomes 9223372036 s plus 1 ns, which fits. The
  // unadjusted product 9223372037e9 would not.
  if (seconds > 0 && nanos < 0) {
    --seconds;
    nanos += kNanosPerSecond;
  } else if (seconds < 0 && nanos > 0) {
    ++seconds;
    nanos -= kNanosPerSecond;
  }
  std::int64_t total = 0;
  if (__builtin_mul_overflow(seconds, kNanosPerSecond, &total) ||
      __builtin_add_overflow(total, nanos, &total)) {
    return saturated;
  }
  return std::chrono::nanoseconds(total);
}

bool Time::Equal(const Time& other) const {
  return seconds_ == other.seconds_ && nanos_ == other.nanos_;
}

bool Time::Before(const Time& other) const {
  return seconds_ < other.seconds_ || (seconds_ == other.seconds_ && nanos_ < other.nanos_);
}

bool Time::After(const Time& other) const {
  // Ignores offsets, as Before does.
  return other.Before(*this);
}

Result<Time> ParseRFC3339(std::string_view text) {
  return Parser(text).Parse();
}

Result<std::string> FormatRFC3339(const Time& time) {
  return FormatTime(time, false);
}

Result<std::string> FormatRFC3339Nano(const Time& time) {
  return FormatTime(time, true);
}

}  // namespace tvn
