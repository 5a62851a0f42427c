/*
 * Turns log tables into JSON text, either one list of segment objects or one object per row and
 * line. appendSegmentJson builds a segment's text for toJson, toJsonMulti and writeJsonSegments,
 * while the JSON Lines writer formats its rows itself; both take their cells from appendCell. The
 * file writers first round a copy of the table to the requested precision, whereas toJson and
 * toJsonMulti write the values as given.
 */
#include "wakelore/pipeline/jsonout.h"

#include <chrono>
#include <cmath>
#include <filesystem>

#include <fmt/format.h>

#include "wakelore/core/atomicfile.h"
#include "wakelore/core/errors.h"
#include "wakelore/core/messages.h"
#include "wakelore/core/numfmt.h"
#include "wakelore/pipeline/context.h"
#include "wakelore/pipeline/csvout.h"
#include "wakelore/race/extract.h"

namespace wakelore {

std::string joinedNames(const LogTable& t) {
  std::string names;
  for (std::size_t c = 0; c < t.cols(); ++c) names += (c ? ", " : "") + t.columns[c].name;
  return names;
}

// The clock is monotonic, so a change of the system time during a write cannot distort the result.
double elapsed(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

namespace {

// An absent text becomes null here, while numbers go to appendJsonDouble as they are. The JSON
// Lines writer skips absent texts and non-finite numbers before it calls this.
void appendCell(std::string& out, const Column& c, std::size_t r) {
  if (c.isText()) {
    const auto& v = c.texts()[r];
    if (v)
      appendJsonString(out, *v);
    else
      out += "null";
  } else {
    appendJsonDouble(out, c.numbers()[r]);
  }
}

}  // namespace

// The settings stay a null Json unless the boat record is an object holding "raceInfoConfig". The
// contains() test must come first, because operator[] on a const Json does not allow an absent
// key.
RaceInfo segmentRaceInfo(const LogTable& segment, const RaceInfo* raceInfo, const Json* boat) {
  // The boat record of `process` may carry its own extraction settings.
  Json config = (boat && boat->is_object() && boat->contains("raceInfoConfig")) ? (*boat)["raceInfoConfig"] : Json();
  return extractRaceInfo(segment, raceInfo ? *raceInfo : Json::object(), config);
}

// Works on its own copy, so the caller's document stays unchanged. The stored pointers remain
// valid because only scalar values are replaced in place and no container grows or shrinks during
// the walk.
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

void appendSegmentJson(std::string& out, const LogTable& segment, const RaceInfo& raceInfo, const Json* parseContext,
                       const JsonSegmentExtras& extras) {
  out += "{\"columns\": [";
  for (std::size_t c = 0; c < segment.cols(); ++c) {
    if (c) out += ", ";
    appendJsonString(out, segment.columns[c].name);
  }
  // Separators are written before every element but the first, so a segment without rows gives
  // "index": [] and "values": [] and stays valid JSON.
  out += "], \"index\": [";
  for (std::size_t r = 0; r < segment.rows(); ++r) {
    if (r) out += ", ";
    appendJsonDouble(out, convertToSeconds(segment.index[r]));
  }
  out += "], \"values\": [";
  for (std::size_t r = 0; r < segment.rows(); ++r) {
    out += r ? ", [" : "[";
    for (std::size_t c = 0; c < segment.cols(); ++c) {
      if (c) out += ", ";
      appendCell(out, segment.columns[c], r);
    }
    out += ']';
  }
  out += "], \"raceInfo\": ";
  appendJson(out, sanitizeJson(raceInfo));
  out += ", \"parseContext\": ";
  // An absent context is still written, as null, whereas an absent key or version below leaves its
  // member out altogether.
  if (parseContext)
    appendJson(out, sanitizeJson(*parseContext));
  else
    out += "null";
  if (extras.key) {
    out += ", \"key\": ";
    appendJson(out, sanitizeJson(*extras.key));
  }
  if (extras.version) {
    out += ", \"version\": ";
    appendJson(out, sanitizeJson(*extras.version));
  }
  out += '}';
}

std::string toJson(const LogTable& segment, const RaceInfo& raceInfo, const Json* parseContext,
                   const JsonSegmentExtras& extras) {
  std::string out;
  appendSegmentJson(out, segment, raceInfo, parseContext, extras);
  return out;
}

// Segments beyond the end of `raceInfos` get an empty object: with three segments and two records,
// the third has "raceInfo": {}. The context and extras are repeated in each segment.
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
  // Converted once before the loop, since every segment carries the same context.
  if (context) contextJson = contextToJson(*context);
  std::string out = "[";
  std::size_t records = 0;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    assertNoDupeColumns(segments[i]);
    message(fmt::format("Output #{} metrics: {}", i + 1, joinedNames(segments[i])));
    // Race info is taken from the segment at full precision; the rounded copy made next serves
    // only the output.
    RaceInfo ri = segmentRaceInfo(segments[i], raceInfo, boat);
    LogTable rounded = roundTable(segments[i], options.precision);
    if (i) out += ", ";
    appendSegmentJson(out, rounded, ri, contextJson ? &*contextJson : nullptr, extras);
    records += rounded.rows();
  }
  out += ']';
  // The whole text is built in memory first, so an exception for a later segment comes before the
  // output file is touched.
  writeFileAtomic(fileName, out);
  message(fmt::format("Wrote {} records / {} kB to {} in {:.3f} sec", formatThousands(static_cast<double>(records)),
                      formatThousands(static_cast<double>(out.size()) / 1024.0), fileName, elapsed(started)));
}

void writeJsonLinesSegment(const LogTable& segment, std::size_t index, std::size_t count, const std::string& fileName,
                           const OutputOptions& options) {
  auto started = std::chrono::steady_clock::now();
  std::string name = segmentFileName(fileName, segment, index, count, false);
  LogTable t = roundTable(segment, options.precision);
  AtomicFile file(name);
  std::string buf;
  for (std::size_t r = 0; r < t.rows(); ++r) {
    buf += "{\"t\": ";
    appendJsonDouble(buf, convertToSeconds(t.index[r]));
    buf += ", \"r\": {";
    // The column number cannot decide about the comma, because cells may be skipped: if the first
    // of two columns has no value, the second is written without one. A row with no values at all
    // still gives a line with an empty "r".
    bool first = true;
    for (const auto& c : t.columns) {
      // Text cells are written when present, like numbers that are not missing.
      if (c.isText() ? !c.texts()[r].has_value() : !std::isfinite(c.numbers()[r])) continue;
      if (!first) buf += ", ";
      first = false;
      appendJsonString(buf, c.name);
      buf += ": ";
      appendCell(buf, c, r);
    }
    buf += "}}\n";
    // Flushing once the buffer passes 1 MiB (1,048,576 bytes) keeps memory use for the text
    // bounded on long logs; the test comes after a complete row.
    if (buf.size() > (1 << 20)) {
      file.write(buf);
      buf.clear();
    }
  }
  file.write(buf);
  // Must follow the last write; an exception before this point leaves the file uncommitted.
  file.commit();
  message(fmt::format("Wrote {} records to {} in {:.3f} sec", t.rows(), name, elapsed(started)));
}

void writeJsonLinesSegments(const std::vector<LogTable>& segments, const std::string& fileName,
                            const OutputOptions& options) {
  for (std::size_t i = 0; i < segments.size(); ++i) {
    message(fmt::format("Output #{} metrics: {}", i + 1, joinedNames(segments[i])));
    writeJsonLinesSegment(segments[i], i, segments.size(), fileName, options);
  }
}

}  // namespace wakelore
