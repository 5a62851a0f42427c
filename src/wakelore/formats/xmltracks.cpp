/*
 * Gathers track points and waypoints while an XML track is read, then turns them into a log table
 * and race information. A handler opens a record, fills it with numbers and a time, and a flush
 * hands it to RecordSet::addRow, which stores the values column by column. Metrics travel as
 * integer ids that index the handler's list of names, so tableFromRecords needs the names of the
 * same handler that filled the set. Marks follow a similar path of open, fill and flush, but end
 * in a plain list.
 */
#include "wakelore/formats/xmltracks.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "wakelore/core/errors.h"
#include "wakelore/core/messages.h"
#include "wakelore/input/handles.h"

namespace wakelore {

void RecordSet::addRow(Nanos time, std::string_view timeText, bool timeParsed,
                       const std::vector<std::pair<int, double>>& values) {
  if (!firstTimeText) firstTimeText = std::string(timeText);
  if (!timeParsed && !firstBadTimeText) firstBadTimeText = std::string(timeText);
  // rows() counts times, so the time is pushed last and r stays the index of the new row
  // throughout. A metric first seen here is given r missing values for the earlier rows: with two
  // rows stored, its column starts as NaN, NaN and then receives this row's entry.
  std::size_t r = rows();
  for (const auto& [id, v] : values) {
    if (static_cast<std::size_t>(id) >= positionOfId.size()) positionOfId.resize(static_cast<std::size_t>(id) + 1, -1);
    if (positionOfId[static_cast<std::size_t>(id)] < 0) {
      positionOfId[static_cast<std::size_t>(id)] = static_cast<int>(columns.size());
      order.push_back(id);
      columns.emplace_back(r, kNaN);
    }
  }
  // Every column grows by one NaN before the values are written, so a metric missing from this
  // record still keeps its column as long as times.
  for (auto& c : columns) c.push_back(kNaN);
  for (const auto& [id, v] : values) columns[static_cast<std::size_t>(positionOfId[static_cast<std::size_t>(id)])][r] = v;
  times.push_back(time);
}

void RecordSet::append(RecordSet&& other) {
  if (other.empty()) return;
  if (empty() && columns.empty()) {
    *this = std::move(other);
    return;
  }
  std::size_t r0 = rows();
  std::size_t n = other.rows();
  for (int id : other.order) {
    if (static_cast<std::size_t>(id) >= positionOfId.size()) positionOfId.resize(static_cast<std::size_t>(id) + 1, -1);
    if (positionOfId[static_cast<std::size_t>(id)] < 0) {
      positionOfId[static_cast<std::size_t>(id)] = static_cast<int>(columns.size());
      order.push_back(id);
      columns.emplace_back(r0, kNaN);
    }
  }
  // Columns are matched by id because the same metric may sit at different positions in the two
  // sets. If this set has ids 0 and 1 over three rows and the other has 1 and 4 over two, id 4
  // gets three NaN and then two values, id 1 is joined, and id 0 is padded to five rows.
  for (int id : order) {
    auto& col = columns[static_cast<std::size_t>(positionOfId[static_cast<std::size_t>(id)])];
    bool inOther = static_cast<std::size_t>(id) < other.positionOfId.size() &&
                   other.positionOfId[static_cast<std::size_t>(id)] >= 0;
    if (inOther) {
      const auto& src = other.columns[static_cast<std::size_t>(other.positionOfId[static_cast<std::size_t>(id)])];
      col.insert(col.end(), src.begin(), src.end());
    } else {
      col.resize(r0 + n, kNaN);
    }
  }
  times.insert(times.end(), other.times.begin(), other.times.end());
  if (!firstTimeText) firstTimeText = std::move(other.firstTimeText);
  if (!firstBadTimeText) firstBadTimeText = std::move(other.firstBadTimeText);
  other = RecordSet{};
}

BaseRecordTextHandler::BaseRecordTextHandler(bool checkTimes, bool requirePosition, bool reopenAfterFlush)
    : checkTimes_(checkTimes), requirePosition_(requirePosition), reopenAfterFlush_(reopenAfterFlush) {
  // Registered in the body because metricNames_ is declared after latId_ and lonId_ and would not
  // yet exist in the initialiser list. Being the first names, they get ids 0 and 1.
  latId_ = metricId("Lat");
  lonId_ = metricId("Lon");
}

int BaseRecordTextHandler::metricId(std::string_view metric) {
  for (std::size_t i = 0; i < metricNames_.size(); ++i)
    if (metricNames_[i] == metric) return static_cast<int>(i);
  // The id is the index of the name, so names may only be added at the end; otherwise ids already
  // stored in records would point to other metrics.
  metricNames_.emplace_back(metric);
  return static_cast<int>(metricNames_.size() - 1);
}

void BaseRecordTextHandler::startRecord() {
  record_.hasTime = false;
  record_.timeParsed = false;
  record_.instant = kNaT;
  record_.timeText.clear();
  record_.values.clear();
  recordOpen_ = true;
}

bool BaseRecordTextHandler::recordHasValue(int id) const {
  if (!recordOpen_) return false;
  for (const auto& kv : record_.values)
    if (kv.first == id) return true;
  return false;
}

void BaseRecordTextHandler::addRecordNumber(int id, double value) {
  if (!recordOpen_) return;
  // A repeated metric replaces its earlier value in the open record instead of adding a second
  // entry.
  for (auto& kv : record_.values) {
    if (kv.first == id) {
      kv.second = value;
      return;
    }
  }
  record_.values.emplace_back(id, value);
}

void BaseRecordTextHandler::setRecordTime(std::string_view text, const std::optional<ParsedDateTime>& parsed) {
  if (!recordOpen_) return;
  record_.hasTime = true;
  record_.timeText.assign(text);
  record_.timeParsed = parsed.has_value();
  record_.instant = parsed ? parsed->value : kNaT;
}

void BaseRecordTextHandler::addRecordValue(std::string_view metric, std::optional<std::string_view> text,
                                           double (*convert)(double)) {
  if (!recordOpen_ || !text) return;
  if (metric == "time") {
    auto parsed = parseXmlDateTime(*text);
    // A refused text leaves the record's time as it was. If there was none, flushRecord later
    // finds the record without a time and does not store it.
    if (!parsed && checkTimes_) {
      warn("Warning: could not parse date '{}', skipping", printableText(*text));
      return;
    }
    setRecordTime(*text, parsed);
    return;
  }
  auto v = parseXmlNumber(*text);
  if (!v) {
    warn("Warning: could not parse number for {} = '{}', skipping", metric, printableText(*text));
    return;
  }
  addRecordNumber(metricId(metric), convert ? convert(*v) : *v);
}

void BaseRecordTextHandler::flushRecord(std::string_view element) {
  if (!recordOpen_) return;
  if (!record_.hasTime) {
    warn("Warning: found {} element without time, skipping", element);
    return;
  }
  if (requirePosition_ && (!recordHasValue(latId_) || !recordHasValue(lonId_))) {
    warn("Warning: found {} element without lat/lon, skipping", element);
    return;
  }
  flushRecordInternal();
}

// Stores the record without the checks of flushRecord, so a direct call can add a row that has no
// time or position.
void BaseRecordTextHandler::flushRecordInternal() {
  records.addRow(record_.instant, record_.timeText, record_.timeParsed, record_.values);
  if (reopenAfterFlush_) {
    startRecord();
  } else {
    recordOpen_ = false;
  }
}

void BaseRecordTextHandler::startMark(std::optional<std::string_view> lat, std::optional<std::string_view> lon) {
  // An open mark that was not flushed is discarded here. markOpen_ must be set before the values
  // are added, since addMarkValue ignores them while no mark is open.
  mark_ = TrackMark{};
  markOpen_ = true;
  addMarkValue("lat", lat);
  addMarkValue("lon", lon);
}

void BaseRecordTextHandler::addMarkValue(std::string_view key, std::optional<std::string_view> text) {
  if (!markOpen_ || !text) return;
  if (key == "time") {
    auto parsed = parseXmlDateTime(*text);
    if (!parsed) {
      warn("Warning: could not parse date '{}', skipping", printableText(*text));
      return;
    }
    mark_.time = formatIsoMicros(parsed->value);
  } else if (key == "lat" || key == "lon") {
    auto v = parseXmlNumber(*text);
    if (!v) {
      warn("Warning: could not parse number for {} = '{}', skipping", key, printableText(*text));
      return;
    }
    (key == "lat" ? mark_.lat : mark_.lon) = *v;
  } else {
    mark_.name = std::string(*text);
  }
}

void BaseRecordTextHandler::setMarkPosition(double lat, double lon) {
  if (!markOpen_) startMark(std::nullopt, std::nullopt);
  mark_.lat = lat;
  mark_.lon = lon;
}

void BaseRecordTextHandler::flushMark() {
  if (!markOpen_) return;
  marks.push_back(std::move(mark_));
  mark_ = TrackMark{};
  markOpen_ = false;
}

RaceInfo raceInfoFromMarks(const std::vector<TrackMark>& marks) {
  Json list = Json::array();
  for (const auto& m : marks) {
    Json e = Json::object();
    if (m.lat) e["lat"] = *m.lat;
    if (m.lon) e["lon"] = *m.lon;
    if (m.time) e["time"] = *m.time;
    if (m.name) e["name"] = *m.name;
    list.push_back(std::move(e));
  }
  Json info = Json::object();
  info["marks"] = std::move(list);
  return sanitizeRaceInfo(info);
}

void requireTrackpoints(const RecordSet& records, std::string_view fileName, std::string_view format) {
  if (records.empty())
    throw FileFormatError(fmt::format("{}: Zero valid <Trackpoint> elements found in {} data", fileName, format));
  // The text is present when at least one stored row had an unreadable time. Such texts do not get
  // this far through addRecordValue when the handler checks times.
  if (records.firstBadTimeText)
    throw FileFormatError(fmt::format("{}: cannot read the track point time '{}'", fileName,
                                      printableText(*records.firstBadTimeText)));
}

LogTable tableFromRecords(RecordSet&& records, const std::vector<std::string>& metricNames,
                          FileParseContext& context) {
  LogTable t;
  t.indexKind = IndexKind::Instant;
  if (records.firstTimeText) context.setSampleTimeStringColumn({records.firstTimeText});
  t.index = std::move(records.times);
  t.columns.reserve(records.order.size());
  // Columns come out in order of first appearance. The id picks the name, while positionOfId picks
  // the data, and the two indexes can differ.
  for (int id : records.order)
    t.columns.emplace_back(metricNames[static_cast<std::size_t>(id)],
                           std::move(records.columns[static_cast<std::size_t>(records.positionOfId[static_cast<std::size_t>(id)])]));
  records = RecordSet{};
  return t;
}

}  // namespace wakelore
