#pragma once
// Telemetry exports of one-design racing classes: the SailGP F50 logs (three
// CSV layouts) and course files, the RC44 class logs and SLED logs. Each
// reader dates the rows in UTC and maps the class's column names onto the
// metric vocabulary; unmapped columns keep their names.
#include <memory>
#include <vector>

#include "wakelore/core/logtable.h"
#include "wakelore/core/options.h"
#include "wakelore/input/csvutils.h"
#include "wakelore/race/raceinfo.h"

namespace wakelore {

class FileHandle;
class ParseContext;

namespace f50 {
const ColumnMapping& colNameMapping();   // layout 1
const ColumnMapping& colNameMapping2();  // layout 2
const ColumnMapping& colNameMapping4();  // layout 4, the published km/h columns included
// Layout 1: a "time" column (any letter case) of date-times.
LogTable readCSV(const FileHandle& handle, ParseContext* context, const ParseOptions& options);
// Layout 2: "Date" (year-month-day) and "Time" (time of day).
LogTable readCSV2(const FileHandle& handle, ParseContext* context, const ParseOptions& options);
// Layout 4: "DATETIME".
LogTable readCSV4(const FileHandle& handle, ParseContext* context, const ParseOptions& options);
// A course file: its marks and one race with the start time and the course.
RaceInfo readCourseXml(const FileHandle& handle);
}  // namespace f50

namespace rc44 {
const ColumnMapping& colNameMapping();
// "GPSDateRMC" (ddmmyy) and "GPSTimeUTCRMC" (hhmmss.f), UTC.
LogTable readCSV(FileHandle& handle, ParseContext* context);
}  // namespace rc44

namespace sled {
const ColumnMapping& colNameMapping();
// "ADH_YMD" (d/m/yy text or yymmdd number) and "ADH_TIME" (time of day).
LogTable readCSV(const FileHandle& handle, ParseContext* context);
}  // namespace sled

namespace vspars {
// One sail-shape log: rows split by sail type and stripe (1 to 4) into columns
// "{sail}_Stripe{n}_{name}" side by side. A file named
// "VsparsSailLog_YYYY-MM-DD.csv" holding times of day is dated by its name.
LogTable readCSV(const FileHandle& handle, ParseContext* context, const ParseOptions& options);
// Every file of the type: none, the one table, or all rows together.
std::vector<LogTable> readCSVConcat(const std::vector<std::shared_ptr<FileHandle>>& handles, ParseContext* context,
                                    const ParseOptions& options);
}  // namespace vspars

// Two-digit years: below 70 in the 2000s, else in the 1900s.
int fullYear(int twoDigits);

}  // namespace wakelore
