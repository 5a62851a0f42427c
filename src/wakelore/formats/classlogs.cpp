#include "wakelore/formats/classlogs.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <fmt/format.h>

#include "wakelore/core/errors.h"
#include "wakelore/core/messages.h"
#include "wakelore/input/csvgeneric.h"
#include "wakelore/input/handles.h"
#include "wakelore/input/sniff.h"
#include "wakelore/input/xmlstream.h"

namespace wakelore {

int fullYear(int twoDigits) { return twoDigits < 70 ? 2000 + twoDigits : 1900 + twoDigits; }

namespace {

constexpr double kKmhToKnots = 1.0 / 1.852;

std::string fileNameOf(const FileHandle& h) { return h.getName().value_or(h.path); }

LogTable readDelimited(const FileHandle& handle, std::optional<char> sep) {
  CsvReadOptions o;
  o.sep = sep;
  return readCSV(handle, o);
}

const Column& requireColumn(const LogTable& t, const std::string& name, const FileHandle& handle) {
  const int i = t.find(name);
  if (i < 0) throw WakeloreError(fmt::format("{}: missing time column {}", fileNameOf(handle), name));
  return t.columns[static_cast<std::size_t>(i)];
}

// Index = date + time of day (kept to the millisecond); the two columns go.
void indexByDateAndTime(LogTable& t, const std::vector<Nanos>& dates, const std::vector<Nanos>& times,
                        const std::string& dateColumn, const std::string& timeColumn) {
  constexpr Nanos ms = kNanosPerSecond / 1000;
  t.index.assign(t.rows(), kNaT);
  for (std::size_t i = 0; i < t.index.size(); ++i)
    if (dates[i] != kNaT && times[i] != kNaT) t.index[i] = dates[i] + times[i] / ms * ms;
  t.drop(dateColumn);
  t.drop(timeColumn);
}

std::optional<Nanos> civilDate(long long year, long long month, long long day) {
  if (month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
  return civilToNanos(static_cast<int>(year), static_cast<unsigned>(month), static_cast<unsigned>(day));
}

// Numbers of six digits as dates: ddmmyy or yymmdd.
std::vector<Nanos> sixDigitDates(const Column& c, bool dayFirst) {
  std::vector<Nanos> out(c.size(), kNaT);
  const auto& v = c.numbers();
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (!std::isfinite(v[i]) || v[i] < 0 || v[i] > 999999) continue;
    const auto d = static_cast<long long>(v[i]);
    const long long a = d / 10000, b = (d / 100) % 100, y = d % 100;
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
    if (std::sscanf(texts[i]->c_str(), "%d/%d/%d%c", &d, &m, &y, &end) != 3 || y < 0 || y > 99) continue;
    if (auto date = civilDate(fullYear(y), m, d)) out[i] = *date;
  }
  return out;
}

bool looksDayMonthYear(const std::string& s) {
  int d = 0, m = 0, y = 0;
  char end = 0;
  return std::sscanf(s.c_str(), "%d/%d/%d%c", &d, &m, &y, &end) == 3;
}

}  // namespace

// ---- SailGP F50 -------------------------------------------------------------------

namespace f50 {

const ColumnMapping& colNameMapping() {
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
  for (const auto& c : t.columns)
    if (asciiLower(c.name) == "time") timeColumn = c.name;
  if (timeColumn.empty()) throw WakeloreError(fmt::format("{}: missing time column time", fileNameOf(handle)));
  indexByDateTimeTexts(t, timeColumn, handle, context, options);
  applyMapping(t, colNameMapping(), {}, context, &handle);
  return t;
}

LogTable readCSV2(const FileHandle& handle, ParseContext* context, const ParseOptions&) {
  LogTable t = readDelimited(handle, std::nullopt);
  const std::vector<Nanos> dates = parseDateCol(requireColumn(t, "Date", handle), DateOrder::YMD);
  const std::vector<Nanos> times = parseTimeCol(requireColumn(t, "Time", handle));
  indexByDateAndTime(t, dates, times, "Date", "Time");
  applyMapping(t, colNameMapping2(), {}, context, &handle);
  return t;
}

LogTable readCSV4(const FileHandle& handle, ParseContext* context, const ParseOptions& options) {
  LogTable t = readDelimited(handle, std::nullopt);
  requireColumn(t, "DATETIME", handle);
  indexByDateTimeTexts(t, "DATETIME", handle, context, options);
  // The bow reading is the true wind angle of the boat; the plain one stands in when it is missing.
  ColumnMapping mapping = colNameMapping4();
  if (t.find("TWA_BOW_SGP_deg") < 0) mapping.add({"TWA_SGP_deg", "TWA"});
  applyMapping(t, mapping, {}, context, &handle);
  return t;
}

namespace {

struct CourseMark {
  std::string name;
  Json lat, lon;
};

class CourseHandler : public XmlStreamHandler {
 public:
  std::optional<std::string> start;
  std::vector<std::vector<CourseMark>> compounds;

  void startElement(const QName& q, const char** attrs) override {
    if (q.local == "RaceStartTime") {
      if (auto s = xmlAttribute(attrs, "Start")) start = std::string(*s);
    } else if (q.local == "Course") {
      inCourse_ = true;
    } else if (q.local == "CompoundMark" && inCourse_) {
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
  auto stream = handle.getHandle();
  parseXmlStream({}, stream.get(), h, fileNameOf(handle));
  Json marks = Json::array(), elements = Json::array();
  for (std::size_t i = 0; i < h.compounds.size(); ++i) {
    const auto& c = h.compounds[i];
    for (const auto& m : c) marks.push_back(Json{{"name", m.name}, {"lat", m.lat}, {"lon", m.lon}});
    if (c.empty()) continue;
    const char* type = i == 0 ? "StartLine" : i + 1 == h.compounds.size() ? "FinishLine" : c.size() == 1 ? "Mark" : "Gate";
    Json e{{"type", type}, {"coord1", position(c[0])}};
    if (c.size() > 1) e["coord2"] = position(c[1]);
    elements.push_back(std::move(e));
  }
  Json raceInfo{{"marks", marks}};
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
  handle.context.setUtc();
  LogTable t = readDelimited(handle, ',');
  const Column& date = requireColumn(t, "GPSDateRMC", handle);
  const Column& time = requireColumn(t, "GPSTimeUTCRMC", handle);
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
  if (date.isNumeric()) {
    dates = sixDigitDates(date, false);
  } else {
    const auto& texts = date.texts();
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

}  // namespace wakelore
