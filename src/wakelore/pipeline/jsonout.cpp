/*
 * Turns segments into JSON text and writes it to files in two shapes. The array form goes through
 * emitSegmentJson, which pushes pieces of text into a sink: a string for the in-memory functions,
 * an AtomicFile for writeJsonSegments. The line form builds its rows itself and opens one file per
 * segment. Both file writers take their rounding scales from roundingScales, stream the rows
 * through textOfRows and commit after the last piece, so an exception on the way skips the commit.
 */
#include "wakelore/pipeline/jsonout.h"

#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>

#include <fmt/format.h>

#include "wakelore/core/atomicfile.h"
#include "wakelore/core/errors.h"
#include "wakelore/core/messages.h"
#include "wakelore/core/numfmt.h"
#include "wakelore/core/parallel.h"
#include "wakelore/pipeline/context.h"
#include "wakelore/pipeline/csvout.h"
#include "wakelore/race/extract.h"

namespace wakelore {

std::string joinedNames(const LogTable& t) {
  std::string names;
  for (std::size_t c = 0; c < t.cols(); ++c) names += (c ? ", " : "") + t.columns[c].name;
  return names;
}

// The steady clock never runs backwards, so a change of the system time cannot distort the result.
double elapsed(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

namespace {

// The cell at row r, numbers rounded at `scale` (see roundingScales).
void appendCell(std::string& out, const Column& c, std::size_t r, double scale) {
  if (c.isText()) {
    const auto& v = c.texts()[r];
    if (v)
      appendJsonString(out, *v);
    else
      out += "null";
  } else {
    appendJsonDouble(out, roundedAt(c.numbers()[r], scale));
  }
}

using Sink = std::function<void(std::string_view)>;

// The segment object's text, numbers rounded at `scales` (NaN: as they are).
// The race information is taken by value: one handed over with std::move is
// not copied (a long log's runs to many megabytes).
void emitSegmentJson(const Sink& sink, const LogTable& segment, const std::vector<double>& scales, RaceInfo raceInfo,
                     const Json* parseContext, const JsonSegmentExtras& extras) {
  std::string text = "{\"columns\": [";
  for (std::size_t c = 0; c < segment.cols(); ++c) {
    if (c) text += ", ";
    appendJsonString(text, segment.columns[c].name);
  }
  text += "], \"index\": [";
  sink(text);
  // The separator depends on the row number alone, not on what `out` already holds, so a row's
  // text is the same however the rows are grouped into pieces.
  textOfRows(segment.rows(), sink, [&](std::string& out, std::size_t r) {
    if (r) out += ", ";
    appendJsonDouble(out, convertToSeconds(segment.index[r]));
  });
  sink("], \"values\": [");
  textOfRows(segment.rows(), sink, [&](std::string& out, std::size_t r) {
    out += r ? ", [" : "[";
    for (std::size_t c = 0; c < segment.cols(); ++c) {
      if (c) out += ", ";
      appendCell(out, segment.columns[c], r, scales[c]);
    }
    out += ']';
  });
  text = "], \"raceInfo\": ";
  // sanitizeJson takes its argument by value, so the move hands the record over without a copy;
  // `raceInfo` must not be read after this.
  appendJson(text, sanitizeJson(std::move(raceInfo)));
  text += ", \"parseContext\": ";
  if (parseContext)
    appendJson(text, sanitizeJson(*parseContext));
  else
    text += "null";
  // An absent key or version leaves its member out altogether, whereas an absent parse context is
  // still written as null.
  if (extras.key) {
    text += ", \"key\": ";
    appendJson(text, sanitizeJson(*extras.key));
  }
  if (extras.version) {
    text += ", \"version\": ";
    appendJson(text, sanitizeJson(*extras.version));
  }
  text += '}';
  sink(text);
}

}  // namespace

// A missing `raceInfo` becomes an empty object and missing settings a null value, so
// extractRaceInfo gets a value for both. The `contains` test must come before the lookup, because
// reading an absent member of a const object is undefined.
RaceInfo segmentRaceInfo(const LogTable& segment, const RaceInfo* raceInfo, const Json* boat) {
  // The boat record of `process` may carry its own extraction settings.
  Json config = (boat && boat->is_object() && boat->contains("raceInfoConfig")) ? (*boat)["raceInfoConfig"] : Json();
  return extractRaceInfo(segment, raceInfo ? *raceInfo : Json::object(), config);
}

// The pointers on the work list stay valid because only leaf numbers are overwritten; no array or
// object gains or loses elements during the walk. For {"a": [1.5, NaN]} the root queues the array,
// the array queues both numbers, and NaN alone turns into null.
Json sanitizeJson(Json value) {
  // Iterative walk so that deep documents cannot exhaust the stack.
  std::vector<Json*> todo{&value};
  while (!todo.empty()) {
    Json* v = todo.back();
    todo.pop_back();
    if (v->is_number_float()) {
      if (!std::isfinite(v->get<double>())) *v = nullptr;
    } else if (v->is_structured()) {
      for (auto& child : *v) todo.push_back(&child);
    }
  }
  return value;
}

// The NaN scales switch rounding off, one entry per column because emitSegmentJson indexes them by
// column. The race info is copied here, as the caller keeps its own.
void appendSegmentJson(std::string& out, const LogTable& segment, const RaceInfo& raceInfo, const Json* parseContext,
                       const JsonSegmentExtras& extras) {
  emitSegmentJson([&out](std::string_view text) { out += text; }, segment, std::vector<double>(segment.cols(), std::nan("")),
                  raceInfo, parseContext, extras);
}

std::string toJson(const LogTable& segment, const RaceInfo& raceInfo, const Json* parseContext,
                   const JsonSegmentExtras& extras) {
  std::string out;
  appendSegmentJson(out, segment, raceInfo, parseContext, extras);
  return out;
}

// The race infos are matched by position and may be fewer than the segments: with three segments
// and one info, the second and third get an empty object. The context and extras are repeated in
// every segment.
std::string toJsonMulti(const std::vector<LogTable>& segments, const std::vector<RaceInfo>& raceInfos,
                        const Json* parseContext, const JsonSegmentExtras& extras) {
  std::string out = "[";
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i) out += ", ";
    appendSegmentJson(out, segments[i], i < raceInfos.size() ? raceInfos[i] : Json::object(), parseContext, extras);
  }
  out += ']';
  return out;
}

void writeJsonSegments(std::vector<LogTable>& segments, const RaceInfo* raceInfo, const std::string& fileName,
                       const ParseContext* context, const JsonSegmentExtras& extras, const Json* boat,
                       const OutputOptions& options) {
  auto started = std::chrono::steady_clock::now();
  std::optional<Json> contextJson;
  // Converted once before the loop; every segment then points to this same value.
  if (context) contextJson = contextToJson(*context);
  AtomicFile file(fileName);
  std::size_t bytes = 0;
  // Counts what passes through, so the closing message can give the size without asking the file
  // system.
  const Sink sink = [&](std::string_view text) {
    file.write(text);
    bytes += text.size();
  };
  sink("[");
  std::size_t records = 0;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    // Checked before any of this segment's text is emitted, since its values are matched to the
    // columns by position.
    assertNoDupeColumns(segments[i]);
    message(fmt::format("Output #{} metrics: {}", i + 1, joinedNames(segments[i])));
    RaceInfo ri = segmentRaceInfo(segments[i], raceInfo, boat);
    if (i) sink(", ");
    emitSegmentJson(sink, segments[i], roundingScales(segments[i], options.precision), std::move(ri),
                    contextJson ? &*contextJson : nullptr, extras);
    records += segments[i].rows();
  }
  sink("]");
  file.commit();
  message(fmt::format("Wrote {} records / {} kB to {} in {:.3f} sec", formatThousands(static_cast<double>(records)),
                      formatThousands(static_cast<double>(bytes) / 1024.0), fileName, elapsed(started)));
}

void writeJsonLinesSegment(const LogTable& segment, std::size_t index, std::size_t count, const std::string& fileName,
                           const OutputOptions& options) {
  auto started = std::chrono::steady_clock::now();
  std::string name = segmentFileName(fileName, segment, index, count, false);
  const std::vector<double> scales = roundingScales(segment, options.precision);
  AtomicFile file(name);
  textOfRows(segment.rows(), [&file](std::string_view text) { file.write(text); },
           [&](std::string& out, std::size_t r) {
             out += "{\"t\": ";
             appendJsonDouble(out, convertToSeconds(segment.index[r]));
             out += ", \"r\": {";
             bool first = true;
             // `first` rather than `k` decides on the comma, because skipped cells leave no trace:
             // if column 0 is missing, column 1 is written without one. A row with no values still
             // gives a line, with an empty "r" object.
             for (std::size_t k = 0; k < segment.cols(); ++k) {
               const Column& c = segment.columns[k];
               // Text cells are written when present, like numbers that are not missing.
               const double v = c.isText() ? 0.0 : roundedAt(c.numbers()[r], scales[k]);
               if (c.isText() ? !c.texts()[r].has_value() : !std::isfinite(v)) continue;
               if (!first) out += ", ";
               first = false;
               appendJsonString(out, c.name);
               out += ": ";
               if (c.isText())
                 appendJsonString(out, *c.texts()[r]);
               else
                 appendJsonDouble(out, v);
             }
             out += "}}\n";
           });
  file.commit();
  message(fmt::format("Wrote {} records to {} in {:.3f} sec", segment.rows(), name, elapsed(started)));
}

// Each segment's file is committed before the next one is begun, so a failure in the third leaves
// the first two in place.
void writeJsonLinesSegments(const std::vector<LogTable>& segments, const std::string& fileName,
                            const OutputOptions& options) {
  for (std::size_t i = 0; i < segments.size(); ++i) {
    message(fmt::format("Output #{} metrics: {}", i + 1, joinedNames(segments[i])));
    writeJsonLinesSegment(segments[i], i, segments.size(), fileName, options);
  }
}

}  // namespace wakelore
