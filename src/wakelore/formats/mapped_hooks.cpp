/*
 * Adjusts tables from individual logger formats where a plain column mapping is not enough. Option
 * builders look at the head of a file and tell the CSV reader how many lines to skip and what the
 * columns are called; table hooks then change the LogTable in place, setting its time index,
 * merging or reshaping columns and converting units. A Step carries what outlasts one hook, such
 * as the file handle with its parse context and the derived columns put aside from the table.
 * Missing readings are NaN in numeric columns and kNaT in the index. Pointers into a column are
 * used up before that column is dropped.
 */
#include "wakelore/formats/mapped_hooks.h"

#include <algorithm>
#include <cmath>
#include <map>

#include <fmt/format.h>

#include "wakelore/core/errors.h"
#include "wakelore/core/hygiene.h"
#include "wakelore/core/messages.h"
#include "wakelore/core/tableops.h"
#include "wakelore/core/time.h"
#include "wakelore/formats/deckman.h"
#include "wakelore/input/csvgeneric.h"
#include "wakelore/input/parse_context.h"
#include "wakelore/input/sniff.h"
#include "wakelore/nav/heading.h"
#include "wakelore/race/extract.h"

namespace wakelore::mapped::hooks {

namespace {

// The column's values as numbers; text that is not a number is missing.
NumericData numbers(const Column& c) {
  return numbersOf(c, [](const std::string& s) {
    auto v = parseNumber(s);
    return v ? *v : kNaN;
  });
}

void setIndex(LogTable& t, std::vector<Nanos> index) {
  t.index = std::move(index);
  t.indexKind = IndexKind::Instant;
}

// The leading lines of the file (enough for any preamble), split at line ends.
std::vector<std::string> headLines(const FileHandle& handle) {
  // The limit is 1 MiB, so in a longer file the last line returned may be cut short.
  const std::string head = handle.getHandle()->readUpTo(1 << 20);
  std::vector<std::string> lines;
  for (auto line : splitAtLf(head)) {
    // Windows line ends leave a carriage return that would otherwise stick to the last field of a
    // header.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
  }
  return lines;
}

// Plain split without any quoting rules: n separators give n + 1 fields, so "a,,b" yields three
// with an empty middle one. Even an empty line gives one empty field, which lets callers use
// front() without a check.
std::vector<std::string> splitAt(std::string_view line, char sep) {
  std::vector<std::string> out(1);
  for (char c : line) {
    if (c == sep)
      out.emplace_back();
    else
      out.back() += c;
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------- AM

namespace {

// The rule that names a derived column: the base name and the output pattern.
std::optional<std::pair<std::string, std::string>> amRule(const std::string& name) {
  // The prefix is tested before the suffixes, so a name that has both, such as TARGETX_ABS,
  // becomes TargetX_ABS.
  if (name.starts_with("TARGET")) return std::pair{name.substr(6), "Target{}"};
  for (auto [suffix, pattern] : {std::pair{"_ABS", "{}_Abs"}, {"PERCENTAGE", "{}PercOfTarget"}, {"NORM", "{}NORM"}}) {
    const std::string_view s = suffix;
    if (name.size() >= s.size() && name.ends_with(s)) return std::pair{name.substr(0, name.size() - s.size()), pattern};
  }
  return std::nullopt;
}

// Works on the absolute value because floor would round a negative number away from zero. For
// -1230 it takes 12 degrees and 30 / 60 = 0.5, then puts the sign back: -12.5. NaN stays NaN.
double degreesFromDdmm(double v) {
  const double a = std::fabs(v);
  const double degrees = std::floor(a / 100);
  return std::copysign(degrees + std::fmod(a, 100) / 60, v);
}

}  // namespace

ColumnMapping amMapping(const ColumnMapping& base, const LogTable& table) {
  ColumnMapping out = base;
  for (const auto& name : table.columnNames()) {
    const auto rule = amRule(name);
    if (!rule) continue;
    const auto& entries = base.entries();
    // The search runs over the base entries, not the growing output, so a derived name is never
    // built on another derived name. With a base entry BSP to X, TARGETBSP becomes TargetX and
    // inherits the factor of BSP; without one it becomes TargetBSP with factor 1.
    auto hit = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.source == rule->first; });
    const std::string filled = hit == entries.end() ? rule->first : hit->target;
    out.add({name, fmt::format(fmt::runtime(rule->second), filled), hit == entries.end() ? 1.0 : hit->factor});
  }
  return out;
}

// Overwrites the values in place, so it must run exactly once per table: a second pass would read
// decimal degrees as ddmm again. A position column that is absent or not numeric is skipped.
void amPositions(LogTable& t, Step& step) {
  for (const char* name : {"Lat", "Lon"})
    if (auto* v = t.numOrNull(name))
      for (double& x : *v) x = degreesFromDdmm(x);
  const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - step.started;
  message(fmt::format("Analyzed timestamps and columns in {:.3f} sec", spent.count()));
}

// ---------------------------------------------------------------- Anemomind

namespace {

// A higher number wins. The tests run from the top and the first match decides, so an option
// containing both "merged+filtered" and "mix" gets 10. Unknown options, including the empty one,
// get 0.
int anemomindPriority(const std::string& option) {
  if (option.find("merged+filtered") != std::string::npos) return 10;
  if (option.find("mix") != std::string::npos) return 8;
  if (option == "NMEA0183 input reparsed") return 5;
  if (option.find("estimator") != std::string::npos) return 1;
  return 0;
}

// Alternative sources of one quantity. At least one option is present, since an entry is created
// together with its first option, and anemomindName relies on that when it calls front().
struct KeyOptions {
  std::string key;
  std::vector<std::pair<std::string, std::size_t>> options;  // option, column position
};

// Groups columns by the text before the first " - ", keeping the keys in order of first
// appearance. The stored positions point into t.columns and hold only while that vector is
// unchanged.
std::vector<KeyOptions> anemomindKeys(const LogTable& t) {
  std::vector<KeyOptions> keys;
  for (std::size_t i = 0; i < t.columns.size(); ++i) {
    const std::string& name = t.columns[i].name;
    const auto dash = name.find(" - ");
    // Without a dash find gives npos, so substr returns the whole name as the key and the option
    // is left empty.
    std::string key = name.substr(0, dash);
    std::string option = dash == std::string::npos ? "" : name.substr(dash + 3);
    auto it = std::find_if(keys.begin(), keys.end(), [&](const auto& k) { return k.key == key; });
    if (it == keys.end()) it = keys.insert(keys.end(), KeyOptions{key, {}});
    it->options.emplace_back(option, i);
  }
  for (auto& k : keys)  // highest priority first; the later column first among equals
    std::stable_sort(k.options.begin(), k.options.end(), [](const auto& a, const auto& b) {
      const int pa = anemomindPriority(a.first), pb = anemomindPriority(b.first);
      return pa != pb ? pa > pb : a.second > b.second;
    });
  return keys;
}

std::string anemomindName(const KeyOptions& k) {
  // Built once, on the first call, from the mapping registered for this reader. When a source is
  // listed twice, emplace keeps the first target.
  static const std::map<std::string, std::string> names = [] {
    std::map<std::string, std::string> m;
    for (const auto& e : byReader("anemomind.readCSV")->mapping().entries()) m.emplace(e.source, e.target);
    return m;
  }();
  const std::string& best = k.options.front().first;
  auto it = names.find(k.key);
  if (it == names.end()) {
    message(fmt::format("Unmapped key: {} / {}", k.key, best));
    return k.key;
  }
  message(fmt::format("Mapping '{} - {}' to '{}'", k.key, best, it->second));
  return it->second;
}

}  // namespace

// Fills each row from the best option that has a reading there. If the first option holds 5, NaN,
// NaN and the second 6, 7, NaN, the result is 5, 7, NaN. The new columns are collected in a
// separate table because the options refer to positions in the old one.
void anemomindCombine(LogTable& t, Step&) {
  LogTable out;
  out.index = t.index;
  for (const auto& k : anemomindKeys(t)) {
    NumericData combined(t.rows(), kNaN);
    for (const auto& [option, column] : k.options) {
      const NumericData values = numbers(t.columns[column]);
      for (std::size_t r = 0; r < combined.size(); ++r)
        if (std::isnan(combined[r])) combined[r] = values[r];
    }
    out.columns.emplace_back(anemomindName(k), std::move(combined));
  }
  // Two keys can map to the same target name, so clashes are settled before the columns replace
  // the old ones.
  resolveDuplicateNames(out);
  t.columns = std::move(out.columns);
}

// ---------------------------------------------------------------- Astra Yacht

namespace {

// Position of the first column whose name matches once surrounding blanks are ignored, or -1.
int findTrimmed(const LogTable& t, std::string_view name) {
  for (std::size_t i = 0; i < t.columns.size(); ++i)
    if (trimSpace(t.columns[i].name) == name) return static_cast<int>(i);
  return -1;
}

}  // namespace

void astraPositions(LogTable& t, Step&) {
  geo::sanitizeDf(t);
  for (auto [name, parse] : {std::pair{"Latitudine", &deckman::parseLat}, {"Longitudine", &deckman::parseLon}}) {
    const int i = findTrimmed(t, name);
    if (i < 0) continue;
    Column& c = t.columns[i];
    // Texts ending in "null" are turned into missing values first, so the position parser does not
    // meet them.
    if (c.isText())
      for (auto& v : c.texts())
        if (v && std::string_view(*v).ends_with("null")) v.reset();
    c = Column(c.name, parse(c));
  }
}

// ---------------------------------------------------------------- Calypso, Easywind

void calypsoDropId(LogTable& t, Step&) {
  // The lower-case name is tried only when no "Id" column was dropped.
  if (!t.drop("Id")) t.drop("id");
}

// Statistics columns are removed before the renaming; then "_mean", five characters long, is cut
// off, so "x_mean" becomes "x".
void easywindMeans(LogTable& t, Step&) {
  std::erase_if(t.columns, [](const Column& c) {
    const std::string& n = c.name;
    return n.ends_with("_std") || n.ends_with("_min") || n.ends_with("_max") || n == "-1" || n == "timestamp";
  });
  for (auto& c : t.columns)
    if (c.name.ends_with("_mean")) c.name.resize(c.name.size() - 5);
}

// ---------------------------------------------------------------- FARO

namespace {

// A column counts as usable when its distinct readings number more than a tenth of the rows: with
// 100 rows, at least 11. This turns away a receiver that repeats one frozen value. NaN is left out
// first, as it would upset both the sort and the count.
bool usable(const LogTable& t, const std::string& name) {
  const auto* v = t.numOrNull(name);
  if (!v) return false;
  std::vector<double> distinct;
  for (double x : *v)
    if (!std::isnan(x)) distinct.push_back(x);
  std::sort(distinct.begin(), distinct.end());
  const auto count = std::unique(distinct.begin(), distinct.end()) - distinct.begin();
  return static_cast<double>(count) > static_cast<double>(t.rows()) / 10;
}

bool allUsable(const LogTable& t, const std::string& gps) {
  return usable(t, gps + "Time") && usable(t, gps + "Lat") && usable(t, gps + "Lon");
}

void renameGps(LogTable& t, const std::string& gps) {
  t.rename(gps + "Time", "GpsTime");
  t.rename(gps + "Lat", "Lat");
  t.rename(gps + "Lon", "Lon");
}

// Takes the first receiver whose time, latitude and longitude are all usable. When neither
// qualifies, the Gps1 columns still get the plain names, and faroTimeColumn then judges the time
// column by itself.
void chooseGps(LogTable& t) {
  for (const std::string gps : {"Gps1", "Gps2"})
    if (allUsable(t, gps)) {
      message("Using " + gps);
      return renameGps(t, gps);
    }
  renameGps(t, "Gps1");
}

// Picks the clock column and records in the parse context whether it is UTC or local. GPS times
// must be usable, whereas the system times are accepted on presence alone. Runs after chooseGps,
// which creates the GpsTime name.
std::string faroTimeColumn(LogTable& t, FileHandle& handle) {
  for (const char* name : {"GpsTime", "Gps1Time", "Gps2Time"})
    if (usable(t, name)) {
      handle.context.setUtc();
      return name;
    }
  if (t.has("SystemTime_UTC")) {
    handle.context.setUtc();
    return "SystemTime_UTC";
  }
  if (t.has("SystemTime_Local")) {
    handle.context.setLocal();
    return "SystemTime_Local";
  }
  throw FileFormatError("Missing time column");
}

// Splits a clock written as one number: 123456.789 gives 12 h, 34 min and 56.789 s. Rounding to
// whole milliseconds removes the binary noise that fmod leaves in the fraction.
Nanos hhmmss(double v) {
  if (std::isnan(v) || v < 0 || v >= 1e7) return kNaT;
  const double seconds = std::fmod(v, 100);
  const double minutes = std::fmod(std::floor(v / 100), 100);
  const double hours = std::floor(v / 10000);
  return secondsToNanos(std::round((hours * 3600 + minutes * 60 + seconds) * 1000) / 1000);
}

// 20240501 splits into year 2024, month 5 and day 1. The range check comes before the cast to an
// integer, and a date that civilToNanos rejects becomes kNaT.
Nanos yyyymmdd(double v) {
  if (std::isnan(v) || v < 0 || v > 99991231) return kNaT;
  const auto d = static_cast<long long>(v);
  auto t = civilToNanos(static_cast<int>(d / 10000), static_cast<unsigned>(d / 100 % 100), static_cast<unsigned>(d % 100));
  return t ? *t : kNaT;
}

}  // namespace

void faroTime(LogTable& t, Step& step) {
  chooseGps(t);
  const std::string column = faroTimeColumn(t, step.handle);
  const NumericData* date = t.numOrNull("SystemTime_Date");
  const NumericData* time = t.numOrNull(column);
  if (!date || !time) throw FileFormatError("Missing time column");
  // Rows begin as kNaT and get an instant only if both the day and the clock can be read.
  std::vector<Nanos> index(t.rows(), kNaT);
  for (std::size_t r = 0; r < index.size(); ++r) {
    const Nanos day = yyyymmdd((*date)[r]), clock = hhmmss((*time)[r]);
    if (day != kNaT && clock != kNaT) index[r] = day + clock;
  }
  // The date and time pointers refer to these columns, so the drops have to wait until the index
  // is filled.
  t.drop(column);
  t.drop("SystemTime_Date");
  setIndex(t, std::move(index));
}

void faroTargets(LogTable& t, Step&) {
  // PerfPol serves as the target speed only if there was no BsTgt to rename.
  if (!t.rename("BsTgt", "TargetBoatSpeed")) t.rename("PerfPol", "TargetBoatSpeed");
}

// ---------------------------------------------------------------- HelmSmart

CsvReadOptions helmsmartOptions(const FileHandle& handle) {
  // The preamble is the run of leading lines that start with a space. In it, a line
  // "Parameter,x,A,---,B" gives the names Epoch, Date, A, empty1, B and the used columns Epoch, A,
  // B. Unnamed fields still need a placeholder, or the later names would slide onto the wrong
  // columns.
  CsvReadOptions o;
  o.sep = ',';
  o.header = false;
  std::vector<std::string> names{"Epoch", "Date"}, used{"Epoch"};
  std::size_t skip = 0;
  for (const auto& line : headLines(handle)) {
    if (line.empty() || line.front() != ' ') break;
    ++skip;
    const auto fields = splitAt(line, ',');
    if (trimSpace(fields.front()) != "Parameter") continue;
    // Back to the fixed leading names, so a further Parameter line replaces the earlier one
    // instead of adding to it.
    names.resize(2);
    used.resize(1);
    for (std::size_t i = 2; i < fields.size(); ++i) {
      const std::string name(trimSpace(fields[i]));
      names.push_back(name == "---" ? fmt::format("empty{}", i - 2) : name);
      if (name != "---") used.push_back(name);
    }
  }
  o.skiprows = skip;
  o.names = names;
  o.usecols = used;
  return o;
}

// ---------------------------------------------------------------- InfluxDB

namespace {

// Numbers are written in fmt's shortest form that reads back exactly, so equal values give equal
// keys in the pivot. A missing cell becomes empty text.
std::string cellText(const Column& c, std::size_t r) {
  if (c.isNumeric()) return std::isnan(c.numbers()[r]) ? std::string() : fmt::format("{}", c.numbers()[r]);
  return c.texts()[r].value_or("");
}

}  // namespace

// Turns long rows into a wide table. (T1, a, 5), (T1, b, 9), (T2, a, 6) become the rows T1: 5, 9
// and T2: 6, missing. Times and fields keep the order in which they first appear.
void influxPivot(LogTable& t, Step&) {
  const int time = t.find("_time"), field = t.find("_field"), value = t.find("_value");
  if (time < 0 || field < 0 || value < 0) throw FileFormatError("Missing the _time, _field or _value column");
  std::vector<std::string> times, fields;
  std::map<std::string, std::size_t> rowOf, columnOf;
  std::map<std::pair<std::size_t, std::size_t>, std::string> cells;  // a repeated (time, field) keeps the last value
  for (std::size_t r = 0; r < t.rows(); ++r) {
    const std::string when = cellText(t.columns[time], r), what = cellText(t.columns[field], r);
    // Skipped before the time is registered, so a row without a field name does not create an
    // empty output row.
    if (what.empty()) continue;
    // The current size is the position the new time will take; emplace ignores it when the time is
    // already known.
    auto [row, newRow] = rowOf.emplace(when, times.size());
    if (newRow) times.push_back(when);
    auto [col, newCol] = columnOf.emplace(what, fields.size());
    if (newCol) fields.push_back(what);
    cells[{row->second, col->second}] = cellText(t.columns[value], r);
  }
  LogTable out;
  // The index gets one slot per distinct time, matching the column lengths; the times themselves
  // stay in the "_time" text column.
  out.index.resize(times.size());
  TextData timeTexts(times.begin(), times.end());
  out.columns.emplace_back("_time", std::move(timeTexts));
  for (std::size_t c = 0; c < fields.size(); ++c) {
    TextData values(times.size());
    for (std::size_t r = 0; r < times.size(); ++r)
      if (auto it = cells.find({r, c}); it != cells.end() && !it->second.empty()) values[r] = it->second;
    out.columns.push_back(columnFromTexts(fields[c], std::move(values)));
  }
  t = std::move(out);
}

// ---------------------------------------------------------------- MaxiMet

namespace {

struct MaximetBlock {
  std::size_t rows = 0;
  std::vector<std::string> header;
  std::vector<std::string> units;  // the units row that follows the header, when there is one
};

// Scans the start-up text and remembers the last line that looks like a header. The row count
// includes the end marker, so skipping that many lines lands on the first data row.
MaximetBlock maximetBlock(const FileHandle& handle) {
  MaximetBlock b;
  for (const auto& line : headLines(handle)) {
    ++b.rows;
    const auto has = [&](std::string_view s) { return line.find(s) != std::string::npos; };
    if (has("<END OF STARTUP MESSAGE>")) return b;
    if (trimSpace(line).empty() || has("MAXIMET") || has("STARTUP:")) continue;
    if (has(",-") || has("-,")) {
      // A units row is accepted only with as many fields as the header, so one position serves
      // both lists.
      if (!b.header.empty() && splitAt(line, ',').size() == b.header.size()) b.units = splitAt(line, ',');
      continue;
    }
    // A header needs at least six commas and no run of seven, which would mean mostly empty
    // fields.
    if (std::count(line.begin(), line.end(), ',') > 5 && !has(",,,,,,,")) {
      std::string h = line;
      // The location name and its two blank fields span 14 characters and three commas. The
      // replacement also has three commas, so later columns keep their positions.
      if (auto at = h.find("GPSLOCATION,,,"); at != std::string::npos) h.replace(at, 14, "Lat,Lon,Altitude,");
      b.header = splitAt(h, ',');
      // Units seen earlier belonged to the previous header.
      b.units.clear();
    }
  }
  return b;
}

// The factor from the station's wind speed unit (its units row) to knots.
// Without a units row (or with a unit not known here) the readings keep the
// long-standing factor 1.852, so files that were converted before convert alike.
double knotsPer(const std::string& unit) {
  const std::string u = asciiLower(trimSpace(unit));
  if (u == "ms" || u == "m/s") return kMsToKnots;
  if (u == "kts" || u == "knots" || u == "kt") return 1.0;
  if (u == "kmh" || u == "km/h" || u == "kph") return 1 / 1.852;
  if (u == "mph") return 1609.344 / 1852;
  return 1.852;
}

}  // namespace

CsvReadOptions maximetOptions(const FileHandle& handle) {
  const MaximetBlock b = maximetBlock(handle);
  if (b.header.empty()) throw FileFormatError("Did not find CSV header");
  CsvReadOptions o;
  o.sep = ',';
  o.header = false;
  o.skiprows = b.rows;
  o.names = b.header;
  return o;
}

// Splits a combined "lat:lon:altitude" text into three columns, leaving NaN where a part is absent
// or unreadable, and then builds true wind. CDIR and CSPEED are preferred over DIR and SPEED.
void maximetColumns(LogTable& t, Step& step) {
  if (const auto* gps = t.textOrNull("GPSLOCATION")) {
    std::vector<NumericData> parts(3, NumericData(t.rows(), kNaN));
    for (std::size_t r = 0; r < t.rows(); ++r) {
      const auto fields = (*gps)[r] ? splitAt(*(*gps)[r], ':') : std::vector<std::string>{};
      for (std::size_t i = 0; i < 3 && i < fields.size(); ++i) parts[i][r] = parseNumber(fields[i]).value_or(kNaN);
    }
    t.set("Lat", std::move(parts[0]));
    t.set("Lon", std::move(parts[1]));
    t.set("Altitude", std::move(parts[2]));
  }
  const MaximetBlock block = maximetBlock(step.handle);
  for (auto [out, preferred, fallback] : {std::tuple{"TWD", "CDIR", "DIR"}, {"TWS", "CSPEED", "SPEED"}}) {
    const char* name = t.has(preferred) ? preferred : fallback;
    const int i = t.find(name);
    if (i < 0) continue;
    NumericData v = numbers(t.columns[i]);
    if (std::string_view(out) == "TWS") {
      // A name not in the header gives the header's length, which is past the end of the units, so
      // the fallback factor applies.
      auto at = std::find(block.header.begin(), block.header.end(), name) - block.header.begin();
      const double factor = static_cast<std::size_t>(at) < block.units.size() ? knotsPer(block.units[at]) : 1.852;
      for (double& x : v) x *= factor;
    }
    t.set(out, std::move(v));
  }
}

// ---------------------------------------------------------------- OpenWind

namespace {

// "2024_05_01_12_30_00.250" as an instant (UTC); kNaT when it is not one.
Nanos underscoreStamp(std::string_view text) {
  const auto parts = splitAt(trimSpace(text), '_');
  if (parts.size() != 6) return kNaT;
  int v[5];
  for (int i = 0; i < 5; ++i) {
    auto n = parseNumber(parts[i]);
    // Bounds and wholeness are checked before the cast to int, so 5.5 or a negative part rejects
    // the whole stamp.
    if (!n || std::isnan(*n) || *n < 0 || *n != std::floor(*n) || *n > 9999) return kNaT;
    v[i] = static_cast<int>(*n);
  }
  auto seconds = parseNumber(parts[5]);
  // Seconds below 61 leave room for a leap second. Month and day are left to civilToNanos, whose
  // empty result becomes kNaT.
  if (!seconds || std::isnan(*seconds) || *seconds < 0 || *seconds >= 61 || v[3] > 23 || v[4] > 59) return kNaT;
  const Nanos clock = secondsToNanos(v[3] * 3600.0 + v[4] * 60.0 + *seconds);
  auto t = civilToNanos(v[0], static_cast<unsigned>(v[1]), static_cast<unsigned>(v[2]), clock);
  return t ? *t : kNaT;
}

}  // namespace

void openwindTime(LogTable& t, Step&) {
  // The leading space is part of the column name.
  const auto* stamps = t.textOrNull(" TimeStamp");
  if (!stamps) throw FileFormatError(fmt::format("Missing time column: {}", " TimeStamp"));
  std::vector<Nanos> index;
  for (const auto& s : *stamps) index.push_back(s ? underscoreStamp(*s) : kNaT);
  t.drop(" TimeStamp");
  setIndex(t, std::move(index));
}

// ---------------------------------------------------------------- Pixel

CsvReadOptions pixelOptions(const FileHandle& handle) {
  const auto stream = handle.getHandle();
  const CsvFormat format = detectCsvFormat(*stream);
  const auto lines = headLines(handle);
  if (lines.empty()) throw FileFormatError("Expected header line");
  CsvReadOptions o;
  o.sep = format.sep;
  o.decimal = format.decimal;
  o.header = false;
  o.skiprows = 3;
  o.names = splitAt(lines.front(), format.sep);
  return o;
}

// Strips at most one device prefix per column. The same remainder can occur under two devices, as
// with the two WIND prefixes, so duplicate names are resolved afterwards.
void pixelPrefixes(LogTable& t, Step&) {
  static const char* const prefixes[] = {"INS_RMC_",       "INS_PSBGB_",     "SIlver_BSP_",
                                         "SIlver_LEEWAY_", "SIlver_WIND_",   "ES_in_GPS_RMC_",
                                         "ES_in_BSP_",     "ES_in_INS_",     "ES_in_WIND_"};
  for (auto& c : t.columns)
    for (const char* p : prefixes)
      if (c.name.starts_with(p)) {
        const std::string renamed = c.name.substr(std::string_view(p).size());
        message(fmt::format("  mapped column: {} = {}", c.name, renamed));
        c.name = renamed;
        break;
      }
  resolveDuplicateNames(t);
}

void pixelPositions(LogTable& t, Step&) { geo::sanitizeLatLon(t); }

// ---------------------------------------------------------------- RaceGuide

void raceguideKeepStart(LogTable& t, Step& step) {
  const int i = t.find("starttime");
  if (i < 0) return;
  // The values move to the derived columns and leave the table, out of reach of the table steps
  // that follow.
  step.derived.emplace_back(kRaceGuideStart, numbers(t.columns[i]));
  t.drop("starttime");
}

// ---------------------------------------------------------------- Sailmon

void sailmonColumns(LogTable& t, Step&) {
  // The search below starts at the fourth column, so begin() + 3 must be a valid position.
  if (t.columns.size() < 3) return;
  const auto has = [&](std::string_view name) {
    return std::any_of(t.columns.begin() + 3, t.columns.end(),
                       [&](const Column& c) { return asciiLower(c.name) == asciiLower(name); });
  };
  // The first three columns go only if speed and position are also found among the later ones;
  // otherwise they may be the sole copy.
  if (has("SOG - Speed over Ground") && has("Latitude") && has("Longitude"))
    t.columns.erase(t.columns.begin(), t.columns.begin() + 3);
}

void sailmonHygiene(LogTable& t, Step& step) {
  geo::sanitizeDf(t);
  geo::dropHeadingIfInvalid(t, 10.0, &step.handle.context);
}

// ---------------------------------------------------------------- SensorLog

namespace {

constexpr const char* kSinceReboot = "accelerometerTimestamp_sinceReboot(s)";
constexpr const char* kLocationTime = "locationTimestamp_since1970(s)";

std::vector<Nanos> secondsIndex(const NumericData& seconds, double offset = 0) {
  std::vector<Nanos> out;
  // Sums that are not finite, or reach 9e9 s, become kNaT; 9e9 s is 9e18 ns, just below the signed
  // 64-bit limit of about 9.22e18.
  for (double s : seconds) out.push_back(std::isfinite(s + offset) && std::fabs(s + offset) < 9e9 ? secondsToNanos(s + offset) : kNaT);
  return out;
}

// Turns time since reboot into absolute time by adding the largest difference between the two
// clocks. With reboot 10, 11, 12 and location 1000, 1000, 1002 the differences are 990, 989, 990,
// so the offset is 990. A location time repeated over later rows lowers the difference, hence the
// maximum.
std::vector<Nanos> rebootIndex(const LogTable& t) {
  const NumericData reboot = numbers(t.columns[t.find(kSinceReboot)]);
  const NumericData location = numbers(t.columns[t.find(kLocationTime)]);
  double offset = kNaN;
  for (std::size_t r = 0; r < reboot.size(); ++r)
    if (!std::isnan(location[r] - reboot[r]) && !(location[r] - reboot[r] <= offset)) offset = location[r] - reboot[r];
  return secondsIndex(reboot, offset);
}

void loggingTimeIndex(LogTable& t, Step& step) {
  step.handle.context.setSampleTimeStringColumn(t.textOrNull("loggingTime(txt)") ? *t.textOrNull("loggingTime(txt)")
                                                                                 : TextData{});
  ParseDateTimeArgs args;
  args.timeFormat = "string";
  args.timeColumns = std::vector<std::string>{"loggingTime(txt)"};
  args.context = step.context;
  args.handle = &step.handle;
  // A failure to parse is reported and not passed on, so reading continues.
  try {
    parseDateTime(t, step.options, args);
  } catch (const WakeloreError& e) {
    message(fmt::format("Could not parse time from loggingTime(txt) column: {}", e.what()));
  }
}

}  // namespace

void sensorlogTime(LogTable& t, Step& step) {
  // The reboot clock with a location time comes first, then the logging text, then location time
  // alone, which can repeat over several rows.
  if (t.has(kSinceReboot) && t.has(kLocationTime)) {
    setIndex(t, rebootIndex(t));
  } else if (t.has("loggingTime(txt)")) {
    loggingTimeIndex(t, step);
  } else if (t.has(kLocationTime)) {
    setIndex(t, secondsIndex(numbers(t.columns[t.find(kLocationTime)])));
  } else {
    std::string names;
    for (const auto& n : t.columnNames()) names += (names.empty() ? "" : ", ") + n;
    throw FileFormatError(fmt::format("Missing time column: {}", names));
  }
}

void sensorlogValues(LogTable& t, Step& step) {
  for (const char* name :
       {"locationSpeed", "locationCourse", "locationSpeed(m/s)", "locationCourse(?)", "locationTrueHeading(?)"}) {
    const int i = t.find(name);
    if (i < 0) continue;
    NumericData v = numbers(t.columns[i]);
    for (double& x : v)
      if (x == -1) x = kNaN;
    t.columns[i] = Column(t.columns[i].name, std::move(v));
  }
  const int x = t.find("accelerometerAccelerationX(G)"), y = t.find("accelerometerAccelerationY(G)"),
            z = t.find("accelerometerAccelerationZ(G)");
  if (x < 0 || y < 0 || z < 0) return;
  const NumericData ax = numbers(t.columns[x]), ay = numbers(t.columns[y]), az = numbers(t.columns[z]);
  NumericData heel(t.rows()), trim(t.rows());
  for (std::size_t r = 0; r < t.rows(); ++r) {
    // Angles of the gravity vector in degrees. A reading of x = 0, y = -1 gives 0; x = 0.5, y =
    // -0.866 gives a heel of about 30. atan2 also copes with y = 0.
    heel[r] = std::atan2(ax[r], -ay[r]) * 180 / M_PI;
    trim[r] = std::atan2(-az[r], -ay[r]) * 180 / M_PI;
  }
  step.derived.emplace_back("Heel", std::move(heel));
  step.derived.emplace_back("Trim", std::move(trim));
}

// ---------------------------------------------------------------- TruSail

void trusailZeros(LogTable& t, Step&) {
  std::erase_if(t.columns, [](const Column& c) {
    if (!c.isNumeric()) return false;
    const double lo = nanMin(c.numbers()), hi = nanMax(c.numbers());
    // One nonzero reading is enough to keep the column.
    if (!(lo == 0 && hi == 0)) return false;
    message(fmt::format("Dropping column {} (all zeroes, indicating missing data)", c.name));
    return true;
  });
}

void trusailRaceInfo(LogTable& t, Step& step) {
  if (!step.context) return;
  // Merged with what the context already holds, so race information found earlier is taken into
  // account.
  step.context->raceInfo = unionRaceInfo(step.context->raceInfo, extractRaceInfo(t));
}

}  // namespace wakelore::mapped::hooks
