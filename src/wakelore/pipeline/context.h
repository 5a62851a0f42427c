#pragma once
// What the pipeline does with a run's parse context once the files are read:
// the statistics of the resulting segments, the start-line ends and TimeToGun
// the context's pings and countdowns add to a table, the context's JSON form
// and the merge of two runs' contexts.
#include <string>
#include <vector>

#include "wakelore/core/json.h"
#include "wakelore/core/logtable.h"
#include "wakelore/core/options.h"
#include "wakelore/input/parse_context.h"
#include "wakelore/race/raceinfo.h"

namespace wakelore {

// Adds the segment record (statsForDf) of each table to the context.
void appendSegments(ParseContext& context, const std::vector<LogTable>& tables);
void replaceSegments(ParseContext& context, const std::vector<LogTable>& tables);

// Per final segment: nothing to add.
LogTable augmentTableSingle(const ParseContext& context, LogTable table, const ParseOptions& options);
// Adds the start-line ends from line pings and TimeToGun from countdown
// events. `options` supplies boatLength and gpsOffset (none when null).
void augmentTableConcatenated(const ParseContext& context, LogTable& table, const ParseOptions* options);
// The union of `other` and the context's race-info events.
RaceInfo augmentRaceInfo(const ParseContext& context, const RaceInfo& other);

// The parse-context JSON.
Json contextToJson(const ParseContext& context);

// The merge of two run contexts; returns one of the inputs itself when the
// other is absent or has read nothing. Column origins named in
// `preserveColumnOrigins` keep the first context's record (null when it has none).
ParseContextPtr mergeContexts(const ParseContextPtr& first, const ParseContextPtr& second,
                              const std::vector<std::string>& preserveColumnOrigins = {});

// The segment record of a table: times, metrics, row count, a few summary
// values and the middle row.
Json statsForDf(const LogTable& table);

}  // namespace wakelore
