#pragma once
// The time zone that readers of wall-clock times apply: `inputTimeZone`, or UTC.
#include <string>

#include <date/tz.h>

#include "wakelore/core/options.h"

namespace wakelore {

struct InputZone {
  std::string name;
  const date::time_zone* zone;
};

// Throws WakeloreError "Unknown time zone '{}'" for a name the zone data does not know.
InputZone inputZone(const ParseOptions& options);

}  // namespace wakelore
