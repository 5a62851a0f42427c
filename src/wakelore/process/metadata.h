#pragma once
// The metadata document `process` writes about its result (segments, their
// race information, polars, parse context) and the error document it writes
// instead when it fails.
#include <exception>
#include <optional>
#include <string>

#include "wakelore/core/json.h"
#include "wakelore/process/state.h"

namespace wakelore::process {

// {"records": 0} for a segment without rows.
Json getSegmentAttributes(const LogTable& segment, const std::optional<std::string>& segmentId,
                          const RaceInfo& raceInfo, const ParseContext* context = nullptr);
Json metadataFromState(const ProcessState& state, const Json& boat = Json::object());

// {"error": message, "stacktrace": text}; the message is preceded by the
// failure's kind unless it is the program's generic error.
Json errorDocument(const std::exception& failure, const std::string& trail = "");

}  // namespace wakelore::process
