/*
 * Runs the read pipeline at several depths: joining, merging and preparing tables built in memory,
 * choosing options and readers, and complete readFiles calls on logs, ZIP archives and race files
 * in a temporary folder. The logs are synthetic NMEA sentences at one per second, so row counts
 * and timestamps follow from the start time and length. The full runs check the returned segments,
 * context and polar, and most also check the captured console output, whose wording is therefore
 * part of what is tested.
 */
#include <gtest/gtest.h>

#include <zip.h>

#include "core/table_expect.h"
#include "testutil.h"
#include "wakelore/core/errors.h"
#include "wakelore/nav/polars.h"
#include "wakelore/pipeline/context.h"
#include "wakelore/pipeline/core.h"
#include "wakelore/pipeline/dispatch.h"

using namespace wakelore;
using testutil::stdoutOf;
using testutil::expectValues;
using testutil::TempDir;

namespace {

constexpr Nanos kSec = kNanosPerSecond;
constexpr Nanos kMay1 = 1714521600LL * kSec;  // 2024-05-01T00:00:00Z

// A table sampled every `step` seconds from `start` with the given columns all counting up.
LogTable track(Nanos start, int rows, Nanos step, std::vector<std::string> cols) {
  LogTable t;
  for (int i = 0; i < rows; ++i) t.index.push_back(start + i * step);
  for (const auto& c : cols) {
    NumericData v(static_cast<std::size_t>(rows));
    // Each value is its own row number, so after a join or merge it shows which source row it came
    // from.
    for (int i = 0; i < rows; ++i) v[static_cast<std::size_t>(i)] = i;
    t.set(c, std::move(v));
  }
  return t;
}

// An NMEA 0183 log of `seconds` RMC sentences at 1 Hz from hh:mm:ss on 2024-06-14.
std::string rmcLog(int hh, int mm, int ss, int seconds) {
  return wakelore::testutil::nmeaFixLog(wakelore::testutil::NmeaFix::RMC, hh * 3600 + mm * 60 + ss, seconds);
}

}  // namespace

TEST(ReadPipeline, JoinOverlappingCarriesWindForwardTenRows) {
  LogTable gps = track(kMay1, 30, kSec, {"Lat", "Lon"});
  LogTable wind = track(kMay1 + 500'000'000, 2, 15 * kSec, {"TWS"});  // 00:00:00.5 and 00:00:15.5
  std::string out;
  std::vector<LogTable> joined;
  // The wind table is passed first, yet the message must report it as merged into the GPS segment,
  // which starts earlier and spans it.
  out = stdoutOf([&] { joined = joinSegments({wind, gps}); });
  ASSERT_EQ(joined.size(), 1u);
  const LogTable& t = joined[0];
  EXPECT_NE(out.find("Merging overlapping data segment(s) 2024-05-01 00:00:00.500000+00:00-2024-05-01 "
                     "00:00:15.500000+00:00 into segment 2024-05-01 00:00:00+00:00-2024-05-01 00:00:29+00:00"),
            std::string::npos)
      << out;
  // The half-second wind stamps match no GPS stamp, so no rows coincide: 30 + 2 = 32.
  ASSERT_EQ(t.rows(), 32u);
  EXPECT_EQ(t.columnNames(), (std::vector<std::string>{"Lat", "Lon", "TWS"}));
  // The TWS value at 00:00:00.5 (row 1) carries forward over at most 10 rows.
  const auto& tws = t.num("TWS");
  // Rows 2 to 11 are the ten filled ones. The next wind sample, at 00:00:15.5, is row 17, so row
  // 12 has to be missing.
  EXPECT_EQ(tws[1], 0);
  EXPECT_EQ(tws[11], 0);
  EXPECT_TRUE(std::isnan(tws[12]));
}

TEST(ReadPipeline, MergeCloseTablesButNotAcrossNight) {
  LogTable morning = track(kMay1 + 9 * 3600 * kSec, 10, kSec, {"Lat", "Lon"});
  LogTable afternoon = track(kMay1 + 13 * 3600 * kSec, 10, kSec, {"Lat", "Lon", "SOG"});
  LogTable nextDay = track(kMay1 + 33 * 3600 * kSec, 10, kSec, {"Lat"});
  // The first two tables lie about four hours apart on one day and become one. The third starts at
  // 09:00 the next day, some 20 hours later, and stays separate.
  auto merged = mergeDfsGaps({morning, afternoon, nextDay});
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged[0].rows(), 20u);
  EXPECT_EQ(merged[0].columnNames(), (std::vector<std::string>{"Lat", "Lon", "SOG"}));
  // The merged table has the columns of both parts, and the morning rows, which never had SOG, are
  // missing there rather than zero.
  EXPECT_TRUE(std::isnan(merged[0].num("SOG")[0]));
  EXPECT_EQ(merged[1].rows(), 10u);
}

TEST(ReadPipeline, PrepareInterpolatesOnlyShortInsideGaps) {
  LogTable t;
  for (int i = 0; i <= 5; ++i) t.index.push_back(kMay1 + 10 * 3600 * kSec + i * kSec);
  // The line from 10 to 15 over five seconds rises by 1 per row. Only the first three missing rows
  // are filled, with 11, 12 and 13, and the fourth stays NaN although a value follows it.
  t.set("BoatSpeed", {10, kNaN, kNaN, kNaN, kNaN, 15});
  // The same gap in the countdown column must not be interpolated at all.
  t.set("TimeToGun", {10, kNaN, kNaN, kNaN, kNaN, 5});
  t.set("Empty", NumericData(6, kNaN));
  ParseOptions opts;
  // Without the calculated metrics, only the gap filling and the removal of the all-missing column
  // affect the result.
  opts.set("skipCalculatedMetrics", true);
  ParseContext ctx(opts);
  LogTable p = prepare(t, nullptr, opts, ctx);
  expectValues(p.num("BoatSpeed"), {10, 11, 12, 13, kNaN, 15});
  expectValues(p.num("TimeToGun"), {10, kNaN, kNaN, kNaN, kNaN, 5});
  EXPECT_FALSE(p.has("Empty"));
}

TEST(ReadPipeline, ConvertsSplitsAndSkipsThroughFiles) {
  TempDir dir;
  auto day1 = dir.write("a.nmea", rmcLog(9, 0, 0, 20));
  auto day1b = dir.write("b.nmea", rmcLog(13, 0, 0, 20));
  auto shortLog = dir.write("c.nmea", rmcLog(23, 59, 0, 4));
  ParseOptions opts;
  ReadFilesResult r;
  std::string out = stdoutOf([&] { r = readFiles({day1.string(), day1b.string()}, opts); });
  // Same day, 4 hours apart: one segment of 40 rows.
  ASSERT_EQ(r.segments.size(), 1u) << out;
  EXPECT_EQ(r.segments[0].rows(), 40u);
  EXPECT_NE(out.find("Input files:\ntxt.nmea: a.nmea, b.nmea\n"), std::string::npos) << out;
  // The duration runs from the first to the last row, including the four-hour hole. The rate does
  // not: 40 rows over 04:00:19 would be far below 1 Hz.
  EXPECT_NE(out.find("Read data:\n1: 2024-06-14T09:00:00.000000Z - 2024-06-14T13:00:19.000000Z (duration 0 days "
                     "04:00:19, 40 rows, ~1.0 Hz, "),
            std::string::npos)
      << out;
  EXPECT_EQ(r.context->fileStats.size(), 2u);

  // A lone 4-row log is skipped, then kept as the fallback.
  out = stdoutOf([&] { r = readFiles({shortLog.string()}, opts); });
  // Four rows are below the minimum of five, but dropping the only segment would leave nothing, so
  // the original data is returned instead.
  EXPECT_NE(out.find("(less than 5 records)"), std::string::npos) << out;
  EXPECT_NE(out.find("Fallback to original data"), std::string::npos) << out;
  ASSERT_EQ(r.segments.size(), 1u);
  EXPECT_EQ(r.segments[0].rows(), 4u);
}

// Writes a ZIP archive of the given members; a name ending in "/" is a folder entry.
void writeZip(const std::string& path, const std::vector<std::pair<std::string, std::string>>& members) {
  int err = 0;
  // ZIP_TRUNCATE discards an archive already at this path. The assertions in this function only
  // leave the function itself, which is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(z, nullptr);
  for (const auto& [name, content] : members) {
    if (name.ends_with('/')) {
      ASSERT_GE(zip_dir_add(z, name.c_str(), ZIP_FL_ENC_UTF_8), 0) << name;
      continue;
    }
    // The final 0 means libzip neither copies nor frees the buffer. It reads the content in
    // zip_close, so `members` must stay alive and unchanged until then.
    zip_source_t* src = zip_source_buffer(z, content.data(), content.size(), 0);
    ASSERT_GE(zip_file_add(z, name.c_str(), src, ZIP_FL_OVERWRITE), 0) << name;
  }
  ASSERT_EQ(zip_close(z), 0);
}

TEST(ReadPipeline, ZipEntriesAreFiledByType) {
  TempDir dir;
  std::string log = rmcLog(9, 0, 0, 20);
  std::string zipPath = (dir / "logs.zip").string();
  // One member is a log inside a folder and the other has no supported type. The second must be
  // reported and passed over without stopping the read.
  ASSERT_NO_FATAL_FAILURE(writeZip(zipPath, {{"day/one.nmea", log}, {"junk.bin", "\x01\x02\x03"}}));

  ReadFilesResult r;
  std::string out = stdoutOf([&] { r = readFiles({zipPath}); });
  EXPECT_NE(out.find("Reading contents of ZIP file " + zipPath), std::string::npos) << out;
  EXPECT_NE(out.find("Reading ZIP entry day/one.nmea of type txt.nmea"), std::string::npos) << out;
  EXPECT_NE(out.find("Skipping unsupported ZIP entry junk.bin"), std::string::npos) << out;
  ASSERT_EQ(r.segments.size(), 1u);
  EXPECT_EQ(r.segments[0].rows(), 20u);
}

// What `zip -r` stores besides the files (folder entries, empty files) and a
// stored segment that does not read are passed over; the log is still read.
TEST(ReadPipeline, ZipMembersWithoutContentOrUnreadableAreSkipped) {
  TempDir dir;
  std::string zipPath = (dir / "trip.zip").string();
  ASSERT_NO_FATAL_FAILURE(writeZip(zipPath, {{"trip/", ""},
                                             {"trip/day1/", ""},
                                             {"trip/day1/one.nmea", rmcLog(9, 0, 0, 20)},
                                             {"trip/notes.txt", ""},
                                             {"trip/old.h5", "\x89HDF\r\n\x1a\n then nothing an HDF5 reader can use"}}));
  ReadFilesResult r;
  std::string error;
  // The exception is caught inside the lambda so that stdoutOf still returns the output, which the
  // assertion below then prints beside the error text.
  std::string out = stdoutOf([&] {
    try {
      r = readFiles({zipPath});
    } catch (const std::exception& e) {
      error = e.what();
    }
  });
  ASSERT_EQ(error, "") << out;
  for (const char* skipped : {"trip/", "trip/day1/", "trip/notes.txt"})
    EXPECT_NE(out.find(std::string("Skipping unsupported ZIP entry ") + skipped + "\n"), std::string::npos)
        << skipped << "\n" << out;
  EXPECT_NE(out.find("Could not read HDF from ZIP: "), std::string::npos) << out;
  // The unreadable HDF5 member is still listed as an input, under its bare name without the
  // folder, but it adds no segment.
  EXPECT_NE(out.find("Input files:\ntxt.nmea: one.nmea\nhdf5: old.h5\n"), std::string::npos) << out;
  ASSERT_EQ(r.segments.size(), 1u);
  EXPECT_EQ(r.segments[0].rows(), 20u);
}

// A routing program's polar next to a log with wind, both inside one archive:
// the segment gains the targets and the polar speed.
TEST(ReadPipeline, ZipHoldingAMatrixPolarAddsTargetsToTheLog) {
  TempDir dir;
  std::string log;
  for (int i = 0; i < 20; ++i) {
    char rmc[128];
    // Only the RMC sentence carries a time, so the heading, speed and wind lines after it rely on
    // that second. The wind is relative: 16.4 knots at 33 degrees with 6.4 knots of boat speed is,
    // by plain vector arithmetic, a true wind of about 11.6 knots at 51 degrees, inside the
    // polar's 6 to 20 knots and 40 to 150 degrees.
    std::snprintf(rmc, sizeof rmc, "GPRMC,0900%02d,A,5046.%04d,N,00121.0018,W,6.4,214.0,140624,1.2,W", i, 7985 - i);
    log += testutil::nmeaLine(rmc) + testutil::nmeaLine("IIHDG,215.2,,,1.2,W") +
           testutil::nmeaLine("IIVHW,214.0,T,215.2,M,6.40,N,11.85,K") + testutil::nmeaLine("IIMWV,33.0,R,16.4,N,A");
  }
  const std::string polar =
      "TWA\\TWS\t0.0\t6.0\t10.0\t14.0\t20.0\r\n0.0\t0.0\t0.0\t0.0\t0.0\t0.0\r\n"
      "40.0\t0.0\t4.5\t5.8\t6.4\t6.8\r\n60.0\t0.0\t5.3\t6.5\t7.0\t7.3\r\n90.0\t0.0\t5.6\t6.8\t7.4\t7.8\r\n"
      "150.0\t0.0\t4.2\t5.6\t6.8\t8.0\r\n";
  std::string zipPath = (dir / "boat.zip").string();
  int err = 0;
  zip_t* z = zip_open(zipPath.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(z, nullptr);
  // As in writeZip, the buffers are not copied, so `log` and `polar` must outlive zip_close.
  ASSERT_GE(zip_file_add(z, "day.nmea", zip_source_buffer(z, log.data(), log.size(), 0), ZIP_FL_OVERWRITE), 0);
  ASSERT_GE(zip_file_add(z, "boat.pol", zip_source_buffer(z, polar.data(), polar.size(), 0), ZIP_FL_OVERWRITE), 0);
  ASSERT_EQ(zip_close(z), 0);

  ReadFilesResult r;
  std::string out = stdoutOf([&] { r = readFiles({zipPath}); });
  EXPECT_NE(out.find("Reading ZIP entry boat.pol of type txt.polars.matrix"), std::string::npos) << out;
  ASSERT_TRUE(r.polar && r.polar->bspIndexed);
  EXPECT_EQ(r.polar->bspIndexed->size(), 16u);  // 4 wind speeds by 4 angles: the zero row and column are dropped
  ASSERT_EQ(r.segments.size(), 1u);
  const LogTable& t = r.segments[0];
  for (const char* name : {"TargetBoatSpeed", "TargetTWA", "PolarBoatSpeed", "BoatSpeedPercOfPolar"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(t.has(name));
    const NumericData& v = t.num(name);
    // One finite positive value per column is enough, so the test does not depend on exact
    // interpolated targets or on every row having one.
    EXPECT_TRUE(std::any_of(v.begin(), v.end(), [](double x) { return std::isfinite(x) && x > 0; }));
  }
}

TEST(ReadPipeline, OptionLayersAndRouting) {
  WAKELORE_REQUIRE_TZDATA();
  ParseOptions o;
  o.values = Json::parse(R"({"inputTimeZone": "UTC", "dataFiles": {"inputTimeZone": "Europe/Paris"},
    "perFileType": {"nmea": {"maxSampleRate": 1}, "txt.nmea": {"maxSampleRate": 2}}})");
  // For data files the "dataFiles" section overrides the general time zone, and the exact type
  // "txt.nmea" overrides the broader "nmea", giving a rate of 2. With the last argument true,
  // "dataFiles" is not applied and the zone stays UTC.
  ParseOptions data = mergedOptions(o, "txt.nmea", false);
  EXPECT_EQ(data.get<std::string>("inputTimeZone", ""), "Europe/Paris");
  EXPECT_EQ(data.get<int>("maxSampleRate", 0), 2);
  EXPECT_EQ(mergedOptions(o, "txt.nmea", true).get<std::string>("inputTimeZone", ""), "UTC");

  // "txt.nmea.skserver" must reach its own reader before the general NMEA row.
  EXPECT_EQ(findRoute(secondRoutingTable(), "txt.nmea.skserver")->reader, "nmea.readSkserver");
  EXPECT_EQ(findRoute(secondRoutingTable(), "txt.nmea.igtimi")->reader, "nmea.readTSVs");
  EXPECT_EQ(findRoute(secondRoutingTable(), "gz.txt.nmea")->reader, "nmea.readTSVs");
  // A compressed Adrena polar matches no polar row.
  EXPECT_EQ(findRoute(firstRoutingTable(), "gz.csv.polars.adrena")->reader, "core.readTables");
  try {
    ParseContext ctx;
    readTablesInternal("unknown.csv", {std::make_shared<BytesFileHandle>("x")}, ctx, {});
    // Reached only if nothing was thrown. An exception of another type is not caught here and
    // fails the test too.
    FAIL();
  } catch (const FileTypeNotSupportedException& e) {
    EXPECT_STREQ(e.what(), "Unsupported file type 'unknown.csv' in files temporary data");
  }
}

TEST(ReadPipeline, InputTimeZoneReinterpretsLocalTimes) {
  WAKELORE_REQUIRE_TZDATA();
  TempDir dir;
  auto log = dir.write("a.nmea", rmcLog(12, 0, 0, 20));
  ParseOptions opts;
  opts.set("inputTimeZone", "Europe/Paris");
  ReadFilesResult r;
  std::string out = stdoutOf([&] { r = readFiles({log.string()}, opts); });
  ASSERT_EQ(r.segments.size(), 1u) << out;
  // Paris is two hours ahead of UTC in June, so 12:00 in the log becomes 10:00 UTC, and the offset
  // in the file stats is 120 minutes.
  EXPECT_EQ(r.segments[0].index.front(), 1718359200LL * kSec);  // 10:00 UTC
  EXPECT_NE(out.find("Interpreting txt.nmea files in timezone Europe/Paris"), std::string::npos);
  EXPECT_EQ(r.context->fileStats[0].value("utcOffset", 0), 120);
}

TEST(ReadPipeline, TimeToGunAroundRaceStart) {
  TempDir dir;
  // The log runs from 11:50:00 to 12:09:59, leaving rows on both sides of the window around the
  // 12:00 start.
  auto log = dir.write("a.nmea", rmcLog(11, 50, 0, 20 * 60));
  auto races = dir.write("races.json", R"({"races": [{"time": "2024-06-14T12:00:00.000000Z", "raceType": "Race"}]})");
  ReadFilesResult r;
  std::string out = stdoutOf([&] { r = readFiles({log.string(), races.string()}); });
  ASSERT_EQ(r.segments.size(), 1u) << out;
  const LogTable& t = r.segments[0];
  ASSERT_TRUE(t.has("TimeToGun")) << out;
  // Finds the first row at or after the given time. The log has a row for every second, so this is
  // the exact row as long as the time lies inside the log.
  auto at = [&](int h, int m, int s) {
    Nanos ts = (1718323200LL + h * 3600 + m * 60 + s) * kSec;
    auto it = std::lower_bound(t.index.begin(), t.index.end(), ts);
    return t.num("TimeToGun")[static_cast<std::size_t>(it - t.index.begin())];
  };
  // The column covers five minutes before the start to one minute after it, both ends included:
  // 300 at 11:55:00 and -60 at 12:01:00, with the rows one second outside missing.
  EXPECT_EQ(at(11, 55, 0), 300);
  EXPECT_EQ(at(12, 1, 0), -60);
  EXPECT_TRUE(std::isnan(at(11, 54, 59)));
  EXPECT_TRUE(std::isnan(at(12, 1, 1)));
}
