// The delimited logger formats of the mapping-driven reader, each converted
// through the command line from a small file written here. Expected values
// are worked out by hand from the formats' rules (factors, ddmm, priorities).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "testutil.h"
#include "wakelore/core/errors.h"
#include "wakelore/core/json.h"
#include "wakelore/formats/mapped.h"
#include "wakelore/input/handles.h"

namespace wakelore {
namespace {

using Values = std::vector<std::string>;

// One input file together with what its conversion must produce. The tests below share these
// entries, some picking them out by file name, so a change to an entry can reach more than one
// test.
struct Case {
  const char* file;
  // The type that detection must choose. The program prints it before the file name, and the
  // conversion test looks for that pair.
  const char* type;
  // The whole file as text, including any lines before the header, because detection has to work
  // from the same content as the reader.
  std::string content;
  // Expected cells by output column name, one per row and compared as text, with an empty string
  // for a missing value. In the influx entry the second row has no twa reading, so TWA is empty
  // there, and its two bsp readings of the same second leave the later one, 7.5.
  std::vector<std::pair<const char*, Values>> columns;
  // Pieces of text that may not occur anywhere in the output header. They need not be full column
  // names: "_std" rules out each column with that ending, and ",-1" a column named -1 after the
  // first place.
  std::vector<const char*> absent = {};
  // Text the program must print while converting, or null when nothing particular is expected.
  const char* said = nullptr;
};

// The times shared by many entries. In entries with epoch times they are written as 1714564800 and
// 1714564801, or in milliseconds.
const Values kTwoSeconds = {"2024-05-01T12:00:00.000000Z", "2024-05-01T12:00:01.000000Z"};

std::string faroLog() {
  // Gps1 repeats one fix in every row, so the second receiver is used.
  std::string s =
      "SystemTime_Date\tSystemTime_UTC\tGps1Time\tGps1Lat\tGps1Lon\tGps2Time\tGps2Lat\tGps2Lon\tBS\tBsTgt\tPinLat\n";
  // Gps2Time runs from 120050.5 to 120059.5 while Gps1Time stays at 120000. SystemTime_UTC is
  // about an hour behind both, so a reader that took its time from there would fail the time
  // check. Ten rows are the most this can build, since the seconds of the expected times end in a
  // single digit.
  for (int i = 0; i < 10; ++i)
    s += "20240501\t" + std::to_string(110000 + i) + "\t120000\t45\t-1\t" + std::to_string(120050 + i) + ".5\t45.5" +
         std::to_string(i) + "\t-1.2" + std::to_string(i) + "\t6\t7\t45.6\n";
  return s;
}

// The expected times join the date of SystemTime_Date with Gps2Time: 20240501 and 120050.5 give
// 12:00:50.5 for the first row.
Values faroTimes() {
  Values v;
  for (int i = 0; i < 10; ++i) v.push_back("2024-05-01T12:00:5" + std::to_string(i) + ".500000Z");
  return v;
}

// Positions in degrees and minutes are worked out as 4530.5 = 45 + 30.5 / 60 = 45.508333333, and
// -12.25 as minus 12.25 minutes, -0.204166667. In the pixel entry the row at 0.06 s goes for its
// 0/0 position, those at 0.02 and 0.04 s are too close to the first, and those at 0.10 and 0.12 s
// too close to 0.08 s. In the reboot entry the differences end in 700.2, 700.0 and 700.5; the
// largest added to 100 gives 1714564800.5, which is 12:00:00.5.
std::vector<Case> cases() {
  return {
      {"am.csv", "csv.am",
       "Time,LAT,LON,BS,RIDEHEIGHT,TARGETBS,HEEL_ABS,TARGETXYZ\n"
       "2024-05-01T12:00:00Z,4530.5,-12.25,20.5,0.5,22,3,1\n"
       "2024-05-01T12:00:01Z,-4530.5,-12.5,21,0.6,23,4,2\n",
       {{"ISODateTimeUTC", kTwoSeconds},
        {"Lat", {"45.508333333", "-45.508333333"}},
        {"Lon", {"-0.204166667", "-0.208333333"}},
        {"BoatSpeed", {"20.5", "21"}},
        {"RideHeight", {"0.5", "0.6"}},
        {"TargetBoatSpeed", {"22", "23"}},
        {"Heel_Abs", {"3", "4"}},
        {"TargetXYZ", {"1", "2"}}},
       {"TARGETBS", "HEEL_ABS"},
       "Analyzed timestamps and columns in "},
      {"anemomind.csv", "csv.anemomind",
       "DATE/TIME(UTC),awa - NMEA0183 input reparsed,awa - mix of sources,latitude - Internal GPS,"
       "longitude - Internal GPS,foo - estimator\n"
       "05/01/2024 12:00:00 PM,10,,45.5,-1.25,3\n"
       "05/01/2024 12:00:01 PM,11,12,45.5,-1.25,4\n",
       {{"ISODateTimeUTC", kTwoSeconds}, {"AWA", {"10", "12"}}, {"Lat", {"45.5", "45.5"}}, {"foo", {"3", "4"}}},
       {},
       "Mapping 'awa - mix of sources' to 'AWA'"},
      {"astra.csv", "csv.astrayacht",
       "Astra export\nTs,Latitudine,Longitudine,Boatspeed\n"
       "1714564800,4330.000N,00115.000W,6\n1714564801,4330.060S,00115.060E,6.1\n",
       {{"ISODateTimeUTC", kTwoSeconds},
        {"Lat", {"43.5", "-43.501"}},
        {"Lon", {"-1.25", "1.251"}},
        {"BoatSpeed", {"6", "6.1"}}}},
      {"calypso.csv", "csv.calypso",
       "Id,Latitude,Longitude,Date,ApparentWindAngle,TrueWindSpeed,Speed\n"
       "1,45.5,-1.25,2024-05-01 12:00:00,30,12,6\n2,45.5001,-1.2501,2024-05-01 12:00:01,31,13,6.5\n",
       {{"ISODateTimeUTC", kTwoSeconds}, {"AWA", {"30", "31"}}, {"TWS", {"12", "13"}}, {"SOG", {"6", "6.5"}}},
       {"Id"}},
      {"ewwind.csv", "csv.easywind.wind",
       "date UTC ,latitude,longitude,wind direction,wind speed (Knots),roll\n"
       "2024-05-01 12:00:00,45.5,-1.25,270,12.5,3\n2024-05-01 12:00:01,45.5,-1.25,271,12.6,4\n",
       {{"ISODateTimeUTC", kTwoSeconds}, {"TWD", {"270", "271"}}, {"TWS", {"12.5", "12.6"}}, {"Heel", {"3", "4"}}}},
      {"ewparis.csv", "csv.easywind.wind-paris",
       "time,TWD_mean,TWD_std,GOG_mean,latitude_mean,longitude_mean,rol_mean,-1,timestamp\n"
       "2024-05-01 12:00:00,270,5,1,45.5,-1.25,3,0,9\n2024-05-01 12:00:10,272,5,1,45.5,-1.25,4,0,9\n",
       {{"ISODateTimeUTC", {"2024-05-01T12:00:00.000000Z", "2024-05-01T12:00:10.000000Z"}},
        {"TWD", {"270", "272"}},
        {"GOG", {"1", "1"}},
        {"Lat", {"45.5", "45.5"}},
        {"Heel", {"3", "4"}}},
       {"_std", "_mean", "timestamp", ",-1"}},
      {"ewcurrent.csv", "csv.easywind.current",
       "date UTC ini,date UTC end ,latitude ini,longitude ini,latitude end,longitude end,direction,speed (Knots)\n"
       "2024-05-01 11:59:00,2024-05-01 12:00:00,45.4,-1.2,45.5,-1.25,90,1.5\n"
       "2024-05-01 12:00:00,2024-05-01 12:01:00,45.5,-1.25,45.6,-1.3,95,1.6\n",
       {{"ISODateTimeUTC", {"2024-05-01T12:00:00.000000Z", "2024-05-01T12:01:00.000000Z"}},
        {"Lat_Ini", {"45.4", "45.5"}},
        {"Lat", {"45.5", "45.6"}},
        {"CurrentDirection", {"90", "95"}},
        {"CurrentSpeed", {"1.5", "1.6"}}}},
      {"faro.csv", "csv.faro", faroLog(),
       {{"ISODateTimeUTC", faroTimes()},
        {"Lat", {"45.5", "45.51", "45.52", "45.53", "45.54", "45.55", "45.56", "45.57", "45.58", "45.59"}},
        {"TargetBoatSpeed", Values(10, "7")},
        {"Portlat", Values(10, "45.6")}},
       {"BsTgt", "Gps2Time", "SystemTime_Date"},
       "Using Gps2"},
      {"helmsmart.csv", "csv.helmsmart",
       " Device_ID,abc\n Sensor,Wind\n Source,01\n Type,avg\n Parameter, Unit, wind_speed, ---, lat\n"
       "1714564800000,2024-05-01 12:00:00,10.5,99,45.5\n1714564801000,2024-05-01 12:00:01,11.5,98,45.6\n",
       {{"ISODateTimeUTC", kTwoSeconds}, {"TWS", {"10.5", "11.5"}}, {"Lat", {"45.5", "45.6"}}},
       {"empty", ",Date", "Epoch"}},
      {"influx.csv", "csv.influxdb",
       "_time,_field,_value\n2024-05-01T12:00:00Z,bsp,6.5\n2024-05-01T12:00:00Z,twa,45\n"
       "2024-05-01T12:00:01Z,bsp,7\n2024-05-01T12:00:01Z,bsp,7.5\n",
       {{"ISODateTimeUTC", kTwoSeconds}, {"BoatSpeed", {"6.5", "7.5"}}, {"TWA", {"45", ""}}},
       {"_field", "_value"}},
      {"maximet.csv", "csv.maximet",
       "MAXIMET GMX501\r\nSTARTUP: OK\r\nNODE,DIR,SPEED,CDIR,CSPEED,COMPASSH,GPSLOCATION,TIME,CHECK\r\n"
       "-,DEG,MS,DEG,MS,DEG,-,-,-\r\n<END OF STARTUP MESSAGE>\r\n"
       "Q,180,10.0,185,10.2,90,+45.5:-1.25:+10.0,2024-05-01T12:00:00,01\r\n"
       "Q,181,10.0,186,10.0,91,+45.6:-1.26:+11.0,2024-05-01T12:00:01,02\r\n",
       {{"ISODateTimeUTC", kTwoSeconds},
        {"TWD", {"185", "186"}},
        {"TWS", {"19.827", "19.438"}},  // metres per second in the units row
        {"Heading", {"90", "91"}},
        {"Lat", {"45.5", "45.6"}},
        {"Lon", {"-1.25", "-1.26"}},
        {"Altitude", {"10", "11"}}},
       {"NODE", "CHECK", "CDIR", "SPEED", "GPSLOCATION", "COMPASSH"}},
      {"maximet2.csv", "csv.maximet",
       "MAXIMET GMX200\nNODE,DIR,SPEED,COMPASSH,GPSLOCATION,,,TIME,CHECK\n<END OF STARTUP MESSAGE>\n"
       "Q,180,10,90,45.5,-1.25,10,2024-05-01T12:00:00,01\nQ,181,11,91,45.6,-1.26,11,2024-05-01T12:00:01,02\n",
       {{"TWD", {"180", "181"}},
        {"TWS", {"18.52", "20.372"}},  // no units row: the long-standing factor 1.852
        {"Lat", {"45.5", "45.6"}},
        {"Lon", {"-1.25", "-1.26"}},
        {"Altitude", {"10", "11"}}}},
      {"maximet_kmh.csv", "csv.maximet",
       "MAXIMET GMX200\nNODE,DIR,SPEED,COMPASSH,PRESS,TIME,CHECK\n-,DEG,KMH,DEG,HPA,-,-\n<END OF STARTUP MESSAGE>\n"
       "Q,180,18.52,90,1013,2024-05-01T12:00:00,01\nQ,181,37.04,91,1013,2024-05-01T12:00:01,02\n",
       {{"TWS", {"10", "20"}}}},  // 1 knot is 1.852 km/h
      {"openwind.csv", "csv.openwind",
       "sample, TimeStamp,awa \xc2\xb0,aws kts,sog kts,openwind version\n"
       "1, 2024_05_01_12_00_00.250,30,12,6,1\n2, 2024_05_01_12_00_01.250,31,13,6.5,1\n",
       {{"ISODateTimeUTC", {"2024-05-01T12:00:00.250000Z", "2024-05-01T12:00:01.250000Z"}},
        {"AWA", {"30", "31"}},
        {"AWS", {"12", "13"}},
        {"SOG", {"6", "6.5"}}},
       {"TimeStamp"}},
      {"pixel.csv", "csv.pixel",
       "System_System uptime,Hour,DateTime,INS_RMC_Latitude,INS_RMC_Longitude,SIlver_BSP_BSP_target,"
       "ES_in_BSP_BSP_target\n-,h,-,deg,deg,kn,kn\n,,,,,,\n"
       "1,12,2024-05-01 12:00:00.00,45.5,-1.25,,6.9\n2,12,2024-05-01 12:00:00.02,45.5,-1.25,7.1,\n"
       "3,12,2024-05-01 12:00:00.04,45.5,-1.25,7.2,\n4,12,2024-05-01 12:00:00.06,0,0,7.3,\n"
       "5,12,2024-05-01 12:00:00.08,45.5,-1.25,7.4,\n6,12,2024-05-01 12:00:00.10,45.5,-1.25,7.5,\n"
       "7,12,2024-05-01 12:00:00.12,45.5,-1.25,7.6,\n",
       // position 0/0 dropped, then no row within 0.05 s of the last one kept
       {{"ISODateTimeUTC", {"2024-05-01T12:00:00.000000Z", "2024-05-01T12:00:00.080000Z"}},
        {"TargetBoatSpeed", {"6.9", "7.4"}},
        {"Lat", {"45.5", "45.5"}}},
       {"INS_RMC", "BSP_target"},
       "  mapped column: SIlver_BSP_BSP_target = BSP_target"},
      {"racegeek.csv", "csv.racegeek",
       "timeStamp,timer,boatSpeed,headingFiltered,lat,lon\n"
       "2024-05-01T12:00:00Z,-60,650,1234,455000000,-12500000\n2024-05-01T12:00:01Z,-59,700,1240,455000100,-12500100\n",
       {{"ISODateTimeUTC", kTwoSeconds},
        {"TimeToGun", {"-60", "-59"}},
        {"BoatSpeed", {"6.5", "7"}},
        {"Heading", {"123.4", "124"}},
        {"Lat", {"45.5", "45.50001"}},
        {"Lon", {"-1.25", "-1.25001"}}}},
      {"raceguide.csv", "csv.raceguide",
       "computersecs,starttime,boatlat,boatlon,bs,twd\n"
       "1714564800,1714564860,45.5,-1.25,6,270\n1714564801,1714564860,45.5,-1.25,6.1,271\n",
       {{"ISODateTimeUTC", kTwoSeconds}, {"TimeToGun", {"60", "59"}}, {"BoatSpeed", {"6", "6.1"}}, {"TWD", {"270", "271"}}},
       {"starttime"}},
      {"sailmon.csv", "csv.sailmon",
       "time,latitude,longitude,SOG - Speed over Ground,COG - Course over Ground,BSP - Boat Speed Water,"
       "HDT - Heading True\n"
       "2024-05-01T12:00:00Z,45.5,-1.25,3,90,3,91\nnot a time,45.5,-1.2498,3,90,3,91\n"
       "2024-05-01T12:00:01Z,45.5,-1.2496,3,90,3,91\n",
       {{"ISODateTimeUTC", kTwoSeconds},
        {"BoatSpeed", {"5.832", "5.832"}},  // 3 m/s
        {"SOG", {"5.832", "5.832"}},
        {"Heading", {"91", "91"}}}},
      {"sensorlog.csv", "csv.sensorlog",
       "loggingTime(txt),locationLatitude(WGS84),locationLongitude(WGS84),locationSpeed(m/s),"
       "locationCourse(\xc2\xb0),accelerometerAccelerationX(G),accelerometerAccelerationY(G),"
       "accelerometerAccelerationZ(G),batteryLevel\n"
       "2024-05-01T12:00:00Z,45.5,-1.25,-1,-1,0,-1,0,0.5\n2024-05-01T12:00:01Z,45.5,-1.2499,2,90,0.5,-0.5,-0.5,0.5\n",
       {{"ISODateTimeUTC", kTwoSeconds},
        {"SOG", {"", "3.888"}},
        {"COG", {"", "90"}},
        {"Heel", {"0", "45"}},
        {"Trim", {"0", "45"}}},
       {"batteryLevel", "accelerometer"}},
      {"sensorlog_reboot.csv", "csv.sensorlog",
       // since-reboot time plus the largest (location - since-reboot) difference, 1714564700.5
       "loggingTime(txt),accelerometerTimestamp_sinceReboot(s),locationTimestamp_since1970(s),locationLatitude,"
       "locationLongitude,locationSpeed\n"
       "2000-01-01T00:00:00Z,100,1714564800.2,45.5,-1.25,2\n2000-01-01T00:00:00Z,101,1714564801.0,45.5,-1.25,-1\n"
       "2000-01-01T00:00:00Z,102,1714564802.5,45.5,-1.25,3\n",
       {{"ISODateTimeUTC", {"2024-05-01T12:00:00.500000Z", "2024-05-01T12:00:01.500000Z", "2024-05-01T12:00:02.500000Z"}},
        {"SOG", {"3.888", "4.86", "5.832"}}},  // -1 is missing, a gap filled between its neighbours
       {"accelerometer", "location"}},
      {"trusail.csv", "csv.trusail",
       "TimeStamp,Year,Longitude [Deg E],Latitude [Deg N],SOG [knots],ClewLoad [0.1kg]\n"
       "1714564800,2024,-1.25,45.5,6,0\n1714564801,2024,-1.2499,45.5,6.1,0\n",
       {{"ISODateTimeUTC", kTwoSeconds}, {"SOG", {"6", "6.1"}}, {"Lon", {"-1.25", "-1.2499"}}},
       {"ClewLoad", "Year"},
       "Dropping column ClewLoad [0.1kg] (all zeroes, indicating missing data)"},
  };
}

// Each entry takes the full way through the program: its content is written to disk, converted by
// the command line, and judged by exit status, printed report and CSV. Detection, mapping, unit
// conversion and number formatting are therefore tested together.
TEST(MappedFormats, EachFormatConvertsWithItsMappedColumns) {
  testutil::TempDir dir;
  for (const auto& c : cases()) {
    // Names the entry in each failure, because the checks below are the same lines for all of
    // them.
    SCOPED_TRACE(c.file);
    dir.write(c.file, c.content);
    // The entries share one folder, so the output name is built from the input name to keep both
    // the inputs and the results of other entries apart.
    const auto output = dir / (std::string(c.file) + ".out.csv");
    const auto r = testutil::runCli({"convert", "-o", output.string(), (dir / c.file).string()});
    // Fatal, because there may be no output to read after a failed conversion. It leaves the whole
    // test, so the entries after a failing one are not tried.
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // Shows that detection chose the expected type, which right values alone would not prove.
    EXPECT_NE(r.out.find(std::string(c.type) + ": " + c.file), std::string::npos) << r.out;
    if (c.said) {
      EXPECT_NE(r.out.find(c.said), std::string::npos) << r.out;
    }
    const std::string csv = testutil::readFile(output);
    // Cells must match digit for digit, so the rounding of the output counts too. The first
    // maximet entry has a corrected speed of 10.2 in metres per second, and 10.2 * 3600 / 1852 is
    // written as 19.827. Without a units row the factor is 1.852, and 10 becomes 18.52.
    for (const auto& [name, values] : c.columns) EXPECT_EQ(testutil::csvColumn(csv, name), values) << name;
    // Only the header line is searched for unwanted names, so that a data cell cannot cause a
    // false hit.
    const std::string header = csv.substr(0, csv.find('\n'));
    for (const char* name : c.absent) EXPECT_EQ(header.find(name), std::string::npos) << name << " in " << header;
  }
}

TEST(MappedFormats, EveryDescribedFileTypeIsDispatchedAndReported) {
  // The types the detection gives must each have one description.
  std::vector<std::string> types;
  // One description may serve several file types, so the lists are joined into one before the
  // lookup.
  for (const auto& f : wakelore::mapped::formats())
    for (auto t : f.fileTypes) types.emplace_back(t);
  // Several entries can share a type, as the three for csv.maximet do, so each type is looked up
  // instead of comparing the two lists.
  for (const auto& c : cases())
    EXPECT_NE(std::find(types.begin(), types.end(), c.type), types.end()) << c.type;
  testutil::TempDir dir;
  // cases() builds a new list on each call; this copy is kept for the loop that picks the files.
  const auto all = cases();
  // The first argument selects the command that prints the mapping table, and the file paths are
  // added after it.
  std::vector<std::string> args{"mapping"};
  // Three files are enough to show columns that are shared and columns that are missing. They are
  // added in the order am, helmsmart, sailmon, which is also the order of the columns expected
  // below.
  for (const auto& c : all)
    if (std::string(c.file) == "am.csv" || std::string(c.file) == "sailmon.csv" || std::string(c.file) == "helmsmart.csv")
      args.push_back(dir.write(c.file, c.content).string());
  const auto r = testutil::runCli(args);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // A line holds the output name and then the source column of each file, left empty where the
  // file has none. BoatSpeed comes from BS in the first file and from "BSP - Boat Speed Water" in
  // the third, with nothing in the second. Only TWS in the second file has a source, hence the
  // empty fields around wind_speed.
  for (const char* line : {"Quorl Metric,csv.am,csv.helmsmart,csv.sailmon", "BoatSpeed,BS,,BSP - Boat Speed Water",
                           "Lat,LAT,lat,latitude", "TWS,,wind_speed,"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
}

TEST(MappedFormats, RaceGuideTimeToGunIsTakenAfterLocalTimesBecomeUtc) {
  // Local noon in Paris (UTC+2 in May) is 10:00 UTC; the start at 12:01 UTC is 2 h 1 min later.
  testutil::TempDir dir;
  // The same epoch numbers as in the shared raceguide entry, where no time zone is given and the
  // first TimeToGun is 60.
  const auto in = dir.write("raceguide.csv",
                            "computersecs,starttime,boatlat,boatlon,bs\n"
                            "1714564800,1714564860,45.5,-1.25,6\n1714564801,1714564860,45.5,-1.25,6.1\n");
  const auto out = dir / "out.csv";
  // The option makes the log's clock count as local time. The start time is not shifted along with
  // it, which is what the expected values below show.
  const auto r = testutil::runCli({"convert", "--inputTimeZone", "Europe/Paris", "-o", out.string(), in.string()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string csv = testutil::readFile(out);
  EXPECT_EQ(testutil::csvColumn(csv, "ISODateTimeUTC"),
            (Values{"2024-05-01T10:00:00.000000Z", "2024-05-01T10:00:01.000000Z"}));
  // From 10:00:00 to 12:01:00 is 2 * 3600 + 60 = 7260 s. Taking the difference before the shift to
  // UTC would give 60.
  EXPECT_EQ(testutil::csvColumn(csv, "TimeToGun"), (Values{"7260", "7259"}));
}

TEST(MappedFormats, AstraNullPositionIsMissing) {
  testutil::TempDir dir;
  // The header is on the second line, after a line of other text, as in the shared astra entry.
  const auto in = dir.write("astra.csv",
                            "x\nTs,Latitudine,Longitudine,Boatspeed\n1714564800,4330.000N,00115.000W,6\n"
                            "1714564801,null,null,6.1\n");
  const auto out = dir / "out.csv";
  const auto r = testutil::runCli({"convert", "-o", out.string(), in.string()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // Two cells are expected, so the row with the null position stays in the output and only its
  // latitude is empty.
  EXPECT_EQ(testutil::csvColumn(testutil::readFile(out), "Lat"), (Values{"43.5", ""}));
}

// Converts a log together with a file of marks and a file of events, and checks that both end up
// in the race information of the one JSON result.
TEST(MappedFormats, RaceInformationFromMarkSetBotAndSailmonEvents) {
  testutil::TempDir dir;
  // Kept in a local variable because the iterator found next points into it.
  const auto all = cases();
  // The file name is a char pointer, so one side is made a std::string; comparing two pointers
  // would compare addresses and not text.
  const auto sailmon = std::find_if(all.begin(), all.end(), [](const Case& c) { return c.file == std::string("sailmon.csv"); });
  const auto log = dir.write("sailmon.csv", sailmon->content);
  // B1 was commanded to one spot twice: one mark, at the earlier time.
  const auto marks = dir.write("msb.csv",
                               "Buoy Name,Lat Commanded (deg),Long Commanded (deg),Date Commanded\n"
                               "B1,45.5,-1.25,2024-05-01T12:05:00Z\nB1,45.5,-1.25,2024-05-01T12:01:00Z\n"
                               "A2,45.6,-1.3,2024-05-01T12:03:00Z\n,,,\n");
  // The pings carry a position and become marks, PIN as "Pin" and SHIP as "RC". The race start has
  // no position and becomes an event.
  const auto events = dir.write("events.csv",
                                "time,latitude,longitude,type,value\n2024-05-01T12:00:00Z,45.5,-1.25,ping,PIN\n"
                                "2024-05-01T12:00:10Z,45.501,-1.251,ping,SHIP\n2024-05-01T12:01:00Z,,,startRace,\n");
  const auto out = dir / "out.json";
  // The ending of the output name asks for JSON, which can hold the marks and events along with
  // the log.
  const auto r = testutil::runCli({"convert", "-o", out.string(), log.string(), marks.string(), events.string()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("csv.marksetbot: msb.csv"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("csv.events.sailmon: events.csv"), std::string::npos) << r.out;
  // The output is an array, and the race information belongs to its first element.
  const auto info = wakelore::Json::parse(testutil::readFile(out))[0]["raceInfo"];
  std::vector<std::string> got;
  // Name, time and latitude are joined into one string so that a single comparison covers the
  // whole list. The defaults for name and time turn a missing key into a visible gap, and
  // std::to_string gives the six decimals seen below.
  for (const auto& m : info["marks"])
    got.push_back(m.value("name", "") + "@" + m.value("time", "") + "/" + std::to_string(m["lat"].get<double>()));
  // A2 comes before B1 although it is later both in the file and in time. The row of empty cells
  // in the marks file adds nothing.
  EXPECT_EQ(got, (std::vector<std::string>{"A2@2024-05-01T12:03:00.000000Z/45.600000",
                                           "B1@2024-05-01T12:01:00.000000Z/45.500000",
                                           "Pin@2024-05-01T12:00:00.000000Z/45.500000",
                                           "RC@2024-05-01T12:00:10.000000Z/45.501000"}));
  // Only the race start counts as an event, so the pings may not appear here as well. Fatal,
  // because the next lines read the first element.
  ASSERT_EQ(info["events"].size(), 1u) << info.dump();
  EXPECT_EQ(info["events"][0]["eventType"], "Gun");
  EXPECT_EQ(info["events"][0]["time"], "2024-05-01T12:01:00.000000Z");
}

TEST(MappedFormats, BadFilesFailNamingTheFileAndTheFault) {
  testutil::TempDir dir;
  // Gps1Time is present but stands at the same value in ten rows, and there is neither a second
  // receiver nor a system time column to use in its place.
  std::string faroNoTime = "SystemTime_Date\tGps1Time\tGps1Lat\tGps1Lon\tBS\n";
  for (int i = 0; i < 10; ++i) faroNoTime += "20240501\t120000\t45\t-1\t6\n";
  // The first file has the start and end lines of the startup message but no line of column names
  // between them.
  const std::pair<const char*, std::string> files[] = {
      {"maximet_bad.csv", "MAXIMET GMX501\nSTARTUP: OK\n<END OF STARTUP MESSAGE>\nQ,1,2\n"},
      {"faro_bad.csv", faroNoTime},
  };
  // Paired with the files above by position, so the two lists have to be changed together, along
  // with the loop's bound.
  const char* const said[] = {"Did not find CSV header", "Missing time column"};
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(files[i].first);
    const auto in = dir.write(files[i].first, files[i].second);
    const auto out = dir / "bad.csv";
    const auto r = testutil::runCli({"convert", "-o", out.string(), in.string()});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    // Both streams are joined, because the test asks only that the user is told, not on which
    // stream.
    const std::string all = r.out + r.err;
    EXPECT_NE(all.find(files[i].first), std::string::npos) << all;
    EXPECT_NE(all.find(said[i]), std::string::npos) << all;
    // A failed conversion must leave no output file behind, not even an empty one.
    EXPECT_FALSE(std::filesystem::exists(out));
  }
}

// Calls the reader directly instead of the command line, so the exception's text can be compared
// in full.
TEST(MappedFormats, MarkSetBotWithoutPositionsFails) {
  testutil::TempDir dir;
  // There is a row with a name and a time, but no column for latitude or longitude, so the fault
  // lies in the header and not in the cells.
  const auto in = dir.write("m.csv", "Buoy,Date\nB1,2024-05-01T12:00:00Z\n");
  wakelore::DataFileHandle handle(in.string());
  try {
    wakelore::mapped::readMarkSetBot(handle);
    // Reached only when no exception came; without it the test would pass although nothing had
    // been refused.
    FAIL() << "read a file without positions";
  } catch (const wakelore::WakeloreError& e) {
    EXPECT_STREQ(e.what(), "Could not find lat/lon columns in CSV file");
  }
}

}  // namespace
}  // namespace wakelore
