#pragma once
// SQLite logs: the AC40 class logs (the blocks table, joined with the PLC
// table when present) and any database with a single table.
#include "wakelore/core/logtable.h"
#include "wakelore/core/options.h"
#include "wakelore/input/csvutils.h"

namespace wakelore {

class FileHandle;
class ParseContext;

namespace ac {
// The AC40 mapping, shared by the simulator CSV and the SQLite logs.
const ColumnMapping& colNameMapping();
}  // namespace ac

namespace sqlite {
// Opens the file read-only (as immutable, with the library's defensive
// settings); table names are only used as quoted identifiers read from the
// schema. Fails with "Sqlite3 database schema not supported" for several
// tables without the AC40 blocks table, and for a file that is not on disk.
LogTable readSqlite(const FileHandle& handle, ParseContext* context, const ParseOptions& options);
}  // namespace sqlite

}  // namespace wakelore
