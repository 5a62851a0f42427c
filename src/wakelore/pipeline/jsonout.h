#pragma once
// The program's own JSON data format and JSON Lines output.
//
// JSON: a list of segment objects {"columns", "index" (seconds since 1970),
// "values" (rows), "raceInfo", "parseContext"[, "key", "version"]} on one line.
// JSON Lines: one {"t": seconds, "r": {metric: value}} object per row, only
// the values present.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "wakelore/core/json.h"
#include "wakelore/core/logtable.h"
#include "wakelore/core/options.h"
#include "wakelore/race/raceinfo.h"

namespace wakelore {

class ParseContext;

// The race info written with one segment. Extraction of a segment's own race
// info plugs in here; until then every segment carries the run's race info
// (sanitised), or an empty record when there is none.
RaceInfo segmentRaceInfo(const LogTable& segment, const RaceInfo* raceInfo, const Json* boat);

// The column names joined by ", ", as the writers print them.
std::string joinedNames(const LogTable& t);
// Seconds since `since`, for the writers' timing messages.
double elapsed(std::chrono::steady_clock::time_point since);

// Replaces NaN and infinite numbers by null, recursively.
Json sanitizeJson(Json value);

struct JsonSegmentExtras {
  std::optional<Json> key;
  std::optional<Json> version;
};

// Appends the segment object's text (the segment's index and values as they are).
void appendSegmentJson(std::string& out, const LogTable& segment, const RaceInfo& raceInfo, const Json* parseContext,
                       const JsonSegmentExtras& extras = {});
std::string toJson(const LogTable& segment, const RaceInfo& raceInfo, const Json* parseContext,
                   const JsonSegmentExtras& extras = {});
std::string toJsonMulti(const std::vector<LogTable>& segments, const std::vector<RaceInfo>& raceInfos,
                        const Json* parseContext, const JsonSegmentExtras& extras = {});

void writeJsonSegments(std::vector<LogTable>& segments, const RaceInfo* raceInfo, const std::string& fileName,
                       const ParseContext* context, const JsonSegmentExtras& extras, const Json* boat,
                       const OutputOptions& options);

void writeJsonLinesSegment(const LogTable& segment, std::size_t index, std::size_t count, const std::string& fileName,
                           const OutputOptions& options);
void writeJsonLinesSegments(const std::vector<LogTable>& segments, const std::string& fileName,
                            const OutputOptions& options);

}  // namespace wakelore
