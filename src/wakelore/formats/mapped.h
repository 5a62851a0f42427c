#pragma once
// One reader for the delimited-text exports of small loggers, apps and
// weather stations. Each format is a constant description (how to read the
// file, which column dates the rows, which columns go, the name mapping, and
// hooks for the few steps that are the format's own); `read` interprets it.
// The mapping report and the tests read the same descriptions.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wakelore/core/logtable.h"
#include "wakelore/core/options.h"
#include "wakelore/input/csvutils.h"
#include "wakelore/input/handles.h"
#include "wakelore/race/raceinfo.h"

namespace wakelore {

class ParseContext;

namespace mapped {

// Metres per second to knots.
inline constexpr double kMsToKnots = 1.9438444924406046;

// What a hook may look at and change besides the table.
struct Step {
  FileHandle& handle;
  ParseContext* context;
  const ParseOptions& options;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  std::vector<Column> derived;  // set on the table after the mapping, without recorded origins
};

using Hook = void (*)(LogTable& table, Step& step);
// Read options worked out from the file itself (a preamble to count, names to use).
using OptionsHook = CsvReadOptions (*)(const FileHandle& handle);

enum class Zone { Unstated, Utc, Local };

// How the rows are dated (parseDateTime): the column(s) and their format when
// fixed, else detected; the run's date order unless the format fixes one.
struct TimeRule {
  std::vector<std::string> columns;  // empty: detected
  std::string format;                // "string", "seconds", "milliseconds"; empty: detected
  std::string dateOrder;             // fixed "YMD"/"MDY"/...; empty: the run's option
  Hook custom = nullptr;             // dates the rows itself instead
};

struct Format {
  std::string_view reader;                  // "<unit>.<operation>", as the dispatch names it
  std::vector<std::string_view> fileTypes;  // the detected types it reads
  bool sniffFormat = false;                 // separator and decimal mark sniffed (readCSVAutoFormat)
  CsvReadOptions read;
  OptionsHook readOptions = nullptr;        // replaces `read` when set
  Zone zone = Zone::Unstated;
  Hook afterRead = nullptr;                 // before the rows are dated
  TimeRule time;
  std::vector<std::string> drop;            // columns removed before the mapping (when present)
  Hook beforeMapping = nullptr;
  const ColumnMapping& (*mapping)() = nullptr;
  // The mapping widened by the file's own columns (rules on name parts).
  ColumnMapping (*extendMapping)(const ColumnMapping& base, const LogTable& table) = nullptr;
  bool applyTable = true;                   // false: a hook names the columns itself
  ApplyMappingOptions mapOptions;
  Hook afterMapping = nullptr;
};

// Read options with comma as separator, as most of the formats are written.
inline CsvReadOptions commaSeparated() {
  CsvReadOptions o;
  o.sep = ',';
  return o;
}

// Every described format.
const std::vector<Format>& formats();
// The format the dispatch knows under this reader name, or nullptr.
const Format* byReader(std::string_view reader);

// Reads one file of the format into a table with canonical metric names.
LogTable read(const Format& format, FileHandle& handle, ParseContext* context, const ParseOptions& options);

// The file's column names as read (header only, nothing mapped), for the mapping report.
std::vector<std::string> rawColumns(const Format& format, FileHandle& handle);

// MarkSetBot: one mark per commanded buoy position, at its earliest time.
// Fails with "Could not find lat/lon columns in CSV file".
RaceInfo readMarkSetBot(FileHandle& handle);
// Sailmon events: pings as marks ("Pin", "RC" or the value), race starts as guns.
RaceInfo readSailmonEvents(FileHandle& handle);

// RaceGuide's start instants (seconds since 1970, UTC) stay in this column
// until the rows' times are final (local times made UTC): only then is the
// time to the gun their difference.
inline constexpr const char* kRaceGuideStart = "starttime";
// TimeToGun = start - row time (seconds), and the start column removed.
void timeToGunFromStartTime(LogTable& table);

}  // namespace mapped
}  // namespace wakelore
