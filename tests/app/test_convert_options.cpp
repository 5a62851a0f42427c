// How the options of convert reach the readers and the pipeline, and the
// run that converts nothing, each checked through the program itself by what
// it writes.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "testutil.h"

namespace wakelore {
namespace {

using testutil::csvColumn;
using testutil::nmeaLine;
using testutil::readFile;
using testutil::runCli;
using testutil::TempDir;
namespace fs = std::filesystem;

// RMC fixes `hz` times a second for `seconds` seconds from 10:00:00 UTC on
// 2024-06-14, moving south.
std::string rmcLog(int hz, int seconds) {
  std::string out;
  for (int i = 0; i < hz * seconds; ++i) {
    const int s = i / hz, hundredths = (i % hz) * (100 / hz);
    char body[128];
    std::snprintf(body, sizeof body, "GPRMC,10%02d%02d.%02d,A,5046.%04d,N,00121.0018,W,6.7,180.0,140624,,", s / 60,
                  s % 60, hundredths, 7985 - i);
    out += nmeaLine(body);
  }
  return out;
}

// The data rows of a CSV output.
std::size_t dataLines(const fs::path& csv) { return csvColumn(readFile(csv), "SecondsSince1970").size(); }

// The ISO time of the first row of a CSV output.
std::string firstIsoTime(const fs::path& csv) { return csvColumn(readFile(csv), "ISODateTimeUTC").at(0); }

// Converts `log` to CSV with the extra options; the number of rows written.
std::size_t rowsConverted(const TempDir& dir, const fs::path& log, const std::vector<std::string>& options) {
  std::vector<std::string> args{"convert", log.string(), "-o", (dir / "out.csv").string()};
  args.insert(args.end(), options.begin(), options.end());
  auto r = runCli(args);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  return r.status == 0 ? dataLines(dir / "out.csv") : 0;
}

// 10 Hz fixes for 20 s: the NMEA reader keeps one row per 0.2 s unless told
// otherwise, and 0 leaves its default in place.
TEST(ConvertOptions, MaxSampleRateThinsTheNmeaTable) {
  TempDir dir;
  const auto log = dir.write("fast.nmea", rmcLog(10, 20));
  const struct {
    std::vector<std::string> option;
    std::size_t rows;
  } cases[] = {{{}, 100}, {{"--maxSampleRate", "0"}, 100}, {{"--maxSampleRate", "1"}, 20},
               {{"--maxSampleRate", "0.5"}, 40}};
  for (const auto& c : cases) EXPECT_EQ(rowsConverted(dir, log, c.option), c.rows) << testing::PrintToString(c.option);
}

// JSON Lines readings every 0.1 s for 20 s are binned to the output rate.
TEST(ConvertOptions, OutRateSetsTheJsonLinesBins) {
  TempDir dir;
  std::string lines;
  for (int i = 0; i < 200; ++i)
    lines += "{\"t\": " + std::to_string(1718359200 + i / 10) + "." + std::to_string(i % 10) +
             ", \"r\": {\"Lat\": " + std::to_string(50.7 - i * 1e-5) + ", \"Lon\": -1.35, \"BoatSpeed\": 6.5}}\n";
  const auto log = dir.write("track.jsonl", lines);
  const struct {
    std::vector<std::string> option;
    std::size_t rows;
  } cases[] = {{{}, 40}, {{"--outRate", "1000"}, 20}, {{"--outRate", "250"}, 80}};
  for (const auto& c : cases) EXPECT_EQ(rowsConverted(dir, log, c.option), c.rows) << testing::PrintToString(c.option);
}

// 03/04/2024 is the 3rd of April day first and the 4th of March month first.
TEST(ConvertOptions, DateFormatOrdersAmbiguousDates) {
  TempDir dir;
  std::string csv = "Time,Lat,Lon,BoatSpeed\n";
  for (int s = 0; s < 20; ++s)
    csv += "03/04/2024 10:00:" + std::string(s < 10 ? "0" : "") + std::to_string(s) + ",50.7," +
           std::to_string(-1.35 - s * 1e-4) + ",6.5\n";
  const auto log = dir.write("dates.csv", csv);
  for (const auto& [order, day] : {std::pair<std::string, std::string>{"dmy", "2024-04-03"}, {"mdy", "2024-03-04"}}) {
    SCOPED_TRACE(order);
    auto r = runCli({"convert", log.string(), "--dateFormat", order, "-o", (dir / "out.csv").string()});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(firstIsoTime(dir / "out.csv"), day + "T10:00:00.000000Z");
  }
}

// Ten hours between two runs of fixes: two segments, or one when forced.
TEST(ConvertOptions, ForceSingleSegmentKeepsALongGapInOneSegment) {
  TempDir dir;
  const auto log =
      dir.write("two.nmea", testutil::nmeaFixLog(testutil::NmeaFix::RMC, 8 * 3600, 20) +
                                testutil::nmeaFixLog(testutil::NmeaFix::RMC, 18 * 3600, 20));
  auto split = runCli({"convert", log.string(), "-o", (dir / "split.csv").string()});
  ASSERT_EQ(split.status, 0) << split.out << split.err;
  EXPECT_FALSE(fs::exists(dir / "split.csv"));
  EXPECT_EQ(dataLines(dir / "split.1.csv"), 20u);
  EXPECT_EQ(dataLines(dir / "split.2.csv"), 20u);

  auto one = runCli({"convert", log.string(), "--forceSingleSegment", "-o", (dir / "one.csv").string()});
  ASSERT_EQ(one.status, 0) << one.out << one.err;
  EXPECT_EQ(dataLines(dir / "one.csv"), 40u);
  EXPECT_FALSE(fs::exists(dir / "one.1.csv"));
}

// A start gun logged at 12:00:30 Paris summer time is 10:00:30 UTC; the zone
// applies to the event file only, not to the NMEA data beside it.
TEST(ConvertOptions, InputTimeZoneRaceInfoAppliesToRaceFilesOnly) {
  WAKELORE_REQUIRE_TZDATA();
  TempDir dir;
  const auto log = dir.write("day.nmea", rmcLog(1, 120));
  const auto events = dir.write("events.txt",
                                "Time,Foresail,Mainsail,Staysail,Position,Comment\n"
                                "2024-06-14 12:00:30,,,,,Start gun\n");
  auto local = runCli({"convert", log.string(), events.string(), "--inputTimeZoneRaceInfo", "Europe/Paris",
                       "--printRaceInfo", "-o", (dir / "out.csv").string()});
  ASSERT_EQ(local.status, 0) << local.out << local.err;
  EXPECT_NE(local.out.find("Interpreting Expedition Event TXT files in timezone Europe/Paris"), std::string::npos)
      << local.out;
  EXPECT_NE(local.out.find("\"2024-06-14T10:00:30.000000Z\""), std::string::npos) << local.out;
  EXPECT_EQ(firstIsoTime(dir / "out.csv"), "2024-06-14T10:00:00.000000Z");

  auto utc = runCli({"convert", log.string(), events.string(), "--printRaceInfo"});
  ASSERT_EQ(utc.status, 0) << utc.out << utc.err;
  EXPECT_EQ(utc.out.find("\"2024-06-14T10:00:30.000000Z\""), std::string::npos) << utc.out;
}

// A KML document broken before its first timed point: the reader says where,
// keeps what it read (nothing), and the run converts nothing.
TEST(ConvertOptions, DamagedKmlLeavesNothingToConvert) {
  TempDir dir;
  const auto kml = dir.write("track.kml",
                             "<?xml version=\"1.0\"?>\n<kml xmlns=\"http://www.opengis.net/kml/2.2\">"
                             "<Document><Placemark><name>A</name></Placemark><<</Document></kml>\n");
  auto r = runCli({"convert", kml.string(), "-o", (dir / "out.csv").string()});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("track.kml:2:92: not well-formed (invalid token)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nNo files could be converted\n"), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(dir / "out.csv"));
  // Without an output name the same run is no failure.
  EXPECT_EQ(runCli({"convert", kml.string()}).status, 0);
}

}  // namespace
}  // namespace wakelore
