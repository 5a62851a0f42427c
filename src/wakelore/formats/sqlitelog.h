#pragma once
// SQLite logs: the AC40 class logs (the blocks table, joined with the PLC
// table when present) and any database with a single table.
#include "wakelore/core/logtable.h"
#include "wakelore/core/options.h"
#include "wakelore/input/csvutils.h"
#include "wakelore/nav/geo.h"
#include "wakelore/race/raceinfo.h"

namespace wakelore {

using geo::LatLon;

class FileHandle;
class ParseContext;

namespace ac {
// The AC40 mapping, shared by the simulator CSV and the SQLite logs.
const ColumnMapping& colNameMapping();

// The AC40 simulator's CSV: the table, and the races whose courses the
// simulator's marks describe at each start.
struct SimulatorRead {
  LogTable table;
  RaceInfo raceInfo;
};
SimulatorRead readCSV(FileHandle& handle, ParseContext* context, const ParseOptions& options);

// "{prefix}Tgt.{name}" becomes "Target{name}", "{prefix}{name}" becomes "{name}".
void dropNamePrefix(LogTable& t, const std::string& prefix);

// A position given in metres east (x) and north (y) of latitude 0, longitude 0.
LatLon xyToLatLon(double x, double y);
}  // namespace ac

namespace sqlite {
// Opens the file read-only (as immutable, with the library's defensive
// settings); table names are only used as quoted identifiers read from the
// schema. Fails with "Sqlite3 database schema not supported" for several
// tables without the AC40 blocks table, and for a file that is not on disk.
LogTable readSqlite(const FileHandle& handle, ParseContext* context, const ParseOptions& options);
}  // namespace sqlite

}  // namespace wakelore
