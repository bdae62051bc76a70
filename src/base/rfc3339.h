// Instants with the UTC offset they were read or made with, and their RFC 3339
// text: "2006-01-02T15:04:05Z", "2024-02-29T23:59:59.5+05:30".
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tvn {

// Formatting a time whose year, in its own offset, is outside 0 to 9999.
inline const Error kErrYearOutOfRange =
    Error::New("Time.MarshalText: year outside of range [0,9999]");

// Calendar fields of a time in its offset (proleptic Gregorian calendar).
struct CivilTime {
  std::int64_t year = 1;
  int month = 1;  // 1 to 12
  int day = 1;    // 1 to 31
  int hour = 0;
  int minute = 0;
  int second = 0;
  std::int32_t nanosecond = 0;
};

class Time {
 public:
  // The zero time, 0001-01-01T00:00:00Z.
  Time() = default;
  static Time Zero() { return Time(); }

  // The instant `seconds` + `nanoseconds` after 1970-01-01T00:00:00Z, in UTC.
  // `nanoseconds` may lie outside [0, 1e9); it is carried into the seconds.
  static Time FromUnix(std::int64_t seconds, std::int64_t nanoseconds);
  // The current time from the system clock, in UTC.
  static Time Now();

  // Whether this is the zero instant, whatever the offset.
  bool IsZero() const;

  std::int64_t Unix() const { return seconds_; }
  std::int32_t Nanosecond() const { return nanos_; }
  // Seconds east of UTC.
  std::int32_t Offset() const { return offset_; }

  // The same instant with offset 0, or with `offset_seconds` east of UTC.
  Time UTC() const { return WithOffset(0); }
  Time WithOffset(std::int32_t offset_seconds) const;

  CivilTime Civil() const;

  // The instant `duration` later (earlier when negative); saturates at the
  // ends of the representable range.
  Time Add(std::chrono::nanoseconds duration) const;
  // This instant minus `other`, saturated to the range of nanoseconds.
  std::chrono::nanoseconds Sub(const Time& other) const;

  // Comparisons of instants, ignoring the offsets.
  bool Equal(const Time& other) const;
  bool Before(const Time& other) const;
  bool After(const Time& other) const;

  // Same instant and same offset.
  friend bool operator==(const Time&, const Time&) = default;

 private:
  static constexpr std::int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z

  std::int64_t seconds_ = kZeroUnix;
  std::int32_t nanos_ = 0;  // 0 to 999999999
  std::int32_t offset_ = 0;
};

// Reads "YYYY-MM-DDTHH:MM:SS[.fraction]" then "Z" or "+hh:mm"/"-hh:mm", with
// upper-case T and Z; the fraction has one or more digits, of which those
// beyond nanoseconds are dropped. The time keeps the offset it was read with.
// Errors: `parsing time "X" as "2006-01-02T15:04:05Z07:00": cannot parse "REST"
// as "ELEMENT"` for text that does not fit the form, `parsing time "X": month
// out of range` (day, hour, minute, second, time zone offset hour, time zone
// offset minute) for fields out of range, and `parsing time "X": extra text:
// "REST"` for text after the offset.
Result<Time> ParseRFC3339(std::string_view text);

// "2006-01-02T15:04:05Z07:00" in the time's own offset ("Z" for offset 0),
// without fractional seconds; the Nano form adds up to nine digits of fraction
// with trailing zeros dropped (none when zero). Fails with kErrYearOutOfRange
// for years outside 0 to 9999, and with "Time.MarshalText: timezone hour
// outside of range [0,23]" for offsets of a day or more.
Result<std::string> FormatRFC3339(const Time& time);
Result<std::string> FormatRFC3339Nano(const Time& time);

}  // namespace tvn
