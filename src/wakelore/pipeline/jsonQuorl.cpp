/*
 * Turns a JSON document of segment objects into tables plus one merged race info. readJson marks
 * the handle's context as UTC, then parses the whole input and hands the document to readSegments,
 * which calls loadDf for each segment and folds the race infos together in document order. Errors
 * raised as WakeloreError on the way leave readJson as FileFormatError with the input's name in
 * front.
 */
#include "wakelore/pipeline/jsonQuorl.h"

#include <cmath>

#include "wakelore/core/errors.h"
#include "wakelore/core/messages.h"
#include "wakelore/input/handles.h"

namespace wakelore::jsonQuorl {

namespace {

// Seconds since 1970 to a time stamp, at the microsecond resolution they are written with.
Nanos secondsToStamp(const Json& v) {
  // The range check must come before the conversion: 9.2e9 s is 9.2e18 ns, just under the signed
  // 64-bit limit of about 9.22e18. Rounding to whole microseconds first drops the noise of a
  // double, whose steps near 1.7e9 s are about 0.24 µs; 1.5 becomes 1500000 µs, then 1500000000
  // ns.
  if (!v.is_number()) throw WakeloreError("JSON data index holds a value that is not a number: " + excerpt(dumpJson(v)));
  double s = v.get<double>();
  if (!std::isfinite(s) || std::fabs(s) > 9.2e9) throw WakeloreError("JSON data index out of range: " + excerpt(dumpJson(v)));
  return static_cast<Nanos>(std::llround(s * 1e6)) * 1000;
}

// Event kinds that come from the file itself; derived ones are detected again.
bool keptEventType(const Json& event) {
  // An exact, case-sensitive match; an event that is no object or has no string "eventType" is
  // dropped too.
  static const char* kept[] = {"Comment", "LineCrossed", "MarkRounding", "SailsUp", "SailsDown", "StartSailing",
                               "StopSailing"};
  if (!event.is_object() || !event.contains("eventType") || !event["eventType"].is_string()) return false;
  const auto& t = event["eventType"].get_ref<const std::string&>();
  for (const char* k : kept)
    if (t == k) return true;
  return false;
}

}  // namespace

// Checks the whole shape before building anything, since the column loops below index values[r][c]
// without further tests.
LoadedSegment loadDf(const Json& object) {
  if (!object.is_object()) throw WakeloreError("JSON data requires 'index' key");
  for (const char* key : {"index", "values", "columns"})
    if (!object.contains(key)) throw WakeloreError(std::string("JSON data requires '") + key + "' key");
  const Json& index = object["index"];
  const Json& values = object["values"];
  const Json& columns = object["columns"];
  if (!index.is_array() || !values.is_array() || !columns.is_array())
    throw WakeloreError("JSON data 'index', 'values' and 'columns' must be lists");
  if (index.size() != values.size())
    throw WakeloreError("JSON data has " + std::to_string(index.size()) + " index entries but " +
                        std::to_string(values.size()) + " rows");
  std::size_t rows = index.size(), cols = columns.size();
  for (std::size_t r = 0; r < rows; ++r)
    if (!values[r].is_array() || values[r].size() != cols)
      throw WakeloreError("JSON data row " + std::to_string(r + 1) + " does not have " + std::to_string(cols) +
                          " values");

  LoadedSegment out;
  out.table.index.reserve(rows);
  for (const auto& v : index) out.table.index.push_back(secondsToStamp(v));
  for (std::size_t c = 0; c < cols; ++c) {
    std::string name = columns[c].is_string() ? columns[c].get<std::string>() : dumpJson(columns[c]);
    bool text = false;
    // One string anywhere makes the whole column text, so 1, "a", null is stored as "1", "a" and
    // an untouched default cell. With no rows the column is numeric.
    for (std::size_t r = 0; r < rows && !text; ++r) text = values[r][c].is_string();
    if (text) {
      TextData data(rows);
      for (std::size_t r = 0; r < rows; ++r) {
        const Json& v = values[r][c];
        if (v.is_string())
          data[r] = v.get<std::string>();
        else if (!v.is_null())
          data[r] = dumpJson(v);
      }
      out.table.columns.emplace_back(std::move(name), std::move(data));
    } else {
      // Cells start as NaN, so nulls and nested lists or objects stay missing; true and false
      // become 1 and 0.
      NumericData data(rows, kNaN);
      for (std::size_t r = 0; r < rows; ++r) {
        const Json& v = values[r][c];
        if (v.is_number())
          data[r] = v.get<double>();
        else if (v.is_boolean())
          data[r] = v.get<bool>() ? 1.0 : 0.0;
      }
      out.table.columns.emplace_back(std::move(name), std::move(data));
    }
  }
  if (object.contains("raceInfo") && !object["raceInfo"].is_null()) out.raceInfo = sanitizeRaceInfo(object["raceInfo"]);
  return out;
}

namespace {

Json parseDocument(FileHandle& handle, const std::string& name) {
  try {
    return parseJsonInput(handle.readAll());
  } catch (const Json::parse_error& e) {
    const std::string trace = excerpt(e.what());
    message("Traceback: " + trace);
    throw FileFormatError(name + ": not valid JSON: " + trace);
  }
}

ReadResult readSegments(Json doc) {
  // A lone object becomes a list of one, so both forms share the loop; an empty list gives no
  // tables.
  if (!doc.is_array()) doc = Json::array({std::move(doc)});
  ReadResult out;
  out.raceInfo = sanitizeRaceInfo(Json::object());
  for (const auto& object : doc) {
    LoadedSegment seg = loadDf(object);
    if (!seg.table.has("Lat") || !seg.table.has("Lon")) throw WakeloreError("JSON data requires 'Lat' and 'Lon' columns");
    if (seg.raceInfo) {
      RaceInfo ri = *seg.raceInfo;
      // Legs from the document survive only if the table has no TWA column.
      if (seg.table.has("TWA")) ri["legs"] = Json::array();
      Json events = Json::array();
      for (const auto& e : ri["events"])
        if (keptEventType(e)) events.push_back(e);
      ri["events"] = std::move(events);
      out.raceInfo = unionRaceInfo(out.raceInfo, ri);
    }
    out.tables.push_back(std::move(seg.table));
  }
  return out;
}

}  // namespace

ReadResult readJson(FileHandle& handle, ParseContext* /*context*/) {
  handle.context.setUtc();
  std::string name = handle.nameOrEmpty().empty() ? handle.path : handle.nameOrEmpty();
  try {
    return readSegments(parseDocument(handle, name));
  } catch (const FileFormatError&) {
    // This message already starts with the name, so it must bypass the handler below, which would
    // add it again.
    throw;
  } catch (const WakeloreError& e) {
    throw FileFormatError(name + ": " + e.what());
  }
}

}  // namespace wakelore::jsonQuorl
