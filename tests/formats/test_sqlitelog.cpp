// SQLite logs written in the test through the sqlite3 API, converted through
// the program: the AC40 blocks and PLC tables joined, a single generic table,
// and the databases the reader refuses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <filesystem>

#include "testutil.h"

namespace wakelore {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testutil::csvColumn;

// The function must return void because a failed ASSERT leaves it with a plain return. That ends
// only this helper, so the calling test goes on and fails again at its own checks.
void makeDatabase(const fs::path& path, const std::vector<std::string>& statements) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  for (const auto& sql : statements) {
    char* error = nullptr;
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << sql << ": " << (error ? error : "");
  }
  // No statement opens a transaction, so each one is committed on its own. Closing the connection
  // then leaves a finished file for the converter to open.
  sqlite3_close(db);
}

// Going through the command line covers format detection, reading and CSV writing in one run.
// Callers check the status before they read the output file, since a failed run may not have
// written one.
testutil::RunResult convert(const fs::path& in, const fs::path& out) {
  return testutil::runCli({"convert", "-o", out.string(), in.string()});
}

// The stamps of the blocks table decide the output rows. The four PLC rows add none of their own,
// which is why every column checked below has exactly three values.
TEST(SqliteLog, Ac40BlocksJoinedWithThePlcTable) {
  testutil::TempDir dir;
  const fs::path db = dir / "ac40.db";
  makeDatabase(db, {
      R"(CREATE TABLE "AC40_ECC.Blocks_log" (tUTC REAL, "AC40.speed_kts" REAL, "AC40.Tgt.Speed_kts" REAL,
         "AC40.hdg" REAL, "AC40.latitude" REAL, "AC40.longitude" REAL, "AC40.custom" REAL))",
      R"(INSERT INTO "AC40_ECC.Blocks_log" VALUES (1718352000, 30, 32, 350, 50.7, -1.3, 1),
         (1718352001, 31, 33, 355, 50.7001, -1.3, 2), (1718352002, 32, 34, 5, 50.7002, -1.3, 3))",
      // The PLC table runs at its own stamps, half a second later; its rudder is interpolated onto the blocks.
      R"(CREATE TABLE "AC40_ECC.PLC_log" (tUTC REAL, "AC40.rudder.angle" REAL))",
      R"(INSERT INTO "AC40_ECC.PLC_log" VALUES (1718351999.5, 1.0), (1718352000.5, 3.0), (1718352001.5, 5.0),
         (1718352002.5, 7.0))",
  });
  // The time is taken after makeDatabase has closed the file and before the conversion, so a
  // difference later could only come from the conversion.
  const auto before = fs::last_write_time(db);
  const auto r = convert(db, dir / "out.csv");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("sqlite: ac40.db"));
  const std::string csv = testutil::readFile(dir / "out.csv");
  EXPECT_EQ(csvColumn(csv, "ISODateTimeUTC"),
            (std::vector<std::string>{"2024-06-14T08:00:00.000000Z", "2024-06-14T08:00:01.000000Z",
                                      "2024-06-14T08:00:02.000000Z"}));
  EXPECT_EQ(csvColumn(csv, "BoatSpeed"), (std::vector<std::string>{"30", "31", "32"}));
  EXPECT_EQ(csvColumn(csv, "TargetBoatSpeed"), (std::vector<std::string>{"32", "33", "34"}));
  // The headings cross north from 355 to 5 and must come through as stored, without averaging or
  // unwrapping.
  EXPECT_EQ(csvColumn(csv, "Heading"), (std::vector<std::string>{"350", "355", "5"}));
  // Each block stamp lies midway between two PLC stamps: at 1718352000 the neighbours are 1.0 and
  // 3.0, which gives 2, and the next two pairs give 4 and 6.
  EXPECT_EQ(csvColumn(csv, "Rudder"), (std::vector<std::string>{"2", "4", "6"}));
  // A column without a known meaning is kept under its own name, with only the "AC40." prefix
  // removed.
  EXPECT_EQ(csvColumn(csv, "custom"), (std::vector<std::string>{"1", "2", "3"}));
  // Read as immutable: the database is left as it was, with no journal beside it.
  EXPECT_EQ(fs::last_write_time(db), before);
  EXPECT_FALSE(fs::exists(dir / "ac40.db-journal"));
  EXPECT_FALSE(fs::exists(dir / "ac40.db-wal"));
}

// A lone table is read whatever its name is, while two tables that do not form a known layout are
// refused.
TEST(SqliteLog, SingleTableOfAnyNameAndRefusedSchemas) {
  testutil::TempDir dir;
  const fs::path single = dir / "single.sqlite";
  // Inside a quoted SQL identifier a doubled quote stands for one quote, so the table is really
  // called log "one"; DROP TABLE x. The reader has to quote the name again in its own query, or
  // the query would break at the inner quotes.
  makeDatabase(single, {R"(CREATE TABLE "log ""one""; DROP TABLE x" (Time TEXT, Lat REAL, Lon REAL, BoatSpeed REAL))",
                        R"(INSERT INTO "log ""one""; DROP TABLE x" VALUES ('2024-06-14 08:00:00', 50.7, -1.3, 6.5),
                           ('2024-06-14 08:00:01', 50.7001, -1.3, 6.6), ('2024-06-14 08:00:02', 0, 0, 6.7))"});
  auto r = convert(single, dir / "single.csv");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string csv = testutil::readFile(dir / "single.csv");
  EXPECT_EQ(csvColumn(csv, "BoatSpeed"), (std::vector<std::string>{"6.5", "6.6"}));  // the 0/0 row goes

  const fs::path two = dir / "two.sqlite";
  makeDatabase(two, {"CREATE TABLE a (x REAL)", "CREATE TABLE b (y REAL)"});
  r = convert(two, dir / "two.csv");
  EXPECT_EQ(r.status, 1);
  // The two streams are joined because the test fixes the wording of the message, not the stream
  // it is printed on.
  EXPECT_THAT(r.out + r.err, HasSubstr("Sqlite3 database schema not supported"));
  EXPECT_THAT(r.out + r.err, HasSubstr("two.sqlite"));
  // A refused database must not leave an empty or partial CSV behind.
  EXPECT_FALSE(fs::exists(dir / "two.csv"));
}

}  // namespace
}  // namespace wakelore
