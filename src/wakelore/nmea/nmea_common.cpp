#include "wakelore/nmea/nmea_common.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <numeric>

#include <fmt/format.h>

#include "wakelore/core/errors.h"
#include "wakelore/core/messages.h"
#include "wakelore/nav/geo.h"
#include "wakelore/core/hygiene.h"
#include "wakelore/core/memtune.h"
#include "wakelore/core/numfmt.h"
#include "wakelore/core/tableops.h"
#include "wakelore/core/time.h"

namespace wakelore {

using nlohmann::ordered_json;

namespace {

constexpr Nanos kSecond = kNanosPerSecond;


// Median of the steps between consecutive stamps, in nanoseconds (0 for fewer than two stamps).
double medianStep(std::span<const Nanos> index) {
  if (index.size() < 2) return 0;
  std::vector<double> steps(index.size() - 1);
  for (std::size_t i = 1; i < index.size(); ++i) steps[i - 1] = static_cast<double>(index[i] - index[i - 1]);
  return median(steps);
}

}  // namespace

std::vector<std::string> uniq(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const auto& v : values)
    if (std::find(out.begin(), out.end(), v) == out.end()) out.push_back(v);
  return out;
}

std::string quoteForMessage(std::string_view text) {
  const EchoedInput shown = echoInput(text);
  text = shown.text;
  const bool useDouble = text.find('\'') != std::string_view::npos && text.find('"') == std::string_view::npos;
  const char q = useDouble ? '"' : '\'';
  std::string out(1, q);
  for (unsigned char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c == static_cast<unsigned char>(q)) {
          out += '\\';
          out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += q;
  if (shown.clipped) out += kClipMark;
  return out;
}

std::string escapeControlChars(std::string_view text) {
  const EchoedInput shown = echoInput(text);
  std::string out;
  out.reserve(shown.text.size());
  for (unsigned char c : shown.text) {
    if (c == '\\') out += "\\\\";
    else if (c < 0x20 || c == 0x7f) out += fmt::format("\\x{:02x}", c);
    else out += static_cast<char>(c);
  }
  if (shown.clipped) out += kClipMark;
  return out;
}

// ---------------------------------------------------------------------------
// NmeaParser

NmeaParser::NmeaParser(ParseContext* context, std::string nmeaType)
    : context_(context), nmeaType_(std::move(nmeaType)) {}

void NmeaParser::add_event(std::optional<Nanos> recordedTime, ordered_json data) {
  ordered_json ev = ordered_json::object();
  ev["Sequence"] = messageCount;
  if (recordedTime) ev["Time_Recorded"] = *recordedTime;
  if (data.is_object())
    for (auto it = data.begin(); it != data.end(); ++it) ev[it.key()] = it.value();
  events_.push_back(std::move(ev));
}

ordered_json NmeaParser::sourceDefaultObject(std::string_view) { return ordered_json::object(); }

void NmeaParser::expectInputBytes(std::int64_t bytes) {
  // From a megabyte of text on, the first block of values fills up anyway.
  if (bytes < (std::int64_t{1} << 20)) return;
  records_.preferHugePages();
  cellCols_.preferHugePages();
  cellValues_.preferHugePages();
  cellCount_.preferHugePages();
  timeCells_.preferHugePages();
}

void NmeaParser::beginRecord(std::optional<Nanos> recordedTime) {
  if (open_) abandonRecord();
  open_ = true;
  ++recordSerial_;
  cellMark_ = cellCols_.size();
  timeCellMark_ = timeCells_.size();
  records_.push_back({messageCount, recordedTime.value_or(kNaT)});
  cellCount_.push_back(0);
  lastRecordFirstCell_ = cellMark_;
}

void NmeaParser::commitRecord() {
  if (!open_) return;
  open_ = false;
  reopened_ = false;
  cellCount_.back() = static_cast<std::uint32_t>(cellCols_.size() - lastRecordFirstCell_);
  if (records_.back().recorded != kNaT) anyRecorded_ = true;
}

void NmeaParser::abandonRecord() {
  if (!open_) return;
  open_ = false;
  cellCols_.truncate(cellMark_);
  cellValues_.truncate(cellMark_);
  timeCells_.truncate(timeCellMark_);
  if (!reopened_) {
    records_.truncate(records_.size() - 1);
    cellCount_.truncate(cellCount_.size() - 1);
    // The last record is the one before again: its values end where the abandoned ones began.
    if (cellCount_.size() > 0) lastRecordFirstCell_ = cellMark_ - cellCount_.back();
  }
  reopened_ = false;
}

bool NmeaParser::reopenLastRecord() {
  if (open_ || records_.size() == 0) return false;
  open_ = true;
  reopened_ = true;
  // A new serial: the record's earlier cells are not this round's, so a value
  // of the same column is stored again; the later cell wins when the table is built.
  ++recordSerial_;
  cellMark_ = cellCols_.size();
  timeCellMark_ = timeCells_.size();
  return true;
}

Nanos NmeaParser::lastRecordedTime() const {
  return records_.size() == 0 ? kNaT : records_.back().recorded;
}

std::uint32_t NmeaParser::namedColumn(std::string_view source, std::string_view metric, bool isTime) {
  auto it = columnIds_.find(keyBuffer_);
  if (it != columnIds_.end()) return it->second;
  const auto id = static_cast<std::uint32_t>(columns_.size());
  columns_.push_back({keyBuffer_, isTime});
  columnIds_.emplace(keyBuffer_, id);
  // A column is new once per parser: register its metric with the source here.
  if (context_ && metric != "Time_Recorded") {
    nmea::ensureSource(*context_, source, sourceDefaultObject(source));
    nmea::addSourceMetric(*context_, source, metric);
  }
  return id;
}

namespace {
// Equality of short texts, without a library call per comparison.
bool sameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}
}  // namespace

std::uint32_t NmeaParser::typeEntry(std::string_view source, std::string_view type) {
  // A small direct-mapped cache in front of the map: messages of a few types
  // usually alternate.
  std::uint32_t h = 2166136261u;
  for (char c : source) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
  h = (h ^ 0xffu) * 16777619u;
  for (char c : type) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
  std::uint32_t& slot = typeCache_[(h ^ (h >> 16)) % typeCache_.size()];
  if (slot > 0 && sameText(types_[slot - 1].source, source) && sameText(types_[slot - 1].type, type)) return slot - 1;
  keyBuffer_ = std::to_string(source.size());
  keyBuffer_ += ':';
  keyBuffer_ += source;
  keyBuffer_ += type;
  auto it = typeIds_.find(keyBuffer_);
  if (it == typeIds_.end()) {
    it = typeIds_.emplace(keyBuffer_, static_cast<std::uint32_t>(types_.size())).first;
    types_.push_back({std::string(source), std::string(type), {}, 0});
  }
  slot = it->second + 1;
  return it->second;
}

std::uint32_t NmeaParser::columnId(std::string_view source, std::string_view type, std::string_view metric,
                                   bool suffix, bool isTime) {
  if (!suffix) {
    keyBuffer_.assign(metric);
    return namedColumn(source, metric, isTime);
  }
  // The values of a message share its source and type: find their entry once.
  if (types_.empty() || !sameText(types_[lastType_].source, source) || !sameText(types_[lastType_].type, type))
    lastType_ = typeEntry(source, type);
  return typedColumn(lastType_, metric, isTime, false);
}

std::uint32_t NmeaParser::typedColumn(std::uint32_t type, std::string_view metric, bool isTime, bool stableName) {
  TypeColumns& t = types_[type];
  const std::size_t count = t.metrics.size();
  if (t.next >= count) t.next = 0;
  for (std::size_t k = 0, i = t.next; k < count; ++k, ++i) {
    if (i == count) i = 0;
    if (sameText(t.metrics[i].name, metric)) {
      t.next = i + 1;
      if (stableName) t.metrics[i].seen = metric.data();
      return t.metrics[i].column;
    }
  }
  keyBuffer_.assign(metric);
  keyBuffer_ += '$';
  keyBuffer_ += t.source;
  keyBuffer_ += '$';
  keyBuffer_ += t.type;
  const auto id = namedColumn(t.source, metric, isTime);
  t.metrics.push_back({std::string(metric), id, stableName ? metric.data() : nullptr});
  t.next = 0;
  return id;
}

void NmeaParser::storeValueCell(std::uint32_t col, double value) {
  ColumnInfo& info = columns_[col];
  if (info.lastRecord == recordSerial_) {
    cellValues_[info.lastCell] = value;
    return;
  }
  info.lastRecord = recordSerial_;
  info.lastCell = cellCols_.size();
  cellCols_.push_back(col);
  cellValues_.push_back(value);
}

void NmeaParser::storeTimeCell(std::uint32_t col, Nanos value) {
  ColumnInfo& info = columns_[col];
  if (info.lastRecord == recordSerial_) {
    timeCells_[info.lastCell].value = value;
    return;
  }
  info.lastRecord = recordSerial_;
  info.lastCell = timeCells_.size();
  timeCells_.push_back({static_cast<std::uint32_t>(records_.size() - 1), col, value});
}

void NmeaParser::addRecordValue(std::string_view source, std::string_view type, std::string_view metric, double value,
                                bool suffixWithSource) {
  if (!open_ || std::isnan(value)) return;
  const auto col = columnId(source, type, metric, suffixWithSource, false);
  if (!columns_[col].isTime) storeValueCell(col, value);  // a time column holds instants only
}

void NmeaParser::addRecordTime(std::string_view source, std::string_view type, Nanos time) {
  if (!open_ || time == kNaT) return;
  const auto col = columnId(source, type, "Time", true, true);
  if (columns_[col].isTime) storeTimeCell(col, time);
}

void NmeaParser::addRecordTime(std::uint32_t typeHandle, Nanos time) {
  if (!open_ || time == kNaT) return;
  const auto col = typedColumn(typeHandle, "Time", true, true);
  if (columns_[col].isTime) storeTimeCell(col, time);
}

void NmeaParser::addRecordTimeOfDay(std::string_view source, std::string_view type, Nanos timeOfDay) {
  if (!open_ || timeOfDay == kNaT) return;
  const auto col = columnId(source, type, "TimeOfDay", true, true);
  if (columns_[col].isTime) storeTimeCell(col, timeOfDay);
}

void NmeaParser::timeRecordsByLoggerClock() {
  timeRecordsByLoggerClock([](std::size_t, Nanos recorded) { return recorded; });
}

void NmeaParser::timeRecordsByLoggerClockOfDay() {
  timeRecordsByLoggerClock([](std::size_t, Nanos recorded) { return recorded; }, "TimeOfDay$logger$clock");
}

void NmeaParser::timeRecordsByLoggerClock(const std::function<Nanos(std::size_t, Nanos)>& toUtc) {
  timeRecordsByLoggerClock(toUtc, "Time$logger$clock");
}

void NmeaParser::timeRecordsByLoggerClock(const std::function<Nanos(std::size_t, Nanos)>& toUtc,
                                          std::string_view column) {
  if (open_ || timeCells_.size() > 0 || records_.empty()) return;
  message("No NMEA time message found; dating records by the log's own time stamps");
  keyBuffer_ = column;
  const auto col = static_cast<std::uint32_t>(columns_.size());
  columns_.push_back({keyBuffer_, true});
  columnIds_.emplace(keyBuffer_, col);
  for (std::size_t i = 0; i < records_.size(); ++i) {
    if (records_[i].recorded == kNaT) continue;
    const Nanos utc = toUtc(i, records_[i].recorded);
    if (utc != kNaT) timeCells_.push_back({static_cast<std::uint32_t>(i), col, utc});
  }
}

void NmeaParser::markBadMessage(std::string_view source, std::string_view type, std::string_view reason) {
  auto it = badMessages_.find(source);
  if (it == badMessages_.end()) it = badMessages_.emplace(std::string(source), 0).first;
  ++it->second;
  const bool is0183 = nmeaType_ == "0183";
  if (!is0183 && nmeaType_ != "2000") return;
  warn("Bad NMEA {} message ({}={}/{}={}) {}", nmeaType_, is0183 ? "Talker" : "Source", source,
       is0183 ? "Sentence" : "PGN", type, reason);
}

void NmeaParser::recordOrigins(const std::vector<FileHandlePtr>* handles) {
  if (!context_) return;
  ordered_json files = ordered_json::array();
  if (handles)
    for (const auto& h : *handles)
      if (h) files.push_back(h->originFileInfo());
  for (const auto& c : columns_) {
    auto opt = parseOptionColumn(c.name);
    if (!opt || opt->metric == "TimeOfDay") continue;
    ordered_json origin = bareOrigin(*opt, nmeaType_);
    ordered_json record;
    const ordered_json* existing = nmea::columnOrigin(*context_, c.name);
    bool found = false;
    if (existing && existing->is_object() && existing->contains("origins") && (*existing)["origins"].is_array()) {
      record = *existing;
      for (auto& o : record["origins"]) {
        if (!o.is_object()) continue;
        bool same = true;
        for (auto it = origin.begin(); it != origin.end(); ++it)
          if (!o.contains(it.key()) || o[it.key()] != it.value()) same = false;
        if (!same) continue;
        found = true;
        if (handles) {
          if (o.contains("files") && o["files"].is_array()) {
            for (const auto& f : files)
              if (std::find(o["files"].begin(), o["files"].end(), f) == o["files"].end()) o["files"].push_back(f);
          } else {
            o["files"] = files;
          }
        }
        break;
      }
    }
    if (!found) {
      if (handles) origin["files"] = files;
      record = ordered_json::object();
      record["origins"] = ordered_json::array({origin});
    }
    nmea::setColumnOrigin(*context_, c.name, std::move(record));
  }
}

// The steps of to_table, over the records taken out of the parser: the
// columns and the choice of sources, the time of every record, the rows,
// the merged values and the settled chunks.
struct NmeaParser::TableBuilder {
  static constexpr std::uint32_t kNoRow = std::numeric_limits<std::uint32_t>::max();

  NmeaParser& parser;
  const std::string word;  // what one message is called: "sentence" or "PGN"
  const std::size_t n;     // records
  // The records leave the parser. Each holds at most one cell per column.
  nmea::BlockArray<Record> records;  // freed once every record has its row
  nmea::BlockArray<std::uint32_t> cellCols;  // the cells are freed once they are in the table
  nmea::BlockArray<double> cellValues;
  nmea::BlockArray<std::uint32_t> cellCount;
  const nmea::BlockArray<TimeCell> timeCells;
  const bool hasRecorded;  // some record carries the logger's own clock

  std::vector<SourceColumn> summary;  // per column of the parser
  bool timeOfDay = false;             // the time axis holds times of day only
  // The table's columns as (name, column of the parser).
  std::vector<std::pair<std::string, std::uint32_t>> tableColumns;
  std::uint32_t timeCol = 0;  // the chosen time option
  LogTable out;
  std::vector<Nanos> rowTime;  // per record; left empty while records and times go forward together
  std::vector<Nanos> eventTime;
  std::vector<std::uint32_t> rowOf;  // record -> row, when the records took times out of order

  TableBuilder(NmeaParser& p, std::string what)
      : parser(p), word(std::move(what)), n(p.records_.size()), records(std::move(p.records_)),
        cellCols(std::move(p.cellCols_)), cellValues(std::move(p.cellValues_)), cellCount(std::move(p.cellCount_)),
        timeCells(std::move(p.timeCells_)), hasRecorded(p.anyRecorded_), eventTime(p.events_.size(), kNaT) {
    p.anyRecorded_ = false;
    p.lastRecordFirstCell_ = 0;
  }

  // Calls f(record, column, value) for every value cell in record order and
  // frees the cells behind it as it goes, so the table being built from them
  // takes their memory rather than adding to it. The cells are gone afterwards.
  template <class F>
  void drainCells(F&& f) {
    constexpr std::size_t freeEvery = nmea::BlockArray<double>::kPerBlock;
    std::size_t cell = 0, freeAt = freeEvery;
    for (std::size_t r = 0; r < n; ++r) {
      for (std::uint32_t k = cellCount[r]; k > 0; --k, ++cell) f(r, cellCols[cell], cellValues[cell]);
      if (cell >= freeAt) {
        cellCols.releaseBefore(cell);
        cellValues.releaseBefore(cell);
        cellCount.releaseBefore(r + 1);
        freeAt = cell + freeEvery;
      }
    }
    cellCols.clear();
    cellValues.clear();
    cellCount.clear();
  }

  std::int64_t eventSeq(std::size_t e) const { return parser.events_[e]["Sequence"].get<std::int64_t>(); }
  Nanos eventRecorded(std::size_t e) const {
    auto it = parser.events_[e].find("Time_Recorded");
    return it == parser.events_[e].end() || !it->is_number_integer() ? kNaT : it->get<Nanos>();
  }

  // One summary per column: the records with a value and, for time columns, their span.
  void summarizeColumns() {
    summary.resize(parser.columns_.size());
    for (std::size_t c = 0; c < parser.columns_.size(); ++c) summary[c].name = parser.columns_[c].name;
    cellCols.forEach([&](std::uint32_t col) { ++summary[col].present; });
    timeCells.forEach([&](const TimeCell& c) {
      SourceColumn& s = summary[c.col];
      if (s.present++ == 0) s.span = std::pair{c.value, c.value};
      s.span->first = std::min(s.span->first, c.value);
      s.span->second = std::max(s.span->second, c.value);
    });
  }

  // The best source of every metric: its column is shown under the metric's
  // name, options and discarded metrics are dropped, and one time option is
  // taken. Times of day stand in for the time only when no message carries a date.
  void chooseSources(const ParseOptions& options) {
    std::vector<SourceColumn> numeric, timeOptions;
    for (std::size_t c = 0; c < parser.columns_.size(); ++c) {
      summary[c].ref = c;
      (parser.columns_[c].isTime ? timeOptions : numeric).push_back(summary[c]);
    }
    auto isTimeOfDay = [](const SourceColumn& col) { return col.name.starts_with("TimeOfDay$"); };
    const bool dated = std::any_of(timeOptions.begin(), timeOptions.end(), [&](const auto& c) { return !isTimeOfDay(c); });
    if (dated) {
      std::erase_if(timeOptions, isTimeOfDay);
    } else {
      for (auto& c : timeOptions) c.name.replace(0, 9, "Time");
      timeOfDay = !timeOptions.empty();
    }
    for (const auto& c : numeric) tableColumns.emplace_back(c.name, static_cast<std::uint32_t>(c.ref));
    const SourceResolution resolution = resolveSourceColumns(numeric, timeOptions, n, parser.nmeaType_, options,
                                                             parser.context_, true, std::nullopt, &parser.badMessages_);
    for (const auto& chosen : resolution.set) {
      const std::string& metric = chosen.first;
      const auto col = static_cast<std::uint32_t>(chosen.second);
      auto it = std::find_if(tableColumns.rbegin(), tableColumns.rend(), [&](const auto& t) { return t.first == metric; });
      if (it != tableColumns.rend())
        it->second = col;
      else
        tableColumns.emplace_back(metric, col);
    }
    for (const auto& name : resolution.drop)
      std::erase_if(tableColumns, [&](const auto& t) { return t.first == name; });
    if (!resolution.time) throw WakeloreError("No time information found in NMEA " + parser.nmeaType_ + " data");
    timeCol = static_cast<std::uint32_t>(*resolution.time);
    out.indexKind = timeOfDay ? IndexKind::TimeOfDay : IndexKind::Instant;
  }

  // The records where the logger's clock starts a new piece (a jump of more
  // than 10 s), then the end.
  std::vector<std::size_t> loggerClockPieces() const {
    std::vector<std::size_t> starts{0};
    Nanos last = kNaT;
    for (std::size_t i = 0; i < n; ++i) {
      const Nanos r = records[i].recorded;
      if (r == kNaT) continue;
      if (last != kNaT && i > 0) {
        const Nanos jump = r - last;
        if (jump > 10 * kSecond || jump < -10 * kSecond) starts.push_back(i);
      }
      last = r;
    }
    return starts;
  }

  // Times the records [b, e) of one piece of continuous logger clock: the
  // offset of the logger's clock to the NMEA time, known where a record has
  // both, runs linearly between them (ends held). Events logged in the piece
  // take its mean offset.
  void timePiece(std::size_t b, std::size_t e, const std::vector<Nanos>& nmeaTime) {
    // The piece's rows first hold the logger clock of each record, carried
    // over records without one, and become times once the offsets are known.
    Nanos* rec = rowTime.data() + b;
    const std::size_t len = e - b;
    for (std::size_t i = 0; i < len; ++i) {
      rec[i] = records[b + i].recorded;
      if (rec[i] == kNaT && i > 0) rec[i] = rec[i - 1];
    }
    Nanos ref = kNaT;
    for (std::size_t i = b; i < e; ++i)
      if (nmeaTime[i] != kNaT && (ref == kNaT || nmeaTime[i] < ref)) ref = nmeaTime[i];
    std::vector<Nanos> offset(len, kNaT);
    constexpr std::size_t none = ~std::size_t{0};
    std::size_t first = none, last = none;  // the first and the latest record whose offset is known
    if (ref != kNaT)
      for (std::size_t i = 0; i < len; ++i) {
        if (nmeaTime[b + i] == kNaT || rec[i] == kNaT) continue;
        offset[i] = rec[i] - (nmeaTime[b + i] - ref);
        if (last == none) {
          first = i;
        } else {
          const Nanos span = offset[i] - offset[last];
          for (std::size_t k = last + 1; k < i; ++k)
            offset[k] = offset[last] + static_cast<Nanos>(std::llround(static_cast<double>(span) *
                                                                       static_cast<double>(k - last) /
                                                                       static_cast<double>(i - last)));
        }
        last = i;
      }
    if (last == none) {  // nothing anchors this piece: its rows stay untimed
      std::fill(rec, rec + len, kNaT);
      return;
    }
    for (std::size_t i = 0; i < first; ++i) offset[i] = offset[first];
    for (std::size_t i = last + 1; i < len; ++i) offset[i] = offset[last];
    long double offsetSum = 0;
    for (std::size_t i = 0; i < offset.size(); ++i) {
      offsetSum += static_cast<long double>(offset[i] - offset[0]);
      if (rec[i] != kNaT) rec[i] = ref + (rec[i] - offset[i]);
    }
    const Nanos meanOffset = offset[0] + static_cast<Nanos>(std::llroundl(offsetSum / offset.size()));
    const std::int64_t seqLo = records[b].sequence, seqHi = records[e - 1].sequence;
    for (std::size_t ev = 0; ev < parser.events_.size(); ++ev) {
      const Nanos r = eventRecorded(ev);
      const auto s = eventSeq(ev);
      if (r != kNaT && s >= seqLo && s <= seqHi) eventTime[ev] = ref + (r - meanOffset);
    }
  }

  // Every record timed by the logger's clock, corrected by the NMEA time.
  void timesFromLoggerClock() {
    std::vector<Nanos> nmeaTime(n, kNaT);
    timeCells.forEach([&](const TimeCell& c) {
      if (c.col == timeCol) nmeaTime[c.row] = c.value;
    });
    rowTime.assign(n, kNaT);
    std::vector<std::size_t> starts = loggerClockPieces();
    message(fmt::format(
        "Calculating precise time for each record based on relative message timestamps and NMEA {} time ({} {} chunks)",
        parser.nmeaType_, starts.size(), word));
    starts.push_back(n);
    for (std::size_t p = 0; p + 1 < starts.size(); ++p) timePiece(starts[p], starts[p + 1], nmeaTime);
  }

  // Each record takes the latest NMEA time. While those times never go back,
  // the rows are simply the distinct times in record order.
  void timesFromLastNmeaTime() {
    message(fmt::format("Precise time not known for all records, assigning each to last {} time", word));
    std::vector<Nanos>& times = out.index;
    bool forward = parser.events_.empty();
    times.reserve(summary[timeCol].present);
    timeCells.forEach([&](const TimeCell& c) {
      if (c.col != timeCol || !forward) return;
      if (!times.empty() && c.value < times.back()) forward = false;
      else if (times.empty() || c.value != times.back()) times.push_back(c.value);
    });
    if (forward) return;
    times.clear();
    rowTime.assign(n, kNaT);
    Nanos last = kNaT;
    std::size_t from = 0;
    timeCells.forEach([&](const TimeCell& c) {
      if (c.col != timeCol) return;
      std::fill(rowTime.begin() + static_cast<std::ptrdiff_t>(from), rowTime.begin() + c.row, last);
      last = c.value;
      from = c.row;
    });
    std::fill(rowTime.begin() + static_cast<std::ptrdiff_t>(from), rowTime.end(), last);
  }

  // A time of day far below the previous one has passed midnight.
  void rollOverMidnight() {
    constexpr Nanos day = 86400 * kSecond;
    Nanos shift = 0, previous = kNaT;
    for (Nanos& t : rowTime) {
      if (t == kNaT) continue;
      if (previous != kNaT && t + shift < previous - day / 2) shift += day;
      t += shift;
      previous = t;
    }
  }

  // Events without a time of their own take the first timed record at or after them.
  void timeUntimedEvents() {
    if (parser.events_.empty()) return;
    std::vector<std::int64_t> sequence(n);
    for (std::size_t i = 0; i < n; ++i) sequence[i] = records[i].sequence;
    for (std::size_t ev = 0; ev < parser.events_.size(); ++ev) {
      if (eventTime[ev] != kNaT || (hasRecorded && eventRecorded(ev) != kNaT)) continue;
      const auto s = eventSeq(ev);
      for (std::size_t i = std::lower_bound(sequence.begin(), sequence.end(), s) - sequence.begin(); i < n; ++i)
        if (rowTime[i] != kNaT) {
          eventTime[ev] = rowTime[i];
          break;
        }
    }
  }

  // The distinct record times, ascending, are the rows; each record learns its row.
  void placeRecordsOnRows() {
    if (rowTime.empty()) return;
    std::vector<Nanos>& times = out.index;
    for (Nanos t : rowTime)
      if (t != kNaT) times.push_back(t);
    // Logs mostly come in time order; sorting them again would be the costliest step here.
    if (!std::is_sorted(times.begin(), times.end())) std::sort(times.begin(), times.end());
    times.erase(std::unique(times.begin(), times.end()), times.end());
    rowOf.resize(n);
    // Every record time is one of the rows: records in time order find theirs
    // a step or two after the last one, the others by bisection.
    std::size_t at = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const Nanos t = rowTime[i];
      if (t == kNaT) {
        rowOf[i] = kNoRow;
        continue;
      }
      if (times[at] <= t) {
        for (int step = 0; step < 8 && times[at] < t; ++step) ++at;
        if (times[at] < t) at = static_cast<std::size_t>(std::lower_bound(times.begin() + at, times.end(), t) - times.begin());
      } else {
        at = static_cast<std::size_t>(std::lower_bound(times.begin(), times.begin() + at, t) - times.begin());
      }
      rowOf[i] = static_cast<std::uint32_t>(at);
    }
    rowTime = {};
  }

  // Row ranges [begin, end) of continuous data.
  std::vector<std::pair<std::size_t, std::size_t>> continuousChunks() const {
    const std::vector<Nanos>& times = out.index;
    const std::size_t m = times.size();
    std::vector<std::pair<std::size_t, std::size_t>> chunks;
    if (m == 0) return chunks;
    const auto ranges = geo::getChunkRanges(times, 10 * kSecond, 10 * kSecond);
    if (ranges.size() < 2) return {{0, m}};
    for (std::size_t c = 0; c < ranges.size(); ++c) {
      message(fmt::format("Data chunk {}: {} - {}", c + 1, formatIsoMicros(ranges[c].start),
                          formatIsoMicros(ranges[c].end)));
      const auto b = std::lower_bound(times.begin(), times.end(), ranges[c].start) - times.begin();
      const auto e = std::upper_bound(times.begin(), times.end(), ranges[c].end) - times.begin();
      chunks.emplace_back(b, e);
    }
    return chunks;
  }

  // Merges the records of each time: the latest value of every column wins.
  // The columns grow as the merge reaches later rows (records come mostly in
  // time order), into the memory of the cells it has freed behind it.
  void mergeRecords() {
    const std::vector<Nanos>& times = out.index;
    const std::size_t m = times.size();
    std::vector<int> target(parser.columns_.size(), -1);  // column of the parser -> first table column showing it
    std::vector<NumericData*> columns;
    for (std::size_t k = 0; k < tableColumns.size(); ++k) {
      out.columns.emplace_back(tableColumns[k].first, NumericData());
      if (target[tableColumns[k].second] < 0) target[tableColumns[k].second] = static_cast<int>(k);
    }
    for (auto& c : out.columns) {
      c.numbers().reserve(m);
      // Reserving writes the heap's bookkeeping at the far end, which backs a
      // whole large page there while the stored values still take their room:
      // handed back, the columns' pages come only as the rows reach them.
      releasePages(c.numbers().data(), m * sizeof(double));
      columns.push_back(&c.numbers());
    }
    std::size_t laidOut = 0;  // rows the columns hold so far, all missing until a value comes
    auto layOutTo = [&](std::size_t rows) {
      rows = std::min(m, rows);
      for (NumericData* c : columns) c->resize(rows, kNaN);
      laidOut = rows;
    };
    constexpr std::size_t rowsAhead = 4096;  // laid out at a time
    auto place = [&](std::uint32_t col, std::size_t row, double value) {
      const int k = target[col];
      if (k < 0 || row == kNoRow) return;
      if (row >= laidOut) layOutTo(row + rowsAhead);
      (*columns[k])[row] = value;
    };
    if (rowOf.empty()) {
      // Records in time order: follow the chosen time cells alongside the value cells.
      std::size_t next = 0, row = kNoRow;
      const std::size_t timeCount = timeCells.size();
      drainCells([&](std::size_t record, std::uint32_t col, double value) {
        for (; next < timeCount && timeCells[next].row <= record; ++next) {
          const TimeCell& t = timeCells[next];
          if (t.col == timeCol && (row == kNoRow || times[row] != t.value)) row = row == kNoRow ? 0 : row + 1;
        }
        place(col, row, value);
      });
    } else {
      drainCells([&](std::size_t record, std::uint32_t col, double value) { place(col, rowOf[record], value); });
    }
    layOutTo(m);
    for (std::size_t k = 0; k < tableColumns.size(); ++k)
      if (const int first = target[tableColumns[k].second]; first != static_cast<int>(k))
        out.columns[k].numbers() = out.columns[first].numbers();
  }

  // Bridges short gaps and folds the angles of one chunk.
  static void settle(LogTable& chunk) {
    geo::unwrapAngles(chunk);
    if (chunk.rows() > 1) {
      const double step = medianStep(chunk.index) / 1e9;
      const double limit = step > 0 ? std::nearbyint(2.0 / step) : 0;
      if (limit >= 1)
        for (auto& col : chunk.columns)
          if (col.name != "Lat") forwardFill(std::span<double>(col.numbers()), static_cast<std::size_t>(limit));
    }
    geo::normalizeAngles(chunk, false);
  }

  // Settles each chunk on its own and keeps the rows of the chunks that are
  // position fixes, which carry the other metrics' latest values.
  void settleChunks(const std::vector<std::pair<std::size_t, std::size_t>>& chunks) {
    const std::size_t m = out.index.size();
    RowMask keep(m, 0);
    if (chunks.size() == 1 && chunks[0] == std::pair<std::size_t, std::size_t>{0, m}) {
      settle(out);
      std::fill(keep.begin(), keep.end(), 1);
    } else {
      for (auto [cb, ce] : chunks) {
        const auto b = static_cast<std::ptrdiff_t>(cb), e = static_cast<std::ptrdiff_t>(ce);
        LogTable chunk;
        chunk.index.assign(out.index.begin() + b, out.index.begin() + e);
        for (const auto& col : out.columns)
          chunk.columns.emplace_back(col.name, NumericData(col.numbers().begin() + b, col.numbers().begin() + e));
        settle(chunk);
        for (std::size_t c = 0; c < out.columns.size(); ++c)
          std::copy(chunk.columns[c].numbers().begin(), chunk.columns[c].numbers().end(),
                    out.columns[c].numbers().begin() + b);
        std::fill(keep.begin() + b, keep.begin() + e, 1);
      }
    }
    if (const auto* lat = out.numOrNull("Lat"))
      for (std::size_t i = 0; i < m; ++i) keep[i] = keep[i] && !std::isnan((*lat)[i]);
    if (std::find(keep.begin(), keep.end(), 0) != keep.end()) filterRowsInPlace(out, keep);
    std::stable_sort(out.columns.begin(), out.columns.end(),
                     [](const Column& a, const Column& b) { return a.name < b.name; });
  }

  // The events with a known time go to the context.
  void publishEvents() const {
    if (!parser.context_) return;
    for (std::size_t ev = 0; ev < parser.events_.size(); ++ev) {
      ordered_json copy = parser.events_[ev];
      copy.erase("Sequence");
      copy.erase("Time_Recorded");
      if (eventTime[ev] == kNaT) {
        warn("Could not process event {}: no time known for it", excerpt(copy.dump()));
        continue;
      }
      copy["time"] = formatIsoMicros(eventTime[ev]);
      nmea::addContextEvent(*parser.context_, std::move(copy));
    }
  }
};

LogTable NmeaParser::to_table(const ParseOptions& options, const std::vector<FileHandlePtr>* handles) {
  if (open_) abandonRecord();
  flush();
  std::string word;
  if (nmeaType_ == "0183") {
    word = "sentence";
  } else if (nmeaType_ == "2000") {
    word = "PGN";
  } else {
    throw WakeloreError("Unknown NMEA type: " + nmeaType_);
  }
  if (records_.empty()) throw WakeloreError("No valid messages found in NMEA " + nmeaType_ + " data");
  message("Processing " + formatThousands(static_cast<double>(records_.size())) + " NMEA " + nmeaType_ + " messages");

  LogTable out = buildTable(std::move(word), options, handles);
  const auto rate = options.opt<double>("maxSampleRate");
  const double maxStep = options.has("maxSampleRate") ? rate.value_or(0.0) : 0.2;
  if (maxStep > 0) out = enforceMaxSampleRate(std::move(out), secondsToNanos(maxStep));
  return out;
}

LogTable NmeaParser::buildTable(std::string word, const ParseOptions& options,
                                const std::vector<FileHandlePtr>* handles) {
  TableBuilder build(*this, std::move(word));
  build.summarizeColumns();
  recordOrigins(handles);
  build.chooseSources(options);
  if (build.hasRecorded)
    build.timesFromLoggerClock();
  else
    build.timesFromLastNmeaTime();
  if (build.timeOfDay && !build.rowTime.empty()) build.rollOverMidnight();
  build.timeUntimedEvents();
  build.records.clear();  // every record has its time: the rows take their place
  build.placeRecordsOnRows();
  const auto chunks = build.continuousChunks();
  build.mergeRecords();
  build.rowOf = {};
  build.settleChunks(chunks);
  build.publishEvents();
  events_.clear();
  return std::move(build.out);
}

LogTable enforceMaxSampleRate(LogTable table, Nanos minStep) {
  const auto started = std::chrono::steady_clock::now();
  if (table.empty()) return table;
  const double oldStep = medianStep(table.index);
  if (oldStep == 0 || oldStep >= static_cast<double>(minStep)) return table;
  RowMask keep(table.rows(), 0);
  keep[0] = 1;
  Nanos lastKept = table.index[0];
  for (std::size_t i = 1; i < table.rows(); ++i) {
    if (table.index[i] - lastKept < minStep) continue;
    keep[i] = 1;
    lastKept = table.index[i];
  }
  const std::size_t oldRows = table.rows();
  filterRowsInPlace(table, keep);
  const double newStep = medianStep(table.index);
  auto hz = [](double stepNanos) { return stepNanos > 0 ? 1e9 / stepNanos : 0.0; };
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  message(fmt::format("Thinned data from ~{:.1f} Hz ({} rows) to max. {:.1f} Hz / {:.1f} Hz ({} rows) in {:.3f} sec",
                      hz(oldStep), formatThousands(static_cast<double>(oldRows)), hz(static_cast<double>(minStep)),
                      hz(newStep), formatThousands(static_cast<double>(table.rows())), elapsed));
  return table;
}

}  // namespace wakelore
