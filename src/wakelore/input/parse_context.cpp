/*
 * Collects what a parse reports about itself as JSON: the files read, where each output column
 * came from, calculated metrics, warnings and events. Readers add records as they go, while
 * setFileHandles takes a snapshot of the per-file contexts. It therefore belongs after the
 * reading, since warnings and offsets that a file gains later do not reach the record.
 */
#include "wakelore/input/parse_context.h"

#include <chrono>
#include <set>

#include "wakelore/core/messages.h"

namespace wakelore {

namespace {

Nanos nowNanos() {
  using namespace std::chrono;
  return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

// The timestamp is the moment of construction, not the end of the parse.
ParseContext::ParseContext(ParseOptions options) : parseKwArgs(std::move(options)), parseTimestamp(nowNanos()) {}

void ParseContext::setFileHandles(const std::vector<FileHandlePtr>& handles) {
  fileStats = Json::array();
  std::set<std::optional<int>> offsets;
  for (const auto& h : handles) {
    // Null handles are skipped and leave no gap in the list.
    if (!h) continue;
    const FileParseContext& fc = h->context;
    Json record = Json::object();
    record["fileType"] = h->fileType;
    record["fileName"] = h->getName().value_or(h->path);
    record["fileSize"] = h->fileSize;
    if (fc.utcoffset) record["utcOffset"] = *fc.utcoffset;
    if (!fc.warnings.empty()) {
      Json list = Json::array();
      for (const auto& w : fc.warnings) list.push_back(Json{{"message", w.message}});
      record["warnings"] = std::move(list);
    }
    if (fc.selectedBoatId) record["selectedBoatId"] = *fc.selectedBoatId;
    if (fc.availableBoatIds) record["availableBoatIds"] = *fc.availableBoatIds;
    fileStats.push_back(std::move(record));
    offsets.insert(fc.utcoffset);
  }
  // A common offset is taken over only when all files agree, and a file without one counts as a
  // value of its own. Offsets 120 and 120 give 120; 120 and none, or 120 and 60, leave utcoffset
  // as it was.
  if (offsets.size() == 1 && *offsets.begin()) utcoffset = *offsets.begin();
}

void ParseContext::addCalculatedMetricInfo(const std::string& output, const std::vector<std::string>& inputs,
                                           std::optional<Json> context, std::optional<Json> formula, bool silent) {
  if (!silent) {
    std::string joined;
    // The separator goes in front of every name but the first: "a" and "b" give "a, b".
    for (const auto& in : inputs) joined += (joined.empty() ? "" : ", ") + in;
    message("Adding calculated " + output + " from " + joined);
  }
  calculatedMetrics.push_back(Json{{"output", output}, {"inputs", inputs}});
  Json origins = Json::array();
  for (const auto& in : inputs) origins.push_back(Json{{"column", in}});
  Json record = Json::object();
  record["origins"] = std::move(origins);
  if (context) record["context"] = std::move(*context);
  if (formula) record["formula"] = std::move(*formula);
  // A second call for the same output replaces its origin, whereas calculatedMetrics keeps both
  // entries.
  columnOrigins[output] = std::move(record);
}

void ParseContext::addColumnNameMapping(const std::string& sourceColumn, const std::string& outputColumn,
                                        std::optional<double> factor, const FileHandle* handle) {
  Json origin = Json::object();
  origin["fileColumn"] = sourceColumn;
  origin["files"] = handle ? Json::array({handle->originFileInfo()}) : Json(nullptr);
  Json record = Json::object();
  record["origins"] = Json::array({std::move(origin)});
  // A factor of 1 is left out, so a missing key means that the values were not scaled.
  if (factor && *factor != 1.0) record["factor"] = *factor;
  columnOrigins[outputColumn] = std::move(record);
}

void ParseContext::addWarning(const std::string& text) {
  warnings.push_back(Json{{"message", text}});
  message(text);
}

void ParseContext::addContextEvent(Json event) { events.push_back(std::move(event)); }

void ParseContext::addRaceInfoEvent(Json event) {
  if (!raceInfo.is_object()) raceInfo = Json::object();
  // Indexing creates a null entry when the key is missing, which the next check turns into an
  // array. Other keys of raceInfo are kept.
  Json& list = raceInfo["events"];
  if (!list.is_array()) list = Json::array();
  list.push_back(std::move(event));
}
}  // namespace wakelore
