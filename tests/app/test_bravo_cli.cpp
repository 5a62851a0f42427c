// Bravo logs and event files through the program: reading, writing and reading back.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "input/gzip_bytes.h"
#include "testutil.h"

using wakelore::testutil::csvColumn;
using wakelore::testutil::readFile;
using wakelore::testutil::runCli;
using wakelore::testutil::TempDir;

namespace {

namespace fs = std::filesystem;
// The tests below rely on this log having 12 rows, three preamble lines before its header, and
// dates written as 20230514.
const std::string kLog = std::string(WAKELORE_TEST_DATA) + "/bravo/log.txt";

// Converts the log once directly to CSV and once by way of a Bravo file, so a difference between
// the two CSV files comes from writing or rereading that format.
TEST(BravoCommand, WrittenLogReadsBackToTheSameColumns) {
  TempDir dir;
  auto direct = runCli({"convert", kLog, "-o", (dir / "direct.csv").string()});
  ASSERT_EQ(direct.status, 0) << direct.err;
  auto bravo = runCli({"convert", kLog, "--outFormat", "bravo", "-o", (dir / "out.txt").string()});
  ASSERT_EQ(bravo.status, 0) << bravo.err;
  EXPECT_NE(bravo.out.find("Wrote 12 records to " + (dir / "out.txt").string()), std::string::npos) << bravo.out;
  // The Bravo output is a pair of files, and the second is named by adding ".xml" to the full
  // name, not by replacing ".txt".
  ASSERT_TRUE(fs::exists(dir / "out.txt.xml"));
  auto back = runCli({"convert", (dir / "out.txt").string(), "-o", (dir / "back.csv").string()});
  ASSERT_EQ(back.status, 0) << back.err;
  const std::string a = readFile(dir / "direct.csv"), b = readFile(dir / "back.csv");
  EXPECT_EQ(a.substr(0, a.find('\n')), b.substr(0, b.find('\n')));  // same columns in the same order
  for (const char* column : {"SecondsSince1970", "Lat", "Lon", "BoatSpeed", "Heading", "AWA", "AWA_Abs", "Forestay"})
    EXPECT_EQ(csvColumn(a, column), csvColumn(b, column)) << column;
}

// Comparing the whole output files makes the plain log the reference, so no expected values have
// to be kept here.
TEST(BravoCommand, CompressedLogReadsLikeThePlainOne) {
  TempDir dir;
  const auto gz = dir.write("log.txt.gz", wakelore::testutil::gzipBytes(readFile(kLog)));
  auto plain = runCli({"convert", kLog, "-o", (dir / "plain.csv").string()});
  auto packed = runCli({"convert", gz.string(), "-o", (dir / "packed.csv").string()});
  ASSERT_EQ(plain.status, 0) << plain.err;
  ASSERT_EQ(packed.status, 0) << packed.err;
  // Shows that the file was recognised as a compressed Bravo log, which equal output alone
  // wouldn't prove.
  EXPECT_NE(packed.out.find("Reading files of type gz.csv.bravo.jjl"), std::string::npos) << packed.out;
  EXPECT_EQ(readFile(dir / "packed.csv"), readFile(dir / "plain.csv"));
}

TEST(BravoCommand, TwoLogsAreOneRecording) {
  TempDir dir;
  const std::string text = readFile(kLog);
  // The first 3 preamble lines, the header, then the rows split in two files.
  std::size_t pos = 0;
  // Each step moves just past the next newline, so after four steps pos is the start of the first
  // row. A missing newline would make find return npos, and adding 1 would wrap to 0, so the log
  // needs all these lines.
  for (int i = 0; i < 4; ++i) pos = text.find('\n', pos) + 1;
  std::size_t half = pos;
  // Six more steps leave half at the start of row 7, which splits the 12 rows evenly.
  for (int i = 0; i < 6; ++i) half = text.find('\n', half) + 1;
  const auto first = dir.write("a.txt", text.substr(0, half));
  // The second part repeats the preamble and header, because each file has to be readable by
  // itself.
  const auto second = dir.write("b.txt", text.substr(0, pos) + text.substr(half));
  auto r = runCli({"convert", first.string(), second.string(), "-o", (dir / "out.csv").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Concatenating 2 BRAVO data segments"), std::string::npos) << r.out;
  // 6 + 6 rows: none lost or doubled where the files meet.
  EXPECT_EQ(csvColumn(readFile(dir / "out.csv"), "BoatSpeed").size(), 12u);
}

TEST(BravoCommand, SegmentsDaysApartGetNumberedFiles) {
  TempDir dir;
  std::string nextDay = readFile(kLog);
  // Replaces the 8 digits and leaves the tab. The new date no longer matches the search, so the
  // loop ends after the last row.
  for (std::size_t at; (at = nextDay.find("20230514\t")) != std::string::npos;) nextDay.replace(at, 8, "20230515");
  const auto second = dir.write("next.txt", nextDay);
  auto r = runCli({"convert", kLog, second.string(), "--outFormat", "bravo", "-o", (dir / "out.txt").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* name : {"out.1.txt", "out.1.txt.xml", "out.2.txt", "out.2.txt.xml"})
    EXPECT_TRUE(fs::exists(dir / name)) << name;
  // With more than one segment the numbered names replace the requested one; the plain name isn't
  // written as well.
  EXPECT_FALSE(fs::exists(dir / "out.txt"));
  // The line break in front and the tabs pin down the first two cells of a row: the shifted date,
  // then the time 13:05:00.25, both with five decimals.
  EXPECT_NE(readFile(dir / "out.2.txt").find("\r\n20230515.00000\t130500.25000\t"), std::string::npos);
}

TEST(BravoCommand, BadLogFailsNamingTheFileAndWritesNothing) {
  TempDir dir;
  // A well-formed preamble line and header, followed by a row whose date has dashes where the good
  // log has plain digits. The failure therefore comes from reading the time, not from recognising
  // the file.
  const auto bad = dir.write("bad.txt", "#" + std::string(60, '-') +
                                            "\r\njjlDATE\tjjlTIME\tBS\r\n2023-5-14\t13:05:00\t5\r\n");
  auto r = runCli({"convert", bad.string(), "--outFormat", "bravo", "-o", (dir / "out.txt").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("bad.txt"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Unsupported time column"), std::string::npos) << r.err;
  // Neither file of the output pair may be left behind by a failed run.
  EXPECT_FALSE(fs::exists(dir / "out.txt"));
  EXPECT_FALSE(fs::exists(dir / "out.txt.xml"));
}

TEST(BravoCommand, EventFileAddsCommentsToTheRaceInfo) {
  TempDir dir;
  // The event falls on the log's own day, a few seconds after 13:05. Its name and comment are
  // expected joined as "Check; ok".
  const auto events = dir.write(
      "events.xml",
      "<?xml version=\"1.0\"?>\n<RaceCutterEvents>\n"
      "<Event EVENTTYPE=\"Single\" THEDATETIME=\"14/May/2023 13:05:05.000\" EVENTNAME=\"Check\" COMMENTS=\"ok\"/>\n"
      "</RaceCutterEvents>\n");
  auto r = runCli({"convert", kLog, events.string(), "-o", (dir / "out.json").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(readFile(dir / "out.json").find(R"("comment": "Check; ok")"), std::string::npos);
}

}  // namespace
