#pragma once
// The NMEA record accumulator shared by the NMEA 0183 and NMEA 2000 decoders.
//
// A decoder opens one record per message, adds every decoded value tagged with
// its source and message type (an "option column" named metric$source$type),
// and closes the record. `to_table` then picks the best source per metric,
// places the records on the NMEA time axis (corrected by the logger's own clock
// when the container has one), merges them per time stamp, bridges short gaps
// and thins the result.
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "wakelore/core/logtable.h"
#include "wakelore/input/handles.h"
#include "wakelore/nmea/nmea_blocks.h"
#include "wakelore/input/source_registry.h"
#include "wakelore/core/options.h"
#include "wakelore/nav/sources.h"

namespace wakelore {

class NmeaParser {
 public:
  NmeaParser(ParseContext* context, std::string nmeaType);
  virtual ~NmeaParser() = default;
  NmeaParser(const NmeaParser&) = delete;
  NmeaParser& operator=(const NmeaParser&) = delete;

  const std::string& nmeaType() const { return nmeaType_; }
  ParseContext* context() const { return context_; }

  // The running message number (one step per line or message read).
  std::int64_t messageCount = 0;
  const BadMessageCounts& badMessageCountPerSource() const { return badMessages_; }
  std::size_t recordCount() const { return records_.size(); }
  const std::vector<nlohmann::ordered_json>& events() const { return events_; }

  // Records a bus event stamped with the current message number.
  void add_event(std::optional<Nanos> recordedTime, nlohmann::ordered_json data);
  // A new registry entry for the source.
  virtual nlohmann::ordered_json sourceDefaultObject(std::string_view source);

  // Announces about how many bytes of input the records will come from: a
  // large input gets its record storage on huge pages from the start.
  void expectInputBytes(std::int64_t bytes);

  // Record building: begin, add values, then commit (or abandon on failure).
  void beginRecord(std::optional<Nanos> recordedTime);
  // Stores a value under metric$source$type (or the plain metric name when
  // suffixWithSource is false). NaN is ignored.
  void addRecordValue(std::string_view source, std::string_view type, std::string_view metric, double value,
                      bool suffixWithSource = true);
  // Stores the decoded NMEA time (metric "Time") of the record.
  void addRecordTime(std::string_view source, std::string_view type, Nanos time);
  // The same two for a decoder that looks its source and type up once per
  // message: `typeHandle` names them, the handle stays valid for the parser's
  // life. Here a metric name must be a text that stays unchanged as long as
  // the parser lives (a literal or a table made once): its address identifies it.
  std::uint32_t typeHandle(std::string_view source, std::string_view type) { return typeEntry(source, type); }
  void addRecordValue(std::uint32_t typeHandle, std::string_view metric, double value) {
    if (!open_ || std::isnan(value)) return;
    // Most values name the column that follows the last one found for their type.
    TypeColumns& t = types_[typeHandle];
    if (t.next == t.metrics.size()) t.next = 0;  // a message's first value follows the last one of the message before
    std::uint32_t col;
    if (t.next < t.metrics.size() && t.metrics[t.next].seen == metric.data() &&
        t.metrics[t.next].name.size() == metric.size())
      col = t.metrics[t.next++].column;
    else
      col = typedColumn(typeHandle, metric, false, true);
    if (!columns_[col].isTime) storeValueCell(col, value);
  }
  void addRecordTime(std::uint32_t typeHandle, Nanos time);
  // Stores a time of day (nanoseconds since midnight) of a message that carries
  // no date. It becomes the time axis, as offsets into an unknown day, only when
  // no record has a full time.
  void addRecordTimeOfDay(std::string_view source, std::string_view type, Nanos timeOfDay);
  void commitRecord();
  void abandonRecord();
  // Opens the last committed record again so that further values join it
  // (a value of a column it already holds replaces that one); false when
  // there is none.
  bool reopenLastRecord();
  // The logger clock time of the last record, or kNaT.
  Nanos lastRecordedTime() const;
  // Whether any record holds a decoded time.
  bool hasDecodedTime() const { return timeCells_.size() > 0; }
  // For logs whose own clock is absolute UTC: when no record holds a decoded
  // time, says so and makes every record's logger time its decoded time
  // (column Time$logger$clock).
  void timeRecordsByLoggerClock();
  // The same for logs whose clock becomes UTC only through the log's own time
  // records: `toUtc(record number, logger time)` gives the instant, or kNaT
  // where the log cannot tell.
  void timeRecordsByLoggerClock(const std::function<Nanos(std::size_t, Nanos)>& toUtc);
  // The same for logs whose clock tells only the time of day: the table's
  // axis holds times of day, for a date from elsewhere.
  void timeRecordsByLoggerClockOfDay();

  void markBadMessage(std::string_view source, std::string_view type, std::string_view reason = {});

  // Builds the table of all records (and empties the record list).
  LogTable to_table(const ParseOptions& options, const std::vector<FileHandlePtr>* handles = nullptr);
  // Called first by to_table.
  virtual void flush() {}

 private:
  void timeRecordsByLoggerClock(const std::function<Nanos(std::size_t, Nanos)>& toUtc, std::string_view column);

  struct Record {
    std::int64_t sequence;  // the message number
    Nanos recorded;         // kNaT where the container gave no clock time
  };
  struct TimeCell {
    std::uint32_t row;
    std::uint32_t col;
    Nanos value;
  };
  struct ColumnInfo {
    std::string name;
    bool isTime = false;
    // Where the record being built holds this column's value: a second value
    // for the same column replaces the first.
    std::uint64_t lastRecord = 0;
    std::size_t lastCell = 0;
  };
  // The columns of one source and message type, looked up without building
  // the full column name for every value.
  struct TypeColumns {
    std::string source;
    std::string type;
    struct Metric {
      std::string name;
      std::uint32_t column;
      const char* seen;  // where the last text naming it lay: decoders mostly pass the same literal
    };
    std::vector<Metric> metrics;
    std::size_t next = 0;  // where the next lookup starts: values come in the same order every message
  };
  std::uint32_t columnId(std::string_view source, std::string_view type, std::string_view metric, bool suffix,
                         bool isTime);
  // The column metric$source$type of the entry of types_, created when new.
  // `stableName`: the metric's text never changes at its address.
  std::uint32_t typedColumn(std::uint32_t type, std::string_view metric, bool isTime, bool stableName);
  // The entry of types_ for a source and type, created when new.
  std::uint32_t typeEntry(std::string_view source, std::string_view type);
  // The column named keyBuffer_, created (and registered with the source) when new.
  std::uint32_t namedColumn(std::string_view source, std::string_view metric, bool isTime);
  // Stores the value of a column in the open record, replacing an earlier one.
  void storeValueCell(std::uint32_t col, double value);
  void storeTimeCell(std::uint32_t col, Nanos value);
  void recordOrigins(const std::vector<FileHandlePtr>* handles);
  // The steps of to_table.
  struct TableBuilder;
  // to_table up to the thinning: the records' memory is freed when it returns.
  LogTable buildTable(std::string word, const ParseOptions& options, const std::vector<FileHandlePtr>* handles);

  ParseContext* context_;
  std::string nmeaType_;
  BadMessageCounts badMessages_;
  std::vector<nlohmann::ordered_json> events_;  // each with "Sequence" and maybe "Time_Recorded" (ns)

  // Records and the cells of their values, in record order.
  nmea::BlockArray<Record> records_;
  bool anyRecorded_ = false;
  // The values of the records in record order, as two arrays: a record's
  // values are the next cellCount_ of them, so no value carries its row.
  nmea::BlockArray<std::uint32_t> cellCols_;
  nmea::BlockArray<double> cellValues_;
  nmea::BlockArray<std::uint32_t> cellCount_;  // per record
  std::size_t lastRecordFirstCell_ = 0;
  nmea::BlockArray<TimeCell> timeCells_;
  bool open_ = false;
  bool reopened_ = false;  // the open record is an earlier one taking more values
  std::uint64_t recordSerial_ = 0;  // counts begun records, abandoned ones too
  std::size_t cellMark_ = 0, timeCellMark_ = 0;

  std::vector<ColumnInfo> columns_;
  std::unordered_map<std::string, std::uint32_t> columnIds_;  // full column name -> column
  std::vector<TypeColumns> types_;
  std::unordered_map<std::string, std::uint32_t> typeIds_;  // source and type -> entry of types_
  std::uint32_t lastType_ = 0;  // entry of types_ used last (valid when types_ is not empty)
  std::array<std::uint32_t, 64> typeCache_{};  // hash of source and type -> entry of types_ + 1, or 0
  std::string keyBuffer_;
};

// Drops every row less than `minStep` after the last kept row, unless the
// median step is already at least `minStep` (or 0).
LogTable enforceMaxSampleRate(LogTable table, Nanos minStep);

// The list without repeated elements, first occurrences kept in order.
std::vector<std::string> uniq(const std::vector<std::string>& values);

// Python-style quoted form of a text with control characters and quotes escaped,
// safe to print on a terminal; only its first part when long (echoInput).
std::string quoteForMessage(std::string_view text);
// The text with control characters written as \xNN escapes (backslashes
// doubled); only its first part when long (echoInput).
std::string escapeControlChars(std::string_view text);

}  // namespace wakelore
