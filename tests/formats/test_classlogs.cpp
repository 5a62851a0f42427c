// Class telemetry logs through the program: each layout's time rule and
// mapping, and the SailGP course file's marks and course.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "testutil.h"
#include "wakelore/core/json.h"
#include "wakelore/formats/classlogs.h"
#include "wakelore/input/handles.h"

namespace wakelore {
namespace {

using testutil::csvColumn;

// One input file with the type it must be detected as and the expected cells of selected output
// columns. Cells are compared as text, so number formatting counts: an input of 50.70 has to come
// out as "50.7".
struct Fixture {
  const char* file;
  const char* type;
  std::string content;
  std::vector<std::pair<const char*, std::vector<std::string>>> columns;
};

TEST(ClassLogs, EachLayoutDatesItsRowsAndMapsItsColumns) {
  // Each layout has its own time rule. In f50.csv the second row's +01:00 is taken off, giving
  // 13:05:08.25. In f50v2.csv digits after the millisecond are cut, so .2509 becomes .250000. In
  // rc44.csv 10621 is day, month and year with the leading zero lost, 1 June 2021, and 130507.5 is
  // 13:05:07.5; its bs% of 0.97 is scaled to 97. The sled reads 5/6/21 day first, as 5 June, but
  // the plain number 210605 year first.
  const Fixture fixtures[] = {
      {"f50.csv", "csv.f50",
       "TIME,boat_speed,ride_height,latitude,longitude,ANGLE_DB_RAKE_P,custom\n"
       "2022-05-14T13:05:07.250Z,35.5,0.8,50.70,-1.30,2.5,7\n"
       "2022-05-14T14:05:08.250+01:00,36.5,0.9,50.71,-1.31,2.6,8\n",
       {{"ISODateTimeUTC", {"2022-05-14T13:05:07.250000Z", "2022-05-14T13:05:08.250000Z"}},
        {"BoatSpeed", {"35.5", "36.5"}},
        {"RideHeight", {"0.8", "0.9"}},
        {"DbRakePort", {"2.5", "2.6"}},
        {"custom", {"7", "8"}}}},
      {"f50v2.csv", "csv.f50.v2",
       "Date;Time;GPSLAT;GPSLON;BSP;HDG\n2022-05-14;13:05:07.25;50.70;-1.30;35.5;120\n"
       "2022-05-14;13:05:08.2509;50.71;-1.31;36.5;121\n",
       {{"ISODateTimeUTC", {"2022-05-14T13:05:07.250000Z", "2022-05-14T13:05:08.250000Z"}},
        {"Lat", {"50.7", "50.71"}},
        {"Heading", {"120", "121"}}}},
      // The published layout-4 logs give speeds in km/h: 55.56 km/h is 30 knots.
      {"f50v4.csv", "csv.f50.v4",
       "DATETIME,LATITUDE_GPS_unk,LONGITUDE_GPS_unk,GPS_COG_deg,BOAT_SPEED_km_h_1,GPS_SOG_km_h_1,TWS_SGP_km_h_1,"
       "VMG_km_h_1,TWA_SGP_deg\n"
       "2023-01-14 13:05:07,-33.85,151.21,120,55.56,57.412,27.78,37.04,-45\n"
       "2023-01-14 13:05:08,-33.851,151.211,121,57.412,59.264,29.632,38.892,-46\n",
       {{"BoatSpeed", {"30", "31"}},
        {"SOG", {"31", "32"}},
        {"TWS", {"15", "16"}},
        {"VMG", {"20", "21"}},
        {"TWA", {"-45", "-46"}}}},
      {"rc44.csv", "csv.rc44",
       "GPSDateRMC,GPSTimeUTCRMC,gpslatrmc,gpslonrmc,bs%,sdbskn,windtwdtrue\n"
       "10621,130507.5,43.5,16.4,0.97,7.5,200\n10621,130508.5,43.51,16.41,0.98,7.6,201\n",
       {{"ISODateTimeUTC", {"2021-06-01T13:05:07.500000Z", "2021-06-01T13:05:08.500000Z"}},
        {"BoatSpeedPercOfTarget", {"97", "98"}},
        {"BoatSpeed", {"7.5", "7.6"}},
        {"TWD", {"200", "201"}}}},
      {"sled.csv", "csv.sled",
       "ADH_YMD,ADH_TIME,BSP,FSTY,LAT,LON\n5/6/21,13:05:07.25,7.5,1.2,43.5,16.4\n5/6/21,13:05:08.25,7.6,1.3,43.51,16.41\n",
       {{"ISODateTimeUTC", {"2021-06-05T13:05:07.250000Z", "2021-06-05T13:05:08.250000Z"}},
        {"Forestay", {"1.2", "1.3"}}}},
      {"sled-number.csv", "csv.sled",
       "ADH_YMD,ADH_TIME,BSP,LAT,LON\n210605,13:05:07,7.5,43.5,16.4\n210605,13:05:08,7.6,43.51,16.41\n",
       {{"ISODateTimeUTC", {"2021-06-05T13:05:07.000000Z", "2021-06-05T13:05:08.000000Z"}}}},
  };
  testutil::TempDir dir;
  for (const auto& f : fixtures) {
    // Adds the file name to any failure inside the loop, since all layouts share the same checks.
    SCOPED_TRACE(f.file);
    const auto input = dir.write(f.file, f.content);
    // Each layout gets its own output file, so no check can read the result of an earlier one.
    const auto output = dir / (std::string(f.file) + ".out.csv");
    const auto r = testutil::runCli({"convert", "-o", output.string(), input.string()});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // The program reports "type: file" for its input. Checking it shows that the layout was
    // recognised from name and content, as no type is passed.
    EXPECT_NE(r.out.find(std::string(f.type) + ": " + f.file), std::string::npos) << r.out;
    const std::string csv = testutil::readFile(output);
    // Columns a layout does not list here are not compared, so a new output column does not break
    // this test.
    for (const auto& [name, values] : f.columns) EXPECT_EQ(csvColumn(csv, name), values) << name;
  }
}

TEST(ClassLogs, MissingTimeColumnsAndUnknownDatesAreNamed) {
  testutil::TempDir dir;
  // The file still has to be recognised as rc44 without its date and time columns, or the message
  // could not name the one that is missing.
  const auto rc44 = dir.write("rc44.csv", "gpslatrmc,gpslonrmc,sdbskn\n43.5,16.4,7.5\n");
  auto r = testutil::runCli({"convert", "-o", (dir / "o.csv").string(), rc44.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out + r.err, ::testing::HasSubstr("rc44.csv: missing time column GPSDateRMC"));
  // The sled layout knows dates with slashes and six-digit numbers. The ISO form is neither, and
  // the message quotes it as written.
  const auto sled = dir.write("sled.csv", "ADH_YMD,ADH_TIME,BSP\n2021-06-05,13:05:07,7.5\n");
  r = testutil::runCli({"convert", "-o", (dir / "o.csv").string(), sled.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, ::testing::HasSubstr("unsupported date format: 2021-06-05"));
  // Both failed runs were given this path, so neither may leave an output file behind.
  EXPECT_FALSE(std::filesystem::exists(dir / "o.csv"));
}

TEST(Vspars, SailsAndStripesSideBySideAndEachFileDatedOnItsOwn) {
  testutil::TempDir dir;
  const std::string header = "SailName,SailType,StripeNum,Time,EntryAngle,Tack,Comment\n";
  // Rows hold one stripe of one sail each and carry a clock but no date. Rows of the same time are
  // joined into one, with a column for each sail and stripe, so these six rows give two. The date
  // is taken from the file name.
  const auto named = dir.write("VsparsSailLog_2023-04-15.csv", header +
                                   "J1 North,J1,1,10:00:00,30.5,S,\nJ1 North,J1,5,10:00:00,99,S,\n"
                                   "Main,Main,1,10:00:00,10.5,S,\nJ1 North,J1,2,10:00:00,28.5,S,\n"
                                   "J1 North,J1,1,10:00:01,31.5,S,gust\nMain,Main,1,10:00:01,11.5,S,\n");
  const auto plain = dir.write("later.csv", header + "J1 North,J1,1,11:00:00,32.5,P,\n");
  auto r = testutil::runCli({"convert", "-o", (dir / "one.csv").string(), named.string()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::string csv = testutil::readFile(dir / "one.csv");
  // Columns are named by SailType, J1, not by the sail name "J1 North". Stripe 5 has a value in
  // the input but gets no column, and neither do the tack and the comment.
  EXPECT_EQ(csv.substr(0, csv.find('\n')),
            "SecondsSince1970,ISODateTimeUTC,J1_Stripe1_EntryAngle,J1_Stripe2_EntryAngle,Main_Stripe1_EntryAngle");
  EXPECT_EQ(csvColumn(csv, "ISODateTimeUTC"),
            (std::vector<std::string>{"2023-04-15T10:00:00.000000Z", "2023-04-15T10:00:01.000000Z"}));
  // J1 stripe 2 has no reading at 10:00:01, so its cell is empty; the value of the row before is
  // not carried on.
  EXPECT_EQ(csvColumn(csv, "J1_Stripe2_EntryAngle"), (std::vector<std::string>{"28.5", ""}));

  // The name's date is that file's only; the other takes the run's date.
  r = testutil::runCli({"convert", "-o", (dir / "both.csv").string(), "--inputDate", "2023-05-01", named.string(),
                        plain.string()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // With several inputs the outputs are numbered, and the second belongs to later.csv.
  const std::string both = testutil::readFile(dir / "both.2.csv");
  EXPECT_EQ(csvColumn(both, "ISODateTimeUTC"), (std::vector<std::string>{"2023-05-01T11:00:00.000000Z"}));
  // Without a run date the second file cannot be dated, and that fails the run although the first
  // could be.
  r = testutil::runCli({"convert", "-o", (dir / "none.csv").string(), named.string(), plain.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out + r.err, ::testing::HasSubstr("give the date with --inputDate"));
}

TEST(SailGpCourse, MarksAndCourseElementsInCourseOrder) {
  testutil::TempDir dir;
  // The compound marks cover a pair at each end, a single mark, a pair in the middle, and in FL a
  // mark that lacks both name and longitude.
  const auto path = dir.write("course.xml", R"(<?xml version="1.0" encoding="utf-8"?>
<Race><Participants/><RaceStartTime Start="2023-01-14T15:05:00+1100"/>
<Course>
  <CompoundMark Name="SL"><Mark Name="SL1" TargetLat="-33.850" TargetLng="151.210"/>
    <Mark Name="SL2" TargetLat="-33.851" TargetLng="151.212"/></CompoundMark>
  <CompoundMark Name="M1"><Mark Name="M1" TargetLat="-33.840" TargetLng="151.220"/></CompoundMark>
  <CompoundMark Name="LG"><Mark Name="LG1" TargetLat="-33.860" TargetLng="151.200"/>
    <Mark Name="LG2" TargetLat="-33.861" TargetLng="151.202"/></CompoundMark>
  <CompoundMark Name="FL"><Mark TargetLat="-33.870"/><Mark Name="FL2" TargetLat="-33.871" TargetLng="151.192"/></CompoundMark>
</Course></Race>)");
  DataFileHandle handle(path.string());
  // The handle has found the type on its own by now; the reader is then called on it directly.
  ASSERT_EQ(handle.fileType, "xml.sailgp.course");
  const RaceInfo ri = f50::readCourseXml(handle);
  // Two, one, two and two marks in the four compounds, including the incomplete one.
  ASSERT_EQ(ri["marks"].size(), 7u);
  // Index 5 is the first mark of FL. It keeps its place with an empty name and a null longitude,
  // so the marks after it do not shift.
  EXPECT_EQ(ri["marks"][5]["name"], "");
  EXPECT_TRUE(ri["marks"][5]["lon"].is_null());
  ASSERT_EQ(ri["races"].size(), 1u);
  const Json& race = ri["races"][0];
  // 15:05 at +1100 is 04:05 UTC.
  EXPECT_EQ(race["time"], "2023-01-14T04:05:00.000000Z");
  EXPECT_EQ(race["raceType"], "Race");
  EXPECT_EQ(race["course"]["type"], "Generic");
  const Json& e = race["course"]["elements"];
  ASSERT_EQ(e.size(), 4u);
  // One mark makes a Mark and a pair makes a Gate, while the pairs SL and FL become the start and
  // finish lines.
  const char* types[] = {"StartLine", "Mark", "Gate", "FinishLine"};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(e[i]["type"], types[i]) << i;
  EXPECT_EQ(e[0]["coord2"]["lon"], 151.212);
  // Code that walks the elements has to test for coord2, since a single mark leaves the key out
  // rather than setting it to null.
  EXPECT_FALSE(e[1].contains("coord2"));
  EXPECT_EQ(e[2]["coord1"]["lat"], -33.86);
}

}  // namespace
}  // namespace wakelore

namespace wakelore {
namespace {

// An AC40 simulator export: `rows` rows, "Time" every `step` seconds, the
// course marks fixed at metres east (x) and north (y) of 0/0.
std::string simulatorCsv(int rows, int step, double startUtc, double start) {
  // Speed and wind exist twice, with and without _kts. The plain ones are filled with 99, so a
  // reader that picked them would show it at once.
  std::string csv = "Time,Boat.speed_kts,Boat.tws_kts,Boat.hdg,Boat.Tgt.Speed_kts,Boat.x,Boat.y,Boat.Speed,Boat.TWS";
  for (int i = 0; i < 4; ++i) csv += ",Boat.extra" + std::to_string(i);
  csv += ",RaceCourse.StartTime,RaceCourse.StartTimeUTC";
  // Boundary point 2 stands before point 1 on purpose of the order check: the boundary has to
  // follow the numbers in the names, not the columns.
  const std::vector<std::pair<std::string, std::pair<double, double>>> marks = {
      {"Marks.StartPin", {0, 0}},          {"Marks.StartBoat", {1000, 0}},      {"Marks.TopGatePort", {0, 2000}},
      {"Marks.TopGateStbd", {100, 2000}},  {"Marks.BottomGatePort", {100, 100}}, {"Marks.BottomGateStbd", {0, 100}},
      {"Boundary.2", {-500, 3000}},        {"Boundary.1", {-500, -500}},
  };
  for (const auto& [name, xy] : marks) csv += ",RaceCourse." + name + ".x,RaceCourse." + name + ".y";
  csv += "\n";
  for (int r = 0; r < rows; ++r) {
    // The values follow the header above position by position. Speed rises by one each row from
    // 30, and the boat moves 10 metres east per row along y = 0.
    csv += fmt::format("{},{},{},{},{},{},{},99,99", r * step, 30 + r, 15, 90, 32, 10.0 * r, 0);
    for (int i = 0; i < 4; ++i) csv += ",0";
    // StartTime comes before StartTimeUTC in the header, the reverse of this function's
    // parameters, hence the swapped arguments.
    csv += fmt::format(",{},{}", start, startUtc);
    for (const auto& [name, xy] : marks) csv += fmt::format(",{},{}", xy.first, xy.second);
    csv += "\n";
  }
  return csv;
}

TEST(Ac40Simulator, StartTimeGivesTheClockAndTheCourseOfTheRace) {
  testutil::TempDir dir;
  const auto input = dir.write("sim.csv", simulatorCsv(10, 1, 1718352000.5, 1718352005));
  const auto r = testutil::runCli({"convert", "-o", (dir / "sim.json").string(), "--outFormat", "json",
                                   input.string()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, ::testing::HasSubstr("csv.ac40sim: sim.csv"));
  const Json doc = Json::parse(testutil::readFile(dir / "sim.json"));
  // Accepts the document as a list of segments or as a single one.
  const Json& seg = doc.is_array() ? doc[0] : doc;
  const std::string text = seg.dump();
  // Speeds come from the *_kts columns; the plain Speed and TWS columns are dropped.
  EXPECT_EQ(text.find("\"Speed\""), std::string::npos);
  const Json& race = seg["raceInfo"]["races"][0];
  // 1718352005 is 08:00:05, the StartTime value; StartTimeUTC, half a second past 08:00:00, is not
  // the race time.
  EXPECT_EQ(race["time"], "2024-06-14T08:00:05.000000Z");
  const Json& e = race["course"]["elements"];
  ASSERT_EQ(e.size(), 5u);
  // The simulator gives only pins and gates. The course is put together from them: start, top
  // gate, bottom gate, top gate again, finish.
  const char* types[] = {"StartLine", "Gate", "Gate", "Gate", "FinishLine"};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(e[i]["type"], types[i]) << i;
  // StartBoat at x = 1000: 1000 m east of 0/0 on the equator.
  EXPECT_NEAR(e[0]["coord2"]["lon"].get<double>(), 1000.0 / 111319.49, 1e-5);
  // StartBoat has y = 0, so it stays on the equator; there one degree of longitude is about
  // 111319.49 metres.
  EXPECT_NEAR(e[0]["coord2"]["lat"].get<double>(), 0.0, 1e-9);
  EXPECT_EQ(e[3], e[1]);  // the top gate again
  EXPECT_EQ(e[4]["coord1"], e[2]["coord1"]);  // finish at the bottom gate
  ASSERT_EQ(race["course"]["boundary"].size(), 2u);
  // Point 1 lies south of 0/0 and point 2 north of it, so the sign of the latitude tells which
  // came first.
  EXPECT_LT(race["course"]["boundary"][0]["lat"].get<double>(), 0.0);  // point 1 (y = -500) first
}

TEST(Ac40Simulator, RunFileNameDatesTheLastRowInTheGivenZone) {
  // The second run needs the rules for Europe/Zurich, which come from time zone data on the
  // machine.
  WAKELORE_REQUIRE_TZDATA();
  testutil::TempDir dir;
  // Placeholder start times (multiples of 100000): the file name gives the clock.
  const auto input = dir.write("Run_230415101500.csv", simulatorCsv(11, 60, 200000, 200000));
  const auto out = dir / "run.csv";
  // No zone is given, so the clock in the file name counts as UTC.
  auto r = testutil::runCli({"convert", "-o", out.string(), input.string()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  auto stamps = csvColumn(testutil::readFile(out), "ISODateTimeUTC");
  ASSERT_EQ(stamps.size(), 11u);
  // The name, 10:15:00 on 15 April 2023, belongs to the last row. Eleven rows 60 seconds apart
  // span ten minutes, so the first is at 10:05.
  EXPECT_EQ(stamps.front(), "2023-04-15T10:05:00.000000Z");
  EXPECT_EQ(stamps.back(), "2023-04-15T10:15:00.000000Z");
  // Same input and same output path, so the file is written again and must be read again below.
  r = testutil::runCli({"convert", "-o", out.string(), "--inputTimeZone", "Europe/Zurich", input.string()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  stamps = csvColumn(testutil::readFile(out), "ISODateTimeUTC");
  // Zurich is two hours ahead of UTC in April, which turns 10:15 into 08:15.
  EXPECT_EQ(stamps.back(), "2023-04-15T08:15:00.000000Z");
  // 30 is the first value of the _kts column; 99 would mean the plain speed column had been used.
  EXPECT_EQ(csvColumn(testutil::readFile(out), "BoatSpeed").front(), "30");
}

}  // namespace
}  // namespace wakelore
