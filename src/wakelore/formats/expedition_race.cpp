// Expedition mark lists and event logs as race information.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>

#include <date/tz.h>
#include <fmt/format.h>

#include "wakelore/core/errors.h"
#include "wakelore/core/messages.h"
#include "wakelore/core/time.h"
#include "wakelore/formats/expedition.h"
#include "wakelore/input/csvgeneric.h"
#include "wakelore/input/csvutils.h"
#include "wakelore/input/csvparse.h"
#include "wakelore/input/sniff.h"

namespace wakelore::expedition {

namespace {

// Turns parsed tables into JSON lists that leave through sanitizeRaceInfo. The two mark readers go
// row by row and drop rows lacking a coordinate. The event reader finds the header, parses all
// times in one go, optionally shifts them from a named zone to UTC and merges in the sailing
// ranges it is given. It then walks the rows once, carrying the previous row's time, the sails in
// use and an open test start. Sail changes gather in a separate context and join the other events
// only after that walk, so it has to finish first.
constexpr Nanos kDayNanos = 86400 * kNanosPerSecond;
constexpr Nanos kHourNanos = 3600 * kNanosPerSecond;

// The cell as text: text as it is, numbers in their shortest form; nothing when missing or empty.
std::optional<std::string> cellText(const LogTable& t, std::string_view column, std::size_t row) {
  int pos = t.find(column);
  if (pos < 0) return std::nullopt;
  const Column& c = t.columns[pos];
  if (c.isText()) {
    const auto& v = c.texts()[row];
    if (!v || v->empty()) return std::nullopt;
    return v;
  }
  double x = c.numbers()[row];
  if (std::isnan(x)) return std::nullopt;
  return fmt::format("{}", x);
}

// A missing column, a missing cell and text that is no number all give NaN, so callers need only
// one isnan check.
double cellNumber(const LogTable& t, std::string_view column, std::size_t row) {
  int pos = t.find(column);
  if (pos < 0) return kNaN;
  const Column& c = t.columns[pos];
  if (c.isNumeric()) return c.numbers()[row];
  const auto& v = c.texts()[row];
  if (!v) return kNaN;
  return parseNumber(*v).value_or(kNaN);
}

std::string trimmed(std::string_view s) { return std::string(trimSpace(s)); }

// Runs of whitespace count as one separator and blanks at either end vanish, so no token is ever
// empty and the token count can be checked directly.
std::vector<std::string> splitBlanks(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    std::size_t j = i;
    while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// Unlike cellNumber, this throws on unreadable text; `what` only names the part in the message.
double toNumber(std::string_view s, std::string_view what) {
  auto v = parseNumber(s);
  if (!v) throw WakeloreError(fmt::format("invalid {} '{}'", what, s));
  return *v;
}

// "37 48.125'n 122 25.500'w": degrees, minutes plus two characters ending in the hemisphere letter.
std::optional<std::pair<double, double>> decodePosition(const std::string& text) {
  if (text.size() <= 10) return std::nullopt;
  auto tok = splitBlanks(text);
  // A minutes token needs three characters because two are cut off below and at least one digit
  // has to remain.
  if (tok.size() != 4 || tok[1].size() < 3 || tok[3].size() < 3) return std::nullopt;
  auto part = [](const std::string& deg, const std::string& minTok, char positive) -> std::optional<double> {
    auto d = parseNumber(deg);
    // "48.125'n" loses its last two characters and leaves 48.125, so with 37 degrees the latitude
    // is 37 + 48.125/60 = 37.802083; "122 25.500'w" gives -122.425.
    auto m = parseNumber(std::string_view(minTok).substr(0, minTok.size() - 2));
    if (!d || !m) return std::nullopt;
    return (*d + *m / 60.0) * (minTok.back() == positive ? 1.0 : -1.0);
  };
  auto lat = part(tok[0], tok[1], 'n');
  auto lon = part(tok[2], tok[3], 'e');
  if (!lat || !lon) return std::nullopt;
  return std::make_pair(*lat, *lon);
}

Json timedEvent(Nanos t, std::string_view type) {
  Json e = Json::object();
  e["time"] = formatRaceInfoTime(t);
  e["eventType"] = std::string(type);
  return e;
}

// Sets userEntry to false on the start and stop events, which the other timed events do not carry.
Json sailingEvent(Nanos t, std::string_view type) {
  Json e = timedEvent(t, type);
  e["userEntry"] = false;
  return e;
}

// Converts a local clock reading to UTC. A reading that occurs twice when clocks go back takes the
// earlier instant; without the `choose` argument the library would throw for such readings and for
// those skipped when clocks go forward.
Nanos wallClockToUtc(Nanos wall, const date::time_zone* zone) {
  using namespace std::chrono;
  date::local_time<nanoseconds> local{nanoseconds(wall)};
  return zone->to_sys(local, date::choose::earliest).time_since_epoch().count();
}

// The sailing-range rows fill this by position, with time first and comment last, so reordering
// the fields would put their marker text in the wrong one.
struct EventRow {
  Nanos time = kNaT;
  std::optional<std::string> foresail, mainsail, staysail, position, comment;
};

}  // namespace

// The last character gives the hemisphere in either case, and the rest must hold exactly one
// blank: "37 48.125N" splits into 37 and 48.125 and yields 37.802083. A blank before the letter,
// as in "37 48.125 N", is a second one and throws.
double parseCoordinate(const std::optional<std::string>& textIn) {
  if (!textIn) return kNaN;
  std::string text = trimmed(*textIn);
  if (text.empty()) return kNaN;
  char hemi = static_cast<char>(std::tolower(static_cast<unsigned char>(text.back())));
  double sign = (hemi == 'n' || hemi == 'e') ? 1.0 : -1.0;
  std::string_view rest = std::string_view(text).substr(0, text.size() - 1);
  std::size_t blank = rest.find(' ');
  if (blank == std::string_view::npos || rest.find(' ', blank + 1) != std::string_view::npos)
    throw WakeloreError(fmt::format("Invalid coordinate '{}'", text));
  return (toNumber(rest.substr(0, blank), "degrees") + toNumber(rest.substr(blank + 1), "minutes") / 60.0) * sign;
}

namespace {

// A mark of a marks file: position, name and one more text field (null when missing).
Json markEntry(double lat, double lon, const std::optional<std::string>& name, const char* key,
               const std::optional<std::string>& value) {
  Json m = Json::object();
  m["lat"] = lat;
  m["lon"] = lon;
  m["name"] = name ? Json(*name) : Json(nullptr);
  m[key] = value ? Json(*value) : Json(nullptr);
  return m;
}

}  // namespace

RaceInfo readMarks(FileHandle& handle, ParseContext*) {
  CsvReadOptions o;
  o.sep = ',';
  o.encoding = TextEncoding::Latin1;
  // There is no header line to read, so the names are supplied here and the lookups below depend
  // on their order matching the file's columns.
  o.header = false;
  o.names = std::vector<std::string>{"name", "lat", "lon", "folder", "radius", "other"};
  o.indexCol.kind = IndexCol::Never;
  o.verbose = false;
  LogTable t = wakelore::readCSV(handle, o);
  Json marks = Json::array();
  for (std::size_t r = 0; r < t.rows(); ++r) {
    double lat = cellNumber(t, "lat", r), lon = cellNumber(t, "lon", r);
    if (std::isnan(lat) || std::isnan(lon)) continue;
    auto name = cellText(t, "name", r);
    // A missing name equals neither letter, so it stays missing and is written as null.
    if (name == "P") name = "Pin";
    else if (name == "S") name = "RC";
    marks.push_back(markEntry(lat, lon, name, "folder", cellText(t, "folder", r)));
  }
  return sanitizeRaceInfo(Json{{"marks", std::move(marks)}});
}

// A missing coordinate only skips its row, but a malformed one ends the whole read with an error
// naming the file and the row. A plain decimal such as 37.8 counts as malformed, since it has no
// blank between degrees and minutes.
RaceInfo readMarksHeaders(FileHandle& handle, ParseContext*) {
  CsvReadOptions o;
  o.sep = ',';
  o.encoding = TextEncoding::Latin1;
  o.indexCol.kind = IndexCol::Never;
  o.verbose = false;
  LogTable t = wakelore::readCSV(handle, o);
  Json marks = Json::array();
  for (std::size_t r = 0; r < t.rows(); ++r) {
    double lat, lon;
    try {
      lat = parseCoordinate(cellText(t, "Latitude", r));
      lon = parseCoordinate(cellText(t, "Longitude", r));
    } catch (const WakeloreError& e) {
      throw FileFormatError(fmt::format("{}: mark on row {}: {}", handle.nameOrEmpty(), r + 1, e.what()));
    }
    if (std::isnan(lat) || std::isnan(lon)) continue;
    marks.push_back(markEntry(lat, lon, cellText(t, "Mark", r), "comment", cellText(t, "Comment", r)));
  }
  return sanitizeRaceInfo(Json{{"marks", std::move(marks)}});
}

RaceInfo readEventsTxt(FileHandle& handle, const ParseOptions& options,
                       const std::vector<geo::TimeRange>& sailRanges) {
  const std::string raw = handle.readAll();
  // Line ends are kept so that the sizes of skipped lines add up to a byte offset into `raw`. The
  // lines are views, so `raw` has to outlive them.
  std::vector<std::string_view> lines = splitLinesKeepEnds(raw);
  if (lines.empty()) throw FileFormatError(fmt::format("{}: Expected header line", handle.nameOrEmpty()));
  std::span<const std::string_view> sniffLines(lines.data(), std::min(lines.size(), kSniffLines));
  CsvFormat format = detectCsvFormat(sniffLines);
  // Clamped to the last line so that lines[skip] is always valid.
  std::size_t skip = std::min(format.skipLines, lines.size() - 1);
  std::size_t offset = 0;
  for (std::size_t i = 0; i < skip; ++i) offset += lines[i].size();
  std::string_view headerLine = lines[skip];
  while (!headerLine.empty() && (headerLine.back() == '\n' || headerLine.back() == '\r')) headerLine.remove_suffix(1);
  // The header alone sets the column count handed to the reader; SIZE_MAX leaves this split
  // without a limit.
  const std::size_t columns = splitBoundedLine(headerLine, format.sep, SIZE_MAX).size();

  // The copy starts at the header line, and it takes over the path because it is a new handle.
  BytesFileHandle body(raw.substr(offset));
  body.path = handle.path;
  CsvReadOptions o;
  o.sep = format.sep;
  o.encoding = TextEncoding::Latin1;
  LogTable t = readCSVMaxCols(body, columns, o);
  // Columns are looked up by exact name, so blanks around a header name would hide it.
  for (auto& c : t.columns) c.name = trimmed(c.name);
  const int timePos = t.find("Time");
  if (timePos < 0) throw FileFormatError(fmt::format("{}: Expected a \"Time\" column", handle.nameOrEmpty()));

  // Rows without a time are dropped; times are read in the date order the texts suggest.
  std::vector<std::size_t> kept;
  // Runs parallel to `kept`: entry k is the time text of table row kept[k].
  TextData timeTexts;
  bool ampm = false;
  for (std::size_t r = 0; r < t.rows(); ++r) {
    auto text = cellText(t, "Time", r);
    if (!text) continue;
    std::string tt = trimmed(*text);
    // A single time ending in AM or PM makes the whole file month-first, unless the dateformat
    // option says otherwise.
    if (tt.ends_with("AM") || tt.ends_with("PM")) ampm = true;
    kept.push_back(r);
    timeTexts.push_back(tt);
  }
  DateOrder order = ampm ? DateOrder::MDY : DateOrder::Auto;
  if (auto df = options.opt<std::string>("dateformat")) {
    std::string upper = *df;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    auto parsed = dateOrderFromText(upper);
    if (!parsed) throw WakeloreError(fmt::format("Unknown date format '{}'", *df));
    order = *parsed;
  }
  std::vector<Nanos> times = parseDateCol(Column("Time", std::move(timeTexts)), order);

  if (auto zoneName = options.opt<std::string>("inputTimeZone")) {
    const date::time_zone* zone = nullptr;
    try {
      zone = date::locate_zone(*zoneName);
    } catch (const std::exception&) {
      throw WakeloreError("Unknown time zone '" + *zoneName + "'");
    }
    message(fmt::format("Interpreting Expedition Event TXT files in timezone {}", *zoneName));
    // Unreadable times stay kNaT so that the row loop can report them.
    for (Nanos& x : times)
      if (x != kNaT) x = wallClockToUtc(x, zone);
  }

  std::vector<EventRow> rows;
  for (std::size_t k = 0; k < kept.size(); ++k) {
    std::size_t r = kept[k];
    EventRow row;
    row.time = times[k];
    row.foresail = cellText(t, "Foresail", r);
    row.mainsail = cellText(t, "Mainsail", r);
    row.staysail = cellText(t, "Staysail", r);
    row.position = cellText(t, "Position", r);
    row.comment = cellText(t, "Comment", r);
    rows.push_back(std::move(row));
  }
  // Given ranges become ordinary rows with marker comments and pass through the same branches as
  // logged ones.
  for (const auto& range : sailRanges) {
    rows.push_back({range.start, {}, {}, {}, {}, std::string("StartSailing")});
    rows.push_back({range.end, {}, {}, {}, {}, std::string("StopSailing")});
  }
  // The stable sort keeps log rows ahead of range rows with the same time. Without ranges the rows
  // stay in file order.
  if (!sailRanges.empty())
    std::stable_sort(rows.begin(), rows.end(), [](const EventRow& a, const EventRow& b) { return a.time < b.time; });

  SailChangeContext sails;
  Json events = Json::array(), marks = Json::array(), races = Json::array();
  // `prev` is the time of the last row handled without an error; `testStart` is set only while a
  // test is open.
  std::optional<Nanos> prev, testStart;
  auto lastIsStop = [&] { return !events.empty() && events.back().value("eventType", "") == "StopSailing"; };

  for (const EventRow& row : rows) {
    // An exception costs only the rest of its own row: it is reported and the loop goes on. Events
    // already added by that row remain, and `prev` is not advanced.
    try {
      if (row.time == kNaT) throw WakeloreError("Time could not be read");
      const Nanos t0 = row.time;
      // Without given ranges, sailing periods are inferred: the first row opens one, and a gap of
      // more than 24 hours splits two. Rows exactly 24 hours apart stay together. Nothing is
      // inferred when the latest event is already a StopSailing.
      if (sailRanges.empty() && (!prev || t0 - *prev > kDayNanos) && !lastIsStop()) {
        if (prev) {
          // The old period ends at the last row before the gap, not at the current one, and its
          // sails come down before this row's sails go up.
          sails.allSailsDown(*prev);
          events.push_back(sailingEvent(*prev, "StopSailing"));
        }
        events.push_back(sailingEvent(t0, "StartSailing"));
      }
      // Only filled cells are passed on, so a row without sail names makes no sailsUp call.
      std::vector<SailChangeContext::Sail> up;
      if (row.foresail) up.push_back({"Foresail", *row.foresail});
      if (row.mainsail) up.push_back({"Main", *row.mainsail});
      if (row.staysail) up.push_back({"Staysail", *row.staysail});
      if (!up.empty()) sails.sailsUp(t0, up, true, true);

      std::optional<std::pair<double, double>> pos;
      if (row.position) pos = decodePosition(*row.position);

      if (row.comment) {
        const std::string c = trimmed(*row.comment);
        if (c.ends_with("ping") || c == "MOB") {
          // A decoded position yields both a mark and a comment event such as "ping @
          // 37.802083/-122.425000". Otherwise the position text is kept as logged.
          if (pos) {
            Json m = Json::object();
            m["time"] = formatRaceInfoTime(t0);
            m["name"] = *row.comment;
            m["lat"] = pos->first;
            m["lon"] = pos->second;
            marks.push_back(std::move(m));
            Json e = timedEvent(t0, "Comment");
            e["comment"] = fmt::format("{} @ {:.6f}/{:.6f}", *row.comment, pos->first, pos->second);
            events.push_back(std::move(e));
          } else {
            Json e = timedEvent(t0, "Comment");
            e["comment"] = row.position ? fmt::format("{} @ {}", *row.comment, *row.position) : *row.comment;
            events.push_back(std::move(e));
          }
        } else if (std::string_view(trimSpace(*row.comment)).starts_with("Start gun")) {
          events.push_back(timedEvent(t0, "Gun"));
        } else if (c == "StartSailing") {
          // Sails left from before are lowered at the previous row's time; with no previous row,
          // one hour before the start stands in.
          sails.allSailsDown(prev ? *prev : t0 - kHourNanos);
          events.push_back(sailingEvent(t0, "StartSailing"));
        } else if (c == "StopSailing") {
          sails.allSailsDown(t0);
          events.push_back(sailingEvent(t0, "StopSailing"));
        } else if (c == "Test_Start") {
          // A second Test_Start before any Test_End replaces the first.
          testStart = t0;
        } else if (c == "Test_End") {
          // An end without an open start is ignored. A test from 10:00:00 to 10:05:30 becomes a
          // race of 330 seconds.
          if (testStart) {
            races.push_back(Json{{"time", formatRaceInfoTime(*testStart)},
                                 {"raceDuration", nanosToSeconds(t0 - *testStart)},
                                 {"raceType", "Training"}});
            testStart.reset();
          }
        } else {
          Json e = timedEvent(t0, "Comment");
          e["comment"] = *row.comment;
          events.push_back(std::move(e));
        }
      }
      prev = t0;
    } catch (const std::exception& e) {
      message(fmt::format("Error reading event row at {} in {}: {}",
                          row.time == kNaT ? std::string("n/a") : formatRaceInfoTime(row.time),
                          handle.nameOrEmpty(), e.what()));
    }
  }
  // The last period has no later row to close it, so it ends at the last handled time. With given
  // ranges the StopSailing rows already do this, and only the sails are lowered.
  if (prev) {
    sails.allSailsDown(*prev);
    if (sailRanges.empty()) events.push_back(sailingEvent(*prev, "StopSailing"));
  }
  // A test that was never ended is given a length of 300 seconds.
  if (testStart)
    races.push_back(Json{{"time", formatRaceInfoTime(*testStart)}, {"raceDuration", 300.0}, {"raceType", "Training"}});

  // During the walk every headsail goes in as "Foresail"; here the name decides the final type.
  // "A2" becomes a Spinnaker, while "J1" or an empty name becomes a Jib. These events are appended
  // behind the others, so the list need not be in time order.
  for (Json e : sails.events) {
    if (e.contains("sails") && e["sails"].is_array())
      for (Json& s : e["sails"])
        if (s.value("type", "") == "Foresail") {
          std::string name = s.value("name", "");
          s["type"] = (!name.empty() && (name[0] == 'a' || name[0] == 'A')) ? "Spinnaker" : "Jib";
        }
    events.push_back(std::move(e));
  }
  return sanitizeRaceInfo(Json{{"events", std::move(events)}, {"marks", std::move(marks)}, {"races", std::move(races)}});
}

}  // namespace wakelore::expedition
