#pragma once
// Bravo logging system: tab-separated logs ("csv.bravo.jjl") with a "#"
// preamble and dates and times as jjlDATE (yyyymmdd) and jjlTIME
// (hhmmss.sss) numbers, start-line files ("csv.bravo.jjl.startfeatures"),
// event XML ("xml.bravo.events"), exports of the Bravo database
// ("csv.bravo.psql"), and the writer of Bravo logs with their XML variable
// description.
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

namespace wakelore::bravojjl {

// Source names of Bravo logs and start-feature files -> metrics.
const ColumnMapping& colNameMapping();

// The columns held as ddmm.mmmm in a Bravo log, by their metric names: the
// reader converts exactly these from ddmm.mmmm and the writer exactly these to it.
const std::vector<std::string_view>& positionColumns();

// ddmm.mmmm (dddmm.mmmm) -> decimal degrees, keeping the sign; and back.
double convertCoordinate(double ddmm);
double toDegreesMinutes(double degrees);
// Converts every present column of positionColumns() from ddmm.mmmm.
void convertCoordinates(LogTable& table);

// Indexes the table by its date ("jjlDATE") and time-of-day ("TimeTodaySeconds"
// or "jjlTIME") columns, numbers or text; the columns stay. Fails with
// "Unsupported time column" for a text of the wrong length and when a column is
// missing.
void parseTime(LogTable& table, const std::string& fileName);

// One log as a table indexed by UTC time, with canonical names.
LogTable readCSV(const FileHandle& handle, ParseContext* context);

// Start lines per gun time (wall-clock times of `inputTimeZone`, UTC without it).
RaceInfo readStartFeatures(const FileHandle& handle, ParseContext* context, const ParseOptions& options);

// "Comment" events of "Single" and "Range" event elements.
RaceInfo readEventsXml(const FileHandle& handle, const ParseOptions& options = {});

// Writes the table as a Bravo log to `fileName` and its variable description to
// `fileName` + ".xml", each through a temporary file renamed into place.
void writeBravo(const std::string& fileName, const LogTable& table);

}  // namespace wakelore::bravojjl

namespace wakelore::bravopsql {

// Column names of Bravo database exports -> metrics (compared without case and blanks).
const ColumnMapping& colNameMapping();

// One export as a table indexed by the UTC time of "THEDATETIME".
LogTable readCSV(const FileHandle& handle, ParseContext* context);

}  // namespace wakelore::bravopsql
