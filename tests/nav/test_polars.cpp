/*
 * Checks the readers that turn polar and target files of many layouts into one PolarData record.
 * Texts are wrapped as in-memory handles and given to a reader; the record then holds polar
 * points, target series by name for upwind and downwind, and shortcuts such as upwindTwa. Targets
 * come from the file where it has them and are otherwise derived from the points by best VMG. The
 * later tests merge records, write them as JSON, damage valid files at random, and send sample
 * files through type detection and routing.
 */
#include "wakelore/nav/polars.h"

#include <algorithm>
#include <cmath>
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/table_expect.h"
#include "testutil.h"
#include "wakelore/core/errors.h"
#include "wakelore/input/detect.h"
#include "wakelore/input/detect_text.h"
#include "wakelore/input/parse_context.h"
#include "wakelore/pipeline/dispatch.h"

namespace wakelore::polars {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The handle is shared, so a test can check that the record keeps the very handle it was read
// from.
FileHandlePtr bytes(std::string content) { return std::make_shared<BytesFileHandle>(std::move(content)); }

// Returns the names in the order the model holds them, so callers also check that order.
std::vector<std::string> names(const TargetModel& m) {
  std::vector<std::string> out;
  for (const auto& [n, s] : m.entries()) out.push_back(n);
  return out;
}

// Gives the message of a WakeloreError, or a fixed text when nothing was thrown, so the caller's
// text match fails in a readable way. Exceptions of other types pass through and fail the test.
template <class F>
std::string errorOf(F&& f) {
  try {
    f();
  } catch (const WakeloreError& e) {
    return e.what();
  }
  return "(no error)";
}

// The suffix may follow a blank, an underscore or nothing, in upper or lower case, and the name
// before it keeps its spelling, as heel does. Notes holds text but has no suffix, so it does not
// have to be numeric.
TEST(OwnTargets, SuffixColumnsBecomeSortedSeriesAndOthersAreIgnored) {
  // Unsorted wind speeds, a row without one, and a suffix written without a blank.
  PolarData d = readCSVString(
      "TWS,BoatSpeed Upwind,TWA Upwind,TWA Downwind,Notes,VMGDownwind,heel_downwind\n"
      "14,7.0,38,150,fresh,6.1,10\n"
      ",1,1,1,none,1,1\n"
      "8,6.0,44,142,light,4.9,8\n");
  EXPECT_THAT(names(d.upwindModels), ElementsAre("BoatSpeed", "TWA"));
  EXPECT_THAT(names(d.downwindModels), ElementsAre("TWA", "VMG", "heel"));
  // The row for 14 comes first in the text; keys and values must be reordered together, and the
  // row without a wind speed is left out.
  EXPECT_THAT(d.upwindModels.find("BoatSpeed")->keys(), ElementsAre(8, 14));
  EXPECT_THAT(d.upwindModels.find("BoatSpeed")->values(), ElementsAre(6.0, 7.0));
  ASSERT_TRUE(d.upwindTwa && d.downwindTwa && d.downwindVmg);
  // A shortcut is filled when its series exists; VMG is given for downwind alone.
  EXPECT_FALSE(d.upwindVmg);
  EXPECT_THAT(d.downwindVmg->values(), ElementsAre(4.9, 6.1));
  EXPECT_FALSE(d.bspIndexed);
  EXPECT_FALSE(d.fileHandle);
}

// The separator is found from the text, and a record read from a handle keeps that handle, unlike
// one read from a string.
TEST(OwnTargets, FromFileWithSemicolonsKeepsHandle) {
  auto h = bytes("TWS;TWA Upwind;TWA Downwind\n6;45;140\n10;41;150\n");
  PolarData d = readCSV(h);
  EXPECT_EQ(d.fileHandle, h);
  EXPECT_THAT(d.downwindTwa->values(), ElementsAre(140, 150));
}

// Every polar reader refuses a broken table by saying what is wrong with it.
TEST(PolarReaders, BadTablesFailNamingTheProblem) {
  using Reader = PolarData (*)(const FileHandlePtr&);
  // Adapts readCSVString to the signature the table needs. The cast holds because the handles used
  // below are built by bytes(); with no capture the lambda converts to a plain function pointer.
  const Reader own = [](const FileHandlePtr& h) { return readCSVString(static_cast<BytesFileHandle&>(*h).fileBytes); };
  // The last member is just a part of the expected message, the part that tells a user which
  // column, line or value is at fault.
  const struct {
    Reader read;
    const char* text;
    const char* says;
  } cases[] = {
      {own, "TWS,TWA Upwind\n10,40\n10,41\n", "TWS 10 appears more than once"},
      {own, "Wind,TWA Upwind\n10,40\n", "missing column 'TWS'"},
      {own, "TWS,TWA Upwind\n10,forty\n", "'TWA Upwind' is not numeric"},
      {readBspTwaVmgCSV, "TWS;Upwind Angle;Upwind VMG;40\n6;45;4;5\n", "missing column 'DownwindAngle'"},
      {readExpeditionTSV, "!x\n6\t40\t0\t45\t0\n", "Could not identify polar TWA columns"},
      {readDeckmanTSV, "TWS v1 a1 v2 a2\n8 6 4x 7 150\n", "line 2: '4x' is not a number"},
      {readDeckmanTSV, "TWS v1 a1 v2 a2\n8 6 42 7 150\xB0\n", "non-ASCII"},
      {readDeckmanTSV, "TWS speed angle\n8 6 42\n", "no polar header"},
      {readAdrenaTSV, "TWA\tsix\n40\t5\n", "'six' is not a wind speed"},
      {readMatrixPolar, "TWA\\TWS\t0\t6\n", "no polar table"},
      {readMatrixPolar, "TWA\\TWS\t0\t6\n45\tfast\t5\n", "no polar table"},
      // Only the 0 kn column holds values.
      {readMatrixPolar, "TWA\\TWS\t0\t6\n0\t0\t0\n45\t3\t\n", "holds no boat speeds"},
      {readJson, "{\"targets\": [", "not a valid JSON"},
      {readJson,
       R"({"targets": [{"pointOfSail": "Upwind", "metric": "TWA", "targetData": [{"tws": "x", "metricValue": 1}]}]})",
       "targets[0].targetData[0].tws is not a number"},
  };
  for (const auto& c : cases) EXPECT_THAT(errorOf([&] { c.read(bytes(c.text)); }), HasSubstr(c.says)) << c.text;
}

// The negative downwind VMG in the file is stored as its size, 5.0. Boat speed is not in the file
// and follows as VMG / |cos(angle)|: 4.0 at 45 degrees gives about 5.657.
TEST(BspTwaVmgPolar, PolarWithoutEmptyCellsAndTargetsFromVmg) {
  auto h = bytes(
      "TWS;Upwind Angle;Upwind VMG;40\xC2\xB0;90\xC2\xB0;150\xC2\xB0;Downwind Angle;Downwind VMG\n"
      "6;45;4.0;5.0;6.0;;150;-5.0\n"
      "10;40;5.0;6.0;7.5;7.0;160;-6.0\n");
  PolarData d = readBspTwaVmgCSV(h);
  ASSERT_TRUE(d.bspIndexed);
  // Points come column by column, and the empty cell at 6 kn and 150 degrees yields no point
  // instead of a speed of 0.
  EXPECT_THAT(*d.bspIndexed, ElementsAre(PolarPoint{6, 40, 5}, PolarPoint{10, 40, 6}, PolarPoint{6, 90, 6},
                                         PolarPoint{10, 90, 7.5}, PolarPoint{10, 150, 7}));
  EXPECT_THAT(d.downwindVmg->values(), ElementsAre(5.0, 6.0));
  EXPECT_NEAR(d.upwindModels.find("BoatSpeed")->values()[0], 4.0 / std::cos(45 * M_PI / 180), 1e-12);
  EXPECT_NEAR(d.downwindModels.find("BoatSpeed")->values()[1], 6.0 / std::cos(20 * M_PI / 180), 1e-12);
  EXPECT_THAT(names(d.downwindModels), ElementsAre("BoatSpeed", "TWA", "VMG"));
}

TEST(ExpeditionPolar, HeaderlessPairsSkipAllZeroSpeedColumns) {
  // Row lengths differ; the fourth pair's speeds are all zero (a placeholder).
  auto h = bytes(
      "!Expedition polar\n"
      "6\t40\t5.0\t45\t6.0\t150\t7.0\t170\t0\n"
      "10\t40\t6.0\t45\t7.0\t150\t7.5\t170\t0\t175\t6.5\n");
  PolarData d = readExpeditionTSV(h);
  ASSERT_TRUE(d.bspIndexed);
  for (const PolarPoint& p : *d.bspIndexed) EXPECT_NE(p.twa, 170) << "all-zero column contributed";
  // Three usable pairs in the first row and four in the longer second row make 7.
  EXPECT_EQ(d.bspIndexed->size(), 7u);
  // 45 degrees wins on VMG: 6.0 * cos 45 is about 4.24 against 5.0 * cos 40, about 3.83.
  EXPECT_THAT(d.upwindTwa->values(), ElementsAre(45, 45));
  // Targets derived from points carry boat speed and angle; VMG is used to choose them but is not
  // stored.
  EXPECT_FALSE(d.upwindVmg);
  EXPECT_THAT(names(d.upwindModels), ElementsAre("BoatSpeed", "TWA"));
}

TEST(ExpeditionPolar, HeaderRowAndMissingAngleColumns) {
  PolarData d = readExpeditionTSV(bytes("TWS,Twa0,Bsp0,Twa1,Bsp1\n8,42,5.5,150,6.0\n12,40,6.5,160,7.5\n"));
  // The downwind side has a single candidate per wind speed, which is then the target.
  EXPECT_THAT(d.downwindTwa->keys(), ElementsAre(8, 12));
  EXPECT_THAT(d.downwindModels.find("BoatSpeed")->values(), ElementsAre(6.0, 7.5));
}

// The file gives speed before angle while a PolarPoint holds wind speed, angle, speed, so the
// first row's 5.0 40 becomes {6, 40, 5.0}. Swapped fields would still read as numbers, which is
// why the front point is checked.
TEST(DeckmanPolar, PairsAreSpeedThenAngleUnderHeader) {
  // A preamble line, runs of blanks, and a header without the TWS field.
  PolarData d = readDeckmanTSV(bytes(
      "Perf polar file\r\n"
      "  v1  a1   v2  a2  v3 a3\r\n"
      "6   5.0 40  6.0 45  7.0 150\r\n"
      "\r\n"
      "10  6.0 40  7.0 45  7.5 160\r\n"));
  ASSERT_TRUE(d.bspIndexed);
  EXPECT_EQ(d.bspIndexed->size(), 6u);
  EXPECT_EQ(d.bspIndexed->front(), (PolarPoint{6, 40, 5.0}));
  EXPECT_THAT(d.downwindTwa->values(), ElementsAre(150, 160));
  EXPECT_THAT(d.upwindModels.find("BoatSpeed")->values(), ElementsAre(6.0, 7.0));

  // Header with as many fields as the rows: its first field is the TWS.
  EXPECT_EQ(readDeckmanTSV(bytes("tws\tv1\ta1\tv2\ta2\n8\t6\t42\t7\t150\n")).bspIndexed->size(), 2u);
  EXPECT_TRUE(isDeckmanPolarHeader("TWS v1 a1 v3 a3"));
  // The pair numbers may skip, as 1 and 3 do, but a speed without its angle is not a header.
  EXPECT_FALSE(isDeckmanPolarHeader("TWS v1 a1 v2"));
}

// An empty cell leaves out its own point and not the row or column, so the two wind speeds end up
// with different angles.
TEST(TwaRowPolars, AdrenaAndOrcSkipEmptyCells) {
  PolarData a = readAdrenaTSV(bytes("TWA\t6\t10\n40\t5.0\t\n90\t6.0\t7.0\n150\t\t7.5\n"));
  EXPECT_THAT(*a.bspIndexed, ElementsAre(PolarPoint{6, 40, 5}, PolarPoint{6, 90, 6}, PolarPoint{10, 90, 7},
                                         PolarPoint{10, 150, 7.5}));
  // TWA 90 counts as upwind (TWS 10's only candidate); TWS 6 has no downwind point, so no downwind target.
  EXPECT_THAT(a.upwindTwa->values(), ElementsAre(40, 90));
  EXPECT_THAT(a.downwindTwa->keys(), ElementsAre(10));

  // With semicolons between the fields the comma is a decimal sign: 5,4 is 5.4.
  PolarData o = readSailgribCsv(bytes("twa/tws;6;8\n50;5,4;6,5\n150;4,3;5,3\n"));
  EXPECT_THAT(*o.bspIndexed, ElementsAre(PolarPoint{6, 50, 5.4}, PolarPoint{6, 150, 4.3}, PolarPoint{8, 50, 6.5},
                                         PolarPoint{8, 150, 5.3}));
}

// The same small polar in each layout that routing programs write: a 0 kn
// column and a 0 degree row of zeros around the measured speeds.
TEST(MatrixPolar, EachHeaderSpellingSeparatorAndLineEndReadsTheSamePoints) {
  struct Case {
    const char* what;
    std::string text;
  };
  const Case cases[] = {
      {"backslash, tabs, LF",
       "TWA\\TWS\t0.0\t6.0\t10.0\n0.0\t0.0\t0.0\t0.0\n45.0\t0.0\t5.0\t6.0\n90.0\t0.0\t6.0\t7.5\n150.0\t0.0\t5.5\t7.0\n"},
      {"upper slash, semicolons with decimal commas, CRLF",
       "TWA/TWS;0;6;10\r\n0;0;0;0\r\n45;0;5,0;6,0\r\n90;0;6,0;7,5\r\n150;0;5,5;7,0\r\n"},
      {"plain TWA, commas, no last line end", "TWA,0,6,10\n0,0,0,0\n45,0,5.0,6.0\n90,0,6.0,7.5\n150,0,5.5,7.0"},
      {"lower backslash, runs of blanks, CR",
       "twa\\tws    0    6   10\r  0    0    0    0\r 45    0  5.0  6.0\r 90    0  6.0  7.5\r150    0  5.5  7.0\r"},
      {"plain TWA, tabs with trailing tabs, CRLF",
       "TWA\t0\t6\t10\t\r\n0\t0\t0\t0\t\r\n45\t0\t5\t6\t\r\n90\t0\t6\t7.5\t\r\n150\t0\t5.5\t7\t\r\n"},
      {"title line, mixed case slash",
       "Example boat\nTwa/Tws\t0\t6\t10\n0\t0\t0\t0\n45\t0\t5\t6\n90\t0\t6\t7.5\n150\t0\t5.5\t7\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Detection and reading are checked on the same text, since a layout that one of them accepts
    // and the other refuses could not be used.
    EXPECT_EQ(detectFileHeaderType(c.text), "txt.polars.matrix");
    PolarData d = readMatrixPolar(bytes(c.text));
    // No point at 0 kn or 0 degrees: those are placeholders, not speeds of 0.
    EXPECT_THAT(*d.bspIndexed, ElementsAre(PolarPoint{6, 45, 5}, PolarPoint{6, 90, 6}, PolarPoint{6, 150, 5.5},
                                           PolarPoint{10, 45, 6}, PolarPoint{10, 90, 7.5}, PolarPoint{10, 150, 7}));
    EXPECT_THAT(d.upwindTwa->keys(), ElementsAre(6, 10));
    // 45 degrees beats 90, whose VMG is about zero although its boat speed is higher: 5 * cos 45
    // is about 3.54 at 6 kn.
    EXPECT_THAT(d.upwindTwa->values(), ElementsAre(45, 45));
    EXPECT_THAT(d.downwindModels.find("BoatSpeed")->values(), ElementsAre(5.5, 7));
  }
}

// The first three texts resemble a matrix but have no 0 kn column. The others begin with a matrix
// header, so the header alone must not decide the type.
TEST(MatrixPolar, OtherTablesKeepTheirTypesAndBrokenOnesAreNotMatrices) {
  const std::pair<const char*, const char*> cases[] = {
      // Layouts with types of their own keep them.
      {"twa/tws;6;8\n50;5,4;6,5\n150;4,3;5,3\n", "csv.polars.orc"},
      {"TWA\t6\t10\n40\t5.0\t6\n150\t6\t7.5\n", "csv.polars.adrena"},
      {"TWA\\TWS\t6\t8\t10\t12\n40\t5\t6\t7\t7\n150\t6\t7\t8\t8\n", "csv.polars.sailgrib"},
      // A header alone, a wind speed that is text, an angle beyond 180, or text rows are no polar.
      {"TWA\\TWS\t0.0\t6.0\n", "unknown.csv"},
      {"TWA\\TWS\t0.0\tsix\n45\t0\t5\n", "unknown.csv"},
      {"TWA\\TWS\t0.0\t6.0\n200\t0\t5\n", "unknown.csv"},
      {"TWA\\TWS\t0.0\t6.0\n45\t0\t5\nthe end of the polar\nmore notes\nand more\n", "unknown.csv"},
  };
  for (const auto& [text, type] : cases) EXPECT_EQ(detectFileHeaderType(text), type) << text;
}

TEST(MatrixPolar, OnlyTheFirstOfSeveralTablesIsReadWithAWarning) {
  const std::string text =
      "Full main and jib\n"
      "TWA\\TWS\t0\t8\n0\t0\t0\n50\t0\t6.0\n140\t0\t6.5\n"
      "\n"
      "Reefed\n"
      "TWA\\TWS\t0\t8\n0\t0\t0\n50\t0\t4.0\n140\t0\t4.5\n";
  EXPECT_EQ(detectFileHeaderType(text), "txt.polars.matrix");
  // Declared outside the lambda so that the record is still there after the output has been
  // captured.
  PolarData d;
  const std::string out = testutil::stdoutOf([&] { d = readMatrixPolar(bytes(text)); });
  EXPECT_THAT(*d.bspIndexed, ElementsAre(PolarPoint{8, 50, 6.0}, PolarPoint{8, 140, 6.5}));
  EXPECT_THAT(out, HasSubstr("Warning: "));
  EXPECT_THAT(out, HasSubstr("read the polar table of lines 2 to 5; the rest from line 7 was ignored"));
}

// Targets checked by hand: boat speed = VMG / |cos(angle)|, e.g. 3.5 / cos 44 = 4.8656.
TEST(OrcPolar, PolarFromAngleListsAndTargetsFromBeatAndRun) {
  const std::string text = R"({"version": 2, "boat": {"name": "Test"}, "vpp": {
    "angles": [52, 90, 150], "speeds": [6, 10],
    "52": [5.0, 6.2], "90": [6.0, 7.4], "150": [4.8, 6.9],
    "beat_angle": [44.0, 40.0], "beat_vmg": [3.5, 4.6],
    "run_angle": [145.0, 160.0], "run_vmg": [4.0, 6.0]}})";
  EXPECT_EQ(detectFileHeaderType(text), "json.polars.orc");
  PolarData d = readOrcJson(bytes(text));
  EXPECT_THAT(*d.bspIndexed, ElementsAre(PolarPoint{6, 52, 5.0}, PolarPoint{6, 90, 6.0}, PolarPoint{6, 150, 4.8},
                                         PolarPoint{10, 52, 6.2}, PolarPoint{10, 90, 7.4}, PolarPoint{10, 150, 6.9}));
  using ::testing::DoubleNear;
  // The target angle 44 is not among the listed angles; it comes from beat_angle, not from a
  // search over the points.
  EXPECT_THAT(d.upwindTwa->values(), ElementsAre(44, 40));
  EXPECT_THAT(d.downwindTwa->values(), ElementsAre(145, 160));
  EXPECT_THAT(d.upwindModels.find("BoatSpeed")->values(), ElementsAre(DoubleNear(4.8656, 1e-4), DoubleNear(6.0049, 1e-4)));
  EXPECT_THAT(d.downwindModels.find("BoatSpeed")->values(),
              ElementsAre(DoubleNear(4.8831, 1e-4), DoubleNear(6.3851, 1e-4)));
  EXPECT_THAT(d.upwindVmg->values(), ElementsAre(3.5, 4.6));
  EXPECT_THAT(d.downwindVmg->values(), ElementsAre(4.0, 6.0));
  EXPECT_THAT(names(d.upwindModels), ElementsAre("BoatSpeed", "TWA", "VMG"));
  EXPECT_EQ(d.fileHandle != nullptr, true);

  // Angles written with a fraction still find their lists keyed "52"; a missing wind speed gives no points.
  PolarData f = readOrcJson(bytes(R"({"vpp": {"angles": [52.0], "speeds": [6, null], "52": [5.0, 5.5],
    "beat_angle": [44, 42], "beat_vmg": [3.5, 3.8], "run_angle": [145, 150], "run_vmg": [4, 4.2]}})"));
  EXPECT_THAT(*f.bspIndexed, ElementsAre(PolarPoint{6, 52, 5.0}));
  // The beat and run lists have a second entry, but its wind speed is null, so the targets lose it
  // just as the points do.
  EXPECT_THAT(f.upwindTwa->keys(), ElementsAre(6));

  const std::pair<const char*, const char*> bad[] = {
      {R"({"vpp": {"speeds": [6]}})", "has no list \"angles\""},
      {R"({"vpp": {"angles": [52], "speeds": [6], "beat_angle": [44], "beat_vmg": [3.5], "run_angle": [145], "run_vmg": [4]}})",
       "has no list \"52\""},
      {R"({"vpp": {"angles": [52], "speeds": [6, 8], "52": [5.0, 6.0], "beat_angle": [44], "beat_vmg": [3.5, 4],
           "run_angle": [145, 150], "run_vmg": [4, 5]}})",
       "\"beat_angle\" has 1 values for 2 wind speeds"},
      {R"({"vpp": []})", "expected an object with a \"vpp\" object"},
  };
  // The third text fails on a list one value short; pairing as far as it goes would leave a wind
  // speed without a target.
  for (const auto& [text, error] : bad) {
    const std::string& json = text;  // a binding cannot be captured by every compiler
    EXPECT_THAT(errorOf([&] { readOrcJson(bytes(json)); }), HasSubstr(error)) << json;
  }
}

// Targets are sorted by wind speed whatever their order in the file. A polar of another metric is
// passed over, so the empty Heel entry does not stand in for the boat speeds.
TEST(JsonPolar, TargetsAndPolarsEitherOrBoth) {
  auto both = bytes(R"({"targets": [
      {"pointOfSail": "Upwind", "metric": "TWA", "targetData": [{"tws": 12, "metricValue": 40}, {"tws": 8, "metricValue": 44}]},
      {"pointOfSail": "Downwind", "metric": "Heel", "targetData": [{"tws": 8, "metricValue": 5}]}],
    "polars": [{"metric": "Heel", "polarData": []},
               {"metric": "BoatSpeed", "polarData": [{"tws": 8, "twa": 40, "metricValue": 6.1}]}]})");
  PolarData d = readJson(both);
  EXPECT_THAT(d.upwindTwa->keys(), ElementsAre(8, 12));
  EXPECT_THAT(names(d.downwindModels), ElementsAre("Heel"));
  // Downwind has Heel but no TWA, so the side has a model and still no angle shortcut.
  EXPECT_FALSE(d.downwindTwa);
  EXPECT_THAT(*d.bspIndexed, ElementsAre(PolarPoint{8, 40, 6.1}));
  EXPECT_EQ(d.fileHandle, both);

  PolarData polarOnly = readJson(bytes(R"({"polars": [{"metric": "BoatSpeed", "polarData": []}]})"));
  // A BoatSpeed polar without points gives a table that is present but empty; a file without
  // polars, as on the next line, gives no table. Callers can tell the two apart.
  EXPECT_TRUE(polarOnly.bspIndexed && polarOnly.upwindModels.empty() && polarOnly.downwindModels.empty());
  EXPECT_FALSE(readJson(bytes(R"({"targets": []})")).bspIndexed);
}

// At 10 kn the candidates upwind are 6.0 * cos 40, about 4.60, and 7.0 * cos 45, about 4.95, so 45
// is taken. Downwind 7.0 * cos 30, about 6.06, beats 6.0 * cos 10, about 5.91, so 150 is taken
// although 170 points more directly downwind.
TEST(DerivedTargets, StrictSplitLeavesNinetyOutAndLastTieWins) {
  std::vector<PolarPoint> p{{10, 40, 6.0}, {10, 45, 7.0}, {10, 90, 5.0}, {10, 150, 7.0}, {10, 170, 6.0},
                            {14, 40, 7.0}, {14, 40, 7.0}, {14, 90, 9.0}, {14, 140, 8.0}};
  p[6].twa = 40;  // identical VMG to p[5]: the later row wins (same values here, so check by angle set)
  PolarTargets t = getTargets(p);
  EXPECT_THAT(t.upwindTwa.values(), ElementsAre(45, 40));
  EXPECT_THAT(t.upwindBoatSpeed.values(), ElementsAre(7.0, 7.0));
  EXPECT_THAT(t.downwindTwa.values(), ElementsAre(150, 140));
  EXPECT_THAT(t.downwindBoatSpeed.values(), ElementsAre(7.0, 8.0));

  // Equal VMG at different angles: getTargets takes the last, returnFromBsp the first.
  const double bsp60 = 5.0 / std::cos(60 * M_PI / 180);
  std::vector<PolarPoint> tie{{8, 0, 5.0}, {8, 60, bsp60}};
  EXPECT_EQ(getTargets(tie).upwindTwa.values()[0], 60);
  EXPECT_EQ(returnFromBsp(tie, nullptr).upwindTwa->values()[0], 0);
  // This function counts 90 degrees as upwind, which matters when it is the sole candidate there;
  // getTargets leaves it out of both sides.
  EXPECT_EQ(returnFromBsp({{8, 90, 5.0}, {8, 150, 5.0}}, nullptr).upwindTwa->values()[0], 90);
}

TEST(Merging, LaterTargetsReplaceSameNamesAndKeepThePolar) {
  PolarData polar = readAdrenaTSV(bytes("TWA\t6\t10\n40\t5.0\t6.0\n150\t6.0\t7.5\n"));
  PolarData targets = readCSVString("TWS,TWA Upwind,Heel Upwind\n6,50,12\n10,48,15\n");
  PolarData m = mergePolarData(&polar, &targets);
  ASSERT_TRUE(m.bspIndexed);
  EXPECT_EQ(*m.bspIndexed, *polar.bspIndexed);
  // A replaced series keeps its place and a new one is added at the end, so Heel follows TWA.
  EXPECT_THAT(names(m.upwindModels), ElementsAre("BoatSpeed", "TWA", "Heel"));
  EXPECT_THAT(m.upwindModels.find("TWA")->values(), ElementsAre(50, 48));
  // The shortcut has to follow the replaced series; otherwise it would still give the angle 40
  // derived from the polar.
  EXPECT_THAT(m.upwindTwa->values(), ElementsAre(50, 48));
  EXPECT_EQ(m.downwindTwa, polar.downwindTwa);
  EXPECT_EQ(m.fileHandle, polar.fileHandle);  // the targets text has no file

  // Either side may be null, and the result is then built from the other alone.
  PolarData onlySecond = mergePolarData(nullptr, &targets);
  EXPECT_EQ(onlySecond.upwindModels, targets.upwindModels);
  EXPECT_TRUE(mergePolarData(&polar, nullptr).bspIndexed);
}

// VMG is worked out while writing: 5.0 * cos 60 gives 2.5000000000000004 at 6 kn. At 10 kn the
// angle is missing, so TWA and VMG have no entry there, while BoatSpeed keeps its value.
TEST(JsonForm, VmgIsAddedToTheOutputOnlyAndMissingValuesAreLeftOut) {
  PolarData d = readCSVString("TWS,BoatSpeed Upwind,TWA Upwind\n6,5.0,60\n10,6.0,\n");
  d.bspIndexed = std::vector<PolarPoint>{{6, 60, 5.0}, {6, 90, kNaN}};
  // Taken before and after the default form is written, so an addition to the record itself would
  // show as a difference.
  const std::string before = dumpJson(polarDataToJson(&d, true));
  Json j = polarDataToJson(&d);
  EXPECT_EQ(dumpJson(j),
            R"({"Upwind": {"BoatSpeed": [[6.0, 5.0], [10.0, 6.0]], "TWA": [[6.0, 60.0]], "VMG": [[6.0, 2.5000000000000004]]}, )"
            R"("Downwind": {}, "Polar": {"BoatSpeed": [[6.0, 60.0, 5.0]]}})");
  EXPECT_EQ(dumpJson(polarDataToJson(&d, true)), before) << "writing the JSON form changed the record";
  EXPECT_FALSE(d.upwindModels.has("VMG"));
  EXPECT_EQ(dumpJson(polarDataToJson(nullptr)), "{}");
}

TEST(PolarReaders, DamagedFilesFailOnlyWithTheProgramsErrors) {
  // Valid files of each kind, damaged byte by byte with a fixed seed.
  const std::pair<PolarData (*)(const FileHandlePtr&), std::string> kinds[] = {
      {readCSV, "TWS,BoatSpeed Upwind,TWA Downwind\n8,6,142\n14,7,150\n"},
      {readBspTwaVmgCSV, "TWS;Upwind Angle;Upwind VMG;40;90;Downwind Angle;Downwind VMG\n6;45;4;5;6;150;-5\n"},
      {readExpeditionTSV, "!Expedition polar\n6\t40\t5.0\t150\t7.0\n10\t40\t6.0\t150\t7.5\n"},
      {readDeckmanTSV, "TWS v1 a1 v2 a2\n6 5.0 40 6.0 150\n10 6.0 42 7.0 160\n"},
      {readAdrenaTSV, "TWA\t6\t10\n40\t5.0\t6\n150\t6\t7.5\n"},
      {readSailgribCsv, "twa/tws;6;8\n50;5,4;6,5\n150;4,3;5,3\n"},
      {readMatrixPolar, "Title\nTWA\\TWS\t0\t6\t10\n0\t0\t0\t0\n45\t0\t5\t6\n150\t0\t5.5\t7\n"},
      {readOrcJson, R"({"vpp": {"angles": [52, 150], "speeds": [6], "52": [5.0], "150": [4.8], "beat_angle": [44],)"
                    R"( "beat_vmg": [3.5], "run_angle": [145], "run_vmg": [4.0]}})"},
      {readJson, R"({"targets": [{"pointOfSail": "Upwind", "metric": "TWA", "targetData": [{"tws": 8, "metricValue": 44}]}],)"
                 R"( "polars": [{"metric": "BoatSpeed", "polarData": [{"tws": 8, "twa": 40, "metricValue": 6.1}]}]})"},
  };
  // The generator's sequence is fixed by the C++ standard, so the same seed damages the texts in
  // the same way on each platform and a failure can be repeated.
  std::mt19937 rng(3);
  const char bytesToUse[] = {'\t', ';', ',', ' ', '\n', '0', '9', '.', '-', '"', '{', ']', 'a', '\0', '\xB0'};
  for (const auto& [read, good] : kinds) {
    SCOPED_TRACE(good);
    int failures = 0;
    for (int i = 0; i < 150; ++i) {
      std::string text = good;
      for (int k = 0; k < 3; ++k) {
        std::size_t at = rng() % text.size();
        // One edit in three removes a byte, which shifts the fields after it; the others overwrite
        // one with separators, digits, quotes, a zero byte or a byte outside ASCII.
        if (rng() % 3 == 0) text.erase(at, 1);
        else text[at] = bytesToUse[rng() % sizeof(bytesToUse)];
      }
      try {
        // Damaged text may still be readable, for instance with one digit changed, and that is no
        // failure. The record must then also survive being written as JSON. An exception of any
        // other type leaves the loop and fails the test.
        PolarData d = read(bytes(text));
        (void)polarDataToJson(&d);
      } catch (const WakeloreError& e) {
        ++failures;
        // Every refusal says which input it is about.
        EXPECT_THAT(e.what(), HasSubstr("temporary data")) << text;
      }
    }
    EXPECT_GT(failures, 0);  // the damage reached this reader's error paths
  }
}

TEST(PolarSamples, DetectedPolarFilesReadThroughTheDispatch) {
  WAKELORE_REQUIRE_SAMPLES();
  // One cell of each file, read off the file by eye: TWS, TWA, boat speed.
  const struct {
    const char* name;
    PolarPoint cell;
  } files[] = {{"rob_Centurion47_sparse.pol", {14, 44, 7.4}},
               {"rob_Figaro.pol", {10, 45, 6.0}},
               {"wr_Example-6-24_semicolon.pol", {12, 60, 7.6}},
               {"wr_Bavaria_38.pol", {10, 25, 2.9}}};
  for (const auto& [name, cell] : files) {
    SCOPED_TRACE(name);
    auto h = std::make_shared<DataFileHandle>((testutil::samplesDir() / "polar" / name).string());
    // The route is looked up by the type the handle found in the file, so detection, routing table
    // and reader are tested as one chain.
    const ReaderRoute* route = findRoute(firstRoutingTable(), h->fileType);
    // Stops here when no route was found, since the next steps use the pointer. The prefix check
    // makes sure the file was not taken for some other kind of table.
    ASSERT_TRUE(route && route->reader.starts_with("polars.")) << h->fileType;
    ParseContext ctx;
    ParseOptions none;
    ReadResult r = runRoute(*route, h->fileType, {h}, ctx, RouteOptions{none, none});
    ASSERT_TRUE(r.polar && r.polar->bspIndexed);
    EXPECT_GT(r.polar->bspIndexed->size(), 40u);
    // Sparse files have empty cells, and these must be left out rather than stored as missing
    // speeds.
    for (const PolarPoint& p : *r.polar->bspIndexed) EXPECT_FALSE(std::isnan(p.boatSpeed));
    const auto& points = *r.polar->bspIndexed;
    const auto& want = cell;  // a binding cannot be captured by every compiler
    // Comparing with == is sound here because the wind speeds and angles looked for are whole
    // numbers, which a double holds exactly.
    auto at = std::find_if(points.begin(), points.end(),
                           [&](const PolarPoint& p) { return p.tws == want.tws && p.twa == want.twa; });
    ASSERT_NE(at, points.end());
    EXPECT_EQ(at->boatSpeed, cell.boatSpeed);
    // At least six wind speeds need a target on each side, so a reader that finds points but loses
    // one side is noticed.
    EXPECT_GE(r.polar->upwindTwa->size(), 6u);
    EXPECT_GE(r.polar->downwindTwa->size(), 6u);
  }
}

}  // namespace
}  // namespace wakelore::polars
