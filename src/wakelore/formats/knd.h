#pragma once
// KND event XML ("xml.events.knd"): sail changes, day start and stop, and
// manual entries of a sailing day become race-information events.
#include "wakelore/core/options.h"
#include "wakelore/race/raceinfo.h"

namespace wakelore::knd {

// Times are wall-clock times of `inputTimeZone` (UTC without it). Fails when
// the document is not well-formed XML.
RaceInfo readEventsXml(const FileHandle& handle, const ParseOptions& options = {});

}  // namespace wakelore::knd
