/*
 * Feeds Adrena logs and mark lists to their readers and compares columns, races, events and marks
 * with values worked out by hand. Most tests work on bytes in memory: readText turns a text into a
 * table plus race information, and eventSummary flattens the events into short lines so that a
 * whole sequence, order included, compares at once. The last test runs the program on files on
 * disk, which adds type detection and the joining of log and marks.
 */
#include "wakelore/formats/adrena.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "testutil.h"
#include "wakelore/core/errors.h"
#include "wakelore/input/parse_context.h"
#include "wakelore/input/sniff.h"

namespace wakelore::adrena {
namespace {

using testutil::TempDir;

// 2024-06-01 12:00:00 UTC in seconds since 1970.
constexpr double kNoon = 1717243200.0;

// A French log as Adrena writes it (Latin-1), two races of one name, a jib change.
const std::string kFrenchLatin1 =
    "date TU;heure TU;date locale;heure locale;latitude;longitude;speedo;vitesse fond;GV;Foc1;Spi;\xc9v\xe9nement\n"
    "01/06/2024;12:00:00;01/06/2024;14:00:00;47\xb0" "12.345'N;003\xb0" "05.000'W;5,2;5,0;M1;J1;-;D\xe9" "but R1\n"
    "01/06/2024;12:06:00;01/06/2024;14:06:00;47\xb0" "12.445'N;003\xb0" "05.100'W;5,3;5,1;M1;J2;-;Fin R1\n"
    "01/06/2024;12:10:00;01/06/2024;14:10:00;47\xb0" "12.545'N;003\xb0" "05.200'W;5,4;5,2;M1;J2;;D\xe9" "but R1\n"
    "01/06/2024;12:20:00;01/06/2024;14:20:00;47\xb0" "12.645'N;003\xb0" "05.300'W;5,5;5,3;M1;J2;;Fin R1\n"
    "01/06/2024;12:21:00;01/06/2024;14:21:00;47\xb0" "12.745'S;003\xb0" "05.400'E;5,6;5,4;M1;J2;;Fin X\n";

// The caller names the file type, so these tests do not depend on detection. Handle and context
// end with this call, so the result has to own its data.
LogRead readText(const std::string& text, const std::string& type) {
  BytesFileHandle h(text);
  h.fileType = type;
  ParseContext ctx;
  return testutil::captureStdout([&] { return readCSV(h, &ctx); });
}

// An event becomes one line such as "12:06:00 SailsDown Jib=J1 user". A missing userEntry adds no
// word, which keeps it distinct from false, printed as "auto".
std::vector<std::string> eventSummary(const RaceInfo& ri) {
  std::vector<std::string> out;
  for (const auto& e : ri["events"]) {
    // In "2024-06-01T12:06:00.000000Z" the clock starts at character 11 and is 8 long.
    std::string s = e["time"].get<std::string>().substr(11, 8) + " " + e["eventType"].get<std::string>();
    if (e.contains("comment") && e["comment"].is_string()) s += " " + e["comment"].get<std::string>();
    if (e.contains("sails"))
      for (const auto& sail : e["sails"]) s += " " + sail["type"].get<std::string>() + "=" + sail["name"].get<std::string>();
    if (e.contains("userEntry")) s += e["userEntry"].get<bool>() ? " user" : " auto";
    out.push_back(s);
  }
  return out;
}

TEST(AdrenaLog, FrenchColumnsPositionsAndTime) {
  LogRead r = readText(kFrenchLatin1, "csv.adrena.fr");
  const LogTable& t = r.table;
  // An assert, because the lines below index rows 0 and 4 directly.
  ASSERT_EQ(t.rows(), 5u);
  // The UTC pair of columns must date the rows. The local pair runs two hours ahead and would give
  // kNoon + 7200.
  EXPECT_DOUBLE_EQ(nanosToSeconds(t.index[0]), kNoon);
  EXPECT_DOUBLE_EQ(nanosToSeconds(t.index[4]), kNoon + 21 * 60);
  // 47 deg 12.345 min is 47.20575; 3 deg 5.000 min west is -3.083333...
  EXPECT_NEAR(t.num("Lat")[0], 47.20575, 1e-12);
  EXPECT_NEAR(t.num("Lon")[0], -(3 + 5.0 / 60), 1e-12);
  // The last row switches to S and E, so both axes are checked with both signs.
  EXPECT_NEAR(t.num("Lat")[4], -(47 + 12.745 / 60), 1e-12);
  EXPECT_NEAR(t.num("Lon")[4], 3 + 5.4 / 60, 1e-12);
  // The numbers use decimal commas, which works because fields are split at semicolons: "5,2"
  // reads as 5.2.
  EXPECT_EQ(t.num("BoatSpeed"), (NumericData{5.2, 5.3, 5.4, 5.5, 5.6}));
  EXPECT_EQ(t.num("SOG"), (NumericData{5.0, 5.1, 5.2, 5.3, 5.4}));
  // Columns used up for the index, the sails or the comments must leave the table. The last name
  // covers an event column left behind with question marks for its accented letters.
  for (const char* gone : {"date TU", "heure TU", "date locale", "heure locale", "LocalTime", "GV", "?v?nement"})
    EXPECT_FALSE(t.has(gone)) << gone;
}

TEST(AdrenaLog, RacesCommentsAndSailChanges) {
  LogRead r = readText(kFrenchLatin1, "csv.adrena.fr");
  const Json& races = r.raceInfo["races"];
  // "Fin X" has no opening to match, so it yields a comment but no third race.
  ASSERT_EQ(races.size(), 2u) << r.raceInfo.dump();
  // Each "Fin" closes the earliest race of that name still open.
  EXPECT_EQ(races[0]["time"], "2024-06-01T12:00:00.000000Z");
  EXPECT_EQ(races[0]["name"], "R1");
  EXPECT_EQ(races[0]["raceType"], "Race");
  // From 12:00 to 12:06 is 360 seconds; the second race of the same name runs from 12:10 to 12:20,
  // 600 seconds.
  EXPECT_DOUBLE_EQ(races[0]["raceDuration"].get<double>(), 360.0);
  EXPECT_EQ(races[1]["time"], "2024-06-01T12:10:00.000000Z");
  EXPECT_DOUBLE_EQ(races[1]["raceDuration"].get<double>(), 600.0);

  // Order matters here: within one instant the comment comes first, then sails going down, then
  // sails going up. Only changes are listed, so M1 is not repeated when J1 gives way to J2 at
  // 12:06. Whatever is still up at the last row is taken down there and marked auto, since no
  // entry in the log says so. Both "-" and an empty field in the Spi column mean no sail.
  const std::vector<std::string> expected = {
      "12:00:00 Comment D\xc3\xa9" "but R1",
      "12:00:00 SailsUp Main=M1 Jib=J1 user",
      "12:06:00 Comment Fin R1",
      "12:06:00 SailsDown Jib=J1 user",
      "12:06:00 SailsUp Jib=J2 user",
      "12:10:00 Comment D\xc3\xa9" "but R1",
      "12:20:00 Comment Fin R1",
      "12:21:00 Comment Fin X",
      "12:21:00 SailsDown Main=M1 auto",
      "12:21:00 SailsDown Jib=J2 auto",
  };
  EXPECT_EQ(eventSummary(r.raceInfo), expected);
}

TEST(AdrenaLog, Utf8FileGivesTheSameAsLatin1) {
  const std::string utf8 = latin1ToUtf8(kFrenchLatin1);
  // Guards the test itself: if the conversion changed nothing, both reads would get the same bytes
  // and the comparisons would prove nothing.
  ASSERT_NE(utf8, kFrenchLatin1);
  LogRead a = readText(kFrenchLatin1, "csv.adrena.fr"), b = readText(utf8, "csv.adrena.fr");
  EXPECT_EQ(a.raceInfo, b.raceInfo);
  EXPECT_EQ(a.table, b.table);
}

// The same reader with English column names, CRLF line ends and UTF-8 degree signs.
TEST(AdrenaLog, EnglishLog) {
  const std::string text =
      "UT date;UT time;local date;local time;latitude;longitude;speed over ground;course over ground;"
      "compass heading (true);main;Jib1;Kite;event\r\n"
      "01/06/2024;12:00:00;01/06/2024;13:00:00;47\xc2\xb0" "12.345'N;003\xc2\xb0" "05.000'W;6,5;181,5;179;M1;;A2;Start\r\n"
      "01/06/2024;12:00:10;01/06/2024;13:00:10;47\xc2\xb0" "12.345'N;003\xc2\xb0" "05.000'W;6,6;182,5;180;M1;;-;\r\n";
  LogRead r = readText(text, "csv.adrena.en");
  ASSERT_EQ(r.table.rows(), 2u);
  EXPECT_EQ(r.table.num("SOG"), (NumericData{6.5, 6.6}));
  EXPECT_EQ(r.table.num("COG"), (NumericData{181.5, 182.5}));
  EXPECT_EQ(r.table.num("Heading"), (NumericData{179, 180}));
  // The Kite column reports its sail as type Spinnaker. Its "-" in row two takes A2 down as a user
  // entry, while M1 comes down at the same time as an automatic one because the log ends. The
  // empty Jib1 column gives no event.
  const std::vector<std::string> expected = {
      "12:00:00 Comment Start",
      "12:00:00 SailsUp Main=M1 Spinnaker=A2 user",
      "12:00:10 SailsDown Spinnaker=A2 user",
      "12:00:10 SailsDown Main=M1 auto",
  };
  EXPECT_EQ(eventSummary(r.raceInfo), expected);
  // A bare "Start" is kept as a comment and opens no race.
  EXPECT_TRUE(r.raceInfo["races"].empty());
}

TEST(AdrenaLog, Failures) {
  BytesFileHandle other("a;b\n1;2\n");
  other.fileType = "csv.generic";
  // The exception class tells a wrong file type apart from a damaged file of the right type, which
  // throws FileFormatError below.
  EXPECT_THROW(readCSV(other, nullptr), FileTypeNotSupportedException);
  try {
    // A single impossible date fails the whole read instead of dropping its row.
    readText("date TU;heure TU;speedo\n01/06/2024;12:00:00;5\n31/02/2024;12:00:10;5\n", "csv.adrena.fr");
    ADD_FAILURE() << "no error";
  } catch (const FileFormatError& e) {
    // Rows are counted from 1 after the header, so 31 February is in data row 2, and the message
    // quotes the text as written.
    EXPECT_NE(std::string(e.what()).find("temporary data: data row 2: cannot read the date '31/02/2024'"),
              std::string::npos)
        << e.what();
  }
}

TEST(AdrenaPositions, TextsAndNumbers) {
  struct Case {
    std::string text;
    double value;  // NaN: missing
  };
  // Degrees and minutes become degrees plus minutes / 60, negative for S and W: 47 + 12.345 / 60 =
  // 47.20575. A text that cannot be split this way gives NaN rather than an exception.
  const Case cases[] = {
      {"47\xc2\xb0" "12.345'N", 47.20575},
      {"47\xc2\xb0" "12.345'S", -47.20575},
      {"003\xc2\xb0" "05.000'W", -(3 + 5.0 / 60)},
      {"3 05.000 E", 3 + 5.0 / 60},
      {"\xc2\xb0" "12.345'N", kNaN},        // no degrees
      {"12.345'N", kNaN},                   // too short
      {"47\xc2\xb0" "1x.345'N", kNaN},      // minutes not a number
      {"47\xc2\xb0" "12.345'Q", kNaN},      // no hemisphere
  };
  for (const auto& c : cases) {
    const double v = mapDMS(c.text);
    // NaN differs even from itself, so a missing value needs its own check; EXPECT_NEAR would fail
    // on it.
    if (std::isnan(c.value)) EXPECT_TRUE(std::isnan(v)) << c.text << " " << v;
    else EXPECT_NEAR(v, c.value, 1e-12) << c.text;
  }
  // Here degrees and minutes are packed in one number: the last two digits before the point are
  // whole minutes, so 305.0 is 3 degrees 5 minutes.
  EXPECT_NEAR(parseDMM(4712.345), 47.20575, 1e-12);
  EXPECT_NEAR(parseDMM(305.0), 3 + 5.0 / 60, 1e-12);
}

TEST(AdrenaMarks, NineFieldLines) {
  // Of the four lines after the version line, two survive: "Too" has ten fields and "Bad" has a
  // latitude that is no number. Both are skipped without failing the file.
  BytesFileHandle h(
      "V6.0\r\n"
      "4712.345,N,00305.000,W,D\xe9part,1,0,0,0\r\n"
      "3352.000,S,15112.600,E,Bouee,2,,0,0\r\n"
      "4712.345,N,00305.000,W,Too,1,0,0,0,9\r\n"
      "nord,N,00305.000,W,Bad,1,0,0,0\r\n");
  RaceInfo ri = readMarks(h, nullptr);
  const Json& marks = ri["marks"];
  ASSERT_EQ(marks.size(), 2u);
  EXPECT_NEAR(marks[0]["lat"].get<double>(), 47.20575, 1e-12);
  EXPECT_NEAR(marks[0]["lon"].get<double>(), -(3 + 5.0 / 60), 1e-12);
  // The sixth and seventh fields go into the name in brackets, and the Latin-1 accent comes out as
  // UTF-8.
  EXPECT_EQ(marks[0]["name"], "D\xc3\xa9part [1, 0]");
  EXPECT_NEAR(marks[1]["lat"].get<double>(), -(33 + 52.0 / 60), 1e-12);
  // 15112.600 is 151 + 12.6 / 60 = 151.21.
  EXPECT_NEAR(marks[1]["lon"].get<double>(), 151.21, 1e-12);
  // The empty seventh field shows as nan in the name, and the mark is kept.
  EXPECT_EQ(marks[1]["name"], "Bouee [2, nan]");
}

TEST(AdrenaCli, LogAndMarksConvert) {
  TempDir tmp;
  std::string log = "UT date;UT time;latitude;longitude;speed over ground;course over ground;event\n";
  // Thirty rows one second apart; the first opens the race and the last closes it, the rest carry
  // no event.
  for (int s = 0; s < 30; ++s)
    log += "01/06/2024;12:00:" + std::string(s < 10 ? "0" : "") + std::to_string(s) + ";47\xb0" "12.345'N;003\xb0" +
           "05.000'W;6,5;181,5;" + (s == 0 ? "D\xe9" "but Manche 1" : s == 29 ? "Fin Manche 1" : "") + "\n";
  auto logPath = tmp.write("adrena.csv", log);
  auto marksPath =
      tmp.write("marks.csv", "V6.0\n4712.345,N,00305.000,W,Start,1,0,0,0\n4712.5,N,00305.1,W,Pin,2,0,0,0\n");
  auto types = testutil::runCli({"getFileTypes", logPath.string(), marksPath.string()});
  // No type is given on the command line, so both come from detection and are printed in argument
  // order.
  EXPECT_EQ(types.out, "csv.adrena.en\ncsv.marks.adrena\n");

  auto out = tmp / "adrena.out.csv";
  auto r = testutil::runCli({"convert", "--printRaceInfo", "-o", out.string(), logPath.string(), marksPath.string()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Using English CSV column name mapping"), std::string::npos) << r.out;
  // The race comes from the log and the mark below from the other file; both must appear in the
  // same printed race information.
  EXPECT_NE(r.out.find("\"name\": \"Manche 1\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Start [1, 0]"), std::string::npos) << r.out;
  const std::string csv = testutil::readFile(out);
  // Cutting at ",SOG," leaves the leading columns, which fixes their order. Without an SOG column
  // the whole text would be compared and fail.
  EXPECT_EQ(csv.substr(0, csv.find(",SOG,")), "SecondsSince1970,ISODateTimeUTC,Lat,Lon");
  // The leading line break ties the match to the start of a row. Longitude 3 + 5 / 60 is written
  // with nine decimals.
  EXPECT_NE(csv.find("\n1717243200.0,2024-06-01T12:00:00.000000Z,47.20575,-3.083333333,6.5,181.5"), std::string::npos)
      << csv;
}

}  // namespace
}  // namespace wakelore::adrena
