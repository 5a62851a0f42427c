/*
 * Reads the Bravo formats: tab-separated logs, start-line files, event XML and comma-separated
 * database exports. Logs and start-line files share one path: the "#" preamble is counted and
 * skipped, date and time columns become the index, columns are renamed to metrics, and only then
 * are positions converted from ddmm.mmmm. Start-line reading takes that finished table and
 * reinterprets its index as wall-clock time in the input zone. Event XML is streamed through a
 * handler that collects comments, and the database reader parses its own date text and leaves
 * positions as they are. A row whose time can't be worked out stays in the table with kNaT as its
 * index.
 */
#include "wakelore/formats/bravo.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <utility>

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include "wakelore/core/errors.h"
#include "wakelore/core/hygiene.h"
#include "wakelore/core/messages.h"
#include "wakelore/core/numfmt.h"
#include "wakelore/core/time.h"
#include "wakelore/formats/inputzone.h"
#include "wakelore/input/csvparse.h"
#include "wakelore/input/xmlstream.h"

namespace wakelore::bravojjl {

namespace {

std::string fileNameOf(const FileHandle& handle) { return handle.getName().value_or(handle.path); }

double secondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// ---------------------------------------------------------------- preamble

// The number of leading lines that start with "#". The head is read in growing
// pieces so that a long preamble is still counted whole.
std::size_t countPreambleLines(const FileHandle& handle) {
  auto in = handle.getHandle(true);
  std::size_t count = 0;
  // Both flags live outside the read loop, so a line or a CR LF pair split between two pieces is
  // still handled as one.
  bool atLineStart = true, afterCr = false;
  for (;;) {
    const std::string piece = in->readUpTo(64 * 1024);
    for (char c : piece) {
      // Lines may end in LF, CR LF or a lone CR.
      const bool lfOfCrLf = c == '\n' && afterCr;
      afterCr = c == '\r';
      if (lfOfCrLf) continue;
      // The first line that doesn't start with "#" ends the count, a blank line included: "#a",
      // "#b", "Lat" gives 2, which readCSV uses as the number of rows to skip.
      if (atLineStart && c != '#') return count;
      if (atLineStart) ++count;
      atLineStart = c == '\n' || c == '\r';
    }
    // An empty piece means the end of the input, so a file made of nothing but preamble returns
    // its full line count.
    if (piece.empty()) return count;
  }
}

// ---------------------------------------------------------------- time columns

std::optional<int> digitsAt(std::string_view text, std::size_t from, std::size_t n) {
  // Fails on text that is too short or on anything but plain digits, signs and blanks included, so
  // a result is never negative. Zero characters give 0, not a failure.
  if (from + n > text.size()) return std::nullopt;
  int v = 0;
  for (char c : text.substr(from, n)) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// Serves as the key of the midnight cache, which is why it needs an ordering. It can hold
// impossible dates; midnightOf sorts those out.
struct Ymd {
  int year = 0, month = 0, day = 0;
  bool operator<(const Ymd& o) const {
    return std::tie(year, month, day) < std::tie(o.year, o.month, o.day);
  }
};

// The date of one row: nothing when missing; an impossible date is reported
// and also gives nothing.
std::optional<Ymd> rowDate(const Column& c, std::size_t r, const std::string& file) {
  Ymd d;
  if (c.isText()) {
    const auto& v = c.texts()[r];
    if (!v) return std::nullopt;
    // A wrong length condemns the column's format and fails the file, while ten characters with
    // bad digits cost only this row its time.
    if (v->size() != 10) throw FileFormatError(fmt::format("{}: Unsupported time column", file));
    auto y = digitsAt(*v, 0, 4), m = digitsAt(*v, 5, 2), dd = digitsAt(*v, 8, 2);
    if (!y || !m || !dd) {
      message(fmt::format("Invalid date '{}': not a date of the form yyyy-mm-dd", excerpt(*v)));
      return std::nullopt;
    }
    d = {*y, *m, *dd};
  } else {
    const double v = c.numbers()[r];
    if (std::isnan(v)) return std::nullopt;
    // The bound also catches infinities and keeps the casts below in range: the year stays at or
    // under 100000.
    if (std::fabs(v) > 1e9) {
      message(fmt::format("Invalid date '{}': not a date of the form yyyymmdd", formatShortest(v)));
      return std::nullopt;
    }
    const auto n = static_cast<long long>(std::floor(v));
    // Splits the number by decimal places: 20230514 / 10000 is 2023, 202305 % 100 is 5, and
    // 20230514 % 100 is 14.
    d = {static_cast<int>(n / 10000), static_cast<int>(n / 100 % 100), static_cast<int>(n % 100)};
  }
  return d;
}

// The time of day of one row in milliseconds; nothing when missing.
std::optional<double> rowTimeOfDayMs(const Column& c, std::size_t r, bool isSeconds, const std::string& file) {
  // Handles four layouts: text or number, each either as seconds since midnight or as a clock
  // time. All of them arrive at seconds first and share the range check and rounding at the end.
  double seconds;
  if (c.isText()) {
    const auto& v = c.texts()[r];
    if (!v) return std::nullopt;
    if (isSeconds) {
      auto n = parseNumber(*v);
      if (!n || std::isnan(*n)) return std::nullopt;
      seconds = *n;
    } else {
      // Eight characters are the least that "hh:mm:ss" needs, and they make substr(6) valid. The
      // seconds go through parseNumber so that a fraction is kept.
      if (v->size() < 8) throw FileFormatError(fmt::format("{}: Unsupported time column", file));
      auto h = digitsAt(*v, 0, 2), m = digitsAt(*v, 3, 2);
      auto s = parseNumber(std::string_view(*v).substr(6));
      if (!h || !m || !s || std::isnan(*s)) return std::nullopt;
      seconds = *h * 3600.0 + *m * 60.0 + *s;
    }
  } else {
    const double v = c.numbers()[r];
    if (!std::isfinite(v)) return std::nullopt;
    if (isSeconds) {
      seconds = v;
    } else {
      // 130509.25 splits into hhmm = 1305 and s = 9.25, then 13 * 3600 + 5 * 60 + 9.25 = 47109.25
      // seconds, returned as 47109250 ms.
      const double hhmm = std::floor(v / 100.0);
      const double s = v - hhmm * 100.0;
      seconds = std::floor(hhmm / 100.0) * 3600.0 + std::fmod(hhmm, 100.0) * 60.0 + s;
    }
  }
  // At most 1e8 seconds is 1e11 ms, or 1e17 ns, so the multiplication in parseTime fits in 64
  // bits. Only the addition of the midnight needs an overflow check there.
  if (!std::isfinite(seconds) || std::fabs(seconds) > 1e8) return std::nullopt;
  // Rounding to whole milliseconds removes the small binary error left by splitting a fractional
  // number such as 130509.1.
  return std::round(seconds * 1000.0);
}

// Each distinct date once: that day's midnight in UTC, or nothing when impossible.
std::optional<Nanos> midnightOf(const Ymd& d, std::map<Ymd, std::optional<Nanos>>& cache) {
  // Impossible dates are cached too, as nothing, so a bad date repeated over thousands of rows is
  // reported once per table.
  auto it = cache.find(d);
  if (it != cache.end()) return it->second;
  std::optional<Nanos> t;
  // Zero or negative parts are turned away before the conversion; numeric columns can produce
  // them, for instance from a date of 0.
  if (d.year > 0 && d.month > 0 && d.day > 0) t = civilToNanos(d.year, d.month, d.day);
  if (!t) message(fmt::format("Invalid date '{}': {}", fmt::format("{:04d}{:02d}{:02d}", d.year, d.month, d.day),
                              "no such day"));
  cache.emplace(d, t);
  return t;
}

}  // namespace

// ---------------------------------------------------------------- mapping

const ColumnMapping& colNameMapping() {
  // Several source names lead to one metric, such as F180_Lat and Lat, or TargetTwa and twa_targ.
  // The names on the right are what positionColumns and the later steps look for.
  static const ColumnMapping m = {
      {"F180_Lat", "Lat"},
      {"F180_Lon", "Lon"},
      {"F180_Sog", "SOG"},
      {"F180_Cog", "COG"},
      {"F180_Hdg", "Heading"},
      {"F180_Pitch", "Pitch"},
      {"Lat", "Lat"},
      {"Lon", "Lon"},
      {"Hdg", "Heading"},
      {"BS", "BoatSpeed"},
      {"Lwy", "Leeway"},
      {"Frsy", "Forestay"},
      {"TargetBs", "TargetBoatSpeed"},
      {"TargetTwa", "TargetTWA"},
      {"TargetVmg", "TargetVMG"},
      {"twa_targ", "TargetTWA"},
      {"AWA_ABS", "AWA_Abs"},
      {"TWA_ABS", "TWA_Abs"},
      {"start_pin_Lat", "Portlat"},
      {"start_pin_Lon", "Portlon"},
      {"start_cb_Lat", "Stbdlat"},
      {"start_cb_Lon", "Stbdlon"},
      {"Countdown_SecondsToZero", "TimeToGun"},
      {"RudderAngle", "Rudder"},
      {"TargetForestayLoad", "TargetForestay"},
      {"CurrentDir", "CurrentDirection"},
      {"CurrentRate", "CurrentSpeed"},
      {"TimeToKillTimeToLine", "TimeToBurn"},
  };
  return m;
}

const std::vector<std::string_view>& positionColumns() {
  static const std::vector<std::string_view> names = {"Lat", "Lon", "Portlat", "Portlon", "Stbdlat", "Stbdlon"};
  return names;
}

// ---------------------------------------------------------------- coordinates

double convertCoordinate(double ddmm) {
  // The split works on the absolute value because floor would push a negative one to the wrong
  // degree: -530 / 100 floors to -6, not -5. With it, -530 becomes 5 + 30 / 60 = 5.5 and, with the
  // sign restored, -5.5. NaN passes through as NaN.
  const double a = std::fabs(ddmm);
  const double degrees = std::floor(a / 100.0);
  const double value = degrees + (a - degrees * 100.0) / 60.0;
  return std::signbit(ddmm) ? -value : value;
}

double toDegreesMinutes(double degrees) {
  // Both parts carry the sign, so no separate sign step is needed: -5.5 gives -5 * 100 + -0.5 * 60
  // = -530.
  const double whole = std::trunc(degrees);
  return whole * 100.0 + (degrees - whole) * 60.0;
}

// Works in place and leaves no mark of having run, so call it once per table. It finds columns by
// metric name and must therefore follow applyMapping.
void convertCoordinates(LogTable& table) {
  for (auto name : positionColumns())
    if (auto* v = table.numOrNull(name))
      for (double& x : *v) x = convertCoordinate(x);
}

// ---------------------------------------------------------------- reading

void parseTime(LogTable& table, const std::string& fileName) {
  // TimeTodaySeconds takes precedence when both time columns are present; the choice also tells
  // rowTimeOfDayMs whether to read plain seconds or a clock time.
  const bool bySeconds = table.has("TimeTodaySeconds");
  const int timeCol = table.find(bySeconds ? "TimeTodaySeconds" : "jjlTIME");
  const int dateCol = table.find("jjlDATE");
  if (timeCol < 0 || dateCol < 0)
    throw FileFormatError(fmt::format("{}: Unsupported time column: the log has no {} column", fileName,
                                      dateCol < 0 ? "jjlDATE" : "jjlTIME"));
  std::map<Ymd, std::optional<Nanos>> midnights;
  for (std::size_t r = 0; r < table.rows(); ++r) {
    auto day = rowDate(table.columns[dateCol], r, fileName);
    auto ms = rowTimeOfDayMs(table.columns[timeCol], r, bySeconds, fileName);
    auto midnight = day ? midnightOf(*day, midnights) : std::nullopt;
    Nanos t = kNaT;
    // The builtin stores a wrapped sum even when it reports overflow, so t has to be reset to
    // kNaT. A missing date or time short-circuits the condition and leaves t at its initial kNaT.
    if (midnight && ms && __builtin_add_overflow(*midnight, static_cast<Nanos>(*ms) * 1'000'000, &t)) t = kNaT;
    table.index[r] = t;
  }
  table.indexKind = IndexKind::Instant;
}

namespace {

// Forestay load under its canonical name when the log has it only as a load column.
void forestayFromLoad(LogTable& table) {
  // Has to run after the mapping: by then a Frsy column already carries the name Forestay and
  // keeps priority over the load columns. Of those, the first numeric one in list order is copied.
  if (table.has("Forestay")) return;
  for (const char* name : {"ForestayLoad", "ForestayLoadPin"}) {
    if (const auto* v = table.numOrNull(name)) {
      table.set("Forestay", *v);
      return;
    }
  }
}

}  // namespace

LogTable readCSV(const FileHandle& handle, ParseContext* context) {
  const std::string file = fileNameOf(handle);
  CsvReadOptions opts;
  opts.sep = '\t';
  opts.skiprows = countPreambleLines(handle);
  opts.allowSubprocess = true;
  // parseTime builds the index from named columns, so the reader is told not to take one of them
  // as an index itself.
  opts.indexCol.kind = IndexCol::Never;
  LogTable t = wakelore::readCSV(handle, opts);
  const auto started = std::chrono::steady_clock::now();
  parseTime(t, file);
  // The order matters from here: convertCoordinates and forestayFromLoad both look for metric
  // names, which exist only once the mapping has been applied.
  applyMapping(t, colNameMapping(), {}, context, &handle);
  convertCoordinates(t);
  forestayFromLoad(t);
  geo::sanitizeDf(t);
  message(fmt::format("Analyzed timestamps and columns in {:.3f} sec", secondsSince(started)));
  return t;
}

// Relies on readCSV for everything up to the index, then treats that index as local time. A gun at
// 13:05 in a zone two hours ahead of UTC comes out as 11:05 UTC.
RaceInfo readStartFeatures(const FileHandle& handle, ParseContext* context, const ParseOptions& options) {
  const InputZone zone = inputZone(options);
  message(fmt::format("Interpreting Bravo StartFeatures files in timezone {}", zone.name));
  const LogTable t = readCSV(handle, context);
  Json races = Json::array();
  // A zone's offset moves a time by less than a day; times that close to the
  // ends of the representable range are not gun times.
  constexpr Nanos kLimit = std::numeric_limits<Nanos>::max() - 86400 * kNanosPerSecond;
  for (std::size_t r = 0; r < t.rows(); ++r) {
    if (t.index[r] > kLimit || t.index[r] < -kLimit) continue;
    const date::local_time<std::chrono::nanoseconds> wall{std::chrono::nanoseconds(t.index[r])};
    // When clocks go back, a wall time occurs twice and the earlier instant is taken. Naming a
    // choice also keeps the library from throwing on an ambiguous or skipped time.
    const Nanos gun = zone.zone->to_sys(wall, date::choose::earliest).time_since_epoch().count();
    Json race = {{"time", formatRaceInfoTime(gun)}, {"raceType", "Race"}};
    for (const char* key : {"Portlat", "Portlon", "Stbdlat", "Stbdlon"}) {
      const auto* v = t.numOrNull(key);
      // An absent column is filled with NaN, so each race gets the same four keys whatever columns
      // the file has.
      race[key] = valueToJson(v ? (*v)[r] : kNaN);
    }
    races.push_back(std::move(race));
  }
  return sanitizeRaceInfo(Json{{"races", std::move(races)}});
}

// ---------------------------------------------------------------- events

namespace {

// "14/May/2023 13:05:00.000" as UTC.
std::optional<Nanos> parseEventTime(std::string_view text) {
  static constexpr std::string_view kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                                 "July",    "August",   "September", "October", "November", "December"};
  const auto slash1 = text.find('/');
  // Each search runs only if the one before it succeeded; otherwise npos is passed along, so the
  // single test on blank covers all three separators. In the example they sit at 2, 6 and 11.
  const auto slash2 = slash1 == std::string_view::npos ? slash1 : text.find('/', slash1 + 1);
  const auto blank = slash2 == std::string_view::npos ? slash2 : text.find(' ', slash2 + 1);
  if (blank == std::string_view::npos) return std::nullopt;
  const auto day = digitsAt(text, 0, slash1);
  const std::string_view monthName = text.substr(slash1 + 1, slash2 - slash1 - 1);
  // The length test keeps longer years from being cut to four digits: in the example, 11 - 6 - 1 =
  // 4.
  const auto year = blank - slash2 - 1 == 4 ? digitsAt(text, slash2 + 1, 4) : std::nullopt;
  unsigned month = 0;
  // Month names must match in full and in case. No match leaves month at 0, which is rejected
  // below.
  for (unsigned m = 0; m < 12; ++m)
    if (monthName == kMonths[m]) month = m + 1;
  const std::string_view clock = text.substr(blank + 1);
  if (!day || slash1 == 0 || slash1 > 2 || !year || !month) return std::nullopt;
  if (clock.size() < 8 || clock[2] != ':' || clock[5] != ':') return std::nullopt;
  const auto h = digitsAt(clock, 0, 2), mi = digitsAt(clock, 3, 2);
  const auto s = parseNumber(clock.substr(6));
  if (!h || !mi || !s) return std::nullopt;
  const int hours = *h, minutes = *mi;
  const double seconds = *s;
  // Written as a negated range so that NaN fails as well. Seconds from 60 up to 61 are let
  // through, which leaves room for a leap second.
  if (!(seconds >= 0 && seconds < 61) || hours > 23 || minutes > 59) return std::nullopt;
  const Nanos timeOfDay = (Nanos(hours) * 3600 + Nanos(minutes) * 60) * kNanosPerSecond + secondsToNanos(seconds);
  return civilToNanos(*year, month, static_cast<unsigned>(*day), timeOfDay);
}

// Makes a missing attribute look the same as an empty one. Where that difference matters,
// eventComment calls xmlAttribute directly.
std::string attr(const char** attrs, std::string_view name) {
  auto v = xmlAttribute(attrs, name);
  return v ? std::string(*v) : std::string();
}

// A missing attribute fails like a malformed one. The exception is meant for startElement, which
// reports it and drops that one event while the rest of the document is still read.
Nanos requiredTime(const char** attrs, std::string_view name) {
  const std::string text = attr(attrs, name);
  auto t = parseEventTime(text);
  if (!t) throw FileFormatError(fmt::format("{} '{}' is not a time such as 14/May/2023 13:05:00.000", name,
                                            printableText(text)));
  return *t;
}

// The comment of an event: its name, object (with value), limit, then the free text.
std::string eventComment(const char** attrs) {
  // EVENTNAME "Tack", OBJECT "TWS", VARVALUE "12", LIMITVALUE "15" and COMMENTS "ok" give "Tack;
  // TWS=12; Limit=15; ok". The value appears only together with its object.
  std::string comment;
  if (auto name = attr(attrs, "EVENTNAME"); !name.empty()) comment += name + "; ";
  const std::string object = attr(attrs, "OBJECT");
  auto value = xmlAttribute(attrs, "VARVALUE");
  if (!object.empty()) comment += value ? fmt::format("{}={}; ", object, *value) : object + "; ";
  if (auto limit = xmlAttribute(attrs, "LIMITVALUE")) comment += fmt::format("Limit={}; ", *limit);
  // An event without free text is still an event: its comment is what came before.
  comment += attr(attrs, "COMMENTS");
  return comment;
}

// Gathers events while the parser walks the document. All it needs is in the attributes of the
// start tag, so end tags and element text are ignored.
class EventsHandler : public XmlStreamHandler {
 public:
  Json events = Json::array();

  void startElement(const QName& q, const char** attrs) override {
    // Compares the local name alone, so a namespace prefix on the element makes no difference.
    if (q.local != "Event") return;
    const std::string type = attr(attrs, "EVENTTYPE");
    if (type != "Single" && type != "Range") return;
    try {
      const bool range = type == "Range";
      const Nanos time = requiredTime(attrs, range ? "STARTDATETIME" : "THEDATETIME");
      Json e = {{"eventType", "Comment"}, {"time", formatRaceInfoTime(time)}, {"comment", eventComment(attrs)}};
      // A range is stored as start plus length in seconds: 13:05:00 to 13:05:30 gives 30. If the
      // end time is unreadable, this throws before the push, so no half-read range is kept.
      if (range) e["duration"] = nanosToSeconds(requiredTime(attrs, "ENDDATETIME") - time);
      events.push_back(std::move(e));
    } catch (const WakeloreError& err) {
      message(fmt::format("Skipping Bravo event: {}", err.what()));
    }
  }
  void endElement(const QName&, std::string_view) override {}
};

}  // namespace

RaceInfo readEventsXml(const FileHandle& handle, const ParseOptions&) {
  const std::string fileName = fileNameOf(handle);
  const std::string content = handle.readAll();
  EventsHandler handler;
  // Events gathered before a syntax error are discarded with the handler; a broken document fails
  // as a whole.
  if (!parseXmlStream(content, nullptr, handler, fileName))
    throw FileFormatError(fmt::format("{}: not a well-formed Bravo event XML document", fileName));
  return sanitizeRaceInfo(Json{{"events", std::move(handler.events)}});
}

}  // namespace wakelore::bravojjl

namespace wakelore::bravopsql {

const ColumnMapping& colNameMapping() {
  static const ColumnMapping m = {
      {"AWA", "AWA"},
      {"AWS", "AWS"},
      {"BS", "BoatSpeed"},
      {"BSPERCENTAGE", "BoatSpeedPercOfTarget", 100.0},
      {"COG", "COG"},
      {"CURRENTDIRECTION", "CurrentDirection"},
      {"CURRENTSPEED", "CurrentSpeed"},
      {"FORESTAYLOAD", "Forestay"},
      {"HDG", "Heading"},
      {"HEAVE", "Heave"},
      {"HEEL", "Heel"},
      {"HEELRATE", "HeelRate"},
      {"LAT", "Lat"},
      {"LON", "Lon"},
      {"LWY", "Leeway"},
      {"RIDEHEIGHT", "RideHeight"},
      {"SOG", "SOG"},
      {"SOW", "SOW"},
      {"TARGETBS", "TargetBoatSpeed"},
      {"TARGETHEEL", "TargetHeel"},
      {"TARGETRIDEHEIGHT", "TargetRideHeight"},
      {"TARGETTRIM", "TargetTrim"},
      {"TARGETTWA", "TargetTWA"},
      {"TARGETVMG", "TargetVMG"},
      {"TRIM", "Trim"},
      {"TRIMRATE", "TrimRate"},
      {"TWA", "TWA"},
      {"TWD", "TWD"},
      {"TWS", "TWS"},
      {"VMG", "VMG"},
      {"VMGPERCENTAGE", "VMGPercOfTarget"},
      {"YAW", "Yaw"},
      {"RUDDERRAKEANGLE", "RudderRakeAngle"},
  };
  return m;
}

// Differs from the log reader above in having no preamble to skip, one column holding date and
// time together, and no ddmm.mmmm conversion of positions.
LogTable readCSV(const FileHandle& handle, ParseContext* context) {
  const std::string file = handle.getName().value_or(handle.path);
  CsvReadOptions opts;
  opts.sep = ',';
  LogTable t = wakelore::readCSV(handle, opts);
  const auto started = std::chrono::steady_clock::now();
  if (!t.has("SECONDSMIDNIGHT") || !t.has("THEDATETIME"))
    throw FileFormatError(fmt::format("{}: a Bravo database export needs the columns THEDATETIME and SECONDSMIDNIGHT",
                                      file));
  const int at = t.find("THEDATETIME");
  // This reference points into t.columns and is good only while the columns stay put. The loop
  // writes nothing but t.index, and the mapping comes after it.
  const Column& when = t.columns[at];
  for (std::size_t r = 0; r < t.rows(); ++r) {
    std::optional<ParsedDateTime> p;
    if (when.isText() && when.texts()[r]) p = parseDateTimeText(*when.texts()[r], DateOrder::YMD);
    // A text without an offset is UTC already; one with an offset was converted by the parser.
    t.index[r] = p && p->hasDate ? p->value : kNaT;
  }
  t.indexKind = IndexKind::Instant;
  applyMapping(t, colNameMapping(), {}, context, &handle);
  geo::sanitizeDf(t);
  message(fmt::format("Analyzed timestamps and columns in {:.3f} sec",
                      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count()));
  return t;
}

}  // namespace wakelore::bravopsql
