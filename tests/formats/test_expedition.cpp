/*
 * Checks the readers for Expedition logs, mark lists and event notes against short texts whose
 * results can be worked out by hand, and against two sample logs. Log tests call readText, which
 * runs readHandle and returns the table together with the warnings and boat ids left on the file
 * handle. Layout detection and the GPS time correction are also called directly, the latter on
 * tables built by gpsTable. Mark and event tests inspect the JSON race data, and the last one
 * joins a log and an event file through readFiles.
 */
#include "wakelore/formats/expedition.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>

#include "core/table_expect.h"
#include "testutil.h"
#include "wakelore/core/errors.h"
#include "wakelore/input/parse_context.h"
#include "wakelore/pipeline/core.h"

namespace wakelore::expedition {
namespace {

using testutil::expectValues;
using testutil::TempDir;

// Seconds since 1970 of a day number, as the reader computes it.
double unixSeconds(double day) { return (day - kUnixEpochDay) * 86400.0; }

// Holds the table next to what the reader reports on the side. Those reports live on the handle,
// which is local to readText, so they have to be copied out before it returns.
struct Read {
  LogTable table;
  std::vector<FileWarning> warnings;
  std::optional<std::string> selected;
  std::optional<std::vector<std::string>> available;
};

Read readText(const std::string& text, ParseOptions options = {}) {
  BytesFileHandle h(text);
  // The type is set by hand because this path skips the file type detection.
  h.fileType = "csv.expedition";
  ParseContext ctx;
  Read r;
  r.table = readHandle(h, &ctx, options);
  r.warnings = h.context.warnings;
  r.selected = h.context.selectedBoatId;
  r.available = h.context.availableBoatIds;
  return r;
}

// Row whose time stamp lies within half a second of the day number's instant.
std::ptrdiff_t rowAt(const LogTable& t, double day) {
  const double s = unixSeconds(day);
  // Takes the first row that fits and gives -1 when there is none, so callers must test the result
  // before using it as an index.
  for (std::size_t i = 0; i < t.rows(); ++i)
    if (std::fabs(nanosToSeconds(t.index[i]) - s) < 0.5) return static_cast<std::ptrdiff_t>(i);
  return -1;
}

// Compares the complete message, unlike expectFormatError, which accepts a part of it.
bool hasWarning(const std::vector<FileWarning>& ws, const std::string& text) {
  for (const auto& w : ws)
    if (w.message == text) return true;
  return false;
}

// Runs `f` and expects a FileFormatError whose message contains `text`.
template <class F>
void expectFormatError(F f, const std::string& text) {
  // Passes only on a FileFormatError: a normal return is recorded as a failure, and exceptions of
  // other types go on to the caller.
  try {
    f();
    ADD_FAILURE() << "no error; expected one containing: " << text;
  } catch (const FileFormatError& e) {
    EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
  }
}

TEST(ExpeditionDetect, Layouts) {
  struct Case {
    std::string text, layout, timezone, timeColumn;
    bool header;
  };
  // The layout depends on more than the version. 11.16.1 gives "tuples" when an id line is
  // present, but "table" when it is missing. The header flag is set for tables whose names stand
  // in a "!" line, since those names can't be read from an ordinary header line. The time zone
  // follows from the name of the time column, and field names match regardless of case.
  const Case cases[] = {
      {"Boat,Utc,BSP\n0,45000.5,3\n", "table", "UTC", "Utc", false},
      // Sparse records start with 11.15.7; older versions are commented tables.
      {"!Boat,Utc,BSP\n!boat,0,1\n!v11.15.0\n", "table", "UTC", "Utc", true},
      {"!Boat,Utc,BSP\r\n!Boat,0,1\r\n!v11.16.1\r\n0,45000,1,2\r\n", "tuples", "UTC", "Utc", false},
      {"!Boat,Utc,BSP\n!v11.16.1\n", "table", "UTC", "Utc", true},  // no id line
      {"Utc,Lat,Lon,Bsp,Hdg\n", "table", "UTC", "Utc", false},
      {"LocalTime,Lat,Lon,BSP,HDG\n", "table", "Local", "LocalTime", false},
  };
  for (const auto& c : cases) {
    auto d = detectLogFileFormat(c.text);
    // Stops the test when nothing was detected, as the lines below dereference the optional.
    ASSERT_TRUE(d) << c.text;
    EXPECT_EQ(d->layout, c.layout) << c.text;
    EXPECT_EQ(d->timezone, c.timezone) << c.text;
    EXPECT_EQ(d->timeColumn, c.timeColumn) << c.text;
    EXPECT_EQ(d->header.has_value(), c.header) << c.text;
  }
  auto old = detectLogFileFormat(cases[1].text);
  // The names are stored without the "!" that marks the line.
  EXPECT_EQ(old->header, (std::vector<std::string>{"Boat", "Utc", "BSP"}));
  EXPECT_EQ(old->version, (std::array<int, 3>{11, 15, 0}));

  // The same text gives an empty result by default and an error with the second argument set, so a
  // caller can choose between probing and insisting.
  EXPECT_FALSE(detectLogFileFormat("Date,Lat,Lon,BSP,HDG\n"));
  expectFormatError([] { detectLogFileFormat("Date,Lat,Lon,BSP,HDG\n", true); },
                    "should start with a UTC or Time column");
  expectFormatError([] { detectLogFileFormat("Utc,Lat,Lon\n", true); }, "missing required fields Lat,Lon,BSP,HDG");
}

TEST(ExpeditionLog, PlainCommentedAndExtractedTables) {
  // Plain table: header line, Lat 0 becomes missing, mapping with factors.
  Read plain = readText("Boat,Utc,BSP,Lat,Lon,TmToGun,DistToLn\n0,45000.5,6.5,0,4.25,0.001,0.5\n");
  ASSERT_EQ(plain.table.rows(), 1u);
  EXPECT_DOUBLE_EQ(nanosToSeconds(plain.table.index[0]), unixSeconds(45000.5));
  EXPECT_DOUBLE_EQ(plain.table.num("BoatSpeed")[0], 6.5);
  EXPECT_TRUE(std::isnan(plain.table.num("Lat")[0]));
  EXPECT_DOUBLE_EQ(plain.table.num("Lon")[0], 4.25);
  EXPECT_NEAR(plain.table.num("TimeToGun")[0], 86.4, 1e-9);
  EXPECT_DOUBLE_EQ(plain.table.num("DistanceToLine")[0], 926.0);
  // The time column becomes the index and doesn't stay in the table.
  EXPECT_FALSE(plain.table.has("Utc"));

  // Commented table: "!" lines are skipped and text after "!" ignored.
  Read commented = readText(
      "!Boat,Utc,BSP,HDG\n!v11.15.0\n0,45000.25,5.5,90 ! note, with comma\n!Boat,Utc,BSP,HDG\n0,45000.26,6,91\n");
  // Two rows from five lines: the second "!Boat" line in the middle adds none, and the comma in
  // the note after "!" doesn't create an extra field.
  ASSERT_EQ(commented.table.rows(), 2u);
  EXPECT_DOUBLE_EQ(commented.table.num("BoatSpeed")[1], 6.0);
  EXPECT_DOUBLE_EQ(commented.table.num("Heading")[0], 90.0);

  // Extracted table with a local time column: read as if UTC.
  Read local = readText("LocalTime,Lat,Lon,BSP,HDG\n45000.75,1.5,2.5,3,4\n");
  ASSERT_EQ(local.table.rows(), 1u);
  EXPECT_DOUBLE_EQ(nanosToSeconds(local.table.index[0]), unixSeconds(45000.75));
  EXPECT_DOUBLE_EQ(local.table.num("Heading")[0], 4.0);

  // A time column holding text names the value.
  expectFormatError([] { readText("Utc,Lat,Lon,BSP,HDG\n2024-01-01 10:00,1,2,3,4\n"); },
                    "should be numeric, but looks like: '2024-01-01 10:00'");
}

TEST(ExpeditionLog, TuplesWithResetsAndRedefinedHeaders) {
  const std::string text =
      "!Boat,Utc,BSP,TWA\n"
      "!boat,0,1,4\n"
      "!v11.16.1\n"
      "0,45000.1,1,6.5,4,-40\n"
      "0,45000.2,4,-41,,3,1,,7\n"       // empty id, empty value, dangling id
      "0,45000.3,1,7.1,9,12,1,x\n"      // unnamed id keeps its id; not a number skipped
      "0,45000.4,1,7.2,4!Boat,Utc,TWS,BSP\n"  // writer restarted mid-line
      "!boat,0,4,1\n"
      "!v11.16.1\n"
      "0,45000.5,4,11.5,1,8\n"
      "zero,45000.6,1,1\n"
      "!Boat,Utc,AWA\n"
      "0,45000.7,4,12\n"                // not an id line: consumed with the next, mapping stays
      "0,45000.8,4,13\n"
      "0,45000.9,4,14\n";
  Read r = readText(text);
  const LogTable& t = r.table;
  // The rows left are those at .1, .2, .3, .5 and .9. The one cut off by the restart, the one with
  // boat "zero" and the two lines used up by the failed header at the end are gone.
  ASSERT_EQ(t.rows(), 5u);
  EXPECT_TRUE(hasWarning(r.warnings, "Expedition file reset detected at line 7 character 17"));
  EXPECT_TRUE(hasWarning(r.warnings, "Expected name/ID mapping on lines 12/13"));
  EXPECT_TRUE(hasWarning(r.warnings, "Error parsing line 11: invalid boat number 'zero'"));

  EXPECT_DOUBLE_EQ(t.num("BoatSpeed")[0], 6.5);
  EXPECT_DOUBLE_EQ(t.num("TWA")[0], -40);
  EXPECT_DOUBLE_EQ(t.num("TWA")[1], -41);
  EXPECT_TRUE(std::isnan(t.num("BoatSpeed")[1]));
  EXPECT_DOUBLE_EQ(t.num("BoatSpeed")[2], 7.1);  // "1,x" later on the line is skipped
  // An id without a name becomes a column named after the number itself.
  EXPECT_DOUBLE_EQ(t.num("9")[2], 12);
  // After the new block id 4 means TWS.
  EXPECT_DOUBLE_EQ(t.num("TWS")[3], 11.5);
  EXPECT_DOUBLE_EQ(t.num("BoatSpeed")[3], 8);
  EXPECT_DOUBLE_EQ(nanosToSeconds(t.index[3]), unixSeconds(45000.5));
  // Id 4 is still TWS here, because the incomplete header at the end did not replace the mapping;
  // for the same reason there is no AWA column.
  EXPECT_DOUBLE_EQ(t.num("TWS")[4], 14);
  EXPECT_FALSE(t.has("AWA"));
}

TEST(ExpeditionLog, LongHeaderBlockStillChoosesTuples) {
  // The name line alone is longer than the bytes detection looks at first.
  std::string names = "!Boat,Utc", ids = "!boat,0";
  // Channels 1 to 700 get their own number as id, and BSP comes last with 701. Finding BSP
  // therefore needs both long lines to be read to their end.
  for (int i = 1; i <= 700; ++i) {
    names += ",Channel" + std::to_string(i);
    ids += "," + std::to_string(i);
  }
  names += ",BSP";
  ids += ",701";
  // Guards the premise of the test: with a shorter name line it would pass without reaching the
  // case it is for.
  ASSERT_GT(names.size(), 4096u);
  // The id and version lines, which decide for tuples, lie beyond the first bytes. Without them
  // the text would look like a commented table.
  Read r = readText(names + "\n" + ids + "\n!v11.16.1\n0,45000.1,701,5.25\n0,45000.2,3,1\n");
  ASSERT_EQ(r.table.rows(), 2u);
  EXPECT_DOUBLE_EQ(r.table.num("BoatSpeed")[0], 5.25);
  EXPECT_DOUBLE_EQ(r.table.num("Channel3")[1], 1);
}

TEST(ExpeditionLog, BoatSelection) {
  const std::string text = "Boat,Utc,BSP\n1,45000.1,1\n2,45000.1,2\n2,45000.2,2\n1,45000.3,1\n2,45000.4,2\n";
  ParseOptions unknownBoat;
  // Boat 7 isn't in the log, so the reader falls back to boat 2, which has three rows against two
  // for boat 1. The id may be given as a number, as here, or as text, as further down.
  unknownBoat.set("selectBoatId", 7);
  Read r = readText(text, unknownBoat);
  EXPECT_EQ(r.available, (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(r.selected, "2");
  ASSERT_EQ(r.table.rows(), 3u);
  // The Boat column stays after the selection, so it can prove that no row of the other boat
  // slipped in.
  for (double b : r.table.num("Boat")) EXPECT_EQ(b, 2);

  ParseOptions boatOne;
  boatOne.set("selectBoatId", "1");
  Read one = readText(text, boatOne);
  EXPECT_EQ(one.selected, "1");
  EXPECT_EQ(one.table.rows(), 2u);
}

// A stray text cell turns only that cell missing: the column (the time column
// too) and the other rows stay, and the conversion is reported. Boat selection
// runs over such columns as well.
TEST(ExpeditionLog, StrayTextCellsKeepTheirColumn) {
  // No boat is chosen, and boat 0 with four rows is taken over boat 1 with one. The row at
  // 45000.15 is thus gone, and the indexes below count the remaining rows: 0 is 45000.1, 1 is
  // 45000.2, 2 has no time and 3 is 45000.3.
  const std::string text =
      "Boat,Utc,BSP,TWS,Lat\n"
      "0,45000.1,6.5,10,-\n"  // no fix yet
      "1,45000.15,1,1,1\n"
      "0,45000.2,-,11,37.5\n"
      "0,---,6.7,12,37.6\n"
      "0,45000.3,6.1kn,13,37.7\n";
  testing::internal::CaptureStdout();
  Read r = readText(text);
  const std::string out = testing::internal::GetCapturedStdout();
  const LogTable& t = r.table;
  ASSERT_EQ(t.rows(), 4u);
  ASSERT_TRUE(t.hasNumeric("BoatSpeed")) << out;
  const NumericData& bsp = t.num("BoatSpeed");
  EXPECT_DOUBLE_EQ(bsp[0], 6.5);
  EXPECT_TRUE(std::isnan(bsp[1]));
  EXPECT_DOUBLE_EQ(bsp[2], 6.7);
  // "6.1kn" as a whole is no number, so the cell is missing; its leading 6.1 is not used.
  EXPECT_TRUE(std::isnan(bsp[3]));
  EXPECT_EQ(t.num("TWS"), (NumericData{10, 11, 12, 13}));
  EXPECT_TRUE(std::isnan(t.num("Lat")[0]));
  EXPECT_DOUBLE_EQ(t.num("Lat")[3], 37.7);
  EXPECT_EQ(t.index[2], kNaT);  // the row without a time is left for the pipeline to drop
  EXPECT_DOUBLE_EQ(nanosToSeconds(t.index[3]), unixSeconds(45000.3));
  // The warning gives the column's name in the file and its name in the table. Utc turns into the
  // index, and its second name is shown as "-".
  EXPECT_NE(out.find("Warning: converted non-numeric column 'BSP'/'BoatSpeed' to numeric"), std::string::npos) << out;
  EXPECT_NE(out.find("Warning: converted non-numeric column 'Utc'/'-' to numeric"), std::string::npos) << out;
}

// Readings that are no finite number are missing, in both layouts.
TEST(ExpeditionLog, NonFiniteReadingsAreMissing) {
  // 1e999 looks like a number but is too large for a double, so it has to be caught along with the
  // spelled-out infinities. The row stays in place: three values are expected per column, and the
  // other column of a row keeps its reading.
  Read table = readText("Boat,Utc,BSP,TWS\n0,45000.1,inf,1e999\n0,45000.2,-Infinity,5\n0,45000.3,6,NaN\n");
  expectValues(table.table.num("BoatSpeed"), {kNaN, kNaN, 6});
  expectValues(table.table.num("TWS"), {kNaN, 5, kNaN});
  Read tuples = readText("!Boat,Utc,BSP\n!boat,0,1\n!v11.16.1\n0,45000.1,1,inf\n0,45000.2,1,1e999\n0,45000.3,1,7\n");
  expectValues(tuples.table.num("BoatSpeed"), {kNaN, kNaN, 7});
}

TEST(ExpeditionLog, BelowLineDeflectorAndTargetHeel) {
  // Three decimals of BelowLn are too coarse once a start line is known.
  Read coarse = readText("Boat,Utc,BelowLn,Port lat\n0,45000.1,0.012,10\n0,45000.2,0.013,10\n");
  // 0.012 and 0.013 have three decimals, and one step of the third is 0.001 * 1852 = 1.852 metres,
  // so the column is dropped. In the next text 0.0125 has a fourth decimal, which is enough to
  // keep the whole column.
  EXPECT_FALSE(coarse.table.has("BelowLine"));
  Read fine = readText("Boat,Utc,BelowLn,Port lat\n0,45000.1,0.0125,10\n0,45000.2,0.013,10\n");
  ASSERT_TRUE(fine.table.has("BelowLine"));
  EXPECT_NEAR(fine.table.num("BelowLine")[0], 0.0125 * 1852, 1e-9);

  Read r = readText(
      "Boat,Utc,TWA,UW_heel_tgt,DW_heel_tgt,DeflectorP,DeflectorS\n"
      "0,45000.1,-120,20,10,,3\n"
      "0,45000.2,45,21,11,4,5\n"
      "0,45000.3,,22,12,,\n");
  // The size of the wind angle picks the source: -120 is downwind and takes 10 from DW_heel_tgt,
  // 45 is upwind and takes 21 from UW_heel_tgt, and without an angle there is no target.
  const auto& heel = r.table.num("TargetHeel");
  EXPECT_DOUBLE_EQ(heel[0], 10);
  EXPECT_DOUBLE_EQ(heel[1], 21);
  EXPECT_TRUE(std::isnan(heel[2]));
  EXPECT_FALSE(r.table.has("UW_heel_tgt"));
  // Both deflector columns end up in one. Row 0 has just the S value, 3; row 1 has both, and 4
  // from DeflectorP is used.
  EXPECT_DOUBLE_EQ(r.table.num("Deflector")[0], 3);
  EXPECT_DOUBLE_EQ(r.table.num("Deflector")[1], 4);
}

// A table of log day numbers one second apart with a GPS time column.
LogTable gpsTable(std::size_t n, const std::function<double(std::size_t)>& offsetSeconds, bool timeOfDay = false) {
  LogTable t;
  NumericData day(n), gps(n);
  for (std::size_t i = 0; i < n; ++i) {
    // The index is filler with one entry per row; the times that matter here are in the two
    // columns set below.
    t.index.push_back(static_cast<Nanos>(i));
    // Day numbers count in days, so one second is 1/86400, and the offsets in seconds are divided
    // in the same way.
    day[i] = 45000.0 + static_cast<double>(i) / 86400.0;
    gps[i] = day[i] + offsetSeconds(i) / 86400.0;
    // Taking off the whole days leaves a fraction between 0 and 1, as from a receiver that gives
    // no date.
    if (timeOfDay) gps[i] -= std::floor(gps[i]);
  }
  t.set("Utc", day);
  t.set("GPS time", gps);
  return t;
}

TEST(ExpeditionTime, GpsCorrection) {
  BytesFileHandle h("");
  ParseContext ctx;
  // A steady 1.5 s offset, with GPS times holding only the time of day.
  LogTable t = gpsTable(1000, [](std::size_t) { return 1.5; }, true);
  // A copy, so the comparison below is made with the values from before the call, which adds
  // columns to the same table.
  NumericData day = t.num("Utc");
  NumericData out = correctTime(day, t, h, &ctx);
  // The tolerance leaves room for rounding: near 45000 neighbouring doubles lie about 0.6
  // microseconds apart once converted to seconds. With the date missing from the GPS times, the
  // day has to come from the log's own clock.
  for (std::size_t i : {0u, 500u, 999u}) EXPECT_NEAR((out[i] - day[i]) * 86400.0, 1.5, 1e-4) << i;
  ASSERT_TRUE(t.has("GPSTimeOffsetCorrection"));
  EXPECT_NEAR(t.num("GPSTimeOffset")[10], 1.5, 1e-4);
  // The correction also adds its source to the origins of the index, as the last entry.
  EXPECT_EQ(ctx.columnOrigins["_index"]["origins"].back()["fileColumn"], "GPS time");

  // A drift of one second per row: q2 and q98 lie far apart, times stay.
  LogTable drift = gpsTable(3000, [](std::size_t i) { return static_cast<double>(i); });
  NumericData d2 = drift.num("Utc");
  // The offsets run from 0 to 2999 seconds, so the two quantiles are roughly 2880 seconds apart
  // and no single correction would fit. The measured offset is still stored, but no correction
  // column is. Passing nullptr shows that the context is optional.
  EXPECT_EQ(correctTime(d2, drift, h, nullptr), d2);
  EXPECT_TRUE(drift.has("GPSTimeOffset"));
  EXPECT_FALSE(drift.has("GPSTimeOffsetCorrection"));
  EXPECT_TRUE(hasWarning(h.context.warnings, "Warning: GPS time drift (from q2 - q98) too high, discarding GPS time"));

  // Too few distinct GPS times: nothing changes.
  LogTable sparse = gpsTable(100, [](std::size_t i) { return -static_cast<double>(i % 2); });
  NumericData d3 = sparse.num("Utc");
  // Odd rows repeat the GPS time of the row before, so 100 rows hold just 50 distinct times. In
  // this case not even the offset column is added.
  EXPECT_EQ(correctTime(d3, sparse, h, nullptr), d3);
  EXPECT_FALSE(sparse.has("GPSTimeOffset"));
}

TEST(ExpeditionLog, RealSamples) {
  WAKELORE_REQUIRE_SAMPLES();
  const auto dir = testutil::samplesDir() / "expedition";
  ParseContext ctx;
  {
    // Sparse records: the row of day number 44861.011759, checked against the source line.
    DataFileHandle h((dir / "exp_log-2022Oct27_sparse_v11.16.csv").string());
    LogTable t = readHandle(h, &ctx, {});
    ASSERT_EQ(t.rows(), 6841u);
    auto i = rowAt(t, 44861.011759);
    // rowAt gives -1 for no match, so the test has to stop here before the value is used as an
    // index.
    ASSERT_GE(i, 0);
    // The time must match the logged day number almost exactly, so no clock correction was applied
    // to this file.
    EXPECT_NEAR(nanosToSeconds(t.index[i]), unixSeconds(44861.011759), 1e-5);
    EXPECT_DOUBLE_EQ(t.num("BoatSpeed")[i], 8.721);
    EXPECT_DOUBLE_EQ(t.num("TWA")[i], 49.9);
    EXPECT_DOUBLE_EQ(t.num("TWS")[i], 10.93);
    EXPECT_DOUBLE_EQ(t.num("Lat")[i], -36.8152990);
    EXPECT_DOUBLE_EQ(t.num("Lon")[i], 174.8348578);
    EXPECT_DOUBLE_EQ(t.num("CurrentSpeed")[i], 0.80);
  }
  {
    // Dense table with GPS time: the row logged at Utc 44712.438983, found by
    // taking the applied GPS correction back out of its time stamp.
    DataFileHandle h((dir / "exp_2022May31_dense_v11.15.csv").string());
    LogTable t = readHandle(h, &ctx, {});
    ASSERT_EQ(t.rows(), 6853u);
    const auto& correction = t.num("GPSTimeOffsetCorrection");
    std::ptrdiff_t found = -1;
    // The stamp minus the correction is the time as logged. The 0.01 second window is narrower
    // than one step of the sixth decimal of a day number, 0.0864 seconds, so a row with a
    // neighbouring value can't match. The loop ends at the first hit.
    for (std::size_t k = 0; k < t.rows() && found < 0; ++k)
      if (std::fabs(nanosToSeconds(t.index[k]) - correction[k] - unixSeconds(44712.438983)) < 0.01)
        found = static_cast<std::ptrdiff_t>(k);
    // Must come before the cast, which would turn -1 into a huge index.
    ASSERT_GE(found, 0);
    std::size_t i = static_cast<std::size_t>(found);
    EXPECT_DOUBLE_EQ(t.num("Lat")[i], 38.5327780);
    EXPECT_DOUBLE_EQ(t.num("Lon")[i], -28.6249833);
    EXPECT_DOUBLE_EQ(t.num("TWA")[i], -41.8);
    EXPECT_DOUBLE_EQ(t.num("TWS")[i], 4.48);
    EXPECT_DOUBLE_EQ(t.num("Heading")[i], 11.7);
    // The GPS column keeps its raw day number. It is 0.000018 days, or about 1.6 seconds, behind
    // the logged Utc.
    EXPECT_DOUBLE_EQ(t.num("GPS time")[i], 44712.438965);
    EXPECT_LT(std::fabs(t.num("GPSTimeOffsetCorrection")[i]), 10.0);
  }
}

TEST(ExpeditionCli, ConvertsBothSamples) {
  WAKELORE_REQUIRE_SAMPLES();
  TempDir tmp;
  for (const char* name : {"exp_2022May31_dense_v11.15.csv", "exp_log-2022Oct27_sparse_v11.16.csv"}) {
    auto out = tmp / (std::string(name) + ".out.csv");
    auto r = testutil::runCli(
        {"convert", "-o", out.string(), (testutil::samplesDir() / "expedition" / name).string()});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::string csv = testutil::readFile(out);
    std::string header = csv.substr(0, csv.find('\n'));
    // The commas on both sides make sure a complete column name is found and not part of a longer
    // one.
    for (const char* col : {",Lat,", ",Lon,", ",BoatSpeed,", ",TWA,", ",TWS,", ",Heading,"})
      EXPECT_NE(header.find(col), std::string::npos) << name << " " << col;
  }
}

TEST(ExpeditionMarks, WithAndWithoutHeader) {
  TempDir tmp;
  // Without a header the order is name, latitude, longitude, folder. P and S are renamed Pin and
  // RC, and the short last row without a folder is accepted. M1 has no latitude and X has eight
  // fields, so both are left out and three of five rows remain.
  BytesFileHandle plain("P,37.5,-122.25,Start\nS,37.51,-122.26,Start,0.1\nM1,,-122.3,Course\nX,1,2,3,4,5,6,7\n"
                        "Windward,37.6,-122.2\n");
  RaceInfo ri = readMarks(plain, nullptr);
  const auto& marks = ri["marks"];
  ASSERT_EQ(marks.size(), 3u);
  EXPECT_EQ(marks[0]["name"], "Pin");
  EXPECT_EQ(marks[0]["folder"], "Start");
  EXPECT_EQ(marks[1]["name"], "RC");
  EXPECT_DOUBLE_EQ(marks[1]["lat"].get<double>(), 37.51);
  EXPECT_EQ(marks[2]["name"], "Windward");

  BytesFileHandle headed(
      "Mark,Folder,Latitude,Longitude,Bearing,Range nm,Comment\n"
      "Top,Race,37 48.125N,122 25.500W,10,1.5,windward\n"
      "Bottom,Race,33 52.000s,151 12.600e,10,1.5,\n"
      "Gone,Race,,122 25.500W,10,1.5,x\n");
  RaceInfo rh = readMarksHeaders(headed, nullptr);
  const auto& hm = rh["marks"];
  // The row named Gone has no latitude and is dropped, as in the list without a header.
  ASSERT_EQ(hm.size(), 2u);
  EXPECT_NEAR(hm[0]["lat"].get<double>(), 37 + 48.125 / 60, 1e-12);
  EXPECT_NEAR(hm[0]["lon"].get<double>(), -(122 + 25.5 / 60), 1e-12);
  EXPECT_EQ(hm[0]["comment"], "windward");
  EXPECT_NEAR(hm[1]["lat"].get<double>(), -(33 + 52.0 / 60), 1e-12);
  // 151 degrees and 12.6 minutes is 151 + 0.21. The hemisphere letters in this row are lower case
  // and still set the sign.
  EXPECT_NEAR(hm[1]["lon"].get<double>(), 151.21, 1e-12);
  // An empty comment is stored as null, not as an empty string.
  EXPECT_TRUE(hm[1]["comment"].is_null());

  EXPECT_TRUE(std::isnan(parseCoordinate(std::nullopt)));
  // Missing text is a normal case and gives NaN, but text in another form is an error: "37.5N" has
  // no separate minutes.
  EXPECT_THROW(parseCoordinate(std::string("37.5N")), WakeloreError);
}

std::vector<std::string> eventTypes(const RaceInfo& ri) {
  std::vector<std::string> out;
  for (const auto& e : ri["events"]) out.push_back(e["eventType"].get<std::string>());
  return out;
}

// The nth match is counted from 0, and the counter goes down only for events of the wanted type
// because && skips it for the rest. The pointer refers into the given race data, so it is valid
// only as long as that exists unchanged; it is null when there are too few matches.
const Json* findEvent(const RaceInfo& ri, const std::string& type, std::size_t nth = 0) {
  for (const auto& e : ri["events"])
    if (e["eventType"] == type && nth-- == 0) return &e;
  return nullptr;
}

TEST(ExpeditionEvents, SailsPingsGunsAndTests) {
  const std::string text =
      "Time,Foresail,Mainsail,Staysail,Position,Comment\n"
      "2024-05-01 10:00:00,A2,M1,,,\n"
      "2024-05-01 10:05:00,,,,37 48.125'n 122 25.500'w,Pin ping\n"
      "2024-05-01 10:06:00,,,,,Start gun, 5 min\n"
      "2024-05-01 10:07:00,,,,,Test_Start\n"
      "2024-05-01 10:09:00,,,,,Test_End\n"
      "2024-05-01 10:10:00,J1,M1,,,note, with comma\n"
      "2024-05-03 09:00:00,,,,,Test_Start\n";
  BytesFileHandle h(text);
  // No time ranges are passed, so the sailing periods have to come from the gaps between the rows.
  RaceInfo ri = readEventsTxt(h, {}, {});

  // Rows two days apart split the sailing periods.
  ASSERT_NE(findEvent(ri, "StopSailing"), nullptr);
  EXPECT_EQ((*findEvent(ri, "StartSailing"))["time"], "2024-05-01T10:00:00.000000Z");
  EXPECT_EQ((*findEvent(ri, "StopSailing"))["time"], "2024-05-01T10:10:00.000000Z");
  // The second period holds a single row, so it starts and stops at the same instant.
  EXPECT_EQ((*findEvent(ri, "StartSailing", 1))["time"], "2024-05-03T09:00:00.000000Z");
  EXPECT_EQ((*findEvent(ri, "StopSailing", 1))["time"], "2024-05-03T09:00:00.000000Z");
  EXPECT_NE(findEvent(ri, "Gun"), nullptr);

  const Json* ping = findEvent(ri, "Comment");
  ASSERT_NE(ping, nullptr);
  // The position is appended in decimal degrees: 37 + 48.125 / 60 = 37.802083, and 122 + 25.5 / 60
  // = 122.425, negative for west. The same ping also becomes a mark.
  EXPECT_EQ((*ping)["comment"], "Pin ping @ 37.802083/-122.425000");
  ASSERT_EQ(ri["marks"].size(), 1u);
  EXPECT_EQ(ri["marks"][0]["name"], "Pin ping");
  // Index 1 is the note because the gun and test lines in between don't produce Comment events.
  // Its comma belongs to the text, since the comment is the last column and takes the rest of the
  // line.
  const Json* note = findEvent(ri, "Comment", 1);
  ASSERT_NE(note, nullptr);
  EXPECT_EQ((*note)["comment"], "note, with comma");

  // A2 is a spinnaker, J1 a jib.
  const Json* up = findEvent(ri, "SailsUp");
  ASSERT_NE(up, nullptr);
  // A sail may be listed in several events, so the loop searches them all and one entry with the
  // right type is enough.
  bool spinnaker = false, jib = false;
  for (const auto& e : ri["events"])
    if (e.contains("sails"))
      for (const auto& s : e["sails"]) {
        if (s["name"] == "A2") spinnaker = spinnaker || s["type"] == "Spinnaker";
        if (s["name"] == "J1") jib = jib || s["type"] == "Jib";
      }
  EXPECT_TRUE(spinnaker);
  EXPECT_TRUE(jib);

  // One closed test, one left open (300 s).
  ASSERT_EQ(ri["races"].size(), 2u);
  // From 10:07 to 10:09 is 120 seconds. The second test has no end line and gets the fixed length.
  EXPECT_EQ(ri["races"][0]["raceDuration"], 120.0);
  EXPECT_EQ(ri["races"][0]["raceType"], "Training");
  EXPECT_EQ(ri["races"][1]["raceDuration"], 300.0);
}

TEST(ExpeditionEvents, QuotedCommasStayInsideTheirField) {
  const std::string text =
      "Time,Foresail,Mainsail,Staysail,Position,Comment\n"
      "2024-05-01 10:00:00,\"J1, reefed\",M1,,,\"hello, world\"\n"
      "2024-05-01 10:01:00,,,,,say \"hi, there\"\n";
  BytesFileHandle h(text);
  RaceInfo ri = readEventsTxt(h, {}, {});
  const Json* quoted = findEvent(ri, "Comment");
  ASSERT_NE(quoted, nullptr) << dumpJson(ri["events"]);
  // The comment keeps its quotes exactly as written, in contrast to the sail columns checked
  // further down.
  EXPECT_EQ((*quoted)["comment"], "\"hello, world\"");
  const Json* inner = findEvent(ri, "Comment", 1);
  ASSERT_NE(inner, nullptr) << dumpJson(ri["events"]);
  EXPECT_EQ((*inner)["comment"], "say \"hi, there\"");
  // A quoted field before the comment is one field, without its quotes.
  const Json* up = findEvent(ri, "SailsUp");
  ASSERT_NE(up, nullptr) << dumpJson(ri["events"]);
  // Splitting at the quoted comma would push M1 one column further and make a third sail, so the
  // count is checked before the names.
  ASSERT_EQ((*up)["sails"].size(), 2u) << dumpJson(*up);
  EXPECT_EQ((*up)["sails"][0]["name"], "J1, reefed");
  EXPECT_EQ((*up)["sails"][1]["name"], "M1");
}

TEST(ExpeditionEvents, SailRangesAndTimeZone) {
  WAKELORE_REQUIRE_TZDATA();
  const std::string text =
      "Time,Foresail,Mainsail,Staysail,Position,Comment\n"
      "5/1/2024 10:00:00 AM,J2,,,,\n"
      "5/3/2024 10:00:00 AM,,,,,hello\n";
  BytesFileHandle h(text);
  Nanos start = 1714557600LL * kNanosPerSecond;  // 2024-05-01T10:00:00Z
  // The range runs from one minute before 10:00 UTC to one hour after it, so sailing is expected
  // to start at 09:59.
  std::vector<geo::TimeRange> ranges = {{start - 60 * kNanosPerSecond, start + 3600 * kNanosPerSecond}};
  ParseOptions opts;
  opts.set("inputTimeZone", std::string("Europe/Paris"));
  RaceInfo ri = readEventsTxt(h, opts, ranges);
  // Only the segment's sailing events, no gap-made ones.
  auto types = eventTypes(ri);
  // The rows lie two days apart and would give two periods by themselves; the given range replaces
  // that, leaving one start and one stop. Comments aren't limited to the range, as "hello" lies
  // well outside it and is still found below.
  EXPECT_EQ(std::count(types.begin(), types.end(), "StartSailing"), 1);
  EXPECT_EQ(std::count(types.begin(), types.end(), "StopSailing"), 1);
  EXPECT_EQ((*findEvent(ri, "StartSailing"))["time"], "2024-05-01T09:59:00.000000Z");
  // 10:00 in Paris (summer time) is 08:00 UTC; May the 3rd read month first.
  EXPECT_EQ((*findEvent(ri, "Comment"))["time"], "2024-05-03T08:00:00.000000Z");
}

TEST(ExpeditionEvents, ReadAfterJoiningThroughThePipeline) {
  TempDir tmp;
  // Day number 45413 is 2024-05-01, so the log rows stand at 09:36 and 12:00 UTC and the gun at
  // 10:00 falls between them.
  auto log = tmp.write("log.csv", "Boat,Utc,BSP,HDG\n0,45413.4,5,90\n0,45413.5,6,91\n");
  auto ev = tmp.write("events.txt",
                      "Time,Foresail,Mainsail,Staysail,Position,Comment\n"
                      "2024-05-01 10:00:00,,,,,Start gun\n");
  ReadFilesResult r = readFiles({log.string(), ev.string()});
  ASSERT_EQ(r.segments.size(), 1u);
  // Both kinds of event have to be in the joined race data: the gun from the notes and the sailing
  // start, which the notes don't mention.
  auto types = eventTypes(r.raceInfo);
  EXPECT_NE(std::find(types.begin(), types.end(), "Gun"), types.end());
  EXPECT_NE(std::find(types.begin(), types.end(), "StartSailing"), types.end());
}

}  // namespace
}  // namespace wakelore::expedition
