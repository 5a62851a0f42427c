/*
 * Turns the CSV logs of several racing classes into tables indexed by time, and a course XML into
 * race info. A log reader loads the file through readDelimited, moves the date and time columns
 * into the index and then renames or scales the rest through its class's mapping. Time columns are
 * found by their raw names, so indexing comes before mapping, and cells are parsed before their
 * columns are dropped. VSPARS logs skip the mapping: their rows are split by sail and stripe and
 * joined side by side. Undated times of day stay marked as such for readCSVConcat.
 */
#include "wakelore/formats/classlogs.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "wakelore/core/errors.h"
#include "wakelore/core/hygiene.h"
#include "wakelore/core/messages.h"
#include "wakelore/core/numfmt.h"
#include "wakelore/core/tableops.h"
#include "wakelore/input/csvgeneric.h"
#include "wakelore/input/handles.h"
#include "wakelore/input/sniff.h"
#include "wakelore/input/xmlstream.h"

namespace wakelore {

// The pivot is 70: 69 gives 2069 and 70 gives 1970. The argument is not checked, so callers pass 0
// to 99.
int fullYear(int twoDigits) { return twoDigits < 70 ? 2000 + twoDigits : 1900 + twoDigits; }

namespace {

// One knot is 1.852 km/h, so a logged 37.04 km/h becomes 20 knots.
constexpr double kKmhToKnots = 1.0 / 1.852;

std::string fileNameOf(const FileHandle& h) { return h.getName().value_or(h.path); }

LogTable readDelimited(const FileHandle& handle, std::optional<char> sep) {
  CsvReadOptions o;
  o.sep = sep;
  return readCSV(handle, o);
}

// The reference points into t.columns, so it must not be used after a column is added or dropped.
// Callers parse what they need from it first.
const Column& requireColumn(const LogTable& t, const std::string& name, const FileHandle& handle) {
  const int i = t.find(name);
  if (i < 0) throw WakeloreError(fmt::format("{}: missing time column {}", fileNameOf(handle), name));
  return t.columns[static_cast<std::size_t>(i)];
}

// Index = date + time of day (kept to the millisecond); the two columns go.
void indexByDateAndTime(LogTable& t, const std::vector<Nanos>& dates, const std::vector<Nanos>& times,
                        const std::string& dateColumn, const std::string& timeColumn) {
  constexpr Nanos ms = kNanosPerSecond / 1000;
  // Rows start undated, and a row that lacks its date or its time stays at kNaT instead of being
  // removed. Both vectors must hold one value per table row.
  t.index.assign(t.rows(), kNaT);
  for (std::size_t i = 0; i < t.index.size(); ++i)
    if (dates[i] != kNaT && times[i] != kNaT) t.index[i] = dates[i] + times[i] / ms * ms;
  // The columns are dropped by name because the first drop may shift the other one within
  // t.columns.
  t.drop(dateColumn);
  t.drop(timeColumn);
}

std::optional<Nanos> civilDate(long long year, long long month, long long day) {
  // The range check comes before the casts to unsigned, so a zero or negative month or day cannot
  // wrap into a large value.
  if (month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
  return civilToNanos(static_cast<int>(year), static_cast<unsigned>(month), static_cast<unsigned>(day));
}

// Numbers of six digits as dates: ddmmyy or yymmdd.
std::vector<Nanos> sixDigitDates(const Column& c, bool dayFirst) {
  // A numeric column loses leading zeros, so the digits are split by division: with dayFirst,
  // 50324 gives 5, 3 and 24, which is 5 March 2024. Without it, 240305 gives the same day. The
  // column must be numeric.
  std::vector<Nanos> out(c.size(), kNaT);
  const auto& v = c.numbers();
  for (std::size_t i = 0; i < v.size(); ++i) {
    // Missing values, negatives and numbers of more than six digits keep kNaT. Testing for finite
    // values first also keeps the cast to an integer defined.
    if (!std::isfinite(v[i]) || v[i] < 0 || v[i] > 999999) continue;
    const auto d = static_cast<long long>(v[i]);
    const long long a = d / 10000, b = (d / 100) % 100, y = d % 100;
    // The middle pair is the month in both orders, while the outer pairs swap roles: a is the day
    // and y the year for ddmmyy, the reverse for yymmdd.
    const auto date = dayFirst ? civilDate(fullYear(static_cast<int>(y)), b, a)
                               : civilDate(fullYear(static_cast<int>(a)), b, y);
    if (date) out[i] = *date;
  }
  return out;
}

// "d/m/yy" texts (one or two digits for day and month).
std::vector<Nanos> dayMonthYearTexts(const Column& c) {
  std::vector<Nanos> out(c.size(), kNaT);
  const auto& texts = c.texts();
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (!texts[i]) continue;
    int d = 0, m = 0, y = 0;
    char end = 0;
    // The trailing %c must fail to match: a count of 4 means that text follows the year. So
    // "5/3/24" is read as 5 March 2024, while "5/3/24 x" and a year above 99 leave the row at
    // kNaT.
    if (std::sscanf(texts[i]->c_str(), "%d/%d/%d%c", &d, &m, &y, &end) != 3 || y < 0 || y > 99) continue;
    if (auto date = civilDate(fullYear(y), m, d)) out[i] = *date;
  }
  return out;
}

// Tests the shape alone, not the ranges: "5/3/24" passes, "2024-03-05" stops at the first dash and
// fails.
bool looksDayMonthYear(const std::string& s) {
  int d = 0, m = 0, y = 0;
  char end = 0;
  return std::sscanf(s.c_str(), "%d/%d/%d%c", &d, &m, &y, &end) == 3;
}

}  // namespace

// ---- SailGP F50 -------------------------------------------------------------------

namespace f50 {

// Two spellings of the rake columns lead to the same metric names, so logs with either spelling
// give the same table columns.
const ColumnMapping& colNameMapping() {
  // The local static is built on the first call and lives until the program ends, so returning a
  // reference to it is sound.
  static const ColumnMapping m = {
      {"boat_speed", "BoatSpeed"},       {"db_rake_port", "DbRakePort"},   {"ANGLE_DB_RAKE_P", "DbRakePort"},
      {"db_rake_stbd", "DbRakeStbd"},    {"ANGLE_DB_RAKE_S", "DbRakeStbd"}, {"heading", "Heading"},
      {"heel", "Heel"},                  {"latitude", "Lat"},              {"longitude", "Lon"},
      {"pitch", "Pitch"},                {"rake", "Rake"},                 {"ride_height", "RideHeight"},
      {"rud_rake_port", "RudRakePort"},  {"ANGLE_RUD_RAKE_P", "RudRakePort"}, {"rud_rake_stbd", "RudRakeStbd"},
      {"ANGLE_RUD_RAKE_S", "RudRakeStbd"}, {"twa", "TWA"},                 {"tws", "TWS"},
  };
  return m;
}

const ColumnMapping& colNameMapping2() {
  static const ColumnMapping m = {{"GPSLAT", "Lat"}, {"GPSLON", "Lon"}, {"BSP", "BoatSpeed"}, {"HDG", "Heading"}};
  return m;
}

const ColumnMapping& colNameMapping4() {
  static const ColumnMapping m = {
      {"LATITUDE_GPS_unk", "Lat"}, {"LONGITUDE_GPS_unk", "Lon"}, {"HEADING_deg", "Heading"},
      {"GPS_COG_deg", "COG"},      {"LEEWAY_deg", "Leeway"},     {"TWA_BOW_SGP_deg", "TWA"},
      {"TWD_SGP_deg", "TWD"},      {"AWA_SGP_deg", "AWA"},       {"PITCH_deg", "Pitch"},
      {"HEEL_deg", "Heel"},        {"BSP_kts", "BoatSpeed"},     {"TWS", "TWS"},
      // The published logs carry speeds in km/h.
      {"BOAT_SPEED_km_h_1", "BoatSpeed", kKmhToKnots}, {"GPS_SOG_km_h_1", "SOG", kKmhToKnots},
      {"TWS_SGP_km_h_1", "TWS", kKmhToKnots},          {"VMG_km_h_1", "VMG", kKmhToKnots},
  };
  return m;
}

LogTable readCSV(const FileHandle& handle, ParseContext* context, const ParseOptions& options) {
  LogTable t = readDelimited(handle, ',');
  std::string timeColumn;
  // The comparison ignores case but the name is kept as written in the file. The loop does not
  // stop at a match, so the last matching column wins.
  for (const auto& c : t.columns)
    if (asciiLower(c.name) == "time") timeColumn = c.name;
  if (timeColumn.empty()) throw WakeloreError(fmt::format("{}: missing time column time", fileNameOf(handle)));
  indexByDateTimeTexts(t, timeColumn, handle, context, options);
  applyMapping(t, colNameMapping(), {}, context, &handle);
  return t;
}

LogTable readCSV2(const FileHandle& handle, ParseContext* context, const ParseOptions&) {
  LogTable t = readDelimited(handle, std::nullopt);
  // Dates and times are copied into vectors of their own here, because indexByDateAndTime removes
  // both columns.
  const std::vector<Nanos> dates = parseDateCol(requireColumn(t, "Date", handle), DateOrder::YMD);
  const std::vector<Nanos> times = parseTimeCol(requireColumn(t, "Time", handle));
  indexByDateAndTime(t, dates, times, "Date", "Time");
  applyMapping(t, colNameMapping2(), {}, context, &handle);
  return t;
}

LogTable readCSV4(const FileHandle& handle, ParseContext* context, const ParseOptions& options) {
  LogTable t = readDelimited(handle, std::nullopt);
  // Called for its error alone: a file without DATETIME stops here with the file name in the
  // message.
  requireColumn(t, "DATETIME", handle);
  indexByDateTimeTexts(t, "DATETIME", handle, context, options);
  // The bow reading is the true wind angle of the boat; the plain one stands in when it is missing.
  ColumnMapping mapping = colNameMapping4();
  // The mapping was copied from the shared static, so the added entry holds for this file only.
  // With both angles present, TWA_SGP_deg has no entry and does not compete for TWA.
  if (t.find("TWA_BOW_SGP_deg") < 0) mapping.add({"TWA_SGP_deg", "TWA"});
  applyMapping(t, mapping, {}, context, &handle);
  return t;
}

namespace {

// Coordinates are held as Json so that a missing or unreadable one can be written out as null.
struct CourseMark {
  std::string name;
  Json lat, lon;
};

// Collects the start time and the marks while the XML is streamed. Compounds keep document order,
// which readCourseXml relies on to tell the start from the finish.
class CourseHandler : public XmlStreamHandler {
 public:
  std::optional<std::string> start;
  std::vector<std::vector<CourseMark>> compounds;

  void startElement(const QName& q, const char** attrs) override {
    if (q.local == "RaceStartTime") {
      // A later RaceStartTime with a Start attribute replaces an earlier one.
      if (auto s = xmlAttribute(attrs, "Start")) start = std::string(*s);
    } else if (q.local == "Course") {
      inCourse_ = true;
    } else if (q.local == "CompoundMark" && inCourse_) {
      // An empty group is opened first, and the Mark elements that follow are added to the last
      // group. A compound without marks therefore still takes a place in the list.
      compounds.emplace_back();
    } else if (q.local == "Mark" && inCourse_ && !compounds.empty()) {
      CourseMark m;
      if (auto n = xmlAttribute(attrs, "Name")) m.name = std::string(*n);
      m.lat = coordinate(xmlAttribute(attrs, "TargetLat"));
      m.lon = coordinate(xmlAttribute(attrs, "TargetLng"));
      compounds.back().push_back(std::move(m));
    }
  }
  void endElement(const QName& q, std::string_view) override {
    // Marks outside a Course are ignored, but the groups collected so far stay, so a second Course
    // would append to them.
    if (q.local == "Course") inCourse_ = false;
  }

 private:
  static Json coordinate(std::optional<std::string_view> text) {
    if (!text) return nullptr;
    auto v = parseXmlNumber(*text);
    return v ? Json(*v) : Json(nullptr);
  }
  bool inCourse_ = false;
};

Json position(const CourseMark& m) { return Json{{"lat", m.lat}, {"lon", m.lon}}; }

}  // namespace

RaceInfo readCourseXml(const FileHandle& handle) {
  CourseHandler h;
  // The stream is held in a variable so that it outlives the parse, which gets only the raw
  // pointer.
  auto stream = handle.getHandle();
  parseXmlStream({}, stream.get(), h, fileNameOf(handle));
  Json marks = Json::array(), elements = Json::array();
  for (std::size_t i = 0; i < h.compounds.size(); ++i) {
    const auto& c = h.compounds[i];
    // The flat list receives the marks of every compound, including third and later ones that the
    // course elements below leave out.
    for (const auto& m : c) marks.push_back(Json{{"name", m.name}, {"lat", m.lat}, {"lon", m.lon}});
    // An empty compound yields no element, yet it still counts in i and in the size used to find
    // the finish.
    if (c.empty()) continue;
    // Position decides before the number of marks. With four compounds, index 0 is the start line,
    // index 3 the finish line, and those between are a mark with one point or a gate with more. A
    // lone compound counts as the start line.
    const char* type = i == 0 ? "StartLine" : i + 1 == h.compounds.size() ? "FinishLine" : c.size() == 1 ? "Mark" : "Gate";
    Json e{{"type", type}, {"coord1", position(c[0])}};
    if (c.size() > 1) e["coord2"] = position(c[1]);
    elements.push_back(std::move(e));
  }
  Json raceInfo{{"marks", marks}};
  // Without a start time the result holds the marks but no race, and the elements built above are
  // not used.
  if (h.start) {
    const Nanos t = to_date(*h.start);
    raceInfo["races"] = Json::array(
        {Json{{"time", formatRaceInfoTime(t)}, {"raceType", "Race"}, {"course", {{"type", "Generic"}, {"elements", elements}}}}});
  }
  return sanitizeRaceInfo(raceInfo);
}

}  // namespace f50

// ---- RC44 --------------------------------------------------------------------------

namespace rc44 {

// The third value of an entry is a scale factor: bs% and vmg% carry 100, so 0.95 becomes 95. Some
// metrics have two sources, such as heelad and xdr2heel for Heel.
const ColumnMapping& colNameMapping() {
  static const ColumnMapping m = {
      {"secondssince1970", "SecondsSince1970"}, {"bs%", "BoatSpeedPercOfTarget", 100}, {"bs_tgt", "TargetBoatSpeed"},
      {"CurrentDirection", "CurrentDirection"}, {"currentspeedknots", "CurrentSpeed"}, {"gpscogtruermc", "COG"},
      {"gpslatrmc", "Lat"},                     {"gpslonrmc", "Lon"},                  {"gpssogrmc", "SOG"},
      {"heelad", "Heel"},                       {"heel_tgt", "TargetHeel"},            {"leeway_est", "Leeway"},
      {"marklat", "MkLat"},                     {"marklon", "MkLon"},                  {"portlat", "Portlat"},
      {"portlon", "Portlon"},                   {"rudderad", "Rudder"},                {"rud_tgt", "TargetRudder"},
      {"sdbskn", "BoatSpeed"},                  {"sdheadingtrue", "Heading"},          {"stbdlat", "Stbdlat"},
      {"stbdlon", "Stbdlon"},                   {"trimad", "Trim"},                    {"twa%", "TWAPercOfTarget"},
      {"twa_tgt", "TargetTWA"},                 {"timetogun", "TimeToGun"},            {"vmg", "VMG"},
      {"vmg%", "VMGPercOfTarget", 100},         {"vmg_tgt", "TargetVMG"},              {"windawa", "AWA"},
      {"windaws", "AWS"},                       {"windtwa", "TWA"},                    {"windtwdtrue", "TWD"},
      {"windtwskn", "TWS"},                     {"xdr2heel", "Heel"},                  {"xdr3trim", "Trim"},
      {"xdr5rudder", "Rudder"},
  };
  return m;
}

LogTable readCSV(FileHandle& handle, ParseContext* context) {
  // The handle is not const because its context is switched to UTC, which happens before the file
  // is read.
  handle.context.setUtc();
  LogTable t = readDelimited(handle, ',');
  const Column& date = requireColumn(t, "GPSDateRMC", handle);
  const Column& time = requireColumn(t, "GPSTimeUTCRMC", handle);
  // sixDigitDates reads the column's numbers, so a text column has to be refused before it gets
  // there.
  if (!date.isNumeric()) throw WakeloreError(fmt::format("{}: GPSDateRMC is not a ddmmyy number", fileNameOf(handle)));
  const std::vector<Nanos> dates = sixDigitDates(date, true);
  const std::vector<Nanos> times = parseTimeCol(time);
  indexByDateAndTime(t, dates, times, "GPSDateRMC", "GPSTimeUTCRMC");
  applyMapping(t, colNameMapping(), {}, context, &handle);
  return t;
}

}  // namespace rc44

// ---- SLED --------------------------------------------------------------------------

namespace sled {

const ColumnMapping& colNameMapping() {
  static const ColumnMapping m = {
      {"BSP", "BoatSpeed"}, {"HDG", "Heading"}, {"RUD", "Rudder"}, {"FSTY", "Forestay"},
      {"LAT", "Lat"},       {"LON", "Lon"},     {"HEEL", "Heel"},  {"LWY", "Leeway"},
      {"RAKE", "Rake"},     {"PITCH", "Pitch"}, {"V1_STBD", "V1_STBD"}, {"V1_PORT", "V1_PORT"},
  };
  return m;
}

LogTable readCSV(const FileHandle& handle, ParseContext* context) {
  LogTable t = readDelimited(handle, ',');
  const Column& date = requireColumn(t, "ADH_YMD", handle);
  const Column& time = requireColumn(t, "ADH_TIME", handle);
  std::vector<Nanos> dates;
  // The date format is chosen once for the whole column: numbers are read as yymmdd, texts as
  // d/m/yy.
  if (date.isNumeric()) {
    dates = sixDigitDates(date, false);
  } else {
    const auto& texts = date.texts();
    // The first filled cell stands for the column. If it does not fit, or no cell is filled, the
    // file is refused; a later cell that does not fit merely leaves its row undated.
    auto first = std::find_if(texts.begin(), texts.end(), [](const auto& v) { return v.has_value(); });
    if (first == texts.end() || !looksDayMonthYear(**first)) {
      const std::string shown = first == texts.end() ? std::string() : **first;
      message(fmt::format("unsupported date format: {}", shown));
      throw WakeloreError(fmt::format("{}: unsupported date format in ADH_YMD: {}", fileNameOf(handle), shown));
    }
    dates = dayMonthYearTexts(date);
  }
  const std::vector<Nanos> times = parseTimeCol(time);
  indexByDateAndTime(t, dates, times, "ADH_YMD", "ADH_TIME");
  applyMapping(t, colNameMapping(), {}, context, &handle);
  return t;
}

}  // namespace sled

// ---- VSPARS --------------------------------------------------------------------------

namespace vspars {

namespace {

constexpr double kMaxStripe = 4;

// The date of a "VsparsSailLog_YYYY-MM-DD.csv" file name.
std::optional<Nanos> dateFromName(const std::string& name) {
  // The directory part is removed first, since the name may be a path when the handle has no name
  // of its own.
  const std::string base = std::filesystem::path(name).filename().string();
  int y = 0, m = 0, d = 0;
  char tail[8] = {0};
  // Four matches are needed, so something must follow the day. The limit of 7 characters leaves
  // room in tail for the closing zero.
  if (std::sscanf(base.c_str(), "VsparsSailLog_%4d-%2d-%2d%7s", &y, &m, &d, tail) != 4) return std::nullopt;
  // The rest must be exactly the extension: "_2.csv" after the day is no match, and the log then
  // stays undated.
  if (asciiLower(tail) != ".csv") return std::nullopt;
  return civilDate(y, m, d);
}

// "Date" and "Time" texts, or times of day (dated by the file name when it has one).
void indexRows(LogTable& t, const FileHandle& handle, ParseContext* context, const ParseOptions& options) {
  if (t.has("Date")) {
    // The override to YMD is made on a copy, so the caller's dateformat setting is left as it was.
    ParseOptions own = options;
    own.set("dateformat", "YMD");
    ParseDateTimeArgs args;
    args.timeFormat = "string";
    args.timeColumns = std::vector<std::string>{"Date", "Time"};
    args.context = context;
    args.handle = &handle;
    parseDateTime(t, own, args);
    return;
  }
  const std::vector<Nanos> times = parseTimeCol(requireColumn(t, "Time", handle));
  t.index = times;
  t.drop("Time");
  // The index holds time since midnight at this point. The kind records that, and readCSVConcat
  // uses it to find tables that still need a date.
  t.indexKind = IndexKind::TimeOfDay;
  if (auto day = dateFromName(fileNameOf(handle))) {
    for (auto& v : t.index)
      if (v != kNaT) v += *day;
    t.indexKind = IndexKind::Instant;
  }
}

std::string cellText(const Column& c, std::size_t row) {
  // StripeNum is numeric, so whole values are printed without decimals: 2.0 gives "2", 2.5 gives
  // "2.5". Missing cells give an empty text and so form a group of their own.
  if (c.isNumeric()) {
    const double v = c.numbers()[row];
    if (std::isnan(v)) return std::string();
    return v == std::floor(v) && std::fabs(v) < 1e15 ? fmt::format("{:.0f}", v) : formatShortest(v);  // as written
  }
  return c.texts()[row].value_or("");
}

// Distinct texts of a column, in order of appearance, with the rows of each.
std::vector<std::pair<std::string, std::vector<std::size_t>>> groups(const Column& c, const std::vector<std::size_t>& rows) {
  std::vector<std::pair<std::string, std::vector<std::size_t>>> out;
  for (std::size_t r : rows) {
    const std::string key = cellText(c, r);
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& g) { return g.first == key; });
    if (it == out.end()) {
      out.emplace_back(key, std::vector<std::size_t>{});
      // Adding a group may move the vector's storage, so the iterator is taken anew before it is
      // used.
      it = out.end() - 1;
    }
    it->second.push_back(r);
  }
  return out;
}

LogTable splitBySailAndStripe(const LogTable& t, const FileHandle& handle) {
  const Column& sail = requireColumn(t, "SailType", handle);
  const int stripeAt = t.find("StripeNum");
  if (stripeAt < 0 || !t.columns[static_cast<std::size_t>(stripeAt)].isNumeric())
    throw WakeloreError(fmt::format("{}: no numeric StripeNum column", fileNameOf(handle)));
  const Column& stripe = t.columns[static_cast<std::size_t>(stripeAt)];
  // A missing stripe number is NaN, which fails the comparison, so such rows go along with those
  // above kMaxStripe.
  std::vector<std::size_t> kept;
  for (std::size_t r = 0; r < t.rows(); ++r)
    if (stripe.numbers()[r] <= kMaxStripe) kept.push_back(r);
  std::vector<LogTable> parts;
  for (const auto& [sailName, sailRows] : groups(sail, kept))
    for (const auto& [stripeName, rows] : groups(stripe, sailRows)) {
      LogTable part = takeRows(t, rows);
      // These must go before the renaming below, which changes the names they are found by.
      // SailType and StripeNum live on in the prefix.
      for (const char* c : {"SailName", "SailType", "StripeNum"}) part.drop(c);
      // The prefix keeps the names of different parts apart in the join: a column X of sail "J1"
      // on stripe 2 becomes "J1_Stripe2_X".
      for (auto& c : part.columns) c.name = fmt::format("{}_Stripe{}_{}", sailName, stripeName, c.name);
      geo::sanitizeDf(part, true);
      parts.push_back(std::move(part));
    }
  // Pointers are taken once parts has stopped growing, because adding an element could move the
  // tables they point to.
  std::vector<const LogTable*> pointers;
  for (const auto& p : parts) pointers.push_back(&p);
  LogTable joined = pointers.empty() ? LogTable{} : joinOuter(pointers);
  // The kind is carried over by hand, so that a split log of bare times of day is still recognised
  // as undated.
  joined.indexKind = t.indexKind;
  geo::sanitizeDf(joined, true);
  return joined;
}

}  // namespace

LogTable readCSV(const FileHandle& handle, ParseContext* context, const ParseOptions& options) {
  LogTable t = readDelimited(handle, ',');
  // The index must be in place before the split, since the parts take their rows, with their
  // times, from this table.
  indexRows(t, handle, context, options);
  t.drop("Tack");
  t.drop("Comment");
  return splitBySailAndStripe(t, handle);
}

std::vector<LogTable> readCSVConcat(const std::vector<std::shared_ptr<FileHandle>>& handles, ParseContext* context,
                                    const ParseOptions& options) {
  std::vector<LogTable> tables;
  // Each file reads with its own copy of the options: one file's date never dates the next.
  for (const auto& h : handles) tables.push_back(readCSV(*h, context, ParseOptions(options)));
  // A single log may keep bare times of day; a date is required only when several are stacked.
  if (tables.size() <= 1) return tables;
  // Rows are stacked on one time axis: logs of times of day take the run's date.
  const auto inputDate = options.opt<std::string>("inputDate");
  // An absent or unreadable inputDate leaves day empty, which is an error only if one of the
  // tables turns out to be undated.
  int y = 0, m = 0, d = 0;
  const auto day = inputDate && std::sscanf(inputDate->c_str(), "%4d-%2d-%2d", &y, &m, &d) == 3 ? civilDate(y, m, d)
                                                                                            : std::nullopt;
  for (auto& t : tables) {
    if (t.indexKind != IndexKind::TimeOfDay) continue;
    if (!day)
      throw WakeloreError("VSPARS logs of times of day without a date in their names cannot be combined with others: "
                          "give the date with --inputDate YYYY-MM-DD");
    // Adding the midnight of the day turns time since midnight into an instant. Missing times are
    // passed over so that kNaT keeps its meaning.
    for (auto& v : t.index)
      if (v != kNaT) v += *day;
    t.indexKind = IndexKind::Instant;
  }
  std::vector<const LogTable*> pointers;
  for (const auto& t : tables) pointers.push_back(&t);
  LogTable all = stackRows(pointers);
  geo::sanitizeDf(all, true);
  return {std::move(all)};
}

}  // namespace vspars

}  // namespace wakelore
