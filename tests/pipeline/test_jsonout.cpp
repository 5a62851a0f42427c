// Own JSON and JSON Lines: writing, reading back, and the reader's rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "core/table_expect.h"
#include "testutil.h"
#include "wakelore/core/errors.h"
#include "wakelore/core/messages.h"
#include "wakelore/input/handles.h"
#include "wakelore/pipeline/csvout.h"
#include "wakelore/pipeline/jsonQuorl.h"
#include "wakelore/pipeline/jsonl.h"
#include "wakelore/pipeline/jsonout.h"

using namespace wakelore;
using wakelore::testutil::TempDir;

namespace {

// This is 2022-04-15T05:20:00Z, a whole second, so the JSON index shows it as 1650000000.0 and the
// event times in the tests below fall one and two seconds after it.
constexpr Nanos kT0 = 1'650'000'000LL * kNanosPerSecond;

// The first Lat and BoatSpeed have more digits than the fixed precision keeps, so rounded and
// native output can be told apart. The NaN in row 1 stands for a missing reading, and the 1.5 s
// step gives one stamp a fraction of a second.
LogTable sampleSegment() {
  LogTable t;
  t.index = {kT0, kT0 + 1'000'000'000, kT0 + 2'500'000'000};
  t.set("Lat", {47.1234567891234, 47.2, 47.3});
  t.set("Lon", {-122.1, -122.2, -122.3});
  t.set("BoatSpeed", {7.12345, kNaN, 6.0});
  return t;
}

// Values must match bit for bit, so callers round the expected table first when the file holds
// rounded numbers. The ASSERT lines leave only this helper on a mismatch, which keeps the loops
// from indexing a table of another shape. Numeric columns only.
void expectSameTable(const LogTable& want, const LogTable& got) {
  ASSERT_EQ(want.index, got.index);
  ASSERT_EQ(want.columnNames(), got.columnNames());
  for (std::size_t c = 0; c < want.cols(); ++c)
    for (std::size_t r = 0; r < want.rows(); ++r) {
      double a = want.columns[c].numbers()[r], b = got.columns[c].numbers()[r];
      // NaN never equals itself, so a missing value needs its own check.
      if (std::isnan(a))
        EXPECT_TRUE(std::isnan(b)) << want.columns[c].name << " row " << r;
      else
        EXPECT_EQ(a, b) << want.columns[c].name << " row " << r;
    }
}

// Reads through a file handle, which is also where the reader's errors can get the file name from.
jsonQuorl::ReadResult readBack(const std::string& path) {
  DataFileHandle h(path);
  return jsonQuorl::readJson(h);
}

}  // namespace

TEST(OwnJson, WritesOneLineWithNullForMissingAndReadsBackRounded) {
  TempDir dir;
  std::string path = (dir / "out.json").string();
  std::vector<LogTable> segs = {sampleSegment(), sampleSegment()};
  // Moves the second segment an hour on, so the two differ in their stamps although their values
  // are the same.
  for (auto& i : segs[1].index) i += 3600 * kNanosPerSecond;
  RaceInfo ri = sanitizeRaceInfo(Json::object());
  // One event of a kind that survives reading back and one that does not.
  ri["events"] = Json::array({Json{{"eventType", "Comment"}, {"time", "2022-04-15T05:20:01.000000Z"}},
                              Json{{"eventType", "Tack"}, {"time", "2022-04-15T05:20:02.000000Z"}}});
  writeJsonSegments(segs, &ri, path, nullptr, {}, nullptr, OutputOptions{});

  std::string text = wakelore::testutil::readFile(path);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  // Lat is cut to nine decimals (47.1234567891234 becomes 47.123456789) and BoatSpeed to three
  // (7.12345 becomes 7.123). The NaN becomes null, and whole numbers keep their ".0".
  EXPECT_NE(text.find("\"values\": [[47.123456789, -122.1, 7.123], [47.2, -122.2, null], [47.3, -122.3, 6.0]]"),
            std::string::npos)
      << text.substr(0, 300);
  // Nanoseconds are written as seconds: 2'500'000'000 ns past the start gives 1650000002.5.
  EXPECT_NE(text.find("\"index\": [1650000000.0, 1650000001.0, 1650000002.5]"), std::string::npos);
  // The key stays in the document as null instead of being left out.
  EXPECT_NE(text.find("\"parseContext\": null"), std::string::npos);

  auto back = readBack(path);
  ASSERT_EQ(back.tables.size(), 2u);
  // The file holds rounded values, so the comparison is with the rounded segment, not the
  // original.
  for (std::size_t i = 0; i < 2; ++i) expectSameTable(roundTable(segs[i], "fixed"), back.tables[i]);
  // Only events the file itself provides come back; derived ones are detected again.
  ASSERT_FALSE(back.raceInfo["events"].empty());
  // The loop would pass on an empty list, which is why the line before it insists on at least one
  // event.
  for (const auto& e : back.raceInfo["events"]) EXPECT_EQ(e["eventType"], "Comment");
}

// Long tables are written a block of rows at a time on several cores: every
// row arrives once, in order, with its separators, across the block edges.
TEST(OwnJson, LongTablesWrittenInBlocksReadBackWhole) {
  TempDir dir;
  LogTable t;
  NumericData lat, lon, bsp;
  // Rows come at 10 Hz, and each has its own stamp and position, so a lost, doubled or swapped row
  // shows up in the comparison.
  for (std::size_t r = 0; r < 5000; ++r) {
    t.index.push_back(kT0 + static_cast<Nanos>(r) * 100'000'000);
    lat.push_back(47.0 + static_cast<double>(r) * 1e-6);
    lon.push_back(-122.0 - static_cast<double>(r) * 1e-6);
    // Row 0 and every 97th row after it have no speed, which spreads nulls over the whole length
    // of the table.
    bsp.push_back(r % 97 == 0 ? kNaN : 5.0 + static_cast<double>(r) * 0.001);
  }
  t.set("Lat", lat);
  t.set("Lon", lon);
  t.set("BoatSpeed", bsp);
  // Both formats round the same way, so one expected table serves for the two of them.
  const LogTable rounded = roundTable(t, "fixed");

  const std::string json = (dir / "long.json").string();
  std::vector<LogTable> segs = {t};
  writeJsonSegments(segs, nullptr, json, nullptr, {}, nullptr, OutputOptions{});
  // Counts the entries with the plain parser first, so a wrong row count is seen apart from
  // anything the table reader does.
  const Json doc = parseJsonInput(wakelore::testutil::readFile(json));
  ASSERT_EQ(doc[0]["index"].size(), 5000u);
  ASSERT_EQ(doc[0]["values"].size(), 5000u);
  auto back = readBack(json);
  ASSERT_EQ(back.tables.size(), 1u);
  expectSameTable(rounded, back.tables[0]);

  // A single segment is written under the name as given; only several segments get numbered files.
  writeJsonLinesSegments(segs, (dir / "long.jsonl").string(), OutputOptions{});
  const std::string lines = wakelore::testutil::readFile(dir / "long.jsonl");
  // Each row ends with a newline, the last one included.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 5000);
  ParseOptions raw;
  // Rate 0 keeps every reading. The default half-second bins would merge five of these 10 Hz rows
  // into one, leaving 1000 rows.
  raw.set("outputRate", 0);
  const LogTable fromLines =
      jsonl::readJsonl({std::make_shared<DataFileHandle>((dir / "long.jsonl").string())}, nullptr, raw);
  expectSameTable(rounded, fromLines);
}

// Each document has one defect, and its message must name both the defect and the file.
TEST(OwnJson, ReaderNamesTheFileAndWhatIsMissing) {
  TempDir dir;
  // Well-formed JSON, but far deeper than the 256 levels the reader accepts; it must end in an
  // error and not exhaust the stack.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::pair<std::string, std::string> cases[] = {
      {R"({"values": [], "columns": []})", "JSON data requires 'index' key"},
      {R"({"index": [], "columns": []})", "JSON data requires 'values' key"},
      {R"([{"index": [], "values": []}])", "JSON data requires 'columns' key"},
      {R"({"index": [1.0], "values": [[1.0]], "columns": ["Lat"]})", "JSON data requires 'Lat' and 'Lon' columns"},
      {R"({"index": [1.0, 2.0], "values": [[1.0, 2.0]], "columns": ["Lat", "Lon"]})", "index entries but"},
      {R"({"index": [1.0], "values": [[1.0]], "columns": ["Lat", "Lon"]})", "does not have 2 values"},
      {R"({"index": [)", "not valid JSON"},
      {R"({"columns": ["Lat", "Lon"], "values": [[1, 2]], "index": )" + deep + "}", "nested deeper than 256 levels"},
      {"{\"columns\": [\"Lat\", \"Lon\"], \"values\": [[1, 2]], \"index\": [\"" + std::string(100000, 'x') + "\"]}",
       "not a number"},
  };
  for (const auto& [content, want] : cases) {
    // Every case overwrites the same file, so the name expected in the message is the same
    // throughout.
    auto path = dir.write("bad.json", content);
    try {
      readBack(path.string());
      // ADD_FAILURE lets the remaining cases run, where FAIL would leave the test.
      ADD_FAILURE() << "no error for " << content.substr(0, 100);
    } catch (const WakeloreError& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find(want), std::string::npos) << what.substr(0, 300);
      EXPECT_NE(what.find("bad.json: "), std::string::npos) << what.substr(0, 300);
      // Two of the documents hold a value of 100000 characters or more, so this bound shows that
      // the message does not quote the content in full.
      EXPECT_LT(what.size(), 400u);
    }
  }
}

// The reader also takes one bare segment object instead of an array of them, and a null raceInfo.
TEST(OwnJson, SingleObjectWithTextColumn) {
  TempDir dir;
  auto path = dir.write("one.json", R"({"columns": ["Lat", "Lon", "Sail"], "index": [10.5], )"
                                    R"("values": [[1.5, 2.5, "J2"]], "raceInfo": null})");
  auto back = readBack(path.string());
  ASSERT_EQ(back.tables.size(), 1u);
  const LogTable& t = back.tables[0];
  EXPECT_EQ(t.index, std::vector<Nanos>{10'500'000'000});
  // The pointer is null when there is no such text column, so it is checked before the next line
  // dereferences it.
  ASSERT_NE(t.textOrNull("Sail"), nullptr);
  EXPECT_EQ(*(*t.textOrNull("Sail"))[0], "J2");
}

TEST(JsonLines, WritesPresentValuesPerSegmentFileAndReadsBack) {
  TempDir dir;
  std::vector<LogTable> segs = {sampleSegment(), sampleSegment(), sampleSegment()};
  for (std::size_t i = 0; i < segs.size(); ++i)
    for (auto& t : segs[i].index) t += static_cast<Nanos>(i) * 3600 * kNanosPerSecond;
  OutputOptions native;
  // Native precision writes all digits, which lets the Lat check below ask for exactly
  // 47.1234567891234.
  native.precision = "native";
  writeJsonLinesSegments(segs, (dir / "a.jsonl").string(), native);
  for (const char* name : {"a.1.jsonl", "a.2.jsonl", "a.3.jsonl"})
    EXPECT_TRUE(std::filesystem::exists(dir / name)) << name;
  // With several segments the number goes before the extension, and nothing is written under the
  // plain name.
  EXPECT_FALSE(std::filesystem::exists(dir / "a.jsonl"));
  std::string first = wakelore::testutil::readFile(dir / "a.1.jsonl");
  // Cuts out the second line with its newline: for newlines at p and q it takes q - p characters
  // from p + 1. Row 1 has no BoatSpeed, and the key is left out here, not written as null.
  EXPECT_EQ(first.substr(first.find('\n') + 1, first.find('\n', first.find('\n') + 1) - first.find('\n')),
            "{\"t\": 1650000001.0, \"r\": {\"Lat\": 47.2, \"Lon\": -122.2}}\n");

  std::vector<FileHandlePtr> hs;
  // Only two of the three files are read, hence six rows below.
  for (const char* name : {"a.1.jsonl", "a.2.jsonl"}) hs.push_back(std::make_shared<DataFileHandle>((dir / name).string()));
  ParseOptions raw;
  raw.set("outputRate", 0);
  LogTable back = jsonl::readJsonl(hs, nullptr, raw);
  ASSERT_EQ(back.rows(), 6u);
  // Row 3 is the first row of the second file, so the files follow each other in time.
  EXPECT_EQ(back.index[3], kT0 + 3600 * kNanosPerSecond);
  EXPECT_EQ(back.num("Lat")[0], 47.1234567891234);
  EXPECT_TRUE(std::isnan(back.num("BoatSpeed")[1]));
  EXPECT_EQ(back.num("BoatSpeed")[5], 6.0);
}

TEST(JsonLines, BinsMediansFromMidnightAndSkipsBadLines) {
  TempDir dir;
  auto path = dir.write("b.jsonl",
                        std::string("{\"t\": 0.1, \"r\": {\"BoatSpeed\": 1.0}}\n"
                        "not json\n"
                        "{\"t\": 0.3, \"r\": {\"BoatSpeed\": 2.0, \"Heel\": null}}\r\n"
                        "{\"r\": {\"BoatSpeed\": 50.0}}\n"
                        "{\"t\": null, \"r\": {\"BoatSpeed\": 50.0}}\n"
                        "{\"t\": 0.6, \"r\": {\"BoatSpeed\": 5.0, \"Heel\": 3.0}}\n") +
                            "{\"t\": 0.7, \"r\": {\"BoatSpeed\": " + std::string(100000, '[') + "}}\n" +
                            std::string(100000, '{') + "\n");
  testing::internal::CaptureStdout();
  LogTable t = jsonl::readJsonl({std::make_shared<DataFileHandle>(path.string())}, nullptr, ParseOptions{});
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Traceback: b.jsonl line 2 (byte 36): "), std::string::npos) << out.substr(0, 500);
  EXPECT_NE(out.find("Traceback: b.jsonl line 7 (byte 210): nested deeper than 256 levels\n"), std::string::npos)
      << out.substr(0, 500);
  EXPECT_NE(out.find("Traceback: b.jsonl line 8 (byte 100243): "), std::string::npos) << out.substr(0, 500);
  EXPECT_LT(out.size(), 2000u);
  ASSERT_EQ(t.index, (std::vector<Nanos>{0, 500'000'000}));
  // 0.1 s and 0.3 s share the bin at 0 and give the median of 1.0 and 2.0; 0.6 s falls in the bin
  // at 0.5 s.
  EXPECT_EQ(t.num("BoatSpeed"), (NumericData{1.5, 5.0}));
  // The bin's only Heel reading is null, which counts as none.
  EXPECT_TRUE(std::isnan(t.num("Heel")[0]));
  EXPECT_EQ(t.num("Heel")[1], 3.0);
}

TEST(JsonLines, BinsSpanEachMetricsReadingsWithEmptyBinsMissing) {
  TempDir dir;
  // BoatSpeed from 0.1 s to 2.1 s with nothing between; Heel once, later.
  auto path = dir.write("gap.jsonl",
                        "{\"t\": 0.1, \"r\": {\"BoatSpeed\": 1.0}}\n"
                        "{\"t\": 2.1, \"r\": {\"BoatSpeed\": 3.0}}\n"
                        "{\"t\": 5.2, \"r\": {\"Heel\": 4.0}}\n");
  LogTable t = jsonl::readJsonl({std::make_shared<DataFileHandle>(path.string())}, nullptr, ParseOptions{});
  const Nanos ms = 1'000'000;
  // Every bin of BoatSpeed's span, then Heel's one bin; none between the two spans.
  ASSERT_EQ(t.index, (std::vector<Nanos>{0, 500 * ms, 1000 * ms, 1500 * ms, 2000 * ms, 5000 * ms}));
  // The readings at 0.1 s and 2.1 s open the bins at 0 and 2 s; the three between stay missing and
  // are not interpolated.
  wakelore::testutil::expectValues(t.num("BoatSpeed"), {1.0, kNaN, kNaN, kNaN, 3.0, kNaN});
  wakelore::testutil::expectValues(t.num("Heel"), {kNaN, kNaN, kNaN, kNaN, kNaN, 4.0});
}

TEST(JsonLines, TimesTooFarApartToBinAreRefused) {
  TempDir dir;
  // Nine billion seconds apart would need 18 billion half-second bins, nearly all of them empty.
  auto path = dir.write("far.jsonl",
                        "{\"t\": 0, \"r\": {\"BoatSpeed\": 1.0}}\n"
                        "{\"t\": 9000000000, \"r\": {\"BoatSpeed\": 2.0}}\n");
  try {
    jsonl::readJsonl({std::make_shared<DataFileHandle>(path.string())}, nullptr, ParseOptions{});
    FAIL() << "expected an error";
  } catch (const FileFormatError& e) {
    EXPECT_NE(std::string(e.what()).find("far.jsonl"), std::string::npos) << e.what();
  }
}

namespace {

// A log cut short keeps its whole lines; the broken one is named by its place.
TEST(JsonLines, CutShortKeepsTheWholeLines) {
  TempDir dir;
  // The length of these two lines is also the offset at which the broken third line starts, 72
  // bytes.
  const std::string whole = "{\"t\": 0.1, \"r\": {\"BoatSpeed\": 1.0}}\n{\"t\": 0.6, \"r\": {\"BoatSpeed\": 5.0}}\n";
  auto path = dir.write("cut.jsonl", whole + "{\"t\": 1.1, \"r\": {\"Boat");
  testing::internal::CaptureStdout();
  LogTable t = jsonl::readJsonl({std::make_shared<DataFileHandle>(path.string())}, nullptr, ParseOptions{});
  // Flushes while stdout is still captured; a message written after the capture ends would be
  // missing from the text checked.
  flushMessages();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(t.num("BoatSpeed"), (NumericData{1.0, 5.0}));
  EXPECT_NE(out.find("Traceback: cut.jsonl line 3 (byte " + std::to_string(whole.size()) + "): "), std::string::npos)
      << out;
}

}  // namespace
