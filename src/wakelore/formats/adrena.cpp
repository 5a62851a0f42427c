/*
 * Reads a boat log from French or English semicolon-separated text into a table indexed in UTC
 * plus race information, and a comma-separated mark list into race information alone. For a log,
 * the date and time columns become the index first, then the coordinate texts become numbers, both
 * by their original column names. Events and sail changes are drawn from the text columns next,
 * and only then does the final mapping rename the table. Event texts open and close races while
 * sail columns are compared row by row, both in time order. The state for this lives within one
 * call; only the constant name tables are shared.
 */
#include "wakelore/formats/adrena.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <numeric>
#include <utility>

#include <fmt/format.h>

#include "wakelore/core/errors.h"
#include "wakelore/core/messages.h"
#include "wakelore/core/tableops.h"
#include "wakelore/core/time.h"
#include "wakelore/input/csvparse.h"
#include "wakelore/input/sniff.h"

namespace wakelore::adrena {

namespace {

// The literal is split because "b" is a hexadecimal digit and would otherwise be read as part of
// the escape before it. The closing space belongs to the match.
const std::string kRaceStart = "D\xc3\xa9" "but ";  // "Début "
const std::string kRaceEnd = "Fin ";

std::string fileNameOf(const FileHandle& handle) { return handle.getName().value_or(handle.path); }

// Plain ASCII counts as UTF-8. Latin-1 gives every byte a meaning, so it can take whatever fails
// the UTF-8 test.
TextEncoding encodingOf(std::string_view bytes) { return isValidUtf8(bytes) ? TextEncoding::Utf8 : TextEncoding::Latin1; }

// The column whose trimmed name equals `name` without regard to case, or -1.
int findColumn(const LogTable& t, std::string_view name) {
  const std::string wanted = asciiLower(name);
  for (std::size_t i = 0; i < t.columns.size(); ++i)
    if (asciiLower(trimSpace(t.columns[i].name)) == wanted) return static_cast<int>(i);
  return -1;
}

// The cell as trimmed text (numbers in their shortest form); nothing when missing or blank.
std::optional<std::string> cellText(const LogTable& t, int col, std::size_t row) {
  // A column that was not found, given as -1, reads as a missing cell, so callers can pass search
  // results on unchecked.
  if (col < 0) return std::nullopt;
  const Column& c = t.columns[col];
  if (c.isNumeric()) {
    double x = c.numbers()[row];
    if (std::isnan(x)) return std::nullopt;
    return fmt::format("{}", x);
  }
  const auto& v = c.texts()[row];
  if (!v) return std::nullopt;
  std::string_view s = trimSpace(*v);
  if (s.empty()) return std::nullopt;
  return std::string(s);
}

// "hh:mm:ss" (seconds may carry a fraction, "hh:mm" is accepted) as a duration.
std::optional<Nanos> timeOfDay(std::string_view text) {
  // Splits at the colons and reads each part as a number: "12:30:15.5" gives 43200 + 1800 + 15.5 =
  // 45015.5 seconds. A part that is negative or not a number fails the whole text.
  std::vector<double> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t colon = text.find(':', start);
    auto v = parseNumber(text.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (!v || std::isnan(*v) || *v < 0) return std::nullopt;
    parts.push_back(*v);
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  // Hours up to 48 and a second of exactly 60 are accepted, so the duration may reach past the
  // day: "23:59:60" is 86400 seconds, midnight of the next day once added to the date.
  if (parts.size() < 2 || parts.size() > 3 || parts[0] > 48 || parts[1] >= 60 || (parts.size() == 3 && parts[2] > 60))
    return std::nullopt;
  const double seconds = parts[0] * 3600 + parts[1] * 60 + (parts.size() == 3 ? parts[2] : 0.0);
  return secondsToNanos(seconds);
}

// Start offsets of the characters (code points) of UTF-8 text.
std::vector<std::size_t> characterStarts(std::string_view s) {
  // UTF-8 continuation bytes have the top bits 10, so skipping them leaves one offset per
  // character.
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < s.size(); ++i)
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) out.push_back(i);
  return out;
}

bool allDigits(std::string_view s) {
  // Empty text is refused too, which lets mapDMS hand accepted text to std::stod without a
  // conversion error.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}


// ---------------------------------------------------------------- events and sails

Json commentEvent(Nanos t, const std::string& text) {
  Json e = Json::object();
  e["time"] = formatRaceInfoTime(t);
  e["eventType"] = "Comment";
  e["comment"] = text;
  return e;
}

// The three lists run in parallel, so entry i of each belongs to the same race and they must grow
// together. Notes have to arrive in time order for the durations to be right.
struct RaceLog {
  Json races = Json::array();
  std::vector<Nanos> starts;  // of each race, for its duration
  std::vector<bool> open;

  void note(Nanos t, const std::string& text) {
    if (text.starts_with(kRaceStart)) {
      races.push_back(Json{{"time", formatRaceInfoTime(t)}, {"raceType", "Race"},
                           {"name", std::string(trimSpace(text.substr(kRaceStart.size())))}});
      starts.push_back(t);
      open.push_back(true);
    } else if (text.starts_with(kRaceEnd)) {
      // The earliest race of that name still running ends here.
      const std::string name(trimSpace(text.substr(kRaceEnd.size())));
      // Names are compared exactly after trimming. An end without a running race of that name is
      // ignored, and a race that never ends has no raceDuration.
      for (std::size_t i = 0; i < races.size(); ++i)
        if (open[i] && races[i]["name"] == name) {
          // A race noted at 12:00:00 and ended at 13:30:00 gets 5400 seconds.
          races[i]["raceDuration"] = nanosToSeconds(t - starts[i]);
          open[i] = false;
          break;
        }
    }
  }
};

// These are names after the text mapping, so they must match its targets; a kind missing there
// would be skipped silently.
const char* const kSailKinds[] = {"Main", "Staysail", "Jib", "Spinnaker"};

// Records only differences from the sails known so far. If the jib cell goes from "J2" to "J3", J2
// is listed as going down and J3 as going up at t.
void noteSails(SailChangeContext& sails, const LogTable& s, std::size_t row, Nanos t) {
  std::vector<SailChangeContext::Sail> down, up;
  for (const char* kind : kSailKinds) {
    const int col = s.find(kind);
    // An absent column says nothing about that sail, whereas a blank cell or "-" in an existing
    // column means that it is down.
    if (col < 0) continue;
    auto name = cellText(s, col, row);
    if (name == "-") name.reset();
    auto current = std::find_if(sails.lastByType.begin(), sails.lastByType.end(),
                                [&](const auto& p) { return p.first == kind; });
    std::optional<std::string> was = current == sails.lastByType.end() ? std::nullopt : std::optional(current->second);
    if (was == name) continue;
    if (was) down.push_back({kind, *was});
    if (name) up.push_back({kind, *name});
  }
  // Nothing here writes lastByType itself, so the comparison for the next row relies on these two
  // calls. Going down comes first, so a replaced sail is closed before its successor is opened.
  sails.sailsDown(t, down, true);
  sails.sailsUp(t, up, true);
}

RaceInfo eventsAndSails(const LogTable& table, const ColumnMapping& textMapping) {
  // Works on a copy holding just the mapped text columns, so the caller's table keeps its original
  // names for its own mapping.
  LogTable s;
  s.index = table.index;
  for (const auto& c : table.columns)
    if (textMapping.find(c.name)) s.columns.push_back(c);
  ApplyMappingOptions keepText;
  keepText.dropUnmapped = true;
  // Event and sail names are text and would be lost if non-numeric columns were dropped.
  keepText.dropNonNumeric = false;
  applyMapping(s, textMapping, keepText);

  // Sorts row numbers instead of the table. The stable sort keeps rows with equal times in file
  // order, which matters when one of them ends a race and the next starts another.
  std::vector<std::size_t> order(s.rows());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](auto a, auto b) { return s.index[a] < s.index[b]; });

  const int eventCol = s.find("Event");
  Json events = Json::array();
  RaceLog races;
  SailChangeContext sails;
  for (std::size_t r : order) {
    const Nanos t = s.index[r];
    if (auto text = cellText(s, eventCol, r)) {
      // Every event text becomes a comment, including those that also start or end a race.
      events.push_back(commentEvent(t, *text));
      races.note(t, *text);
    }
    noteSails(sails, s, r, t);
  }
  if (!order.empty()) {
    const Nanos last = s.index[order.back()];
    // Iterates over a copy, because taking a sail down may change lastByType during the loop.
    // Sails still up are closed at the latest time in the log.
    const auto stillUp = sails.lastByType;
    for (const auto& [type, name] : stillUp) sails.sailsDown(last, {{type, name}}, false);
  }
  for (auto& e : sails.events) events.push_back(std::move(e));
  return sanitizeRaceInfo(Json{{"races", std::move(races.races)}, {"events", std::move(events)}});
}

// The number of a mark field; NaN when missing or not a number.
double markNumber(const std::vector<std::string>& f, std::size_t i) {
  // A short line and an unreadable number both give NaN, which makes readMarks skip the mark.
  if (i >= f.size()) return kNaN;
  return parseNumber(f[i]).value_or(kNaN);
}

// A missing or blank field becomes the word "nan", which then shows in the mark's name.
std::string markField(const std::vector<std::string>& f, std::size_t i) {
  return i < f.size() && !f[i].empty() ? f[i] : std::string("nan");
}

}  // namespace

// Both languages lead to the same column names: "vitesse fond" here and "speed over ground" in the
// English table both become "SOG", so users of the result need not know the language.
const ColumnMapping& colNameMappingFr() {
  static const ColumnMapping m = {
      {"date TU", "Date"},          {"heure TU", "Time"},
      {"latitude", "Lat"},          {"longitude", "Lon"},
      {"vitesse fond", "SOG"},      {"route fond", "COG"},
      {"speedo", "BoatSpeed"},      {"cap compas (vrai)", "Heading"},
      {"TWD", "TWD"},               {"AWA", "AWA"},
      {"AWS", "AWS"},               {"TWA", "TWA"},
      {"TWS", "TWS"},               {"vmg", "VMG"},
      {"pres.atm.", "AtmPressure"}, {"temp.air", "AirTemp"},
      {"temp.eau", "WaterTemp"},    {"date locale", "LocalDate"},
      {"heure locale", "LocalTime"}, {"Vitesse courant", "CurrentSpeed"},
      {"Direction courant", "CurrentDirection"}, {"D?clinaison", "Declension"},
      {"Hauteur mar?e", "TideHeight"}, {"% mar?e", "TidePercentage"},
      {"Baro-P", "Baro"},           {"KeelAngle-A", "KeelAngle"},
      {"Heel-A", "Heel"},           {"WaveHeight-D", "WaveHeight"},
  };
  return m;
}

const ColumnMapping& colNameMappingEn() {
  static const ColumnMapping m = {
      {"UT date", "Date"},
      {"UT time", "Time"},
      {"latitude", "Lat"},
      {"longitude", "Lon"},
      {"speed over ground", "SOG"},
      {"course over ground", "COG"},
      {"log", "Log"},
      {"compass heading (true)", "Heading"},
      {"TWD", "TWD"},
      {"AWA", "AWA"},
      {"AWS", "AWS"},
      {"TWA", "TWA"},
      {"TWS", "TWS"},
      {"depth", "Depth"},
      {"vmg", "VMG"},
      {"local date", "LocalDate"},
      {"local time", "LocalTime"},
  };
  return m;
}

// The sail and event targets here and in the English table must stay in step with kSailKinds and
// the "Event" lookup in eventsAndSails.
const ColumnMapping& colNameMappingStringFr() {
  static const ColumnMapping m = {{"Sous voiles", "UnderSails"}, {"mer", "Sea"},  {"GV", "Main"},
                                  {"Foc1", "Jib"},               {"Foc2", "Staysail"}, {"Spi", "Spinnaker"},
                                  {"?v?nement", "Event"}};
  return m;
}

const ColumnMapping& colNameMappingStringEn() {
  static const ColumnMapping m = {{"Under sails", "UnderSails"}, {"sea", "Sea"},  {"main", "Main"},
                                  {"Jib1", "Jib"},               {"Jib2", "Staysail"}, {"Kite", "Spinnaker"},
                                  {"event", "Event"}};
  return m;
}

LogTable readCSVRaw(const FileHandle& handle) {
  CsvReadOptions o;
  // The comma serves as the decimal sign, so "7,5" is 7.5 and cannot separate fields.
  o.sep = ';';
  o.decimal = ',';
  // The whole text decides: one non-ASCII letter late in a Latin-1 file is enough.
  o.encoding = encodingOf(handle.readAll());
  return wakelore::readCSV(handle, o);
}

LogTable parseTime(LogTable table, const std::string& timeColumn, const std::string& dateColumn,
                   const std::string& fileName) {
  const int timePos = findColumn(table, timeColumn), datePos = findColumn(table, dateColumn);
  if (timePos < 0) throw FileFormatError(fmt::format("{}: Missing time column '{}'", fileName, timeColumn));
  if (datePos < 0) throw FileFormatError(fmt::format("{}: Missing date column '{}'", fileName, dateColumn));
  std::vector<std::size_t> kept;
  std::vector<Nanos> index;
  for (std::size_t r = 0; r < table.rows(); ++r) {
    auto date = cellText(table, datePos, r), time = cellText(table, timePos, r);
    if (!date && !time) continue;  // a row without any time stamp, such as a closing blank one
    // Day comes first in ambiguous dates: "03/04/2024" is 3 April.
    auto day = date ? parseDateTimeText(*date, DateOrder::DMY) : std::nullopt;
    auto tod = time ? timeOfDay(*time) : std::nullopt;
    // A row with only one half of its time stamp stops the import instead of being dropped. A date
    // with its own offset is refused as well, since the sum below applies no offset.
    if (!day || !day->hasDate || day->offsetSeconds || !tod)
      throw FileFormatError(fmt::format("{}: data row {}: cannot read the date '{}' and time '{}'", fileName, r + 1,
                                        excerpt(date.value_or("")), excerpt(time.value_or(""))));
    kept.push_back(r);
    index.push_back(day->value + *tod);
  }
  // Rows are cut down to the kept ones before the new index goes in, so both have the same length.
  table = takeRows(table, kept);
  table.index = std::move(index);
  // Covers the local date and time names of both languages; names not present are passed over.
  const std::string removed[] = {timeColumn, dateColumn, "date locale", "heure locale", "local date", "local time"};
  // Searches again after each removal, because several columns can match one name and erasing
  // shifts the positions behind it.
  for (const auto& name : removed)
    for (int p; (p = findColumn(table, name)) >= 0;) table.columns.erase(table.columns.begin() + p);
  return table;
}

// Reads degrees, minutes and thousandths of a minute by position from the end: "48°23.456'N" gives
// 48 + 23/60 + 456/60000, about 48.39093. South and west are negative, and text of another shape
// gives NaN.
double mapDMS(std::string_view text) {
  text = trimSpace(text);
  const auto starts = characterStarts(text);
  // Nine characters are taken up behind the degrees, so ten is the least that leaves a degree
  // digit.
  if (starts.size() < 10) return kNaN;
  const std::size_t n = starts.size();
  // Offsets count characters, not bytes, because the degree sign takes two bytes in UTF-8 and
  // would shift everything before it.
  auto chars = [&](std::size_t fromEnd, std::size_t count) {
    const std::size_t first = starts[n - fromEnd];
    const std::size_t end = n - fromEnd + count < n ? starts[n - fromEnd + count] : text.size();
    return text.substr(first, end - first);
  };
  double sign;
  switch (text.back()) {
    case 'N':
    case 'E':
      sign = 1.0;
      break;
    case 'S':
    case 'W':
      sign = -1.0;
      break;
    default:
      return kNaN;
  }
  auto degrees = parseNumber(text.substr(0, starts[n - 9]));
  std::string_view minutes = chars(8, 2), thousandths = chars(5, 3);
  if (!degrees || !allDigits(minutes) || !allDigits(thousandths)) return kNaN;
  return (*degrees + std::stod(std::string(minutes)) / 60.0 + std::stod(std::string(thousandths)) / 60000.0) * sign;
}

void parseLatLon(LogTable& table) {
  for (const char* name : {"latitude", "longitude"}) {
    const int p = findColumn(table, name);
    // The numeric column keeps the original header, so the later mapping still recognises it.
    if (p >= 0) table.columns[p] = Column(table.columns[p].name, numbersOf(table.columns[p], mapDMS));
  }
}

// Splits a number written as degrees times 100 plus minutes: 4823.456 has 23.456 minutes and 48
// degrees, about 48.39093. It expects values from zero up, the hemisphere letter giving the sign
// in readMarks; NaN passes through.
double parseDMM(double value) {
  const double minutes = value - 100.0 * std::floor(value / 100.0);
  return (value - minutes) / 100.0 + minutes / 60.0;
}

LogRead readCSV(FileHandle& handle, ParseContext* context) {
  const bool english = handle.fileType.ends_with("csv.adrena.en");
  if (!english && !handle.fileType.ends_with("csv.adrena.fr"))
    throw FileTypeNotSupportedException("File type not supported: " + handle.fileType);
  message(english ? "Using English CSV column name mapping" : "Using French CSV column name mapping");
  handle.context.setUtc();
  const std::string file = fileNameOf(handle);
  LogTable t = parseTime(readCSVRaw(handle), english ? "UT time" : "heure TU", english ? "UT date" : "date TU", file);
  parseLatLon(t);
  LogRead out;
  // Must come before applyMapping below, because the text mapping looks for the original column
  // names.
  out.raceInfo = eventsAndSails(t, english ? colNameMappingStringEn() : colNameMappingStringFr());
  applyMapping(t, english ? colNameMappingEn() : colNameMappingFr(), {}, context, &handle);
  out.table = std::move(t);
  return out;
}

RaceInfo readMarks(FileHandle& handle, ParseContext*) {
  const std::string raw = handle.readAll();
  const std::string text = decodeToUtf8(raw, encodingOf(raw), true, fileNameOf(handle));
  Json marks = Json::array();
  bool first = true;
  for (std::string_view line : splitLinesKeepEnds(text, lineEndOf(text))) {
    line = trimSpace(line);
    // The exchange stands first in the condition so that it runs on every line: the first line is
    // dropped as a heading even when blank, and later ones only when empty.
    if (std::exchange(first, false) || line.empty()) continue;
    std::vector<std::string> f;
    for (const auto& field : splitBoundedLine(line, ',', SIZE_MAX)) f.emplace_back(trimSpace(field));
    if (f.size() > 9) continue;
    // Only "N" makes a latitude positive and only "W" makes a longitude negative. The fields
    // 4823.456, N, 00429.100, W give about 48.39093 and -4.485.
    const double lat = parseDMM(markNumber(f, 0)) * (f.size() > 1 && f[1] == "N" ? 1.0 : -1.0);
    const double lon = parseDMM(markNumber(f, 2)) * (f.size() > 3 && f[3] == "W" ? -1.0 : 1.0);
    if (std::isnan(lat) || std::isnan(lon)) continue;
    Json m = Json::object();
    m["lat"] = lat;
    m["lon"] = lon;
    m["name"] = fmt::format("{} [{}, {}]", markField(f, 4), markField(f, 5), markField(f, 6));
    marks.push_back(std::move(m));
  }
  return sanitizeRaceInfo(Json{{"marks", std::move(marks)}});
}

}  // namespace wakelore::adrena
