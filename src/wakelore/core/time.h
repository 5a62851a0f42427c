#pragma once
// Time helpers: formatting instants, and the date-time text parser for the
// common notations (ISO 8601 with fraction and offset, day/month/year orders,
// month names).
#include <optional>
#include <string>
#include <string_view>

#include "wakelore/core/logtable.h"

namespace wakelore {

// Division rounded toward minus infinity, and the remainder that goes with
// it (never negative for a positive b). Neither overflows where a / b does
// not, unlike a - floorDiv(a, b) * b near the ends of the range.
inline Nanos floorDiv(Nanos a, Nanos b) {
  Nanos q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}
inline Nanos floorMod(Nanos a, Nanos b) {
  Nanos r = a % b;
  if (r != 0 && ((r < 0) != (b < 0))) r += b;
  return r;
}

// "%Y-%m-%dT%H:%M:%S.%fZ": six fraction digits (truncated), then "Z".
std::string formatIsoMicros(Nanos t);
// Writes formatIsoMicros(t) at p (room for kIsoMicrosMaxChars) and returns the end.
inline constexpr std::size_t kIsoMicrosMaxChars = 64;
char* writeIsoMicros(char* p, Nanos t);

enum class DateOrder { Auto, DMY, MDY, YMD };

// "AUTO", "DMY", "MDY" or "YMD" in any case; nothing for other texts.
std::optional<DateOrder> dateOrderFromText(std::string_view text);
const char* dateOrderName(DateOrder order);

struct ParsedDateTime {
  Nanos value = kNaT;                 // UTC when offsetSeconds is set, else the local wall-clock time
  std::optional<int> offsetSeconds;   // the text's own offset ("Z" = 0), if any
  bool hasDate = true;                // false for time-only text (value is then an offset within the day)
};

// Parses one date-time text; nothing when it is not a recognisable date or time.
//
// Accepted notations, with optional blanks, commas and weekday names:
//  - ISO 8601: 2024-05-01, 2024-05-01T12:30:00.123456+02:00, 20240501T123000Z, 2024-05-01 12:30Z
//  - numeric dates with "/", "-", "." or "_": 01/05/2024, 1.5.24, 2024/05/01 (a four-digit
//    first number is always the year); ambiguous day/month pairs follow `order` (month
//    first for Auto and YMD), and a pair that cannot be a date in that order is swapped
//  - month names and abbreviations in English: 1 May 2024, May 1, 2024, 01-May-2024,
//    Wed, 01 May 2024 12:30:00 GMT, Tue Dec 15 02:15:41 UTC 2026
//  - times H:M[:S[.fraction]] with AM/PM, followed by Z, UTC, GMT, +hh:mm, +hhmm or +hh;
//    a time alone gives hasDate = false.
// Two-digit years are 2000-2069 below 70, else 1900-1999. Unknown all-capital zone
// abbreviations after a time (CEST, EDT) are ignored; any other unknown word fails.
std::optional<ParsedDateTime> parseDateTimeText(std::string_view text, DateOrder order = DateOrder::Auto);

// Nanoseconds since 1970 of a calendar date and time of day; nothing when the date is invalid.
std::optional<Nanos> civilToNanos(int year, unsigned month, unsigned day, Nanos timeOfDay = 0);

}  // namespace wakelore
