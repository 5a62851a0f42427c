#pragma once
// The run's parse context: what a run learns while it reads that does not fit
// into the tables (file statistics, column origins, calculated metrics,
// warnings, NMEA sources, line pings and countdowns, race-info events), the
// statistics of the resulting segments, and its JSON form.
//
// The record fields are JSON values in the shapes they are written in, so that
// readers can add to them directly and writers emit them as they are.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "wakelore/core/json.h"
#include "wakelore/core/logtable.h"
#include "wakelore/input/handles.h"
#include "wakelore/pipeline/options.h"
#include "wakelore/race/raceinfo.h"

namespace wakelore {

class ParseContext {
 public:
  explicit ParseContext(ParseOptions options = {});

  std::optional<int> utcoffset;                 // minutes, when all files share one
  Json warnings = Json::array();                // [{"message": text}]
  Json fileStats = Json::array();               // one record per input file
  Json segmentStats = Json::array();            // one record per segment (statsForDf)
  ParseOptions parseKwArgs;                     // the options of the run
  Nanos parseTimestamp = 0;                     // when the context was made
  Json calculatedMetrics = Json::array();       // [{"output", "inputs"}] in the order calculated
  Json events = Json::array();                  // context events: "PingPort", "PingStbd", "CountdownSync", "CountdownDelete"
  Json raceInfo = Json::object();               // race-info events readers add
  Json nmeaSources = nullptr;                   // null until a source is seen; then source -> record
  Json columnOrigins = Json::object();          // output column -> origin record

  // Rebuilds fileStats from the handles (in order) and sets utcoffset when
  // every handle has the same known offset.
  void setFileHandles(const std::vector<FileHandlePtr>& handles);
  void appendSegments(const std::vector<LogTable>& tables);
  void replaceSegments(const std::vector<LogTable>& tables);

  // Per final segment: nothing to add.
  LogTable augmentTableSingle(LogTable table, const ParseOptions& options) const;
  // Adds the start-line ends from line pings and TimeToGun from countdown
  // events. `options` supplies boatLength and gpsOffset (none when null).
  void augmentTableConcatenated(LogTable& table, const ParseOptions* options) const;
  // The union of `raceInfo` and this context's race-info events.
  RaceInfo augmentRaceInfo(const RaceInfo& other) const;

  void addCalculatedMetricInfo(const std::string& output, const std::vector<std::string>& inputs,
                               std::optional<Json> context = std::nullopt, std::optional<Json> formula = std::nullopt,
                               bool silent = false);
  // A later mapping of the same output column replaces an earlier one.
  void addColumnNameMapping(const std::string& sourceColumn, const std::string& outputColumn,
                            std::optional<double> factor = std::nullopt, const FileHandle* handle = nullptr);
  // Records and prints a run-level warning.
  void addWarning(const std::string& text);
  void addContextEvent(Json event);
  void addRaceInfoEvent(Json event);

  // The parse-context JSON.
  Json toJson() const;
};

using ParseContextPtr = std::shared_ptr<ParseContext>;

// The merge of two run contexts; returns one of the inputs itself when the
// other is absent or has read nothing. Column origins named in
// `preserveColumnOrigins` keep the first context's record (null when it has none).
ParseContextPtr mergeContexts(const ParseContextPtr& first, const ParseContextPtr& second,
                              const std::vector<std::string>& preserveColumnOrigins = {});

// The segment record of a table: times, metrics, row count, a few summary
// values and the middle row.
Json statsForDf(const LogTable& table);

}  // namespace wakelore
