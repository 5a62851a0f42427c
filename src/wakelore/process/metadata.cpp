/*
 * Builds JSON documents from a finished ProcessState or from a caught exception. metadataFromState
 * walks the state's segments in order, derives each one's race information from the parsed race
 * information and the boat, and hands both to getSegmentAttributes, which summarises that one
 * table. The parse context is optional: without it the fields taken from it are null, or an empty
 * array for the files. Nothing is kept between calls.
 */
#include "wakelore/process/metadata.h"

#include <typeinfo>

#include "wakelore/core/errors.h"
#include "wakelore/core/tableops.h"
#include "wakelore/nav/polars.h"
#include "wakelore/pipeline/context.h"
#include "wakelore/pipeline/jsonout.h"

namespace wakelore::process {

namespace {

// "2024-05-01T12:00:00+00:00": whole seconds, UTC.
std::string segmentStamp(Nanos t) { return formatRaceInfoTime(t).substr(0, 19) + "+00:00"; }

// The three keys are written in either case, so a column that is absent or has no valid value
// shows as nulls, not as missing keys. For "Lat" they are minLat, maxLat and medianLat.
void putRange(Json& out, const LogTable& segment, const char* column) {
  const std::string name(column);
  const NumericData* values = segment.numOrNull(column);
  const bool any = values && countValid(*values) > 0;
  out["min" + name] = any ? valueToJson(nanMin(*values)) : Json(nullptr);
  out["max" + name] = any ? valueToJson(nanMax(*values)) : Json(nullptr);
  out["median" + name] = any ? valueToJson(median(*values)) : Json(nullptr);
}

// typeid compares the exact type, so the empty kind is for a plain WakeloreError; an exception of
// a class derived from it goes on to the casts.
std::string failureKind(const std::exception& e) {
  if (typeid(e) == typeid(WakeloreError)) return "";
  if (dynamic_cast<const FileTypeNotSupportedException*>(&e)) return "FileTypeNotSupportedException";
  if (dynamic_cast<const FileFormatError*>(&e)) return "FileFormatError";
  if (dynamic_cast<const std::bad_alloc*>(&e)) return "MemoryError";
  if (dynamic_cast<const nlohmann::ordered_json::exception*>(&e)) return "JSONError";
  return "Error";
}

}  // namespace

Json getSegmentAttributes(const LogTable& segment, const std::optional<std::string>& segmentId,
                          const RaceInfo& raceInfo, const ParseContext* context) {
  // front() and back() below need at least one row.
  if (segment.empty()) return Json{{"records", 0}};
  Json out = Json::object();
  out["startTimestamp"] = segmentStamp(segment.index.front());
  out["endTimestamp"] = segmentStamp(segment.index.back());
  out["metrics"] = segment.columnNames();
  putRange(out, segment, "Lat");
  putRange(out, segment, "Lon");
  out["raceInfo"] = raceInfo;
  out["records"] = segment.rows();
  out["medianSampleRate"] = valueToJson(medianStepSeconds(segment.index));
  out["parseContext"] = context ? contextToJson(*context) : Json(nullptr);
  if (segmentId) out["uuid"] = *segmentId;
  return out;
}

Json metadataFromState(const ProcessState& state, const Json& boat) {
  const ParseContext* context = state.parseContext.get();
  const RaceInfo parsed = state.parsedRaceInfo ? *state.parsedRaceInfo : Json::object();
  Json segments = Json::array();
  for (const auto& segment : state.dfs) {
    const RaceInfo extracted = segmentRaceInfo(segment, &parsed, &boat);
    segments.push_back(getSegmentAttributes(segment, std::nullopt, extracted, context));
  }
  Json out = Json::object();
  out["files"] = context ? context->fileStats : Json::array();
  out["segments"] = std::move(segments);
  out["polarData"] = polars::polarDataToJson(state.polarData.get(), true);
  out["raceInfo"] = sanitizeRaceInfo(parsed);
  out["utcOffsetMinutes"] = context && context->utcoffset ? Json(*context->utcoffset) : Json(nullptr);
  out["parseContext"] = context ? contextToJson(*context) : Json(nullptr);
  return out;
}

Json errorDocument(const std::exception& failure, const std::string& trail) {
  const std::string kind = failureKind(failure);
  const std::string message = kind.empty() ? failure.what() : kind + ": " + failure.what();
  std::string stack = trail.empty() ? "" : trail + "\n";
  // A plain WakeloreError "bad row" gives the message "bad row" and the last stack line
  // "WakeloreError: bad row"; a FileFormatError has its kind in both.
  stack += (kind.empty() ? std::string("WakeloreError") : kind) + ": " + failure.what();
  return Json{{"error", message}, {"stacktrace", stack}};
}

}  // namespace wakelore::process
