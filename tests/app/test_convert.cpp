#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "testutil.h"

using wakelore::testutil::NmeaFix;
using wakelore::testutil::nmeaFixLog;
using wakelore::testutil::csvColumn;
using wakelore::testutil::readFile;
using wakelore::testutil::runCli;
using wakelore::testutil::TempDir;

namespace {
const std::string kExample = std::string(WAKELORE_SOURCE_DIR) + "/examples/sample.nmea";
}

// What changes from build to build and run to run: the build's commit and the
// time of the run, blanked in the golden files.
std::string withoutRunDetails(const std::string& text) {
  static const std::regex details(R"re("(gitCommitId|gitCommitDate|parsedAt)": "[^"]*")re");
  return std::regex_replace(text, details, "\"$1\": \"*\"");
}

// The example log converts to exactly the expected file in each text format
// (regenerate a golden file only on purpose, after checking the difference by
// hand).
TEST(ConvertCommand, ExampleMatchesGoldenFiles) {
  TempDir dir;
  for (const std::string format : {"csv", "json", "jsonl"}) {
    SCOPED_TRACE(format);
    auto r = runCli({"convert", kExample, "-o", (dir / ("out." + format)).string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(withoutRunDetails(readFile(dir / ("out." + format))),
              readFile(std::string(WAKELORE_TEST_DATA) + "/expected/sample.nmea." + format));
    EXPECT_NE(r.out.find("Wrote 30 records"), std::string::npos) << r.out;
  }
}

TEST(ConvertCommand, OutputFormatChoiceAndExitRules) {
  TempDir dir;
  // Case-sensitive extension check: nothing written, status 1.
  auto upper = runCli({"convert", kExample, "-o", (dir / "out.CSV").string()});
  EXPECT_EQ(upper.status, 1);
  EXPECT_NE(upper.out.find("Unrecognized output file type: CSV"), std::string::npos) << upper.out;
  EXPECT_FALSE(std::filesystem::exists(dir / "out.CSV"));

  // gpx is reachable only through the output name.
  auto gpxFlag = runCli({"convert", kExample, "--outFormat", "gpx"});
  EXPECT_EQ(gpxFlag.status, 2);
  EXPECT_NE(gpxFlag.err.find("invalid choice"), std::string::npos) << gpxFlag.err;

  // Without -o: metrics listed, warning, status 0, nothing written.
  auto noOut = runCli({"convert", kExample});
  EXPECT_EQ(noOut.status, 0) << noOut.err;
  EXPECT_NE(noOut.out.find("Output #1 metrics: "), std::string::npos);
  EXPECT_NE(noOut.out.find("Warning: no output files written, use -o option"), std::string::npos);

  // Nothing usable with -o: status 1.
  auto empty = dir.write("few.nmea",
                         "$GPRMC,101500,A,5046.7985,N,00121.0018,W,6.7,217.0,140624,1.2,W*7B\n");
  auto none = runCli({"convert", empty.string(), "-o", (dir / "none.csv").string()});
  EXPECT_EQ(none.status, 1) << none.out << none.err;
  EXPECT_FALSE(std::filesystem::exists(dir / "none.csv"));
}

TEST(ConvertCommand, UnsupportedAndMissingInputsFailClearly) {
  TempDir dir;
  auto unknown = dir.write("blob.bin", std::string("\x00\x01\x02\x03garbage", 11));
  auto r = runCli({"convert", unknown.string(), "-o", (dir / "out.csv").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Unsupported file type '"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(unknown.string()), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists(dir / "out.csv"));

  auto missing = runCli({"convert", (dir / "nope.nmea").string(), "-o", (dir / "out.csv").string()});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("nope.nmea"), std::string::npos) << missing.err;

  auto badSteps = runCli({"convert", kExample, "--processSteps", "{not json"});
  EXPECT_EQ(badSteps.status, 1);
  EXPECT_NE(badSteps.err.find("processSteps"), std::string::npos) << badSteps.err;
}

TEST(ConvertCommand, TimeAdjustAndPrecision) {
  TempDir dir;
  auto r = runCli({"convert", kExample, "-o", (dir / "out.csv").string(), "--timeAdjustSeconds", "-3600",
                   "--outPrecision", "native"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Shifting data & race info by -3600.0 seconds"), std::string::npos) << r.out;
  std::string csv = readFile(dir / "out.csv");
  EXPECT_NE(csv.find("\n1718356500.0,2024-06-14T09:15:00.000000Z,"), std::string::npos) << csv.substr(0, 300);
}

TEST(ConvertCommand, TimeOnlyLogIsDated) {
  TempDir dir;
  auto log = dir.write("gga.nmea", nmeaFixLog(NmeaFix::GGA, 10 * 3600, 20));
  auto dated = runCli({"convert", log.string(), "-o", (dir / "a.csv").string(), "--inputDate", "2024-05-02"});
  ASSERT_EQ(dated.status, 0) << dated.err;
  EXPECT_NE(dated.out.find("Interpreting txt.nmea files at date 2024-05-02"), std::string::npos) << dated.out;
  EXPECT_EQ(csvColumn(readFile(dir / "a.csv"), "ISODateTimeUTC").front(), "2024-05-02T10:00:00.000000Z");

  // With a dated log of another type in the same run, its day is taken.
  ASSERT_EQ(runCli({"convert", kExample, "-o", (dir / "dated.csv").string()}).status, 0);
  auto withDated = runCli({"convert", log.string(), (dir / "dated.csv").string(), "-o", (dir / "c.csv").string()});
  ASSERT_EQ(withDated.status, 0) << withDated.err;
  EXPECT_NE(withDated.out.find("Interpreting time-only dataset with date 2024-06-14 00:00:00+00:00"),
            std::string::npos)
      << withDated.out;

  // Alone, nothing tells the day: no output placed in 1970, but a hint. Dates
  // that were all rejected (year 2300) leave only the times of day as well.
  std::string rejectedDates;
  for (int i = 0; i < 20; ++i) {
    char body[128];
    std::snprintf(body, sizeof body, "GPZDA,1000%02d,14,06,2300,00,00", i);
    rejectedDates += wakelore::testutil::nmeaLine(body);
  }
  auto rejected = dir.write("zda2300.nmea", rejectedDates + nmeaFixLog(NmeaFix::GGA, 10 * 3600, 20));
  for (const auto& input : {log, rejected}) {
    auto alone = runCli({"convert", input.string(), "-o", (dir / "b.csv").string()});
    EXPECT_EQ(alone.status, 1) << alone.out;
    EXPECT_NE(alone.err.find("No time information found in NMEA 0183 data (" + input.filename().string() +
                             " holds times of day but no valid date); give the date with --inputDate YYYY-MM-DD"),
              std::string::npos)
        << alone.err;
    EXPECT_FALSE(std::filesystem::exists(dir / "b.csv"));
  }
}

// The program's own CSV output is a generic CSV log: converting it again gives the same values.
TEST(ConvertCommand, OwnCsvOutputReadsBack) {
  TempDir dir;
  auto first = runCli({"convert", kExample, "-o", (dir / "a.csv").string(), "--skipCalculatedMetrics"});
  ASSERT_EQ(first.status, 0) << first.err;
  auto second = runCli({"convert", (dir / "a.csv").string(), "-o", (dir / "b.csv").string(), "--skipCalculatedMetrics"});
  ASSERT_EQ(second.status, 0) << second.err << second.out;
  std::string a = readFile(dir / "a.csv"), b = readFile(dir / "b.csv");
  for (const char* col : {"SecondsSince1970", "ISODateTimeUTC", "Lat", "Lon", "BoatSpeed", "AWA", "AWS", "SOG"})
    EXPECT_EQ(csvColumn(a, col), csvColumn(b, col)) << col;
}

TEST(ConvertCommand, AutoPrecisionWritesWhatTheDataHolds) {
  TempDir dir;
  auto r = runCli({"convert", kExample, "-o", (dir / "a.csv").string(), "--outPrecision", "auto"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string csv = readFile(dir / "a.csv");
  // Decimals follow the smallest step between values: 0.5-degree wind steps give
  // one decimal; latitude steps of 0.000025 give five (50.779975 -> 50.77998).
  EXPECT_EQ(csvColumn(csv, "AWA").front(), "33");
  EXPECT_EQ(csvColumn(csv, "Lat").front(), "50.77998");
}

// A GPX written by the program reads back with the same positions and times.
TEST(ConvertCommand, GpxOutputReadsBack) {
  TempDir dir;
  auto toGpx = runCli({"convert", kExample, "-o", (dir / "a.gpx").string()});
  ASSERT_EQ(toGpx.status, 0) << toGpx.err;
  auto back = runCli({"convert", (dir / "a.gpx").string(), "-o", (dir / "b.csv").string(), "--skipCalculatedMetrics"});
  ASSERT_EQ(back.status, 0) << back.err << back.out;
  auto direct = runCli({"convert", kExample, "-o", (dir / "c.csv").string(), "--skipCalculatedMetrics"});
  ASSERT_EQ(direct.status, 0) << direct.err;
  std::string b = readFile(dir / "b.csv"), c = readFile(dir / "c.csv");
  for (const char* col : {"SecondsSince1970", "Lat", "Lon"}) EXPECT_EQ(csvColumn(b, col), csvColumn(c, col)) << col;
}

// Whatever would stop the output is found before any input is read (so no
// "Input files:" listing yet), and no output may replace one of its inputs,
// whatever path spelling or link names it.
TEST(ConvertCommand, OutputProblemsStopTheRunBeforeReading) {
  namespace fs = std::filesystem;
  TempDir dir;
  const std::string log = readFile(kExample);
  const std::string in = dir.write("in.nmea", log).string();
  fs::create_directory(dir / "sub");
  fs::create_symlink(in, dir / "link.csv");
  const std::string out = (dir / "out.csv").string();
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"convert", in, "-o", (dir / "missing" / "out.csv").string()},
       "Output directory does not exist: " + (dir / "missing").string()},
      {{"convert", in, "--outFormat", "csv", "-o", (dir / "sub").string()}, "is a directory"},
      {{"convert", in, "--outFormat", "bravo", "-o", (dir / "missing" / "out.txt").string()},
       "Output directory does not exist: " + (dir / "missing").string()},
      {{"convert", in, "--outFormat", "bincols", "-o", in}, "is a file: binary column output needs a directory"},
      {{"convert", in, "--outFormat", "bincols", "-o", (dir / "missing" / "bc").string()},
       "Output directory does not exist: " + (dir / "missing").string()},
      {{"convert", in, "--outFormat", "csv", "-o", in}, "Output file " + in + " is the input file " + in},
      {{"convert", in, "--outFormat", "csv", "-o", (dir / "link.csv").string()}, "is the input file " + in},
      {{"convert", in, "--outFormat", "csv", "-o", (dir / "sub" / ".." / "in.nmea").string()}, "is the input file"},
      {{"getFileTypes", in, "-o", in}, "is the input file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    auto r = runCli(c.args);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("Input files:"), std::string::npos) << r.out;
    EXPECT_EQ(readFile(in), log);
    EXPECT_FALSE(fs::exists(out));
  }
}

// "*.csv -o merged.csv" run twice: the second run names its own earlier output
// among the inputs; with several segments, a numbered output may be an input.
TEST(ConvertCommand, EarlierOutputsAmongTheInputsAreNotOverwritten) {
  namespace fs = std::filesystem;
  TempDir dir;
  // The example log, and the same a day later: two segments.
  const std::string example = readFile(kExample);
  std::string nextDay;
  for (std::size_t pos = 0, end; (end = example.find('\n', pos)) != std::string::npos; pos = end + 1) {
    std::string line = example.substr(pos, end - pos);
    if (auto d = line.find(",140624,"); d != std::string::npos)
      line = wakelore::testutil::nmeaLine(line.substr(1, line.find('*') - 1).replace(d - 1, 8, ",150624,"));
    else
      line += "\n";
    nextDay += line;
  }
  const std::string a = dir.write("a.nmea", example).string(), b = dir.write("b.nmea", nextDay).string();
  const std::string merged = (dir / "merged.csv").string();
  auto first = runCli({"convert", a, "-o", merged});
  ASSERT_EQ(first.status, 0) << first.err;
  const std::string written = readFile(merged);
  auto second = runCli({"convert", a, merged, "-o", merged});
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("is the input file " + merged), std::string::npos) << second.err;
  EXPECT_EQ(second.out.find("Input files:"), std::string::npos) << second.out;
  EXPECT_EQ(readFile(merged), written);

  const std::string out = (dir / "out.csv").string(), one = (dir / "out.1.csv").string(),
                    two = (dir / "out.2.csv").string();
  auto split = runCli({"convert", a, b, "-o", out});
  ASSERT_EQ(split.status, 0) << split.err;
  ASSERT_TRUE(fs::exists(two)) << split.out;
  const std::string segments = readFile(one) + readFile(two);
  auto again = runCli({"convert", a, b, two, "-o", out});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("Output file " + two + " is the input file " + two), std::string::npos) << again.err;
  EXPECT_EQ(readFile(one) + readFile(two), segments);  // nothing written, not even the first segment
}

// A JSON Lines record with a number beyond the double range is skipped with
// its error; the other records are converted.
TEST(ConvertCommand, JsonLinesNumberOverflowSkipsOnlyItsRecord) {
  TempDir dir;
  std::string log;
  for (int i = 0; i < 20; ++i)
    log += "{\"t\": " + std::to_string(1718360100 + i) + ", \"r\": {\"Lat\": 50.1, \"Lon\": -1.3, \"BoatSpeed\": " +
           (i == 5 ? std::string("1e999") : std::to_string(6 + i % 3)) + "}}\n";
  auto in = dir.write("a.jsonl", log);
  auto r = runCli({"convert", in.string(), "--skipCalculatedMetrics", "-o", (dir / "out.csv").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("number overflow parsing '1e999'"), std::string::npos) << r.out;
  const auto speeds = csvColumn(readFile(dir / "out.csv"), "BoatSpeed");
  EXPECT_FALSE(speeds.empty());
  // The output grid is finer than the log: between readings values are interpolated or empty, never inf.
  for (const auto& s : speeds) EXPECT_TRUE(s.empty() || (std::stod(s) >= 6 && std::stod(s) <= 8)) << s;
}

// A fix with a valid checksum but a latitude beyond 90 degrees is no position:
// it is missing in the output, and the distance log does not jump.
TEST(ConvertCommand, PositionsOffTheGlobeAreMissing) {
  TempDir dir;
  const std::string example = readFile(kExample);
  std::string log;
  int fixes = 0;
  for (std::size_t pos = 0, end; (end = example.find('\n', pos)) != std::string::npos; pos = end + 1) {
    std::string line = example.substr(pos, end - pos);
    if (line.starts_with("$GPRMC") && ++fixes == 10) {
      std::string body = line.substr(1, line.find('*') - 1);
      log += wakelore::testutil::nmeaLine(body.replace(body.find(",5046."), 6, ",9946."));  // 99 degrees north
    } else {
      log += line + "\n";
    }
  }
  auto in = dir.write("bad.nmea", log);
  auto r = runCli({"convert", in.string(), "-o", (dir / "out.csv").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Warning: 1 position(s) out of range in txt.nmea files"), std::string::npos) << r.out;
  const std::string csv = readFile(dir / "out.csv");
  for (const auto& lat : csvColumn(csv, "Lat"))
    EXPECT_TRUE(lat.empty() || std::stod(lat) < 51) << lat;
  const auto log_ = csvColumn(csv, "Log");
  ASSERT_FALSE(log_.empty());
  EXPECT_LT(std::stod(log_.back()), 150.0);  // metres: 30 s at 6.7 knots
}
