/*
 * Feeds small hand-written Deckman texts to the log and start file readers and compares the
 * resulting tables, race data and error messages with values worked out by hand. Log tests go
 * through readText, which turns one text into one table; errorOf wraps it and turns a thrown error
 * into a string, so failures can be checked by message. Start files are passed straight to
 * readStartFile, while printed warnings are caught with the capture helpers. The last tests write
 * temporary files and run the command line program on them, which covers type detection, the
 * fallback for a late header and the merging of a start file into a log.
 */
#include "wakelore/formats/deckman.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "testutil.h"
#include "wakelore/core/errors.h"
#include "wakelore/input/parse_context.h"

namespace wakelore::deckman {
namespace {

using testutil::TempDir;

// 2021-05-23 00:00:00 UTC, in seconds since 1970.
constexpr double k20210523 = 1621728000.0;

// The handle and the context are new for every call, so nothing carries over between texts. The
// size check is an EXPECT because gtest's ASSERT macros can't be used in a function that returns a
// value.
LogTable readText(const std::string& text, ParseOptions options = {}, bool headerNotFirst = false) {
  BytesFileHandle h(text);
  ParseContext ctx;
  auto tables = readCSV(h, &ctx, headerNotFirst, options);
  EXPECT_EQ(tables.size(), 1u);
  return tables.front();
}

// Returns the message of a WakeloreError, or the fixed text "no error" when the read succeeds.
// Callers search the result for the expected message, so an unexpected success fails their check
// without a special case. Exceptions of other types pass through and fail the test.
std::string errorOf(const std::string& text, ParseOptions options = {}) {
  try {
    readText(text, options);
  } catch (const WakeloreError& e) {
    return e.what();
  }
  return "no error";
}

// A double holds whole seconds of this size exactly, which is why callers can compare with
// EXPECT_DOUBLE_EQ.
double secondsAt(const LogTable& t, std::size_t row) { return nanosToSeconds(t.index[row]); }

TEST(DeckmanLog, RepeatedHeaderReadsAsOneTableWithCanonicalNames) {
  const std::string header = "Time,Date,Lat,Lon,bsp,aw_angle,HDG,ext_sog,ext_cog,COG,V2stbd\r\n";
  // The blank line and the second copy of the header sit between the two data rows and must yield
  // no row of their own, hence the two rows expected below.
  LogTable t = readText(header + "14:05:09,23/05/21,47.5,-3.25,6.5,40,90,5.5,80,81,3\r\n" + "\r\n" + header +
                        "14:05:10,23/05/21,47.6,-3.26,6.6,41,91,5.6,82,83,4\r\n");
  ASSERT_EQ(t.rows(), 2u);
  // The stamp joins both columns: 23/05/21 is read day first, and 14:05:09 adds 50400 + 300 + 9 =
  // 50709 seconds to that midnight.
  EXPECT_DOUBLE_EQ(secondsAt(t, 0), k20210523 + 14 * 3600 + 5 * 60 + 9);
  EXPECT_DOUBLE_EQ(secondsAt(t, 1), k20210523 + 14 * 3600 + 5 * 60 + 10);
  EXPECT_EQ(t.num("BoatSpeed"), (NumericData{6.5, 6.6}));
  EXPECT_EQ(t.num("AWA"), (NumericData{40, 41}));
  EXPECT_EQ(t.num("Heading"), (NumericData{90, 91}));
  EXPECT_EQ(t.num("Lat"), (NumericData{47.5, 47.6}));
  EXPECT_EQ(t.num("V1_Stbd"), (NumericData{3, 4}));
  // No SOG column: the external one takes its name; COG was logged, so ExtCOG stays.
  EXPECT_EQ(t.num("SOG"), (NumericData{5.5, 5.6}));
  // The logged COG holds 81 and 83 while ext_cog holds 80 and 82, so these values show that the
  // external column did not overwrite the logged one.
  EXPECT_EQ(t.num("COG"), (NumericData{81, 83}));
  EXPECT_TRUE(t.has("ExtCOG"));
  // Time and Date are used up by the index; ExtSOG and bsp must be gone because their data moved
  // to SOG and BoatSpeed, and a leftover would mean it was copied.
  for (const char* gone : {"Time", "Date", "ExtSOG", "bsp"}) EXPECT_FALSE(t.has(gone)) << gone;
}

TEST(DeckmanLog, HeaderFailures) {
  EXPECT_NE(errorOf("Time,Date,Lat,Lon\n14:05:09,23/05/21,1,2\nTime,Date,Lat,Lon,bsp\n").find(
                "line 3: Inconsistent column headers detected"),
            std::string::npos);
  EXPECT_NE(errorOf("1,2,3\n4,5,6\n").find("Missing column headers"), std::string::npos);
  EXPECT_NE(errorOf("Date,Lat,Lon\n23/05/21,1,2\n").find("Missing time column"), std::string::npos);
  EXPECT_NE(errorOf("Time,Lat,Lon\n14:05:09,1,2\n").find("Missing date column"), std::string::npos);
  // The first data row is good, yet the malformed time in the second makes the whole read fail
  // instead of dropping that row.
  EXPECT_NE(errorOf("Time,Date,Lat,Lon\n14:05:09,23/05/21,1,2\n14h05,23/05/21,1,2\n").find(
                "line 3: time '14h05' is not hh:mm:ss"),
            std::string::npos);
}

TEST(DeckmanLog, HeaderWithoutPositionOnTheFirstLine) {
  // Semicolons, no position column: the first line names time and date.
  LogTable t = readText("hhmmss;dd/mm/yy;aw_angle;bsp\n14:05:09;23/05/21;40;6.5\n");
  ASSERT_EQ(t.rows(), 1u);
  EXPECT_DOUBLE_EQ(t.num("AWA")[0], 40);
  // 50709 is 14:05:09 in seconds of the day, so the columns named by their own format, hhmmss and
  // dd/mm/yy, served as time and date.
  EXPECT_DOUBLE_EQ(secondsAt(t, 0), k20210523 + 50709);
}

TEST(DeckmanLog, PositionEncodings) {
  // 4712.3456N is 47 deg 12.3456 min; 00305.1234W is 3 deg 5.1234 min west.
  const double lat = 47 + 12.3456 / 60, lon = -(3 + 5.1234 / 60);
  struct Case {
    std::string text;
    double lat, lon;
  };
  // In the first case the header has four names but the row has five fields, because the position
  // "47.25,-3.5" contains a comma itself. The reader has to count those two fields as one column,
  // or time, date and bsp would shift by one. The other pos cases hold both coordinates in one
  // field, and the PF_ cases use two columns that accept either encoding.
  const Case cases[] = {
      {"Pos[ddd.dd],Time,Date,bsp\n47.25,-3.5,14:05:09,23/05/21,6\n", 47.25, -3.5},
      {"Pos[dddmm.mm],Time,Date,bsp\n4712.3456N 00305.1234W,14:05:09,23/05/21,6\n", lat, lon},
      {"pos,Time,Date,bsp\n4712.3456S 00305.1234E,14:05:09,23/05/21,6\n", -lat, -lon},
      {"Time,Date,PF_Lat,PF_Lng,bsp\n14:05:09,23/05/21,4712.3456N,00305.1234W,6\n", lat, lon},
      {"Time,Date,PF_Lat,PF_Lng,bsp\n14:05:09,23/05/21,47.125,-3.5,6\n", 47.125, -3.5},
      // A fixed-layout text cut short gives no position rather than a wrong one.
      {"pos,Time,Date,bsp\n4712.3456N 003,14:05:09,23/05/21,6\n", 47.20576, kNaN},
  };
  for (const auto& c : cases) {
    LogTable t = readText(c.text);
    ASSERT_EQ(t.rows(), 1u) << c.text;
    EXPECT_NEAR(t.num("Lat")[0], c.lat, 1e-9) << c.text;
    // NaN needs its own branch, since EXPECT_NEAR fails whenever one side is NaN.
    if (std::isnan(c.lon)) EXPECT_TRUE(std::isnan(t.num("Lon")[0])) << c.text;
    else EXPECT_NEAR(t.num("Lon")[0], c.lon, 1e-9) << c.text;
    // bsp is the last column, so a wrong split of the position shows up here even when the
    // coordinates come out right.
    EXPECT_DOUBLE_EQ(t.num("BoatSpeed")[0], 6) << c.text;
  }
}

TEST(DeckmanLog, DateOrders) {
  struct Case {
    std::string date, format;
    double seconds;  // midnight of the date, or NaN for a failure
    std::string error;
  };
  // Without an option the order is day, month, year, with slash or dash; a four-digit year in
  // front is recognised by itself. Two-digit years turn over between 69 and 70, giving 2069 and
  // 1970. A date that doesn't fit the order in force is an error and isn't retried in another
  // order: 05/23/21 would need a month 23. 31/02/21 fits the order but is no calendar day.
  const Case cases[] = {
      {"23/05/21", "", k20210523, ""},
      {"23-05-21", "", k20210523, ""},
      {"05/23/21", "mdy", k20210523, ""},
      {"2021-05-23", "", k20210523, ""},
      {"21/05/23", "ymd", k20210523, ""},
      {"02/01/69", "", 3124310400.0, ""},  // 2069-01-02
      {"02/01/70", "", 86400.0, ""},       // 1970-01-02
      {"05/23/21", "", kNaN, "Unsupported deckman date: 05/23/21 (format: DMY)"},
      {"23/05/21", "mdy", kNaN, "Unsupported deckman date: 23/05/21 (format: MDY)"},
      {"31/02/21", "", kNaN, "Unsupported deckman date: 31/02/21 (format: DMY)"},
      {"23/05", "", kNaN, "Unsupported deckman date: 23/05 (format: DMY)"},
  };
  for (const auto& c : cases) {
    ParseOptions o;
    // An empty format leaves the option out altogether, so those cases test the default order and
    // not an empty setting.
    if (!c.format.empty()) o.values["dateformat"] = c.format;
    // The row's time is one second past midnight, which is why the comparison below adds 1 to the
    // expected midnight.
    const std::string text = "Time,Date,Lat,Lon\n00:00:01," + c.date + ",1,2\n";
    if (c.error.empty()) {
      LogTable t = readText(text, o);
      EXPECT_DOUBLE_EQ(secondsAt(t, 0), c.seconds + 1) << c.date << " " << c.format;
    } else {
      const std::string e = errorOf(text, o);
      EXPECT_NE(e.find("line 2: " + c.error), std::string::npos) << e;
    }
  }
}

TEST(DeckmanTimers, MinutesAndSecondsKeepTheirSign) {
  struct Case {
    std::string text;
    std::optional<double> seconds;
  };
  // The last two digits are seconds and those before them minutes: "0530s" is 5 * 60 + 30 = 330.
  // The sign covers the whole value, and "-0012*" checks the hard case, where the minutes are zero
  // and cannot carry the minus, so the result must still be -12. Text without digits or with a
  // doubled sign gives no value.
  const Case cases[] = {
      {"0530s", 330.0}, {"-0530s", -330.0}, {"0012*", 12.0}, {"-0012*", -12.0}, {"1000s", 600.0},
      {"5:30s", 330.0}, {"-5:30s", -330.0}, {"xx", std::nullopt}, {"s", std::nullopt}, {"--530s", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseMinutesText(c.text), c.seconds) << c.text;

  // Timer holds 0200s, which is 120 seconds, and shares its target name with TmToGun. The -5
  // expected below therefore also shows which of the two wins when both have a value.
  LogTable t = readText(
      "Time,Date,Lat,Lon,TM_LINES,TmToGun,TmToLn,Timer,TM_PEND\n"
      "14:05:09,23/05/21,1,2,0130s,-0005s,0100s,0200s,bad\n");
  EXPECT_DOUBLE_EQ(t.num("TimeToBurn")[0], 90);
  EXPECT_DOUBLE_EQ(t.num("TimeToGun")[0], -5);  // "TmToGun"; "Timer" maps to the same name and is merged after it
  EXPECT_DOUBLE_EQ(t.num("TimeToLine")[0], 60);
  // Text that is no countdown becomes missing.
  EXPECT_TRUE(std::isnan(t.num("TM_PEND")[0]));
}

TEST(DeckmanLog, DuplicateColumnNamesAreNumbered) {
  std::string out;
  // The second x cannot become x_2, because a later column already has that name in the file, so
  // it moves on to x_3. The cells 3, 4 and 5 tell which column ended up under which name.
  LogTable t = testutil::captureStdout([] { return readText("Time,Date,Lat,Lon,x,x,x_2\n14:05:09,23/05/21,1,2,3,4,5\n"); },
                                       &out);
  EXPECT_DOUBLE_EQ(t.num("x")[0], 3);
  EXPECT_DOUBLE_EQ(t.num("x_3")[0], 4);
  EXPECT_DOUBLE_EQ(t.num("x_2")[0], 5);
  EXPECT_NE(out.find("Warning: renaming duplicate occurrence of column x to x_3"), std::string::npos) << out;
}

TEST(DeckmanLog, LongRowsAreSkippedAndShortRowsPadded) {
  std::string out;
  LogTable t = testutil::captureStdout(
      [] { return readText("Time,Date,Lat,Lon,bsp\n14:05:09,23/05/21,1,2,3,9,9\n14:05:10,23/05/21,1,2\n14:05:11,23/05/21,1,2,5,\n"); },
      &out);
  ASSERT_EQ(t.rows(), 2u);
  EXPECT_TRUE(std::isnan(t.num("BoatSpeed")[0]));
  EXPECT_DOUBLE_EQ(t.num("BoatSpeed")[1], 5);
  EXPECT_NE(out.find("skipping line 2 of temporary data: 7 fields for 5 columns"), std::string::npos) << out;
}

TEST(DeckmanHeaderLine, Recognised) {
  for (const char* yes : {"Pos[ddd.dd],Time", "pos,Time", "Time,Lat,Lon", "time,lat,lon", "Time;PF_Lat;PF_Lng"})
    EXPECT_TRUE(isDeckmanHeaderLine(yes)) << yes;
  // Near misses: a latitude without a longitude, plain Lat and Lon separated by semicolons, a
  // first name that merely begins with "pos", and a data row.
  for (const char* no : {"Time,Date,Lat", "Time;Lat;Lon", "position,Time", "14:05:09,23/05/21,1"})
    EXPECT_FALSE(isDeckmanHeaderLine(no)) << no;
}

TEST(DeckmanStartFile, LineEndsAndTimeZone) {
  // Latitude and longitude of the port end come first, then those of the starboard end, an ignored
  // line and the start time. The blank line doesn't count, and the hemisphere letters may be lower
  // case.
  const std::string text = "4712.345N\n00305.000W\n\n4712.500n\n00305.100w\nunused\n1700000000\n";
  BytesFileHandle h(text);
  RaceInfo ri;
  std::string out = testutil::stdoutOf([&] { ri = readStartFile(h, {}); });
  EXPECT_NE(out.find("Interpreting Deckman start files in timezone UTC"), std::string::npos);
  ASSERT_EQ(ri["races"].size(), 1u);
  const Json& race = ri["races"][0];
  // 4712.345N is 47 degrees and 12.345 minutes, so 47 + 0.20575. West gives a negative longitude,
  // as in the next check.
  EXPECT_NEAR(race["Portlat"].get<double>(), 47.20575, 1e-12);
  EXPECT_NEAR(race["Portlon"].get<double>(), -(3 + 5.0 / 60), 1e-12);
  EXPECT_NEAR(race["Stbdlat"].get<double>(), 47 + 12.5 / 60, 1e-12);
  EXPECT_NEAR(race["Stbdlon"].get<double>(), -3.085, 1e-12);
  EXPECT_EQ(race["raceType"], "Race");
  EXPECT_EQ(race["time"], "2023-11-14T22:13:20.000000Z");

  WAKELORE_REQUIRE_TZDATA();
  ParseOptions paris;
  paris.values["inputTimeZone"] = "Europe/Paris";
  BytesFileHandle crlf("4712.345N\r\n00305.000W\r\n4712.500N\r\n00305.100W\r\n0\r\n1700000000\r\n");
  RaceInfo local = testutil::captureStdout([&] { return readStartFile(crlf, paris); });
  // The start time is taken as wall clock time in the chosen zone. 1700000000 reads as 22:13:20,
  // and Paris is one hour ahead of UTC in November, so the instant is 21:13:20 UTC.
  EXPECT_EQ(local["races"][0]["time"], "2023-11-14T21:13:20.000000Z");
}

TEST(DeckmanStartFile, Failures) {
  struct Case {
    std::string text, error;
  };
  // Each text breaks one rule: the line count, the order of latitude and longitude, the hemisphere
  // letter, the start time and the character set. The last one shows that the fifth line must be
  // ASCII although its content isn't used.
  const Case cases[] = {
      {"4712.345N\n00305.000W\n4712.500N\n00305.100W\n1700000000\n", "has 6 lines, this one 5"},
      {"00305.000W\n4712.345N\n4712.500N\n00305.100W\n0\n1700000000\n", "line 1: '00305.000W' is not a latitude"},
      {"4712.345N\n00305.000X\n4712.500N\n00305.100W\n0\n1700000000\n", "line 2: '00305.000X' is not a longitude"},
      {"4712.345N\n00305.000W\n4712.500N\n00305.100W\n0\nsoon\n", "line 6: 'soon' is not a start time"},
      {"4712.345N\n00305.000W\n4712.500N\n00305.100W\n\xe9\n1700000000\n", "line 5: not ASCII text"},
  };
  for (const auto& c : cases) {
    BytesFileHandle h(c.text);
    try {
      testutil::captureStdout([&] { return readStartFile(h, {}); });
      // Reached only if the read succeeded, since a thrown error leaves the block before this
      // line.
      ADD_FAILURE() << "no error for " << c.text;
    } catch (const FileFormatError& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(parseCoordinateValue("4712.345n"), 47.20575);
  EXPECT_EQ(parseCoordinateValue("4x12.345N"), std::nullopt);
}

// ---------------------------------------------------------------- through the program

const std::string kHeaderLater =
    "4712.3456N 00305.1234W,14:05:01,23/05/21,6.1,40\n"
    "4712.3466N 00305.1244W,14:05:02,23/05/21,6.2,41\n"
    "Pos[dddmm.mm],Time,Date,bsp,aw_angle\n"
    "4712.3476N 00305.1254W,14:05:03,23/05/21,6.3,42\n"
    "4712.3486N 00305.1264W,14:05:04,23/05/21,6.4,43\n"
    "4712.3496N 00305.1274W,14:05:14,23/05/21,6.5,44\n"
    "4712.3506N 00305.1284W,14:05:24,23/05/21,6.6,45\n";

TEST(DeckmanCli, HeaderFoundFurtherDown) {
  TempDir tmp;
  auto log = tmp.write("restart.csv", kHeaderLater);
  auto types = testutil::runCli({"getFileTypes", log.string()});
  EXPECT_NE(types.out.find("csv.noheader"), std::string::npos) << types.out << types.err;

  auto out = tmp / "restart.out.csv";
  auto r = testutil::runCli({"convert", "-o", out.string(), log.string()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Deckman suspected"), std::string::npos) << r.out;
  const std::string csv = testutil::readFile(out);
  const std::string header = csv.substr(0, csv.find('\n'));
  // AWA is searched without a comma behind it because it may be the last column.
  for (const char* col : {",Lat,", ",Lon,", ",BoatSpeed,", ",AWA"}) EXPECT_NE(header.find(col), std::string::npos) << header;
  // The rows before the header line are read with its names.
  EXPECT_NE(csv.find("2021-05-23T14:05:01.000000Z,47.20576,-3.08539,6.1,40"), std::string::npos) << csv;

  // Here no line holds names, so there is nothing to fall back on: the conversion must fail and
  // leave no output file.
  auto bare = tmp.write("bare.csv", "14:05:01,23/05/21,4712.3456,00305.1234,6.1,40\n"
                                    "14:05:02,23/05/21,4712.3466,00305.1244,6.2,41\n");
  auto failed = testutil::runCli({"convert", "-o", (tmp / "bare.out.csv").string(), bare.string()});
  EXPECT_EQ(failed.status, 1);
  EXPECT_NE(failed.err.find("bare.csv: Missing CSV headers, could not guess type"), std::string::npos) << failed.err;
  EXPECT_FALSE(std::filesystem::exists(tmp / "bare.out.csv"));
}

// The cell of a CSV text in the row whose line starts with `rowStart` and the named column.
std::string csvCell(const std::string& csv, const std::string& rowStart, const std::string& column) {
  // Splits at plain commas and doesn't interpret quotes, so it suits only lines without quoted
  // commas. The push after the loop adds the last field, even when it is empty: "a,," gives "a",
  // "" and "".
  auto fields = [](const std::string& line) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t p; (p = line.find(',', start)) != std::string::npos; start = p + 1) out.push_back(line.substr(start, p - start));
    out.push_back(line.substr(start));
    return out;
  };
  const auto names = fields(csv.substr(0, csv.find('\n')));
  // The leading line break ties the match to the start of a line and keeps the header line out of
  // the search.
  const auto at = csv.find("\n" + rowStart);
  if (at == std::string::npos) return "no such row";
  // With line breaks at 10 and 30 this takes the 19 characters from 11 to 29. On a last line
  // without a line break the length becomes huge, and substr cuts it at the end of the text.
  const auto values = fields(csv.substr(at + 1, csv.find('\n', at + 1) - at - 1));
  for (std::size_t i = 0; i < names.size() && i < values.size(); ++i)
    if (names[i] == column) return values[i];
  return "no such column";
}

TEST(DeckmanCli, StartFileGivesTimeToGunAndABadOneIsSkipped) {
  TempDir tmp;
  std::string log = "Time,Date,Lat,Lon,bsp,aw_angle\n";
  for (int s = 0; s < 60; ++s) log += fmt::format("22:13:{:02},14/11/23,47.2,-3.1,6,40\n", s);
  auto logPath = tmp.write("log.csv", log);
  // 1700000015 is 2023-11-14 22:13:35 UTC.
  auto start = tmp.write("start.txt", "4712.345N\n00305.000W\n4712.500N\n00305.100W\n0\n1700000015\n");
  // If this file's start time of 22:13:20 were used despite the bad longitude, the row at 22:13:10
  // would show 10 instead of 25.
  auto broken = tmp.write("broken.txt", "4712.345N\n00305.000W\n4712.500N\n00305.100X\n0\n1700000000\n");
  // Detection gives the broken file the start file type as well; its bad longitude only comes up
  // when the file is read.
  auto types = testutil::runCli({"getFileTypes", start.string(), broken.string(), logPath.string()});
  EXPECT_EQ(types.out, "txt.events.deckman.start\ntxt.events.deckman.start\ncsv.deckman\n");

  auto out = tmp / "log.out.csv";
  auto r = testutil::runCli({"convert", "-o", out.string(), logPath.string(), start.string(), broken.string()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Skipping Deckman start file " + broken.string() + ": broken.txt: line 4: '00305.100X' is not a longitude"),
            std::string::npos)
      << r.out;
  const std::string csv = testutil::readFile(out);
  // 1699999990 is 22:13:10, which is 25 seconds before the gun at 22:13:35. The row checked next
  // is nine seconds later and shows 16.
  EXPECT_EQ(csvCell(csv, "1699999990.0,", "TimeToGun"), "25") << csv;
  EXPECT_EQ(csvCell(csv, "1699999999.0,", "TimeToGun"), "16") << csv;
}

}  // namespace
}  // namespace wakelore::deckman
