// The two logger exports that carry race information rather than a log:
// MarkSetBot's commanded buoy positions and Sailmon's pings and starts.
#include <algorithm>
#include <cmath>
#include <map>
#include <tuple>

#include <fmt/format.h>

#include "wakelore/core/errors.h"
#include "wakelore/core/messages.h"
#include "wakelore/core/time.h"
#include "wakelore/formats/mapped.h"
#include "wakelore/input/csvutils.h"

namespace wakelore::mapped {

namespace {

// Position of the first column whose name contains the fragment, case included, or -1.
int findContaining(const LogTable& t, std::string_view fragment) {
  for (std::size_t i = 0; i < t.columns.size(); ++i)
    if (t.columns[i].name.find(fragment) != std::string::npos) return static_cast<int>(i);
  return -1;
}

// Reads a cell as text whatever the column's type. A column of -1, meaning not found, gives
// nothing, so callers can pass on a failed lookup unchecked.
std::optional<std::string> textAt(const LogTable& t, int column, std::size_t row) {
  if (column < 0) return std::nullopt;
  const Column& c = t.columns[column];
  if (c.isText()) return c.texts()[row];
  const double v = c.numbers()[row];
  return std::isnan(v) ? std::nullopt : std::optional(fmt::format("{}", v));
}

// Goes through the text form, so numbers stored in a text column are read as well; anything else
// is NaN.
double numberAt(const LogTable& t, int column, std::size_t row) {
  const auto text = textAt(t, column, row);
  const auto v = text ? parseNumber(*text) : std::nullopt;
  return v ? *v : kNaN;
}

// A date-time text as an instant (UTC unless the text says otherwise), or nothing.
std::optional<Nanos> instantOf(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const auto parsed = parseDateTimeText(*text);
  if (!parsed || !parsed->hasDate || parsed->value == kNaT) return std::nullopt;
  return parsed->value;
}

// Key for one commanded position of one buoy. The ordering is valid only without NaN coordinates,
// which readMarkSetBot filters out before inserting.
struct Commanded {
  double lat, lon;
  std::string buoy;
  bool operator<(const Commanded& o) const { return std::tie(lat, lon, buoy) < std::tie(o.lat, o.lon, o.buoy); }
};

// The time text of each row: the race-info form when every present date reads, else the texts as they are.
std::vector<std::optional<std::string>> markSetBotTimes(const LogTable& t, int dateColumn) {
  std::vector<std::optional<std::string>> texts(t.rows()), times(t.rows());
  bool failed = false;
  for (std::size_t r = 0; r < t.rows(); ++r) {
    texts[r] = textAt(t, dateColumn, r);
    const auto instant = instantOf(texts[r]);
    if (texts[r] && !instant) failed = true;
    if (instant) times[r] = formatRaceInfoTime(*instant);
  }
  if (!failed) return times;
  message("Could not parse the dates of the MarkSetBot file; the texts are kept");
  return texts;
}

Json markOf(const Commanded& at, bool named, const std::optional<std::string>& time) {
  Json mark{{"lat", at.lat}, {"lon", at.lon}};
  if (named) mark["name"] = at.buoy;
  if (time) mark["time"] = *time;
  return mark;
}

}  // namespace

// Reduces repeated commands to one mark per position and buoy. Latitude and longitude columns are
// required, while buoy and date are optional and merely leave out the name or time.
RaceInfo readMarkSetBot(FileHandle& handle) {
  const LogTable t = readCSV(handle, commaSeparated());
  const int lat = findContaining(t, "Lat Commanded"), lon = findContaining(t, "Long Commanded");
  const int buoy = findContaining(t, "Buoy"), date = findContaining(t, "Date");
  if (lat < 0 || lon < 0) throw FileFormatError("Could not find lat/lon columns in CSV file");
  const auto times = date >= 0 ? markSetBotTimes(t, date) : std::vector<std::optional<std::string>>(t.rows());
  std::map<Commanded, std::optional<std::string>> earliest;
  for (std::size_t r = 0; r < t.rows(); ++r) {
    const Commanded at{numberAt(t, lat, r), numberAt(t, lon, r), textAt(t, buoy, r).value_or("")};
    if (std::isnan(at.lat) || std::isnan(at.lon)) continue;
    auto [it, added] = earliest.emplace(at, times[r]);
    // Keeps the smallest time text seen for this key. A row without a time never replaces one, but
    // a time does fill an entry that had none.
    if (!added && times[r] && (!it->second || *times[r] < *it->second)) it->second = times[r];
  }
  Json marks = Json::array();
  for (const auto& [at, time] : earliest) marks.push_back(markOf(at, buoy >= 0, date >= 0 ? time : std::nullopt));
  // The map yields marks by position, so they are reordered by name and then time. A missing name
  // or time counts as empty text and sorts first; ties keep their position order.
  std::stable_sort(marks.begin(), marks.end(), [](const Json& a, const Json& b) {
    const auto key = [](const Json& m) {
      return std::pair{m.value("name", std::string()), m.value("time", std::string())};
    };
    return key(a) < key(b);
  });
  return sanitizeRaceInfo(Json{{"marks", std::move(marks)}}, false);
}

namespace {

std::string pingName(const std::string& value) {
  if (value == "PIN") return "Pin";
  if (value == "SHIP") return "RC";
  return value;
}

}  // namespace

// Sorts rows by type: pings become marks and race starts become Gun events, while other types are
// ignored. Without a value column the mark's name is empty, and a missing coordinate goes on to
// sanitizeRaceInfo as NaN.
RaceInfo readSailmonEvents(FileHandle& handle) {
  const LogTable t = readCSV(handle, commaSeparated());
  const int time = t.find("time"), type = t.find("type"), value = t.find("value");
  if (time < 0 || type < 0) throw FileFormatError("Missing the time or type column");
  Json events = Json::array(), marks = Json::array();
  for (std::size_t r = 0; r < t.rows(); ++r) {
    const auto at = instantOf(textAt(t, time, r));
    const std::string kind = textAt(t, type, r).value_or("");
    if (!at) continue;  // an event cannot be placed without its time
    if (kind == "ping")
      marks.push_back(Json{{"time", formatRaceInfoTime(*at)},
                           {"lat", numberAt(t, t.find("latitude"), r)},
                           {"lon", numberAt(t, t.find("longitude"), r)},
                           {"name", pingName(textAt(t, value, r).value_or(""))}});
    else if (kind == "startRace" || kind == "racestart")
      events.push_back(Json{{"eventType", "Gun"}, {"time", formatRaceInfoTime(*at)}});
  }
  return sanitizeRaceInfo(Json{{"events", std::move(events)}, {"marks", std::move(marks)}});
}

}  // namespace wakelore::mapped
