#include <gtest/gtest.h>

#include <filesystem>

#include "testutil.h"

using wakelore::testutil::readFile;
using wakelore::testutil::runCli;
using wakelore::testutil::TempDir;

namespace {
const std::string kExample = std::string(WAKELORE_SOURCE_DIR) + "/examples/sample.nmea";
}

// The example log converts to exactly the expected file (regenerate the golden
// file only on purpose, after checking the difference by hand).
TEST(ConvertCommand, ExampleMatchesGoldenCsv) {
  TempDir dir;
  auto r = runCli({"convert", kExample, "-o", (dir / "out.csv").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readFile(dir / "out.csv"), readFile(std::string(WAKELORE_TEST_DATA) + "/expected/sample.nmea.csv"));
  EXPECT_NE(r.out.find("Wrote 30 records"), std::string::npos) << r.out;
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
