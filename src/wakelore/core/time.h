#pragma once
// Time helpers: formatting instants, and the date-time text parser for the
// common notations (ISO 8601 with fraction and offset, day/month/year orders,
// month names).
#include <optional>
#include <string>
#include <string_view>

#include "wakelore/core/logtable.h"

namespace wakelore {

// "%Y-%m-%dT%H:%M:%S.%fZ": six fraction digits (truncated), then "Z".
std::string formatIsoMicros(Nanos t);

enum class DateOrder { Auto, DMY, MDY, YMD };

struct ParsedDateTime {
  Nanos value = kNaT;                 // UTC when offsetSeconds is set, else the local wall-clock time
  std::optional<int> offsetSeconds;   // the text's own offset ("Z" = 0), if any
  bool hasDate = true;                // false for time-only text (value is then an offset within the day)
};

// Parses one date-time text; nothing when it is not a recognisable date or time.
std::optional<ParsedDateTime> parseDateTimeText(std::string_view text, DateOrder order = DateOrder::Auto);

}  // namespace wakelore
