/*
 * Tests the tab-separated Bravo log in both directions, its event and start-line files, and a
 * database export with a reader of its own. Reading tests pass short texts through readText, or
 * errorOf where a failure is expected. Writing tests build a table, write it to a temporary
 * directory and inspect the log together with the .xml description beside it; the round trip joins
 * both halves. Positions differ between the two readers: the log packs degrees and minutes into
 * one number, the export holds decimal degrees.
 */
#include "wakelore/formats/bravo.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "testutil.h"
#include "wakelore/core/errors.h"
#include "wakelore/input/parse_context.h"

namespace wakelore::bravojjl {
namespace {

using testutil::readFile;
using testutil::TempDir;

// 2023-05-14 00:00:00 UTC in seconds since 1970.
constexpr double k20230514 = 1684022400.0;
// The rule line that frames the preamble of a log.
const std::string kDashes = "#" + std::string(60, '-');

// Messages are not captured here, so a caller that wants to check them wraps the call in
// captureStdout.
LogTable readText(const std::string& text) {
  BytesFileHandle h(text);
  ParseContext ctx;
  return readCSV(h, &ctx);
}

// Returns the message so that tests can search it; "no error" then simply fails the search.
// Exceptions outside WakeloreError pass through and fail the test.
std::string errorOf(const std::string& text) {
  try {
    readText(text);
  } catch (const WakeloreError& e) {
    return e.what();
  }
  return "no error";
}

double secondsAt(const LogTable& t, std::size_t row) { return nanosToSeconds(t.index[row]); }

// Near 1.68e9 seconds a double steps by about 0.24 microseconds. Quarter seconds are exact there,
// tenths are not.
Nanos at(double seconds) { return secondsToNanos(seconds); }

TEST(BravoLog, FixtureReadsWithCanonicalNamesAndDecimalDegrees) {
  LogTable t = readText(readFile(std::string(WAKELORE_TEST_DATA) + "/bravo/log.txt"));
  ASSERT_EQ(t.rows(), 12u);
  EXPECT_DOUBLE_EQ(secondsAt(t, 0), k20230514 + 13 * 3600 + 5 * 60 + 0.25);
  EXPECT_DOUBLE_EQ(secondsAt(t, 11), k20230514 + 13 * 3600 + 5 * 60 + 11.25);
  // 5030.0000 is 50 degrees 30 minutes; -130.0100 is -(1 degree 30.01 minutes).
  EXPECT_DOUBLE_EQ(t.num("Lat")[0], 50.5);
  EXPECT_NEAR(t.num("Lon")[1], -(1 + 30.01 / 60), 1e-12);
  EXPECT_EQ(t.num("BoatSpeed")[0], 6.5);
  EXPECT_EQ(t.num("Heading")[1], 352);
  EXPECT_EQ(t.num("AWA_Abs")[1], 30);
  EXPECT_EQ(t.num("Forestay")[0], 2.4);
  // A gap in a numeric column reads as NaN, and its row stays.
  EXPECT_TRUE(std::isnan(t.num("Forestay")[3]));
  // Date and time columns stay; the text column goes.
  EXPECT_EQ(t.num("jjlTIME")[0], 130500.25);
  EXPECT_FALSE(t.has("Note"));
  // Renaming must move a column, not copy it. Names are case-sensitive here: AWA_ABS is gone while
  // AWA_Abs exists.
  for (const char* gone : {"BS", "Hdg", "Frsy", "AWA_ABS"}) EXPECT_FALSE(t.has(gone)) << gone;
}

TEST(BravoLog, DateAndTimeNotations) {
  struct Case {
    const char* header;
    const char* row;
    // The expected clock, added to midnight of 14 May 2023, the date in every row. "000009.5"
    // checks that leading zeros count as hours and minutes, leaving 9.5 seconds. In the last case
    // jjlTIME holds an impossible 999999, so the row can only be dated if TimeTodaySeconds takes
    // precedence: 47100.5 is 13:05:00.5.
    double secondsOfDay;
  } cases[] = {
      {"jjlDATE\tjjlTIME\tBS", "20230514\t130500.25\t5", 13 * 3600 + 5 * 60 + 0.25},
      {"jjlDATE\tjjlTIME\tBS", "20230514\t000009.5\t5", 9.5},
      {"jjlDATE\tjjlTIME\tBS", "2023-05-14\t13:05:00.25\t5", 13 * 3600 + 5 * 60 + 0.25},
      {"jjlDATE\tjjlTIME\tTimeTodaySeconds\tBS", "20230514\t999999\t47100.5\t5", 47100.5},
  };
  for (const auto& c : cases) {
    LogTable t = readText(kDashes + "\r\n" + c.header + "\r\n" + c.row + "\r\n");
    ASSERT_EQ(t.rows(), 1u) << c.row;
    EXPECT_DOUBLE_EQ(secondsAt(t, 0), k20230514 + c.secondsOfDay) << c.row;
  }
}

TEST(BravoLog, PreambleAndRowsWithAnyLineEnd) {
  // A lone carriage return must end lines too. If it did not, the whole text would be one line
  // starting with "#".
  for (const std::string eol : {"\n", "\r\n", "\r"}) {
    const std::string text = kDashes + eol + "#-- File created 14/05/2023 at 13:05:00" + eol + kDashes + eol +
                             "jjlDATE\tjjlTIME\tBS" + eol + "20230514\t130500\t5" + eol + "20230514\t130501\t6" + eol;
    LogTable t = readText(text);
    // PrintToString shows the line end as an escape, so a failure names the variant.
    ASSERT_EQ(t.rows(), 2u) << testing::PrintToString(eol);
    EXPECT_EQ(t.num("BoatSpeed"), (NumericData{5, 6}));
    EXPECT_DOUBLE_EQ(secondsAt(t, 1), k20230514 + 13 * 3600 + 5 * 60 + 1);
  }
}

TEST(BravoLog, BadTimesFailOrDropTheirRows) {
  // A month without its leading zero, and below it a clock without seconds, match no known
  // notation. That fails the whole file, unlike a well-formed date that is not in the calendar.
  EXPECT_NE(errorOf("jjlDATE\tjjlTIME\n2023-5-14\t13:05:00\n").find("Unsupported time column"), std::string::npos);
  EXPECT_NE(errorOf("jjlDATE\tjjlTIME\n2023-05-14\t13:05\n").find("Unsupported time column"), std::string::npos);
  // The message has to name the absent column.
  EXPECT_NE(errorOf("jjlTIME\tBS\n130500\t5\n").find("jjlDATE"), std::string::npos);
  // 30 February does not exist: reported, and its row goes.
  std::string printed;
  // The first row has the right form but an impossible date. It is dropped with a message and the
  // second row survives, so row 0 of the result holds speed 6.
  LogTable t = testutil::captureStdout(
      [] { return readText("jjlDATE\tjjlTIME\tBS\n20230230\t130500\t5\n20230514\t130500\t6\n"); }, &printed);
  ASSERT_EQ(t.rows(), 1u);
  EXPECT_EQ(t.num("BoatSpeed")[0], 6);
  EXPECT_NE(printed.find("Invalid date '20230230'"), std::string::npos) << printed;
}

// The sign applies to degrees and minutes together. Flooring -3330 would give -34 degrees and 70
// minutes, about -32.83, instead of -33.5. In -45 there are no degree digits at all and the result
// is still negative, -0.75.
TEST(BravoCoordinates, DegreesAndMinutesBothWays) {
  struct Case {
    double ddmm, degrees;
  } cases[] = {{5030, 50.5}, {-3330, -33.5}, {0, 0}, {15115.00015, 151 + 15.00015 / 60}, {-45, -0.75}};
  for (const auto& c : cases) {
    EXPECT_NEAR(convertCoordinate(c.ddmm), c.degrees, 1e-12) << c.ddmm;
    // The way back allows a larger error because its values are about a hundred times larger.
    EXPECT_NEAR(toDegreesMinutes(c.degrees), c.ddmm, 1e-9) << c.degrees;
  }
}

// ---------------------------------------------------------------- writing

LogTable smallTable() {
  LogTable t;
  const double t0 = k20230514 + 13 * 3600 + 5 * 60;
  // Rows half a second apart, starting off the full second, so fractions of a second must be
  // written.
  t.index = {at(t0 + 0.25), at(t0 + 0.75), at(t0 + 1.25)};
  // Each measured column ends in a gap, so the last row shows how missing values are written.
  t.set("Lat", {-33.5, -33.50001, kNaN});
  t.set("Lon", {151.25, 151.2500025, 151.25});
  t.set("BoatSpeed", {6.504, 7.126, kNaN});
  t.set("AWA", {-30.26, 10.04, kNaN});
  // The second text contains the separator itself; written as it stands, it would split into two
  // fields.
  t.setText("Sail", {std::string("J1"), std::string("a\tb"), std::nullopt});
  // With one decimal, -0.04 would round to a zero that still carries a minus sign.
  t.set("ROT", {1.04, -0.06, -0.04});
  // The description names its elements after columns, and an XML element name cannot contain a
  // space.
  t.set("Mark lat", {12.3456789, kNaN, 0});
  return t;
}

// Compares complete contents, so a change to any decimal, header or line end in the writer needs
// both expected files updated.
TEST(BravoWriter, SmallTableMatchesGoldenFiles) {
  TempDir dir;
  const std::string out = (dir / "small.txt").string();
  writeBravo(out, smallTable());
  const std::string expected = std::string(WAKELORE_TEST_DATA) + "/expected/bravo/small.txt";
  EXPECT_EQ(readFile(out), readFile(expected));
  EXPECT_EQ(readFile(out + ".xml"), readFile(expected + ".xml"));
}

// The text is read before the temporary directory goes out of scope, so callers never hold a path
// to it.
std::string descriptionOf(const LogTable& t) {
  TempDir dir;
  const std::string out = (dir / "log.txt").string();
  writeBravo(out, t);
  return readFile(out + ".xml");
}

std::string freqOf(const std::string& xml) {
  // The searched text is 24 characters long, so the value starts at at + 24 and runs to the next
  // quote. An absent element gives an empty string, which equals none of the expected values.
  auto at = xml.find("<Freq Units=\"Hz\" Value=\"");
  return at == std::string::npos ? "" : xml.substr(at + 24, xml.find('"', at + 24) - at - 24);
}

LogTable evenRows(std::size_t n, double spanSeconds) {
  LogTable t;
  // The first row sits at midnight and the last exactly spanSeconds later, so n rows make n - 1
  // steps. The lower limit of 1 avoids 0 / 0 for a single row.
  for (std::size_t i = 0; i < n; ++i) t.index.push_back(at(k20230514 + spanSeconds * i / std::max<double>(1, n - 1)));
  t.set("BoatSpeed", NumericData(n, 5.0));
  return t;
}

TEST(BravoWriter, FrequencyIsRowsPerSecondOfTheSpan) {
  // 600 rows / 59.9 seconds is about 10.02, written as the whole number 10.
  EXPECT_EQ(freqOf(descriptionOf(evenRows(600, 59.9))), "10");
  // A single row has no span to divide by, and the frequency falls back to 1.
  EXPECT_EQ(freqOf(descriptionOf(evenRows(1, 0))), "1");
  EXPECT_EQ(freqOf(descriptionOf(evenRows(3, 100))), "1");  // 0.03 Hz still says 1
  EXPECT_EQ(freqOf(descriptionOf(evenRows(25, 10))), "2");  // 2.5 goes to the even 2
}

TEST(BravoWriter, AbsoluteColumnsAndCollidingNamesStayApart) {
  LogTable t = evenRows(2, 1);
  t.set("BoatSpeed_Abs", {5.5, 6.5});
  t.set("AWA", {-30, 30});
  t.set("AWA_Abs", {30, 30});
  // With BS taken, BoatSpeed has to keep its full name in the output, or two columns would share
  // one header.
  t.set("BS", {1, 2});  // already named like BoatSpeed's output name
  TempDir dir;
  const std::string out = (dir / "log.txt").string();
  testutil::stdoutOf([&] { writeBravo(out, t); });
  const std::string xml = readFile(out + ".xml");
  const std::string log = readFile(out);
  // Cuts the header line out: from the first jjlDATE up to the CRLF that follows it.
  const std::string header = log.substr(log.find("jjlDATE"), log.find("\r\n", log.find("jjlDATE")) - log.find("jjlDATE"));
  EXPECT_EQ(header, "jjlDATE\tjjlTIME\tBoatSpeed\tBoatSpeed_Abs\tAWA\tAWA_Abs\tBS");
  EXPECT_NE(xml.find("<AWA_Abs Type=\"TFinalVar\" Class=\"circ180\" Units=\"deg\" Decimals=\"1\" "
                     "Description=\"Apparent Wind Angle (Absolute)\"/>"),
            std::string::npos)
      << xml;
  // Date and time count as columns: two plus the five of the table.
  EXPECT_NE(xml.find("Count=\"7\""), std::string::npos);

  // Alone, an absolute column takes its base row's output name.
  LogTable alone = evenRows(2, 1);
  // evenRows fills BoatSpeed, so it must go before the absolute column stands without its base.
  alone.drop("BoatSpeed");
  alone.set("BoatSpeed_Abs", {5.5, 6.5});
  EXPECT_NE(descriptionOf(alone).find("<BS Type=\"TFinalVar\" Class=\"linear\" Units=\"kts\" Decimals=\"2\" "
                                      "Description=\"Boat Speed (Absolute)\"/>"),
            std::string::npos);
}

TEST(BravoWriter, EmptyTableWritesHeaderOnlyLog) {
  LogTable t;
  // The column exists with no values, so its name must still reach header and description.
  t.set("BoatSpeed", {});
  TempDir dir;
  const std::string out = (dir / "empty.txt").string();
  writeBravo(out, t);
  const std::string log = readFile(out);
  // Comparing everything from the header to the end shows that no row follows it.
  EXPECT_EQ(log.substr(log.find("jjlDATE")), "jjlDATE\tjjlTIME\tBS\r\n");
  // Date, time and BS make three, even with no rows.
  EXPECT_NE(readFile(out + ".xml").find("Count=\"3\""), std::string::npos);
  // And it reads back as a table without rows.
  ParseContext ctx;
  DataFileHandle h(out);
  EXPECT_EQ(readCSV(h, &ctx).rows(), 0u);
}

TEST(BravoWriter, RoundTripKeepsEveryColumnAndValue) {
  LogTable t;
  // Starts two seconds before midnight. At 0.1 second steps row 20 falls on 00:00:00, so the
  // written date has to change with the clock.
  const double t0 = k20230514 + 23 * 3600 + 59 * 60 + 58;  // crosses midnight
  for (int i = 0; i < 40; ++i) t.index.push_back(at(t0 + i * 0.1) + 1234);  // off the millisecond grid by 1.234 us
  NumericData lat, lon, pin, cb, bs, twa, heel;
  for (int i = 0; i < 40; ++i) {
    lat.push_back(-33.8567844 + i * 1.3e-6);
    lon.push_back(151.2152967 - i * 2.1e-6);
    pin.push_back(-0.0123456 * i);
    cb.push_back(179.9999999 - i * 1e-5);
    // Rows 0, 7, 14 and so on are gaps; they must come back as NaN in the same rows.
    bs.push_back(i % 7 ? 6 + i * 0.01 : kNaN);
    twa.push_back(-45 + i);
    heel.push_back(12.34);
  }
  t.set("Lat", lat);
  t.set("Lon", lon);
  // Start-line positions need the same degrees-and-minutes treatment as Lat and Lon, going out and
  // coming back.
  t.set("Portlat", pin);
  t.set("Stbdlon", cb);
  t.set("BoatSpeed", bs);
  t.set("TWA", twa);
  // A constant 45, although TWA runs from -45 to -6. If the absolute column were recomputed from
  // TWA instead of carried through, the comparison would fail.
  t.set("TWA_Abs", NumericData(40, 45));
  t.set("Heel", heel);
  t.set("TimeToGun", NumericData(40, -12.5));
  t.set("CustomLoad", NumericData(40, 3.14159));

  TempDir dir;
  const std::string out = (dir / "rt.txt").string();
  testutil::stdoutOf([&] { writeBravo(out, t); });
  ParseContext ctx;
  DataFileHandle h(out);
  LogTable back = testutil::captureStdout([&] { return readCSV(h, &ctx); });
  ASSERT_EQ(back.rows(), t.rows());
  // Times may move by up to 1'000'000 nanoseconds, one millisecond.
  for (std::size_t r = 0; r < t.rows(); ++r) EXPECT_LE(std::llabs(back.index[r] - t.index[r]), 1'000'000) << r;
  // Positions within 1e-7 minutes; the other columns within half their last written decimal.
  const double minute = 1.0 / 60;
  struct Tol {
    const char* name;
    double tol;
  } tols[] = {{"Lat", 1e-7 * minute}, {"Lon", 1e-7 * minute}, {"Portlat", 1e-7 * minute},
              {"Stbdlon", 1e-7 * minute}, {"BoatSpeed", 0.005}, {"TWA", 0.05}, {"TWA_Abs", 0.05},
              {"Heel", 0.05}, {"TimeToGun", 0.05}, {"CustomLoad", 0.005}};
  for (const auto& [name, tol] : tols) {
    // An assert, since num() below needs the column to be there as numbers; the columns are
    // compared under their original names, so the renaming must be undone too.
    ASSERT_TRUE(back.hasNumeric(name)) << name;
    for (std::size_t r = 0; r < t.rows(); ++r) {
      const double a = t.num(name)[r], b = back.num(name)[r];
      if (std::isnan(a)) EXPECT_TRUE(std::isnan(b)) << name << " " << r;
      else EXPECT_NEAR(b, a, tol) << name << " " << r;
    }
  }
}

// ---------------------------------------------------------------- events and start features

RaceInfo eventsOf(const std::string& body) {
  // Callers pass just the Event elements; the declaration and the root element are added around
  // them.
  BytesFileHandle h("<?xml version=\"1.0\"?>\n<RaceCutterEvents>\n" + body + "</RaceCutterEvents>\n");
  return testutil::captureStdout([&] { return readEventsXml(h); });
}

TEST(BravoEvents, SingleAndRangeEventsBecomeComments) {
  RaceInfo ri = eventsOf(
      R"(<Event EVENTTYPE="Range" STARTDATETIME="14/May/2023 13:05:00.000" ENDDATETIME="14/May/2023 13:07:30.000" EVENTNAME="Upwind" COMMENTS="good"/>
<Event EVENTTYPE="Single" THEDATETIME="14/May/2023 13:10:00.500" OBJECT="Jib" VARVALUE="J2" LIMITVALUE="18" COMMENTS="changed"/>
<Event EVENTTYPE="Single" THEDATETIME="14/May/2023 13:11:00.000" OBJECT="Main"/>
<Event EVENTTYPE="Marker" THEDATETIME="14/May/2023 13:12:00.000" COMMENTS="ignored"/>
<Event EVENTTYPE="Single" THEDATETIME="14/Mai/2023 13:13:00.000" COMMENTS="bad month"/>
<Event EVENTTYPE="Single" THEDATETIME="14/May/2023 13:14:00.000"/>
)");
  const Json& ev = ri["events"];
  // Six events go in and four stay. The Marker type is ignored, and "Mai" is no month name the
  // reader knows, so that event is dropped without failing the file.
  ASSERT_EQ(ev.size(), 4u) << ev.dump();
  EXPECT_EQ(ev[0]["time"], "2023-05-14T13:05:00.000000Z");
  EXPECT_EQ(ev[0]["eventType"], "Comment");
  // For a range, the name and the comment are joined with "; ".
  EXPECT_EQ(ev[0]["comment"], "Upwind; good");
  // From 13:05:00 to 13:07:30 is 150 seconds. A single event has no duration key at all, as
  // checked below.
  EXPECT_EQ(ev[0]["duration"], 150.0);
  EXPECT_EQ(ev[1]["time"], "2023-05-14T13:10:00.500000Z");
  EXPECT_EQ(ev[1]["comment"], "Jib=J2; Limit=18; changed");
  EXPECT_FALSE(ev[1].contains("duration"));
  // No COMMENTS attribute: the event stays, with what the other attributes say.
  EXPECT_EQ(ev[2]["comment"], "Main; ");
  // With neither object nor comment an event still counts, and its comment is an empty string, not
  // a missing key.
  EXPECT_EQ(ev[3]["time"], "2023-05-14T13:14:00.000000Z");
  EXPECT_EQ(ev[3]["comment"], "");
}

TEST(BravoStartFeatures, GunTimesInTheInputZoneAndLineEndsInDegrees) {
  const std::string text = kDashes + "\r\n#-- x\r\n" + kDashes +
                           "\r\njjlDATE\tjjlTIME\tstart_pin_Lat\tstart_pin_Lon\tstart_cb_Lat\tstart_cb_Lon\r\n"
                           "20230514\t130000\t5030.0000\t-130.0000\t5030.1200\t-129.8800\r\n";
  BytesFileHandle h(text);
  ParseContext ctx;
  ParseOptions o;
  // The file states no zone, so its gun times are read in the zone given by this option.
  o.set("inputTimeZone", "Europe/Paris");
  RaceInfo ri = testutil::captureStdout([&] { return readStartFeatures(h, &ctx, o); });
  ASSERT_EQ(ri["races"].size(), 1u);
  const Json& race = ri["races"][0];
  EXPECT_EQ(race["time"], "2023-05-14T11:00:00.000000Z");  // 13:00 summer time in Paris
  EXPECT_EQ(race["raceType"], "Race");
  // The pin end becomes the port end of the line and start_cb the starboard end. Both are stored
  // in degrees: 5030 is 50.5, and 5030.12 is 50 + 30.12 / 60 = 50.502.
  EXPECT_DOUBLE_EQ(race["Portlat"].get<double>(), 50.5);
  EXPECT_DOUBLE_EQ(race["Portlon"].get<double>(), -1.5);
  EXPECT_NEAR(race["Stbdlat"].get<double>(), 50.502, 1e-12);
  EXPECT_NEAR(race["Stbdlon"].get<double>(), -(1 + 29.88 / 60), 1e-12);
}

}  // namespace
}  // namespace wakelore::bravojjl

namespace wakelore::bravopsql {
namespace {

TEST(BravoDatabase, ExportReadsAsUtcWithScaledPercentages) {
  BytesFileHandle h(
      "THEDATETIME,SECONDSMIDNIGHT,BS,BSPERCENTAGE,VMGPERCENTAGE,Lat,FK_DATASOURCE_ID\n"
      "2023-05-14 13:05:00.5,47100.5,6.5,0.97,0.9,50.5,1\n"
      "2023-05-14 13:05:01.5,47101.5,6.6,0.98,0.8,50.6,1\n");
  ParseContext ctx;
  LogTable t = testutil::captureStdout([&] { return readCSV(h, &ctx); });
  ASSERT_EQ(t.rows(), 2u);
  // 47100.5 seconds after midnight is 13:05:00.5, taken as UTC with no zone applied.
  EXPECT_DOUBLE_EQ(nanosToSeconds(t.index[0]), 1684022400.0 + 47100.5);
  // The two percentages are treated differently: BSPERCENTAGE is multiplied by 100, so 0.97
  // becomes 97, while VMGPERCENTAGE passes unchanged.
  EXPECT_NEAR(t.num("BoatSpeedPercOfTarget")[0], 97, 1e-9);
  EXPECT_EQ(t.num("VMGPercOfTarget")[1], 0.8);
  EXPECT_EQ(t.num("BoatSpeed")[1], 6.6);
  EXPECT_EQ(t.num("Lat")[0], 50.5);  // decimal degrees already

  // THEDATETIME already holds a complete time, yet the reader insists on SECONDSMIDNIGHT and names
  // it in the error.
  BytesFileHandle missing("THEDATETIME,BS\n2023-05-14 13:05:00,6.5\n");
  try {
    testutil::captureStdout([&] { return readCSV(missing, &ctx); });
    ADD_FAILURE() << "no error";
  } catch (const WakeloreError& e) {
    EXPECT_NE(std::string(e.what()).find("SECONDSMIDNIGHT"), std::string::npos);
  }
}

}  // namespace
}  // namespace wakelore::bravopsql
