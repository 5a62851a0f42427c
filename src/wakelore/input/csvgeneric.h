#pragma once
// The generic delimited-text reader (logs of no particular vendor, and the
// program's own CSV output), the dating of a table from its time columns that
// many readers share, and small time operations.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wakelore/core/logtable.h"
#include "wakelore/core/time.h"
#include "wakelore/input/csvutils.h"
#include "wakelore/core/options.h"

namespace wakelore {

class FileHandle;
class ParseContext;

namespace csvgeneric {

// Common metric names of loggers and spreadsheets; also used by the
// spreadsheet, InfluxDB and SQLite readers.
const ColumnMapping& colNameMapping();

// Reads a "csv.generic" file: sniffed format, rows dated from the detected time
// columns, columns mapped (names trimmed), rows at position 0/0 dropped.
LogTable readCSV(const FileHandle& handle, ParseContext* context = nullptr, const ParseOptions& options = {});

}  // namespace csvgeneric

struct ParseDateTimeArgs {
  // Both given: used as they are; otherwise detected (within include/exclude).
  std::optional<std::string> timeFormat;  // "seconds", "milliseconds", "excel", "string", "datetime"
  std::optional<std::vector<std::string>> timeColumns;
  std::optional<std::vector<std::string>> include;
  std::optional<std::vector<std::string>> exclude;
  ParseContext* context = nullptr;      // records the index origin ("_index") when given
  const FileHandle* handle = nullptr;   // the file named in that record
};

// Indexes the rows by the UTC instants read from the time column(s) (in file
// order, missing where unreadable) and removes those columns and any
// "ISODateTimeUTC" column. Only the option `dateformat` is read. Fails with
// WakeloreError when no time column is found, the format is unknown, every time
// is missing or all times lie outside 2000-2041.
void parseDateTime(LogTable& table, const ParseOptions& options, const ParseDateTimeArgs& args = {});

// parseDateTime over one named column of date-time texts (a stated offset is
// converted to UTC, texts without one are taken as UTC; texts that do not
// parse give missing times), recording the index origin in `context`.
void indexByDateTimeTexts(LogTable& table, const std::string& column, const FileHandle& handle, ParseContext* context,
                          const ParseOptions& options);

// Dates of a column as midnight UTC (numeric: digits such as 15052024 in the
// given order) or date-time texts (zone honoured, else UTC). Missing where
// unreadable; a time without a date is unreadable here. With Auto, a text
// column's order is taken from its first value when that begins like
// dd.mm.yyyy (DMY) or yyyy.mm.dd (YMD) (any of . - _ / between), with a message.
std::vector<Nanos> parseDateCol(const Column& column, DateOrder order = DateOrder::Auto);

// Durations since midnight: HHMMSS numbers (with fraction) when every value
// lies in [0, 240000), else "h:m:s[.f]" texts. Throws WakeloreError for values
// of another shape.
std::vector<Nanos> parseTimeCol(const Column& column);

// A race-info time text (or any text with date and time) as an instant:
// converted to UTC when it has a zone, taken as UTC without one. Throws
// WakeloreError "Unsupported input format: {}" otherwise.
Nanos to_date(std::string_view text);
inline Nanos to_date(Nanos instant) { return instant; }
// The same, but the clock reading is kept and labelled UTC (a zone is dropped, not applied).
Nanos to_utc_date(std::string_view text);
inline Nanos to_utc_date(Nanos instant) { return instant; }
// A number is seconds since 1970; a text as to_date.
inline Nanos to_utc_timestamp(Nanos instant) { return instant; }
Nanos to_utc_timestamp(double secondsSince1970);
inline Nanos to_utc_timestamp(std::string_view text) { return to_date(text); }

// The median interval between consecutive time stamps, in seconds (NaN with
// fewer than two stamps). Missing stamps give missing intervals, which are ignored.
double get_median_sample_rate(const std::vector<Nanos>& index);
inline double get_median_sample_rate(const LogTable& table) { return get_median_sample_rate(table.index); }

}  // namespace wakelore
