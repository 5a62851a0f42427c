#pragma once
// Expedition navigation software: instrument logs ("csv.expedition"), mark
// lists with and without a header line and the event log.
//
// Log times are day numbers: days since 1899-12-30 00:00 (25569 is
// 1970-01-01 00:00 UTC).
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wakelore/core/logtable.h"
#include "wakelore/input/csvutils.h"
#include "wakelore/input/handles.h"
#include "wakelore/core/hygiene.h"
#include "wakelore/core/options.h"
#include "wakelore/race/raceinfo.h"

namespace wakelore {
class ParseContext;
}

namespace wakelore::expedition {

inline constexpr double kUnixEpochDay = 25569.0;

// How a log is laid out, as learnt from its first lines.
struct FormatDescriptor {
  std::string layout;                               // "table" or "tuples"
  std::string timezone;                             // "UTC" or "Local"
  std::optional<std::string> timeColumn;            // the day-number column
  std::optional<std::array<int, 3>> version;        // from a "!v" line
  std::optional<std::vector<std::string>> header;   // names of a "!"-commented table
};

// The source-name mapping of Expedition columns.
const ColumnMapping& colNameMapping();

// The layout of a log from its beginning; nothing (or, when raising, a
// FileFormatError) when the text is not an Expedition log.
std::optional<FormatDescriptor> detectLogFileFormat(std::string_view text, bool raiseOnError = false);

// The text detection looks at: the first 4096 bytes, extended to the end of the
// leading "!" header block when that block is longer.
std::string detectionText(std::string_view content);

// Reads one log as a table indexed by UTC time with canonical column names.
LogTable readHandle(FileHandle& handle, ParseContext* context, const ParseOptions& options);

// The raw table of a delimited log ("!" starts a comment).
LogTable readCSVRaw(const FileHandle& handle, CsvReadOptions extra = {});
LogTable readCSV(FileHandle& handle, ParseContext* context, const FormatDescriptor& format,
                 const ParseOptions& options, CsvReadOptions extra = {});
// Reads the sparse id/value layout.
LogTable readTuples(FileHandle& handle, ParseContext* context, const FormatDescriptor& format,
                    const ParseOptions& options);
// The raw table of the sparse layout (before time parsing and mapping).
LogTable readTuplesRaw(FileHandle& handle);

// Indexes the table by the corrected UTC times of its day-number column.
LogTable parseTime(LogTable table, FileHandle& handle, const FormatDescriptor& format, ParseContext* context);
// Log day numbers corrected against the logged "GPS time" (unchanged without one).
NumericData correctTime(NumericData dayNumbers, LogTable& table, FileHandle& handle, ParseContext* context);
LogTable process(LogTable table, FileHandle& handle, const FormatDescriptor& format, const ParseOptions& options,
                 ParseContext* context);

// The event log: sail changes, pings, guns, test races, sailing periods.
RaceInfo readEventsTxt(FileHandle& handle, const ParseOptions& options,
                       const std::vector<geo::TimeRange>& sailRanges);

// Mark lists: without a header line, and with one.
RaceInfo readMarks(FileHandle& handle, ParseContext* context);
RaceInfo readMarksHeaders(FileHandle& handle, ParseContext* context);

// "37 48.125N" as decimal degrees; NaN for a missing value. Throws
// WakeloreError for a text of another shape.
double parseCoordinate(const std::optional<std::string>& text);

}  // namespace wakelore::expedition
