/*
 * Turns a list of input files into cleaned, time-ordered log segments with race info, polar data
 * and a shared parse context. Files are grouped by type, ZIP entries joining the groups of their
 * own types, and each group is read with its own layered options. The tables are then dated,
 * joined where they overlap and merged across short gaps, given race countdowns, prepared, and
 * finally cut at long gaps. The order matters: joining, sorting and the race steps compare first
 * and last stamps, so time-of-day tables must be dated and empty ones dropped beforehand. The
 * context travels through the whole run and receives the file handles and the segment records at
 * the end.
 */
#include "wakelore/pipeline/core.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <set>
#include <unordered_set>

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include "wakelore/core/columnwork.h"
#include "wakelore/core/errors.h"
#include "wakelore/core/time.h"
#include "wakelore/core/messages.h"
#include "wakelore/core/numfmt.h"
#include "wakelore/core/tableops.h"
#include "wakelore/input/csvutils.h"
#include "wakelore/core/hygiene.h"
#include "wakelore/formats/mapped.h"
#include "wakelore/pipeline/context.h"
#include "wakelore/pipeline/prepare_hooks.h"

namespace wakelore {

namespace {

constexpr Nanos kDay = 86400 * kNanosPerSecond;

// Columns that preparation never interpolates.
const std::unordered_set<std::string> kNoInterpolate = {
    "TimeToGun", "TimeToLine", "TimeToBurn", "BelowLine", "DistanceToLine", "TimeToLineReaching",
    "DistanceToLineReaching", "MkLat", "MkLon", "Portlat", "Portlon", "Stbdlat", "Stbdlon"};

// Appends a time as HH:MM:SS, with six decimals only when there is a fraction: 3723.5 s gives
// "01:02:03.500000". Digits below a microsecond are cut, not rounded. The callers pass the
// non-negative remainder of a day, so the hours stay below 24.
void writeHms(std::string& out, Nanos rest) {
  Nanos secs = rest / kNanosPerSecond;
  Nanos frac = rest % kNanosPerSecond;
  char buf[48];
  std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld", static_cast<long long>(secs / 3600),
                static_cast<long long>((secs / 60) % 60), static_cast<long long>(secs % 60));
  out += buf;
  if (frac != 0) {
    std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(frac / 1000));
    out += buf;
  }
}

bool anyAvoidMerge(const std::vector<LogTable>& tables) {
  return std::any_of(tables.begin(), tables.end(), [](const LogTable& t) { return t.attrs.avoidMerge; });
}

// Copies `base` and lets the keys of `over` win. The merge is one level deep: a nested object in
// `over` replaces the whole value under its key. Anything but an object, such as null, changes
// nothing.
ParseOptions layer(const ParseOptions& base, const nlohmann::ordered_json& over) {
  ParseOptions out = base;
  if (over.is_object())
    for (auto it = over.begin(); it != over.end(); ++it) out.values[it.key()] = it.value();
  return out;
}

// Adds `offset` to every stamp of a time-of-day table, making it a table of instants.
void dateTable(LogTable& t, Nanos midnight) {
  // Missing stamps are skipped because kNaT is an ordinary integer, and adding to it would turn it
  // into a seemingly valid time.
  for (auto& s : t.index)
    if (s != kNaT) s += midnight;
  t.indexKind = IndexKind::Instant;
}

// Midnight UTC of the day holding instant t.
Nanos midnightOf(Nanos t) { return floorDiv(t, kDay) * kDay; }

Nanos parseInputDate(const std::string& text) {
  std::istringstream in(text);
  date::sys_days day;
  in >> date::parse("%Y-%m-%d", day);
  if (in.fail()) throw WakeloreError("Invalid inputDate '" + text + "': expected YYYY-MM-DD");
  return std::chrono::duration_cast<std::chrono::nanoseconds>(day.time_since_epoch()).count();
}

std::string formatDate(Nanos midnight) {
  date::sys_days d{date::days{floorDiv(midnight, kDay)}};
  return date::format("%Y-%m-%d", d);
}

// Reinterprets the wall-clock readings of a table's instants as local times of `zone`.
void localToUtc(LogTable& t, const date::time_zone* zone) {
  using namespace std::chrono;
  // Each reading loses the zone's offset to UTC: 14:00 in a zone two hours ahead becomes 12:00.
  for (auto& s : t.index) {
    if (s == kNaT) continue;
    date::local_time<nanoseconds> local{nanoseconds{s}};
    // The zone lookup takes whole seconds. Rounding down, not toward zero, keeps stamps before
    // 1970 in the right second; the fraction stays in `s`, which is only shifted.
    auto info = zone->get_info(date::local_seconds{floor<seconds>(local.time_since_epoch())});
    seconds offset;
    switch (info.result) {
      case date::local_info::unique:
        offset = info.first.offset;
        break;
      case date::local_info::ambiguous:  // autumn: take the earlier (summer-time) reading
        offset = info.first.offset;
        break;
      default:  // spring gap: shift by the offset before the gap
        offset = info.first.offset;
        break;
    }
    s -= duration_cast<nanoseconds>(offset).count();
  }
}

bool isTimeOnly(const LogTable& t) { return t.indexKind == IndexKind::TimeOfDay; }

// The first input type whose reader gave a table indexed by times of day.
struct UndatedSource {
  std::string type;
  // Not owned: points into the grouped inputs, which must outlive this record.
  const HandleList* handles;
};

// Dates every time-only table with the day of the first dated table. Without
// one nothing tells the day: the run fails with a hint, instead of placing the
// data in 1970 and computing its magnetic variation for that year.
void dateTimeOnlyTables(std::vector<LogTable>& tables, const std::optional<UndatedSource>& source) {
  // With no time-only table there is nothing to date, and a run without any dated table is then no
  // error.
  if (std::none_of(tables.begin(), tables.end(), isTimeOnly)) return;
  auto dated = std::find_if(tables.begin(), tables.end(),
                            [](const LogTable& t) { return t.indexKind == IndexKind::Instant && !t.empty(); });
  if (dated == tables.end()) {
    // Only the NMEA 0183 text readers give times of day without a date.
    const bool nmea = source && (source->type.find("nmea") != std::string::npos ||
                                 source->type.find("nke") != std::string::npos);
    std::string files;
    if (source)
      for (const auto& h : *source->handles) files += (files.empty() ? "" : ", ") + h->nameOrEmpty();
    throw WakeloreError(fmt::format(
        "No time information found in {} data ({} holds times of day but no valid date); give the date with "
        "--inputDate YYYY-MM-DD",
        nmea ? "NMEA 0183" : (source ? source->type : std::string("time-only")), files.empty() ? "the input" : files));
  }
  // All time-only tables get this one day. If the first dated table starts on 5 June at 13:20, a
  // reading of 14:05 becomes 5 June 14:05.
  const Nanos midnight = midnightOf(dated->index.front());
  for (auto& t : tables) {
    if (!isTimeOnly(t)) continue;
    message("Interpreting time-only dataset with date " + formatPipelineStamp(midnight));
    dateTable(t, midnight);
  }
}

// Emptiness is tested after the clean-up, so a table left without rows by it goes too. Later steps
// read the first and last stamp of the remaining tables without checking.
void sanitizeAll(std::vector<LogTable>& tables) {
  for (auto& t : tables) geo::sanitizeDf(t);
  std::erase_if(tables, [](const LogTable& t) { return t.empty(); });
}

// The pieces of a table cut after every row followed by a gap of more than 8 hours.
std::vector<LogTable> splitAtGaps(LogTable table) {
  std::vector<std::size_t> cuts;  // rows after which a gap follows
  // Written as `i + 1 < rows` so that an empty table, whose row count is unsigned, skips the loop
  // instead of wrapping around.
  for (std::size_t i = 0; i + 1 < table.rows(); ++i)
    if (table.index[i + 1] - table.index[i] > kMaxGap) cuts.push_back(i);
  // An uncut table, including an empty one, is handed back whole, so `rows() - 1` below is reached
  // only when there are rows.
  if (cuts.empty()) {
    std::vector<LogTable> one;
    one.push_back(std::move(table));
    return one;
  }
  std::vector<LogTable> pieces;
  std::size_t begin = 0;
  // The last row is added as a final cut so that the loop also emits the tail. With 10 rows and a
  // gap after row 3 the cuts are 3 and 9, giving rows 0 to 3 and 4 to 9.
  cuts.push_back(table.rows() - 1);
  for (std::size_t cut : cuts) {
    pieces.push_back(sliceRows(table, begin, cut + 1));
    begin = cut + 1;
  }
  message("Detected gaps >8 hrs in data, splitting:");
  for (const auto& p : pieces)
    message("  " + formatPipelineStamp(p.index.front()) + " - " + formatPipelineStamp(p.index.back()));
  return pieces;
}

// Returns the reason a piece is not worth keeping, or an empty string when it is usable. The row
// count comes first, which guarantees a first and last stamp for the duration test. Five rows at 1
// Hz span 4 s and fail on duration; eleven span exactly 10 s and pass it.
std::string usabilityProblem(const LogTable& piece) {
  if (piece.rows() < 5) return "less than 5 records";
  if (piece.index.back() - piece.index.front() < 10 * kNanosPerSecond) return "less than 10 seconds";
  if (!piece.has("Lat") || !piece.has("Lon")) return "no Lat/Lon data";
  return "";
}

void printSummary(const std::vector<LogTable>& segments) {
  message("");
  message("Read data:");
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const LogTable& s = segments[i];
    // Empty segments are passed over without renumbering, so the printed number remains the
    // segment's position in the list.
    if (s.empty()) continue;
    // The median step is not swayed by a few pauses in the log: a usual step of 0.1 s prints as
    // about 10 Hz.
    double rate = 1.0 / medianStepSeconds(s.index);
    message(std::to_string(i + 1) + ": " + formatRaceInfoTime(s.index.front()) + " - " +
            formatRaceInfoTime(s.index.back()) + " (duration " + formatDuration(s.index.back() - s.index.front()) +
            ", " + formatThousands(static_cast<double>(s.rows())) + " rows, ~" + formatFloat(rate, 1, false) +
            " Hz, " + formatThousands(static_cast<double>(s.cols())) + " columns)");
  }
  message("");
}

// Fills TimeToGun from 300 s before to 60 s after every non-training race's gun.
void timeToGunFromRaces(std::vector<LogTable>& tables, const RaceInfo& raceInfo) {
  if (!raceInfo.contains("races") || !raceInfo["races"].is_array() || raceInfo["races"].empty()) return;
  for (auto& t : tables) {
    if (t.empty()) continue;
    for (const auto& race : raceInfo["races"]) {
      // Tested before the column is created, so training races alone do not add a TimeToGun
      // column.
      if (race.value("raceType", "") == "Training") continue;
      // The column is created even if no gun falls within this table; when it stays entirely
      // missing, `prepare` drops it again.
      if (!t.has("TimeToGun")) t.set("TimeToGun", NumericData(t.rows(), kNaN));
      if (!race.contains("time")) continue;
      Nanos gun = raceInfoTime(race["time"]);
      // The gun itself must lie within the table's time span, ends included. A table that ends a
      // minute before the gun gets no countdown from this race.
      if (t.index.front() > gun || t.index.back() < gun) continue;
      // Both searches are binary and need an index in ascending order. The window includes rows
      // exactly 300 s before and exactly 60 s after the gun.
      auto lo = std::lower_bound(t.index.begin(), t.index.end(), gun - 300 * kNanosPerSecond);
      auto hi = std::upper_bound(t.index.begin(), t.index.end(), gun + 60 * kNanosPerSecond);
      // The gun can fall in a pause of the log with no row near it; the window is then empty and
      // has no first row to write to.
      if (lo >= hi) continue;
      auto& ttg = t.num("TimeToGun");
      for (auto it = lo; it != hi; ++it) {
        auto r = static_cast<std::size_t>(it - t.index.begin());
        // Only missing values are filled, so logged countdowns and those of an earlier race in the
        // list win. The value counts down through zero: 60 at a minute before the gun, -30 half a
        // minute after it.
        if (std::isnan(ttg[r])) ttg[r] = nanosToSeconds(gun - t.index[r]);
      }
      static const char* ends[] = {"Portlat", "Portlon", "Stbdlat", "Stbdlon"};
      if (std::all_of(std::begin(ends), std::end(ends), [&](const char* k) { return race.contains(k); })) {
        // The line ends are written to the window's first row alone, and only when the race has
        // all four keys. They are in kNoInterpolate, so `prepare` does not fill the rows between
        // two races' lines.
        auto first = static_cast<std::size_t>(lo - t.index.begin());
        for (const char* k : ends) {
          if (!t.has(k)) t.set(k, NumericData(t.rows(), kNaN));
          const auto& v = race[k];
          t.num(k)[first] = v.is_number() ? v.get<double>() : kNaN;
        }
      }
    }
  }
}

// Declared here because `readFilesPerType` uses it before its definition at the end of the file.
std::vector<LogTable> readStoredSegments(const HandleList& handles);

}  // namespace

std::string formatPipelineStamp(Nanos t) {
  if (t == kNaT) return "NaT";
  // Rounding down keeps the time of day non-negative before 1970: one second before the epoch is
  // day -1 at 23:59:59, printed as 1969-12-31 23:59:59+00:00.
  Nanos day = floorDiv(t, kDay);
  date::year_month_day ymd{date::sys_days{date::days{day}}};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u ", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  std::string out = buf;
  writeHms(out, floorMod(t, kDay));
  out += "+00:00";
  return out;
}

// The days carry the sign and the clock part is never negative: 90061 s gives "1 days 01:01:01",
// and -1 s gives "-1 days 23:59:59".
std::string formatDuration(Nanos d) {
  Nanos days = floorDiv(d, kDay);
  std::string out = std::to_string(days) + " days ";
  writeHms(out, floorMod(d, kDay));
  return out;
}

// Groups the handles by type in order of first appearance, keeping the input order within a group.
// Types A, B, A give A with the first and third file, then B. `readFilesPerType` reads the groups
// in this order, so it decides which comes first in merges of polar data and race info.
FiledInputs getFileTypes(const HandleList& handles) {
  FiledInputs filed;
  for (const auto& h : handles) {
    auto it = std::find_if(filed.begin(), filed.end(), [&](const auto& p) { return p.first == h->fileType; });
    if (it == filed.end())
      filed.emplace_back(h->fileType, HandleList{h});
    else
      it->second.push_back(h);
  }
  return filed;
}

// Builds the options for one file type in three layers, later ones winning: the general options,
// the "raceInfoFiles" or "dataFiles" section, then the "perFileType" entries. An entry applies
// when its key is a suffix of the type, so "raceguide" matches "csv.raceguide". Where several
// match, the one listed last wins.
ParseOptions mergedOptions(const ParseOptions& options, const std::string& fileType, bool raceInfoFiles) {
  ParseOptions out = layer(options, options.values.value(raceInfoFiles ? "raceInfoFiles" : "dataFiles",
                                                         nlohmann::ordered_json::object()));
  if (options.has("perFileType") && options.values["perFileType"].is_object()) {
    const auto& per = options.values["perFileType"];
    for (auto it = per.begin(); it != per.end(); ++it)
      if (fileType.ends_with(it.key())) out = layer(out, it.value());
  }
  return out;
}

ReadFilesResult readFiles(const std::vector<std::string>& paths, const ParseOptions& options,
                          std::shared_ptr<ParseContext> context) {
  HandleList handles;
  for (const auto& p : paths) handles.push_back(std::make_shared<DataFileHandle>(p));
  return readFileHandles(handles, options, std::move(context));
}

ReadFilesResult readFileHandles(const HandleList& handles, const ParseOptions& options,
                                std::shared_ptr<ParseContext> context) {
  FiledInputs filed = getFileTypes(handles);
  auto zipIt = std::find_if(filed.begin(), filed.end(), [](const auto& p) { return p.first == "zip"; });
  if (zipIt != filed.end()) {
    // Copied before the erase below, which destroys the group `zipIt` refers to.
    HandleList zips = zipIt->second;
    filed.erase(zipIt);
    FiledInputs inside;
    for (const auto& z : zips) {
      message("Reading contents of ZIP file " + z->path);
      ZipArchivePtr archive = openZipArchive(*z);
      for (const auto& entry : zipEntryNames(*archive)) {
        // Archivers store folders as entries of their own (named with a
        // trailing slash); like empty members they hold nothing to read.
        FileHandlePtr h;
        // The handle stays null for a folder entry, so the null test must come first in the
        // condition below.
        if (!entry.ends_with('/')) h = std::make_shared<ZipFileEntryHandle>(archive, entry);
        if (!h || h->fileType.starts_with("unknown") || h->fileType == "empty") {
          message("Skipping unsupported ZIP entry " + entry);
          continue;
        }
        message("Reading ZIP entry " + entry + " of type " + h->fileType);
        // Entries join the group of ordinary files of the same type, so a log inside an archive
        // and one beside it reach their reader together.
        auto it = std::find_if(filed.begin(), filed.end(), [&](const auto& p) { return p.first == h->fileType; });
        if (it == filed.end())
          filed.emplace_back(h->fileType, HandleList{h});
        else
          it->second.push_back(h);
      }
    }
  }
  message("Input files:");
  for (const auto& [type, hs] : filed) {
    std::string names;
    for (std::size_t i = 0; i < hs.size(); ++i) names += (i ? ", " : "") + hs[i]->nameOrEmpty();
    message(type + ": " + names);
  }
  message("");
  return readFilesPerType(filed, options, std::move(context));
}

// Reads one group and settles its time stamps. The date is applied before the time zone, because
// only instants are shifted: with input date 2021-06-01 and a zone two hours ahead, a reading of
// 14:00 first becomes 14:00 on that day, then 12:00 UTC.
ReadResult readTables(const std::string& fileType, const HandleList& handles, ParseContext& context,
                      const ParseOptions& options) {
  ReadResult result = readTablesInternal(fileType, handles, context, options);
  auto inputDate = options.opt<std::string>("inputDate");
  if (inputDate) {
    // Parsed whether or not a table needs it, so a malformed date fails the run even when the
    // files carry their own dates.
    Nanos midnight = parseInputDate(*inputDate);
    bool any = std::any_of(result.tables.begin(), result.tables.end(),
                           [](const LogTable& t) { return t.indexKind == IndexKind::TimeOfDay; });
    if (any) {
      message("Interpreting " + fileType + " files at date " + formatDate(midnight));
      for (auto& t : result.tables)
        if (t.indexKind == IndexKind::TimeOfDay) dateTable(t, midnight);
    }
  }
  auto zoneName = options.opt<std::string>("inputTimeZone");
  if (zoneName) {
    const date::time_zone* zone = nullptr;
    try {
      zone = date::locate_zone(*zoneName);
    } catch (const std::exception&) {
      rethrowIfOutOfMemory();
      throw WakeloreError("Unknown time zone '" + *zoneName + "'");
    }
    if (!result.tables.empty()) {
      // Taken before the shift below, so the files' contexts receive the first stamp as a
      // wall-clock reading. It stays unset when the first table is empty.
      std::optional<Nanos> sample;
      if (!result.tables.front().empty()) sample = result.tables.front().index.front();
      message("Interpreting " + fileType + " files in timezone " + *zoneName);
      for (auto& t : result.tables)
        if (t.indexKind == IndexKind::Instant) localToUtc(t, zone);
      for (const auto& h : handles) h->context.setTzInfo(*zoneName, sample);
    }
  }
  // Runs after the date and zone steps, so it sees the index in its final form.
  if (fileType.find("csv.raceguide") != std::string_view::npos)
    for (auto& t : result.tables) mapped::timeToGunFromStartTime(t);
  return result;
}

// Joins tables that overlap in time, such as two instruments logging the same sail. One table
// marked avoidJoin leaves the whole list untouched. The result is not in time order;
// `readFilesPerType` sorts it before merging across gaps.
std::vector<LogTable> joinSegments(std::vector<LogTable> tables) {
  if (tables.size() <= 1) return tables;
  if (std::any_of(tables.begin(), tables.end(), [](const LogTable& t) { return t.attrs.avoidJoin; })) return tables;
  // Tables are taken from the back, so those with positions become the base of a join first and
  // the ones without are folded into them.
  std::stable_partition(tables.begin(), tables.end(), [](const LogTable& t) { return !t.has("Lat"); });
  std::vector<LogTable> emitted;
  while (!tables.empty()) {
    LogTable t = std::move(tables.back());
    tables.pop_back();
    if (t.empty()) {
      emitted.push_back(std::move(t));
      continue;
    }
    // The span is fixed before the search and does not grow with what is joined, so overlap is
    // judged against the base table alone.
    Nanos tStart = t.index.front(), tEnd = t.index.back();
    std::vector<LogTable> overlapping;
    for (auto it = tables.begin(); it != tables.end();) {
      // Both comparisons are strict: a table that starts at the very instant the base ends is not
      // an overlap and is left for `mergeDfsGaps`.
      if (!it->empty() && it->index.front() < tEnd && it->index.back() > tStart) {
        overlapping.push_back(std::move(*it));
        it = tables.erase(it);
      } else {
        ++it;
      }
    }
    if (!overlapping.empty()) {
      std::string list;
      for (std::size_t i = 0; i < overlapping.size(); ++i)
        list += (i ? ", " : "") + formatPipelineStamp(overlapping[i].index.front()) + "-" +
                formatPipelineStamp(overlapping[i].index.back());
      message("Merging overlapping data segment(s) " + list + " into segment " + formatPipelineStamp(tStart) + "-" +
              formatPipelineStamp(tEnd));
      std::vector<std::string> added;
      std::vector<const LogTable*> parts{&t};
      for (auto& o : overlapping) {
        // The base table wins: a column it already has is removed from the others, even where the
        // base has no values. Only new names are joined and remembered for the fill below.
        std::erase_if(o.columns, [&](const Column& c) { return t.has(c.name); });
        for (const auto& c : o.columns) added.push_back(c.name);
        parts.push_back(&o);
      }
      LogTable joined = joinOuter(parts);
      joined.attrs = t.attrs;
      geo::sanitizeDf(joined);
      // The joined rows come from tables with different stamps, so the added columns have holes at
      // the base's rows; the last value is carried forward into them. The lookup allows for a
      // column no longer present after the clean-up.
      for (const auto& name : added) {
        int pos = joined.find(name);
        if (pos >= 0) forwardFill(joined.columns[static_cast<std::size_t>(pos)], 10);
      }
      t = std::move(joined);
    }
    emitted.push_back(std::move(t));
  }
  return emitted;
}

// Stacks consecutive tables separated by less than kMaxGap, and needs them sorted by start. Each
// is compared with the last table of the current group, so one-hour logs with five-hour pauses
// chain into one however long the total. An empty table forms a group of its own. A gap of exactly
// kMaxGap is not bridged here, nor is it cut in `splitAtGaps`.
std::vector<LogTable> mergeDfsGaps(std::vector<LogTable> tables) {
  if (tables.size() <= 1) return tables;
  std::vector<std::vector<LogTable>> groups;
  for (auto& t : tables) {
    if (!groups.empty() && !t.empty() && !groups.back().back().empty() &&
        t.index.front() - groups.back().back().index.back() < kMaxGap)
      groups.back().push_back(std::move(t));
    else
      groups.push_back({std::move(t)});
  }
  std::vector<LogTable> out;
  for (auto& g : groups) {
    if (g.size() == 1) {
      out.push_back(std::move(g.front()));
      continue;
    }
    std::vector<const LogTable*> parts;
    for (const auto& t : g) parts.push_back(&t);
    out.push_back(stackRows(parts));
  }
  return out;
}

// Turns a merged table into its final columns. Names are made unique first, since later steps look
// columns up by name; gaps are filled before the calculated metrics are derived, so these work on
// the filled values.
LogTable prepare(LogTable table, const PolarData* polar, const ParseOptions& options, ParseContext& context) {
  resolveDuplicateNames(table);
  // Drops columns without a single value. In a table without rows that is every column.
  std::erase_if(table.columns, [](const Column& c) {
    if (c.isText()) return std::none_of(c.texts().begin(), c.texts().end(), [](const auto& v) { return v.has_value(); });
    return std::all_of(c.numbers().begin(), c.numbers().end(), [](double v) { return std::isnan(v); });
  });
  mapStandardMetricsHook(table, context);
  InterpolateOptions interp;
  // Short dropouts are bridged, long ones stay visible: with a limit of 3, a run of five missing
  // rows between two readings has its first three filled and the other two left missing.
  interp.limit = 3;
  interp.direction = LimitDirection::Forward;
  interp.area = LimitArea::Inside;
  // The spans point into the table's own columns, so no column may be added, removed or resized
  // until the interpolation has run.
  std::vector<std::span<double>> filled;
  for (auto& c : table.columns) {
    if (kNoInterpolate.count(c.name)) continue;
    if (c.isText()) {
      message("Failed to interpolate col " + c.name + ", skipping (text column)");
      continue;
    }
    filled.emplace_back(c.numbers());
  }
  interpolateColumns(table.index, filled, interp);
  if (!options.get<bool>("skipCalculatedMetrics", false)) {
    // Comes before the calculated metrics so that they can use the line ends and TimeToGun it
    // adds.
    augmentTableConcatenated(context, table, &options);
    addCalculatedMetricsHook(table, polar, options, context);
  }
  return table;
}

ReadFilesResult readFilesPerType(const FiledInputs& filed, const ParseOptions& options,
                                 std::shared_ptr<ParseContext> context) {
  if (!context) context = std::make_shared<ParseContext>(options);
  ReadFilesResult result;
  result.context = context;
  if (options.has("targetsCsvString")) result.polar = readTargetsCsvStringHook(options.get<std::string>("targetsCsvString", ""));
  RaceInfo raceInfo = sanitizeRaceInfo(Json::object());
  std::vector<LogTable> tables;
  std::set<std::string> polarTypesRead;
  std::optional<UndatedSource> timeOnlySource;

  for (const auto& [type, handles] : filed) {
    const ReaderRoute* route = findRoute(firstRoutingTable(), type);
    ParseOptions raceOpts = mergedOptions(options, type, true);
    ParseOptions dataOpts = mergedOptions(options, type, false);
    ReadResult r;
    // Types without a special route go straight to the table reader with the data options; the
    // others get both option sets, since a route may yield race info as well as tables.
    if (route->match == MatchKind::Otherwise) {
      r = readTables(type, handles, *context, dataOpts);
    } else {
      r = runRoute(*route, type, handles, *context, RouteOptions{raceOpts, dataOpts});
    }
    if (r.polar) result.polar = mergePolarDataHook(result.polar, r.polar);
    if (r.raceInfo) raceInfo = unionRaceInfo(raceInfo, *r.raceInfo);
    // Positions off the globe, from any reader, are missing before anything is joined or computed from them.
    for (auto& t : r.tables) geo::blankPositionsOffTheGlobe(t, type + " files");
    if (!timeOnlySource && std::any_of(r.tables.begin(), r.tables.end(), isTimeOnly))
      timeOnlySource = UndatedSource{type, &handles};
    for (auto& t : r.tables) tables.push_back(std::move(t));
  }

  std::erase_if(tables, [](const LogTable& t) { return t.empty(); });
  sanitizeAll(tables);
  // Must precede the join: times of day count from midnight and instants from 1970, so undated
  // tables would never overlap the dated ones.
  dateTimeOnlyTables(tables, timeOnlySource);

  tables = joinSegments(std::move(tables));
  // One table marked avoidMerge switches off sorting, merging and the later cutting for the whole
  // run.
  bool avoidMerge = anyAvoidMerge(tables);
  if (!avoidMerge) {
    std::stable_sort(tables.begin(), tables.end(), [](const LogTable& a, const LogTable& b) {
      return (a.empty() ? kNaT : a.index.front()) < (b.empty() ? kNaT : b.index.front());
    });
    tables = mergeDfsGaps(std::move(tables));
  }
  sanitizeAll(tables);

  // Expedition event logs, against the sail ranges.
  for (const auto& [type, handles] : filed) {
    if (!type.ends_with("csv.events.expedition-txt")) continue;
    std::vector<geo::TimeRange> sailRanges;
    // Event logs are read this late because their reader takes the final sail ranges, which exist
    // only after joining and merging. The clean-up above has removed empty tables, so the first
    // and last stamps exist.
    for (const auto& t : tables) sailRanges.push_back({t.index.front(), t.index.back()});
    ParseOptions raceOpts = mergedOptions(options, type, true);
    for (const auto& h : handles) raceInfo = unionRaceInfo(raceInfo, readEventsTxtHook(*h, raceOpts, sailRanges));
  }

  if (!tables.empty()) {
    // Clipping is optional: when it fails, the run reports it and continues with the unclipped
    // race info.
    try {
      raceInfo = clipRaceInfo(raceInfo, tables.front().index.front() - kRaceInfoClipMargin,
                              tables.back().index.back() + kRaceInfoClipMargin);
    } catch (const std::exception& e) {
      rethrowIfOutOfMemory();
      message(std::string("Could not clip race info: ") + e.what());
    }
  }
  // The order builds up the race list: events found in the context are added, known races yield
  // gun events, gun events yield races, and the countdowns are then computed from the completed
  // list.
  raceInfo = augmentRaceInfo(*context, raceInfo);
  raceInfo = makeGunEventsFromRaces(raceInfo);
  raceInfo = makeRacesFromGunEvents(raceInfo);
  timeToGunFromRaces(tables, raceInfo);

  // Processing steps (the processing unit fills this seam).
  applyProcessStepsHook(tables, raceInfo, result.polar, options, *context);

  std::vector<LogTable> prepared;
  prepared.reserve(tables.size());
  for (auto& t : tables) prepared.push_back(prepare(std::move(t), result.polar.get(), options, *context));

  // Stored segments are added after preparation, so they skip joining, race countdowns and
  // calculated metrics, but still pass through the segmenting below.
  for (const auto& [type, handles] : filed) {
    if (type != "hdf5") continue;
    for (auto& t : readStoredSegments(handles)) prepared.push_back(std::move(t));
  }

  HandleList all;
  for (const auto& [type, handles] : filed) all.insert(all.end(), handles.begin(), handles.end());
  context->setFileHandles(all);

  // Segmenting.
  std::vector<LogTable> pieces;
  if (avoidMerge) {
    pieces = std::move(prepared);
  } else if (options.get<bool>("forceSingleSegment", false)) {
    // Everything is stacked into one segment regardless of gaps, and the tests for usable pieces
    // are not applied.
    if (prepared.size() > 1) {
      std::vector<const LogTable*> parts;
      for (const auto& t : prepared) parts.push_back(&t);
      LogTable one = stackRows(parts);
      geo::sanitizeDf(one);
      pieces.push_back(std::move(one));
    } else {
      pieces = std::move(prepared);
    }
  } else {
    std::vector<LogTable> cut;
    for (auto& t : prepared) {
      if (t.empty()) continue;
      for (auto& p : splitAtGaps(std::move(t))) cut.push_back(std::move(p));
    }
    std::vector<LogTable> usable;
    for (auto& p : cut) {
      std::string problem = usabilityProblem(p);
      if (problem.empty()) {
        usable.push_back(std::move(p));
        continue;
      }
      message("Skipping part from " + formatPipelineStamp(p.index.front()) + " - " +
              formatPipelineStamp(p.index.back()) + " (" + problem + ")");
    }
    // When every piece was rejected, all of them are kept, so a very short log or one without
    // positions still gives output.
    if (usable.empty() && !cut.empty()) {
      message("Fallback to original data");
      pieces = std::move(cut);
    } else {
      pieces = std::move(usable);
    }
  }
  for (auto& p : pieces) p = augmentTableSingle(*context, std::move(p), options);
  // Recorded only now, so the context's segment records describe the pieces actually returned.
  appendSegments(*context, pieces);
  printSummary(pieces);

  result.segments = std::move(pieces);
  result.raceInfo = std::move(raceInfo);
  return result;
}

namespace {
std::vector<LogTable> readStoredSegments(const HandleList& handles) {
  std::vector<LogTable> out;
  for (const auto& h : handles) {
    auto t = readStoredSegmentHook(*h);
    // A file that yields no stored segment is passed over, and its context is not marked as UTC.
    if (t) {
      out.push_back(std::move(*t));
      h->context.setUtc();
    }
  }
  return out;
}
}  // namespace

}  // namespace wakelore
