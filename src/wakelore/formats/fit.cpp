/*
 * Turns a FIT activity file into a LogTable with one row per record message. The decoder calls
 * back with one message at a time, and RecordCollector appends its numbers to columns that may lag
 * behind the row count until they are padded. Rows without a known date stay in the collector
 * until decoding ends. They must be settled before the rows are counted and before the table is
 * moved out, because settling either dates or removes them. Only then are columns renamed and
 * speeds and altitudes converted.
 */
#include "wakelore/formats/fit.h"

#include <algorithm>

#include <fmt/format.h>

#include "wakelore/core/errors.h"
#include "wakelore/core/messages.h"
#include "wakelore/core/time.h"
#include "wakelore/formats/fitdecode.h"
#include "wakelore/formats/fitprofile.h"
#include "wakelore/input/csvutils.h"
#include "wakelore/input/handles.h"

namespace wakelore::fit {

namespace {

constexpr double kMetresPerSecondToKnots = 1.9438444924406046;
// 2^31 semicircles are 180 degrees, so a raw position of 2^30 becomes 90.
constexpr double kSemicirclesToDegrees = 180.0 / 2147483648.0;

// Record rows collected column by column, in order of first appearance.
// Rows whose time stamp counts from the device's power-on and that no
// timestamp_correlation dated yet are held with that count (time kNaT), so
// that a file without any correlation can still be dated at the end.
class RecordCollector {
 public:
  void onMessage(const Message& m) {
    if (m.globalNum == kMesgRecord) addRecord(m);
    else if (m.globalNum == kMesgTimestampCorrelation) correlate(m);
    else if (m.globalNum == kMesgActivity) noteActivity(m);
  }

  // Dates the held rows by the activity's local time when nothing else dated
  // the file (returns whether it did), else drops them.
  bool settleUndated() {
    // One instant or one correlation anywhere in the file rules this out, since local wall-clock
    // rows would otherwise mix with UTC ones.
    const bool useLocal = !correlated_ && !anyInstant_ && localReference_ && undated_ > 0;
    if (useLocal)
      for (std::size_t i = 0; i < times_.size(); ++i)
        if (times_[i] == kNaT) times_[i] = *localReference_ + secondsToNanos(powerOnSeconds_[i]);
    // Also needed after local dating: it resets undated_, which rows() subtracts.
    dropUndatedRows();
    return useLocal;
  }

  LogTable table() && {
    LogTable t;
    t.index = std::move(times_);
    for (auto& [name, values] : columns_) {
      // A column is padded only when it receives a value, so one that stopped early is still
      // shorter than the index here.
      values.resize(t.index.size(), kNaN);
      t.columns.emplace_back(std::move(name), std::move(values));
    }
    return t;
  }

  std::size_t rows() const { return times_.size() - undated_; }

 private:
  void addRecord(const Message& m) {
    const FieldValue* ts = m.find("timestamp");
    if (!ts || (ts->kind != ValueKind::Instant && ts->kind != ValueKind::Number)) return;
    // A record that holds nothing but its time stamp adds no row.
    if (std::none_of(m.fields.begin(), m.fields.end(), [](const FieldValue& f) {
          return f.kind == ValueKind::Number && f.name != "timestamp";
        }))
      return;
    const std::size_t row = times_.size();
    if (ts->kind == ValueKind::Instant) {
      times_.push_back(ts->instant);
      // The collector must remember this, as a single instant forbids the local-time fallback for
      // the whole file.
      anyInstant_ = true;
    } else if (reference_) {
      times_.push_back(*reference_ + secondsToNanos(ts->number));
    } else {
      times_.push_back(kNaT);
      ++undated_;
    }
    // Grows in step with times_, because both are later indexed and compacted by the same row
    // number.
    powerOnSeconds_.push_back(ts->kind == ValueKind::Number ? ts->number : kNaN);
    for (const FieldValue& f : m.fields) {
      if (f.kind != ValueKind::Number || f.name == "timestamp") continue;
      const double value = f.units == "semicircles" ? f.number * kSemicirclesToDegrees : f.number;
      NumericData& column = columnFor(f.name);
      // Pads the rows that lacked this field: a column first seen at row 3 gets three NaN before
      // its value. If a name occurs twice in one message, the resize cuts the earlier value off
      // again and the later one stays.
      column.resize(row, kNaN);
      column.push_back(value);
    }
  }

  NumericData& columnFor(std::string_view name) {
    for (auto& [n, values] : columns_)
      if (n == name) return values;
    // The new column starts empty and the caller pads it. The reference holds only until another
    // column is added.
    return columns_.emplace_back(std::string(name), NumericData{}).second;
  }

  void correlate(const Message& m) {
    const FieldValue* ts = m.find("timestamp");
    const FieldValue* system = m.find("system_timestamp");
    const FieldValue* ms = m.find("system_timestamp_ms");
    if (!ts || !system || !ms || ts->kind != ValueKind::Instant || system->kind != ValueKind::Number ||
        ms->kind != ValueKind::Number)
      return;
    // The instant at which the power-on count was zero. With timestamp 12:00:00, system 5000 and
    // ms 250 it is 10:36:39.75. Only later records use it; rows already held stay undated.
    reference_ = ts->instant - secondsToNanos(system->number + ms->number / 1000);
    correlated_ = true;
    message("Timestamp correlation: " + formatIsoMicros(*reference_));
  }

  // Older devices write no correlation, only the activity's power-on count
  // beside its local wall-clock time.
  void noteActivity(const Message& m) {
    const FieldValue* ts = m.find("timestamp");
    const FieldValue* local = m.find("local_timestamp");
    if (ts && local && ts->kind == ValueKind::Number && local->kind == ValueKind::Instant)
      localReference_ = local->instant - secondsToNanos(ts->number);
  }

  void dropUndatedRows() {
    if (undated_ == 0) return;
    std::vector<bool> keep(times_.size());
    for (std::size_t i = 0; i < times_.size(); ++i) keep[i] = times_[i] != kNaT;
    auto compact = [&](auto& values) {
      std::size_t out = 0;
      for (std::size_t i = 0; i < values.size(); ++i)
        if (keep[i]) values[out++] = values[i];
      values.resize(out);
    };
    for (auto& [name, values] : columns_) {
      // Padding needs the old row count, so the columns are handled before times_ itself shrinks.
      values.resize(times_.size(), kNaN);
      compact(values);
    }
    compact(times_);
    compact(powerOnSeconds_);
    undated_ = 0;
  }

  std::vector<Nanos> times_;
  std::vector<double> powerOnSeconds_;  // NaN where the record carried an instant
  std::vector<std::pair<std::string, NumericData>> columns_;
  std::optional<Nanos> reference_;
  std::optional<Nanos> localReference_;
  std::size_t undated_ = 0;
  bool correlated_ = false;
  bool anyInstant_ = false;
};

// Speeds in metres per second become knots; the enhanced (wider) forms win.
void convertSpeedAndAltitude(LogTable& t) {
  // The enhanced form comes second so that its SOG replaces the one made from the plain speed.
  for (std::string_view source : {"speed", "enhanced_speed"}) {
    if (const NumericData* v = t.numOrNull(source)) {
      NumericData sog(*v);
      for (double& x : sog) x *= kMetresPerSecondToKnots;
      t.set("SOG", std::move(sog));
      t.drop(source);
    }
  }
  for (std::string_view source : {"altitude", "enhanced_altitude"}) {
    if (const NumericData* v = t.numOrNull(source)) {
      t.set("Altitude", NumericData(*v));
      t.drop(source);
    }
  }
}

}  // namespace

const ColumnMapping& colNameMapping() {
  // Distance goes from metres to nautical miles, 1852 m giving 1. The key unknown_90 is the name
  // the decoder builds for a field number missing from the profile, so listing field 90 there
  // would break this entry.
  static const ColumnMapping mapping{
      {"position_lat", "Lat", 1},
      {"position_long", "Lon", 1},
      {"distance", "Log", 0.0005399568034557236},
      {"heart_rate", "HeartRate", 1},
      {"temperature", "Temperature", 1},
      {"unknown_90", "PerformanceCondition", 1},
  };
  return mapping;
}

LogTable readFit(FileHandle& handle, ParseContext* context, const ParseOptions& /*options*/) {
  const std::string fileName = handle.getName().value_or(handle.path);
  handle.context.setUtc();
  const std::string bytes = handle.readAll();
  RecordCollector records;
  DecodeReport report;
  try {
    report = decode(bytes, [&](const Message& m) {
      try {
        // An exception caught here costs only this message, and decoding goes on with the next.
        records.onMessage(m);
      } catch (const std::exception& e) {
        rethrowIfOutOfMemory();
        message(fmt::format("Could not parse FIT message {}: ({}: {})", m.describe(), errorTypeName(e), e.what()));
      }
    });
  } catch (const FitFormatError& e) {
    throw FileFormatError(fmt::format("{}: {}", fileName, e.what()));
  }
  // Must precede the warnings and the empty check below, which both read rows().
  if (records.settleUndated()) {
    handle.context.setLocal();
    handle.context.addWarning(fmt::format(
        "Warning: {}: no timestamp_correlation message; dating the records by the activity's local time", fileName));
  }
  for (const std::string& p : report.problems)
    handle.context.addWarning(
        fmt::format("Warning: {}: {}; keeping the {} records read", fileName, p, records.rows()));
  if (records.rows() == 0) throw FileFormatError(fmt::format("{}: Zero usable messages in FIT data", fileName));
  LogTable table = std::move(records).table();
  applyMapping(table, colNameMapping(), {}, context, &handle);
  convertSpeedAndAltitude(table);
  return table;
}

}  // namespace wakelore::fit
