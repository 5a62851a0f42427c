#pragma once
// The run's parse context: what a run learns while it reads that does not fit
// into the tables (file statistics, column origins, calculated metrics,
// warnings, NMEA sources, line pings and countdowns, race-info events). Every
// reader and every calculation adds to it, so it lives with the inputs; what
// the pipeline does with it afterwards (segment statistics, the JSON form,
// merging runs) lives in pipeline/context.h.
//
// The record fields are JSON values in the shapes they are written in, so that
// readers can add to them directly and writers emit them as they are.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "wakelore/core/json.h"
#include "wakelore/core/logtable.h"
#include "wakelore/core/options.h"
#include "wakelore/input/handles.h"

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
};

using ParseContextPtr = std::shared_ptr<ParseContext>;

}  // namespace wakelore
