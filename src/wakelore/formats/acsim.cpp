// The AC40 simulator's CSV export: runs timed by the start time column or by
// the file name, the course marks and boundary as x/y series, races with
// their courses at each start.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>

#include <fmt/format.h>

#include "wakelore/core/errors.h"
#include "wakelore/core/hygiene.h"
#include "wakelore/core/messages.h"
#include "wakelore/core/numfmt.h"
#include "wakelore/core/tableops.h"
#include "wakelore/core/time.h"
#include "wakelore/formats/sqlitelog.h"
#include "wakelore/input/csvgeneric.h"
#include "wakelore/input/handles.h"
#include "wakelore/input/parse_context.h"
#include "wakelore/input/sniff.h"

namespace wakelore::ac {

namespace {

// Both start columns are kept out of the date-time search in indexRows, so a race's start is not
// taken for the time of a row.
constexpr const char* kStartUtc = "RaceCourse.StartTimeUTC";
constexpr const char* kStart = "RaceCourse.StartTime";
// What follows this prefix, and the boundary one below, is an item's name and then ".x" or ".y";
// xyColumns relies on the closing dot.
constexpr const char* kMarks = "RaceCourse.Marks.";
constexpr const char* kBoundary = "RaceCourse.Boundary.";

std::string fileNameOf(const FileHandle& h) { return h.getName().value_or(h.path); }

// Placeholder start times of the simulator are whole multiples of 100000 s.
bool realStartTime(double seconds) { return std::isfinite(seconds) && std::fmod(seconds, 100000.0) != 0; }

// ---- time index --------------------------------------------------------------------

bool indexFromStartTime(LogTable& t, FileHandle& handle) {
  const NumericData* start = t.numOrNull(kStartUtc);
  const NumericData* time = t.numOrNull("Time");
  if (!start || !time) return false;
  // The smallest start decides: if it is a multiple of 100000, zero included, the column is
  // refused even when later values are real. A column without numbers fails the finite test in the
  // same way.
  const double first = nanMin(*start);
  if (!realStartTime(first)) return false;
  const Nanos origin = secondsToNanos(first);
  message(fmt::format("Calculating absolute data timestamps relative to (start) timestamp from {} {} = {}", kStartUtc,
                      formatShortest(first), formatIsoMicros(origin)));
  // With a first start of 1700000050 and a Time of 12.5, the row lands at 1700000062.5 s. A row
  // without a finite time keeps its place with kNaT, so the index stays as long as the columns.
  for (std::size_t i = 0; i < t.rows(); ++i)
    t.index[i] = std::isfinite((*time)[i]) ? origin + secondsToNanos((*time)[i]) : kNaT;
  handle.context.setUtc();
  return true;
}

// "Run_YYMMDDhhmmss.csv": the wall-clock time of the last row.
std::optional<Nanos> endFromFileName(const std::string& name) {
  // Lower case makes the "run_" and ".csv" tests independent of the name's case; using the last
  // "run_" lets other text stand before it.
  const std::string base = asciiLower(std::filesystem::path(name).filename().string());
  const std::size_t at = base.rfind("run_");
  // The exact length leaves room for twelve characters and the extension, so a name with a suffix
  // after the digits is refused.
  if (at == std::string::npos || base.size() != at + 4 + 12 + 4 || base.compare(base.size() - 4, 4, ".csv") != 0)
    return std::nullopt;
  const std::string digits = base.substr(at + 4, 12);
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  // Reads the i-th pair of digits: for "240501123000", two(0) is 24 and two(3) is 12. The digit
  // check above keeps std::stoi from throwing.
  auto two = [&](int i) { return std::stoi(digits.substr(static_cast<std::size_t>(i) * 2, 2)); };
  const auto day = civilToNanos(2000 + two(0), static_cast<unsigned>(two(1)), static_cast<unsigned>(two(2)));
  // civilToNanos rejects impossible dates such as 31 February, but the clock fields need their own
  // limits.
  if (!day || two(3) > 23 || two(4) > 59 || two(5) > 59) return std::nullopt;
  return *day + (static_cast<Nanos>(two(3)) * 3600 + two(4) * 60 + two(5)) * kNanosPerSecond;
}

// Seconds of the "Time" column: before an end named by the file, else since 1970.
void indexFromRelativeTime(LogTable& t, FileHandle& handle, const ParseOptions& options) {
  const NumericData& time = t.num("Time");
  if (auto end = endFromFileName(fileNameOf(handle))) {
    // The name's clock reading is local; the pipeline applies inputTimeZone to it like to other local files.
    const std::string zone = options.opt<std::string>("inputTimeZone").value_or("UTC");
    message(fmt::format("Calculating absolute data timestamps relative to (end) timestamp from filename ({}, timezone "
                        "{}): {}",
                        std::filesystem::path(fileNameOf(handle)).filename().string(), zone, formatIsoMicros(*end)));
    // The largest Time is pinned to the file name's clock reading and the other rows count back
    // from it: with an end of 12:30:00 and a last value of 90, a row at 30 becomes 12:29:00.
    const double last = nanMax(time);
    for (std::size_t i = 0; i < t.rows(); ++i)
      t.index[i] = std::isfinite(time[i]) ? *end - secondsToNanos(last - time[i]) : kNaT;
    handle.context.setLocal();
  } else {
    // The limit keeps the product within a signed 64-bit count of nanoseconds, which ends near
    // 9.22e9 seconds. Larger values get kNaT. This branch leaves the handle's time context as it
    // was.
    for (std::size_t i = 0; i < t.rows(); ++i)
      t.index[i] = std::isfinite(time[i]) && std::fabs(time[i]) < 9.2e9 ? secondsToNanos(time[i]) : kNaT;
  }
  t.drop("Time");
}

void indexRows(LogTable& t, FileHandle& handle, ParseContext* context, const ParseOptions& options) {
  if (indexFromStartTime(t, handle)) return;
  // The general date-time search works on a copy, so whatever it changed before throwing never
  // reaches t, and the fallback still finds its "Time" column. The copy replaces t only on
  // success.
  LogTable attempt = t;
  try {
    ParseDateTimeArgs args;
    args.exclude = std::vector<std::string>{kStart, kStartUtc};
    args.context = context;
    args.handle = &handle;
    parseDateTime(attempt, options, args);
    t = std::move(attempt);
  } catch (const WakeloreError&) {
    // Without a numeric "Time" there is nothing to fall back on, so the caller gets the original
    // error.
    if (!t.hasNumeric("Time")) throw;
    indexFromRelativeTime(t, handle, options);
  }
}

// ---- marks, boundary and races ------------------------------------------------------

struct MarkTrack {
  // Both series carry their own copy of the cleaned index, so a track stays valid without the
  // table it came from.
  Series lat, lon;
};

// Groups coordinate columns by item name. The pointers refer to columns inside t, so the result
// must not outlive a change to t.columns; an item with one axis only has null for the other.
std::map<std::string, std::pair<const NumericData*, const NumericData*>> xyColumns(const LogTable& t,
                                                                                   const std::string& prefix) {
  std::map<std::string, std::pair<const NumericData*, const NumericData*>> out;
  for (const auto& c : t.columns) {
    // The three extra characters stand for at least one letter of name plus the axis, so
    // "RaceCourse.Marks.StartPin.x" yields the key "StartPin" and the axis ".x".
    if (c.name.rfind(prefix, 0) != 0 || c.name.size() < prefix.size() + 3 || !c.isNumeric()) continue;
    const std::string rest = c.name.substr(prefix.size());
    const std::string axis = rest.substr(rest.size() - 2);
    if (axis != ".x" && axis != ".y") continue;
    auto& slot = out[rest.substr(0, rest.size() - 2)];
    (axis == ".x" ? slot.first : slot.second) = &c.numbers();
  }
  return out;
}

std::map<std::string, MarkTrack> markTracks(const LogTable& clean, const std::string& prefix) {
  std::map<std::string, MarkTrack> out;
  for (const auto& [name, xy] : xyColumns(clean, prefix)) {
    if (!xy.first || !xy.second) continue;
    MarkTrack m{{clean.index, {}}, {clean.index, {}}};
    for (std::size_t i = 0; i < clean.rows(); ++i) {
      const LatLon p = xyToLatLon((*xy.first)[i], (*xy.second)[i]);
      m.lat.values.push_back(p.lat);
      m.lon.values.push_back(p.lon);
    }
    out.emplace(name, std::move(m));
  }
  return out;
}

Json positionAt(const MarkTrack& m, Nanos t) {
  return Json{{"lat", geo::interpolatedAtTime(m.lat.view(), t)}, {"lon", geo::interpolatedAtTime(m.lon.view(), t)}};
}

// Without both ends of the start line the result is empty, whatever gates exist, and races() then
// leaves the course out.
Json courseAt(const std::map<std::string, MarkTrack>& marks, Nanos t) {
  auto has = [&](const char* a, const char* b) { return marks.count(a) && marks.count(b); };
  auto element = [&](const char* type, const char* one, const char* two) {
    return Json{{"type", type}, {"coord1", positionAt(marks.at(one), t)}, {"coord2", positionAt(marks.at(two), t)}};
  };
  Json elements = Json::array();
  if (!has("StartPin", "StartBoat")) return elements;
  elements.push_back(element("StartLine", "StartPin", "StartBoat"));
  if (has("TopGatePort", "TopGateStbd")) elements.push_back(element("Gate", "TopGatePort", "TopGateStbd"));
  if (has("BottomGatePort", "BottomGateStbd")) elements.push_back(element("Gate", "BottomGateStbd", "BottomGatePort"));
  // Three elements mean that both gates are present. The course then becomes start line, top gate,
  // bottom gate, top gate again and finish, the finish being the bottom gate under another type.
  if (elements.size() == 3) {
    elements.push_back(elements[1]);
    Json finish = elements[2];
    finish["type"] = "FinishLine";
    elements.push_back(std::move(finish));
  }
  return elements;
}

Json boundaryAt(const std::map<std::string, MarkTrack>& points, Nanos t) {
  std::vector<std::pair<double, const MarkTrack*>> ordered;
  // The map sorts names as text, which puts "10" before "2"; sorting by numeric value restores the
  // order around the boundary. Names without a leading number count as 0 and keep their map order.
  for (const auto& [name, m] : points) ordered.emplace_back(std::atof(name.c_str()), &m);
  std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Json out = Json::array();
  for (const auto& [n, m] : ordered) out.push_back(positionAt(*m, t));
  return out;
}

Json races(const LogTable& clean, const std::map<std::string, MarkTrack>& marks,
           const std::map<std::string, MarkTrack>& boundary) {
  Json out = Json::array();
  const NumericData* starts = clean.numOrNull(kStart);
  const NumericData* startsUtc = clean.numOrNull(kStartUtc);
  // The UTC column only decides whether the starts are real; the race times themselves come from
  // the other start column.
  if (!starts || !startsUtc || clean.empty() || !realStartTime(nanMax(*startsUtc))) return out;
  std::vector<double> distinct;
  // The start repeats on many rows, so each finite value is taken once, in order of first
  // appearance.
  for (double s : *starts)
    if (std::isfinite(s) && std::find(distinct.begin(), distinct.end(), s) == distinct.end()) distinct.push_back(s);
  for (double s : distinct) {
    const Nanos t = secondsToNanos(s);
    // A start outside the span of the cleaned log gets no race, since the marks have no track
    // around that moment.
    if (t < clean.index.front() || t > clean.index.back()) continue;
    Json race{{"time", formatRaceInfoTime(t)}};
    Json elements = courseAt(marks, t);
    if (!elements.empty()) race["course"] = Json{{"elements", elements}, {"boundary", boundaryAt(boundary, t)}};
    out.push_back(std::move(race));
  }
  return out;
}

void addStartLine(LogTable& t, const LogTable& clean, const std::map<std::string, MarkTrack>& marks) {
  if (!marks.count("StartBoat") || !marks.count("StartPin")) return;
  // The tracks follow the cleaned index, whose rows can differ from those of t, so values are
  // carried over by time and not by row number.
  auto place = [&](const Series& s) { return placeOnIndex(clean.index, s.values, t.index); };
  t.set("Portlat", place(marks.at("StartPin").lat));
  t.set("Portlon", place(marks.at("StartPin").lon));
  t.set("Stbdlat", place(marks.at("StartBoat").lat));
  t.set("Stbdlon", place(marks.at("StartBoat").lon));
}

// ---- names and positions ----------------------------------------------------------

void renameBoatColumns(LogTable& t) {
  // The prefix step comes first, so the comparisons below see the shortened names. The mark and
  // boundary columns can go, because the tracks were already built from the clean copy.
  dropNamePrefix(t, "Boat.");
  std::erase_if(t.columns, [](const Column& c) {
    return c.name == "Speed" || c.name == "TWS" || c.name.rfind(kMarks, 0) == 0 || c.name.rfind(kBoundary, 0) == 0;
  });
}

void positionsFromXY(LogTable& t, ParseContext* context) {
  // Either one of "Lat" and "Lon" already present is enough to leave the table alone, so measured
  // positions are not overwritten or paired with computed ones.
  if (t.has("Lat") || t.has("Lon") || !t.hasNumeric("x") || !t.hasNumeric("y")) return;
  NumericData lat(t.rows()), lon(t.rows());
  for (std::size_t i = 0; i < t.rows(); ++i) {
    const LatLon p = xyToLatLon(t.num("x")[i], t.num("y")[i]);
    lat[i] = p.lat;
    lon[i] = p.lon;
  }
  t.set("Lat", std::move(lat));
  t.set("Lon", std::move(lon));
  t.drop("x");
  t.drop("y");
  if (context) {
    // Each coordinate names both x and y as its origin, because distance and angle each depend on
    // the two together.
    context->columnOrigins["Lat"] = Json{{"origins", Json::array({Json{{"column", "y"}}, Json{{"column", "x"}}})}};
    context->columnOrigins["Lon"] = Json{{"origins", Json::array({Json{{"column", "x"}}, Json{{"column", "y"}}})}};
  }
}

}  // namespace

// Treats x and y as one vector and walks its length along its angle from latitude 0, longitude 0.
// Boat, marks and boundary all pass through here, so their relative positions agree.
LatLon xyToLatLon(double x, double y) {
  const geo::AngleMagnitude a = geo::getAngle(x, y);
  return geo::direct_np(0.0, 0.0, a.magnitude, a.angle);
}

SimulatorRead readCSV(FileHandle& handle, ParseContext* context, const ParseOptions& options) {
  LogTable t = readCSVAutoFormat(handle);
  // The index must be set before the copy below, since the tracks and race starts are looked up by
  // time.
  indexRows(t, handle, context, options);
  // Cleaning touches only this copy, which serves marks and races; the returned table keeps its
  // own rows.
  LogTable clean = t;
  geo::sanitizeDf(clean, true);
  const auto marks = markTracks(clean, kMarks);
  const auto boundary = markTracks(clean, kBoundary);
  addStartLine(t, clean, marks);
  SimulatorRead out;
  out.raceInfo = sanitizeRaceInfo(Json{{"races", races(clean, marks, boundary)}});
  renameBoatColumns(t);
  ApplyMappingOptions o;
  o.trimColumnNames = true;
  applyMapping(t, colNameMapping(), o, context, &handle);
  // Runs after the mapping, so it looks for "x", "y", "Lat" and "Lon" under their final names.
  positionsFromXY(t, context);
  out.table = std::move(t);
  return out;
}

}  // namespace wakelore::ac
