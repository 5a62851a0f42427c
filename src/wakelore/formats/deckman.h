#pragma once
// Deckman navigation software: instrument logs ("csv.deckman", and header-less
// files whose header line turns up further down) and start-line files
// ("txt.events.deckman.start").
//
// A log is delimited text whose header line may be repeated wherever logging
// restarted; rows carry a time of day and a date, positions in one of three
// encodings and countdown timers written as minutes and seconds (mmss).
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
}

namespace wakelore::deckman {

// The source-name mapping of Deckman columns.
const ColumnMapping& colNameMapping();

// Whether a (trimmed) line is a Deckman header: it starts with "Pos[" or
// "pos," or holds ",Lat,", ",lat," or "PF_Lat".
bool isDeckmanHeaderLine(std::string_view line);

// Reads one log as a single table indexed by UTC time with canonical names.
// `headerNotFirst` tells that the file came without a header on its first
// line; the header is found the same way either way.
std::vector<LogTable> readCSV(FileHandle& handle, ParseContext* context, bool headerNotFirst,
                              const ParseOptions& options);

// Header guessing for header-less delimited text: prints "Deckman suspected"
// and reads the file as a Deckman log when some line is a Deckman header;
// fails with "Missing CSV headers, could not guess type" otherwise.
std::vector<LogTable> readGuessingHeader(FileHandle& handle, ParseContext* context, const ParseOptions& options);

// A start-line file: one race with the port and starboard ends and the start
// time (seconds since 1970 on the wall clock of `inputTimeZone`, UTC without it).
RaceInfo readStartFile(FileHandle& handle, const ParseOptions& options);

// Indexes the table by its date and time-of-day columns and removes them.
// `lines` gives each row's line number in the file, for messages.
LogTable parseTime(LogTable table, const ParseOptions& options, const std::vector<std::size_t>& lines,
                   const std::string& fileName);

// A countdown text "mmss" plus one trailing character (also "m:ss") as seconds,
// keeping its sign; nothing when it is not such a number.
std::optional<double> parseMinutesText(std::string_view text);
// Converts a timer column of text in place; a numeric column is left alone.
void parseMinutesColumn(Column& column);

// "4712.3456N" style texts (degrees and minutes, then the hemisphere letter)
// as signed decimal degrees; a plain number is taken as decimal degrees
// already. NaN for anything else.
double parseLatLonText(std::string_view text);
// The same over a column: a numeric column is returned unchanged.
NumericData parseLat(const Column& column);
NumericData parseLon(const Column& column);

// The fixed-layout position text "ddmm.mmmmN dddmm.mmmmE": latitude and
// longitude, NaN where a part does not read.
std::pair<double, double> parseLatLonDddmm(std::string_view text);

// A start-file coordinate: two (latitude, "N"/"S") or three (longitude,
// "E"/"W") degree digits, decimal minutes, then the quadrant letter in any
// case. Nothing for a text of another shape.
std::optional<double> parseCoordinateValue(std::string_view text);

}  // namespace wakelore::deckman
