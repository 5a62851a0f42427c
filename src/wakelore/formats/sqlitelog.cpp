/*
 * Turns an SQLite database into one LogTable. readSqlite opens the file, lists its tables and
 * picks a route: the blocks table leads to readAc40, a lone table of another name to readSingle.
 * Both load whole tables through readTable, which numbers the rows, and then replace that
 * provisional index with times before the columns are renamed by a mapping. Failures of SQLite
 * calls while opening, listing or reading surface as WakeloreError with the file name in front.
 */
#include "wakelore/formats/sqlitelog.h"

#include <cmath>
#include <memory>

#include <fmt/format.h>
#include <sqlite3.h>

#include "wakelore/core/errors.h"
#include "wakelore/core/hygiene.h"
#include "wakelore/input/csvgeneric.h"
#include "wakelore/input/handles.h"
#include "wakelore/nav/joinsegment.h"

namespace wakelore {

namespace ac {

// Keys are names as they stand after dropNamePrefix: "AC40.Tgt.Speed_kts" becomes
// "TargetSpeed_kts" there and "TargetBoatSpeed" here.
const ColumnMapping& colNameMapping() {
  static const ColumnMapping m = {
      {"hdg", "Heading"},         {"latitude", "Lat"},         {"longitude", "Lon"},
      {"speed_kts", "BoatSpeed"}, {"tws_kts", "TWS"},          {"TargetSpeed_kts", "TargetBoatSpeed"},
      {"TargetVMC_kts", "TargetVMC"}, {"TargetVMG_kts", "TargetVMG"}, {"vmg_kts", "VMG"},
      {"rudder.angle", "Rudder"},
  };
  return m;
}

void dropNamePrefix(LogTable& t, const std::string& prefix) {
  const std::string target = prefix + "Tgt.";
  for (auto& c : t.columns) {
    // The longer prefix is tested first because it also begins with the shorter one; the other way
    // round "AC40.Tgt.VMG" would end as "Tgt.VMG" instead of "TargetVMG".
    if (c.name.rfind(target, 0) == 0)
      c.name = "Target" + c.name.substr(target.size());
    else if (c.name.rfind(prefix, 0) == 0)
      c.name = c.name.substr(prefix.size());
  }
}

}  // namespace ac

namespace sqlite {

namespace {

constexpr const char* kBlocks = "AC40_ECC.Blocks_log";
constexpr const char* kPlc = "AC40_ECC.PLC_log";

using Db = std::unique_ptr<sqlite3, decltype(&sqlite3_close)>;
using Statement = std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)>;

std::string fileNameOf(const FileHandle& h) { return h.getName().value_or(h.path); }

// In a URI "?" starts the parameters, "#" the fragment and "%" an escape, so a raw "a?b.db" would
// open "a"; it is written "a%3Fb.db". The unsigned loop variable keeps bytes from 0x80 up positive
// for the comparison and the two hex digits.
std::string uriEscaped(const std::string& path) {
  std::string out;
  for (unsigned char c : path) {
    if (c == '%' || c == '?' || c == '#' || c < 0x20 || c >= 0x7f)
      out += fmt::format("%{:02X}", c);
    else
      out += static_cast<char>(c);
  }
  return out;
}

// Read-only and immutable: no journal, no lock, nothing written next to the
// file; defensive, with no triggers, views or schema-defined functions that a
// crafted database could use.
Db openReadOnly(const FileHandle& handle) {
  sqlite3* raw = nullptr;
  const std::string uri = "file:" + uriEscaped(handle.path) + "?mode=ro&immutable=1";
  const int rc = sqlite3_open_v2(uri.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
  // Owned before the result is checked, since SQLite usually hands out a connection even when
  // opening fails, and it must be closed after its message has been read.
  Db db(raw, sqlite3_close);
  if (rc != SQLITE_OK)
    throw WakeloreError(fmt::format("{}: cannot open the database: {}", fileNameOf(handle),
                                    raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
  sqlite3_db_config(raw, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(raw, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  sqlite3_db_config(raw, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
  sqlite3_db_config(raw, SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);
  sqlite3_db_config(raw, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  return db;
}

Statement prepare(sqlite3* db, const std::string& sql, const FileHandle& handle) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK)
    throw WakeloreError(fmt::format("{}: cannot read the database: {}", fileNameOf(handle), sqlite3_errmsg(db)));
  return Statement(raw, sqlite3_finalize);
}

std::vector<std::string> tableNames(sqlite3* db, const FileHandle& handle) {
  // "_" is a wildcard in LIKE, so it is escaped to match literally. SQLite's internal tables, such
  // as sqlite_sequence, are left out; counted, they would make a single-table database look like
  // several.
  Statement s = prepare(db, "SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\'", handle);
  std::vector<std::string> names;
  int rc;
  while ((rc = sqlite3_step(s.get())) == SQLITE_ROW)
    names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 0)));
  // The loop also ends on an error, and only SQLITE_DONE means that the list is complete.
  if (rc != SQLITE_DONE) throw WakeloreError(fmt::format("{}: cannot list the tables: {}", fileNameOf(handle), sqlite3_errmsg(db)));
  return names;
}

// Quoting keeps "AC40_ECC.Blocks_log" one table name; bare, the dot would separate a schema from a
// table. A quote inside a name is doubled: a"b becomes "a""b".
std::string quotedIdentifier(const std::string& name) {
  std::string out = "\"";
  for (char c : name) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

// Each row adds one entry to both `numbers` and `texts`, because whether the column is text is
// known only after the last row.
struct RawColumn {
  std::string name;
  NumericData numbers;
  TextData texts;
  bool anyText = false;
};

// The whole table, row-indexed; a column holding any text stays text.
LogTable readTable(sqlite3* db, const std::string& name, const FileHandle& handle) {
  Statement s = prepare(db, "SELECT * FROM " + quotedIdentifier(name), handle);
  const int n = sqlite3_column_count(s.get());
  std::vector<RawColumn> cols(static_cast<std::size_t>(n));
  for (int c = 0; c < n; ++c) cols[c].name = sqlite3_column_name(s.get(), c);
  int rc;
  while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
    for (int c = 0; c < n; ++c) {
      RawColumn& col = cols[c];
      // SQLite types belong to the single value, not the column, so the type is asked for in each
      // row, and before sqlite3_column_text, which may convert the value.
      const int type = sqlite3_column_type(s.get(), c);
      if (type == SQLITE_INTEGER || type == SQLITE_FLOAT) {
        const double v = sqlite3_column_double(s.get(), c);
        col.numbers.push_back(v);
        // Kept as text too, in case a later row turns the whole column into text.
        col.texts.emplace_back(fmt::format("{}", v));
      } else if (type == SQLITE_TEXT || type == SQLITE_BLOB) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s.get(), c));
        col.numbers.push_back(kNaN);
        col.texts.emplace_back(text ? text : "");
        col.anyText = true;
      } else {
        // NULL does not set `anyText`: 1, NULL, 3 stays numeric as 1, NaN, 3, while 1, NULL, "x"
        // becomes text with an empty optional in the middle.
        col.numbers.push_back(kNaN);
        col.texts.emplace_back(std::nullopt);
      }
    }
  }
  if (rc != SQLITE_DONE)
    throw WakeloreError(fmt::format("{}: cannot read table {}: {}", fileNameOf(handle), name, sqlite3_errmsg(db)));
  LogTable t;
  const std::size_t rows = cols.empty() ? 0 : cols.front().numbers.size();
  t.index.resize(rows);
  // Row numbers stand in as the index until the caller sets times.
  for (std::size_t i = 0; i < rows; ++i) t.index[i] = static_cast<Nanos>(i);
  for (auto& c : cols) {
    if (c.anyText)
      t.columns.emplace_back(std::move(c.name), std::move(c.texts));
    else
      t.columns.emplace_back(std::move(c.name), std::move(c.numbers));
  }
  return t;
}

// "tUTC" (seconds since 1970) becomes the index.
void indexBySeconds(LogTable& t, const std::string& table, const FileHandle& handle) {
  // Points into the table's own column, so the column may be dropped only after the loop has read
  // it.
  const NumericData* seconds = t.numOrNull("tUTC");
  if (!seconds) throw WakeloreError(fmt::format("{}: table {} has no numeric tUTC column", fileNameOf(handle), table));
  // Nanoseconds in 64 bits reach about 9.22e9 seconds; the 9.2e9 bound stays below that, so the
  // conversion cannot overflow. Other values, NaN included, become kNaT.
  for (std::size_t i = 0; i < t.rows(); ++i)
    t.index[i] = std::isfinite((*seconds)[i]) && std::fabs((*seconds)[i]) < 9.2e9 ? secondsToNanos((*seconds)[i]) : kNaT;
  t.drop("tUTC");
  geo::sanitizeDf(t, true);
}

void renameAc40(LogTable& t) { ac::dropNamePrefix(t, "AC40."); }

LogTable readAc40(sqlite3* db, const std::vector<std::string>& tables, const FileHandle& handle,
                  ParseContext* context) {
  LogTable t = readTable(db, kBlocks, handle);
  indexBySeconds(t, kBlocks, handle);
  // The PLC table is optional; without it the blocks table is renamed and returned alone.
  if (std::find(tables.begin(), tables.end(), kPlc) != tables.end()) {
    LogTable plc = readTable(db, kPlc, handle);
    // Each table gets its time index from its own tUTC before the join, which then receives two
    // time-indexed tables.
    indexBySeconds(plc, kPlc, handle);
    // Both tables get their canonical names first, so their angles are unwrapped by those names.
    renameAc40(plc);
    ApplyMappingOptions o;
    o.trimColumnNames = true;
    applyMapping(plc, ac::colNameMapping(), o, context, &handle);
    renameAc40(t);
    applyMapping(t, ac::colNameMapping(), o, context, &handle);
    return geo::joinSegment(t, std::move(plc));
  }
  renameAc40(t);
  ApplyMappingOptions o;
  o.trimColumnNames = true;
  applyMapping(t, ac::colNameMapping(), o, context, &handle);
  return t;
}

LogTable readSingle(sqlite3* db, const std::string& table, const FileHandle& handle, ParseContext* context,
                    const ParseOptions& options) {
  LogTable t = readTable(db, table, handle);
  ParseDateTimeArgs args;
  args.context = context;
  args.handle = &handle;
  // Times are parsed while the columns still carry the database's names; the position clean-up
  // waits until the mapping has given them their final ones.
  parseDateTime(t, options, args);
  ApplyMappingOptions o;
  o.trimColumnNames = true;
  applyMapping(t, csvgeneric::colNameMapping(), o, context, &handle);
  geo::sanitizeLatLon(t);
  return t;
}

}  // namespace

LogTable readSqlite(const FileHandle& handle, ParseContext* context, const ParseOptions& options) {
  // SQLite opens the path itself instead of reading through the handle's stream, so the path must
  // name a plain file.
  if (!handle.isPathReadableDirectly())
    throw WakeloreError(fmt::format("{}: path not supported for SQLite databases (the file must be on disk, not "
                                    "inside an archive or compressed)",
                                    fileNameOf(handle)));
  // Must outlive the statements, as sqlite3_close refuses to close a connection that still has
  // any; the helpers below finalize theirs before returning.
  Db db = openReadOnly(handle);
  const std::vector<std::string> tables = tableNames(db.get(), handle);
  // Checked before the count, since an AC40 log holding just the blocks table would also pass as a
  // single-table database.
  if (std::find(tables.begin(), tables.end(), kBlocks) != tables.end())
    return readAc40(db.get(), tables, handle, context);
  if (tables.size() == 1) return readSingle(db.get(), tables.front(), handle, context, options);
  // Reached with no tables at all as well as with several.
  throw WakeloreError("Sqlite3 database schema not supported");
}

}  // namespace sqlite

}  // namespace wakelore
