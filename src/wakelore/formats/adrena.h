#pragma once
// Adrena navigation software: CSV logs in French and English
// ("csv.adrena.fr", "csv.adrena.en") with their sail and event columns, and
// mark files ("csv.marks.adrena").
//
// Logs are ";"-separated with "," as decimal mark. They are written in
// Latin-1, but files re-saved as UTF-8 turn up too: the text is decoded as
// what it is, so event texts such as "Début" compare the same either way.
#include <string>
#include <string_view>
#include <utility>

#include "wakelore/core/logtable.h"
#include "wakelore/input/csvutils.h"
#include "wakelore/input/handles.h"
#include "wakelore/race/raceinfo.h"

namespace wakelore {
class ParseContext;
}

namespace wakelore::adrena {

// Metric mappings by language (names as the CSV reader leaves them: every
// non-ASCII letter is "?").
const ColumnMapping& colNameMappingFr();
const ColumnMapping& colNameMappingEn();
// Sail and event text columns by language.
const ColumnMapping& colNameMappingStringFr();
const ColumnMapping& colNameMappingStringEn();

struct LogRead {
  LogTable table;
  RaceInfo raceInfo;
};

// Reads a log (its detected type picks the language) as a table indexed by
// UTC time, and the races, comments and sail changes of its event and sail
// columns. Another type fails with FileTypeNotSupportedException.
LogRead readCSV(FileHandle& handle, ParseContext* context);

// The raw table: ";" separated, "," decimal mark, ASCII column names.
LogTable readCSVRaw(const FileHandle& handle);

// Indexes the table by its UTC date (day first) and time-of-day columns and
// removes them and the local date and time columns.
LogTable parseTime(LogTable table, const std::string& timeColumn, const std::string& dateColumn,
                   const std::string& fileName);

// "47°12.345'N" as signed decimal degrees: the last nine characters are the
// separators, minutes, thousandths and hemisphere; the degrees come before
// them. NaN for a text too short or whose parts are not numbers.
double mapDMS(std::string_view text);
// Replaces the text latitude and longitude columns by decimal degrees.
void parseLatLon(LogTable& table);

// A number ddmm.mmm as decimal degrees.
double parseDMM(double value);

// A mark file: a version line, then "lat,N,lon,E,name,flag1,flag2,flag3,flag4".
RaceInfo readMarks(FileHandle& handle, ParseContext* context);

}  // namespace wakelore::adrena
