#pragma once
// The JSON export of a sailing notes app ("json.boatnotes"): sail changes and
// notes become race-information events.
#include "wakelore/core/options.h"
#include "wakelore/race/raceinfo.h"

namespace wakelore::boatnotes {

// Fails when an event has no eventTimestamp or the document is not such an export.
RaceInfo readJson(const FileHandle& handle, const ParseOptions& options = {});

}  // namespace wakelore::boatnotes
