// The processing engine: sources and filters, the step dispatcher, the source
// steps and the segment join, the metadata document.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cmath>

#include "../core/table_expect.h"
#include "testutil.h"
#include "wakelore/core/errors.h"
#include "wakelore/process/instructions.h"
#include "wakelore/process/metadata.h"

namespace wakelore::process {
namespace {

using testutil::captureStdout;
using testutil::expectValues;
using testutil::failureMessageOf;
using testutil::TempDir;
using ::testing::HasSubstr;

constexpr Nanos kSecond = kNanosPerSecond;
constexpr Nanos kT0 = 1718360100LL * kSecond;  // 2024-06-14 10:15:00 UTC

// Stamps are one second apart from the start. Columns are appended as given, without a length
// check, so each must hold exactly as many values as there are rows; an empty list gives a table
// of stamps alone.
LogTable secondsTable(std::size_t rows, std::vector<std::pair<std::string, NumericData>> columns, Nanos start = kT0) {
  LogTable t;
  for (std::size_t i = 0; i < rows; ++i) t.index.push_back(start + static_cast<Nanos>(i) * kSecond);
  for (auto& [name, values] : columns) t.columns.emplace_back(name, std::move(values));
  return t;
}

// Row i holds i, so a correct linear fill across any gap gives back the row number.
NumericData ramp(std::size_t rows) {
  NumericData v(rows);
  for (std::size_t i = 0; i < rows; ++i) v[i] = static_cast<double>(i);
  return v;
}

TEST(JoinSegment, GapLongerThanTheLimitKeepsItsMiddleMissing) {
  // 1 Hz on the same stamps; the second table misses rows 100..699 (600 rows).
  const std::size_t rows = 800;
  NumericData wind = ramp(rows);
  for (std::size_t i = 100; i < 700; ++i) wind[i] = kNaN;
  // The first table has a TWS of its own, all 1.0; none of it may show up in the result, not even
  // where the second table's gap stays open.
  LogTable first = secondsTable(rows, {{"SOG", NumericData(rows, 5.0)}, {"TWS", NumericData(rows, 1.0)}});
  LogTable second = secondsTable(rows, {{"TWS", wind}});

  // At 1 Hz, 120 s is 120 rows, filled in from each side of the gap.
  LogTable joined = joinSegment(first, second, 120.0);

  EXPECT_EQ(joined.index, first.index);
  EXPECT_EQ(joined.columnNames(), (std::vector<std::string>{"SOG", "TWS"}));
  // Filled values lie on the line between rows 99 and 700, which is the row number itself.
  NumericData want = ramp(rows);
  // Rows 100 to 219 and 580 to 699 are filled, which leaves the 360 rows between them missing.
  for (std::size_t i = 220; i < 580; ++i) want[i] = kNaN;
  expectValues(joined.num("TWS"), want);
  expectValues(joined.num("SOG"), NumericData(rows, 5.0));
}

TEST(JoinSegment, LimitsAndTheirEdges) {
  // Three missing rows between 0 and 4, so a full fill gives 1, 2, 3.
  NumericData gappy = {0, kNaN, kNaN, kNaN, 4};
  struct Case {
    const char* what;
    std::optional<double> limitSec;
    NumericData want;
  };
  // The limit counts whole rows from each side: 0.5 s is less than one 1 s interval and fills
  // none, while 1 s fills rows 1 and 3 but not row 2. The huge limit has to act like no limit at
  // all.
  const Case cases[] = {
      {"no limit fills every inside gap", std::nullopt, {0, 1, 2, 3, 4}},
      {"limit 0 fills nothing", 0.5, {0, kNaN, kNaN, kNaN, 4}},
      {"one row from each side", 1.0, {0, 1, kNaN, 3, 4}},
      {"a limit past the table's length", 1e300, {0, 1, 2, 3, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogTable joined = joinSegment(secondsTable(5, {}), secondsTable(5, {{"AWS", gappy}}), c.limitSec);
    expectValues(joined.num("AWS"), c.want);
  }
  // A negative limit is refused, and the message names the option.
  EXPECT_THAT(failureMessageOf([&] { joinSegment(secondsTable(5, {}), secondsTable(5, {{"AWS", gappy}}), -1.0); }),
              HasSubstr("limitSec"));
}

// With one stamp there is no interval to turn the limit of 120 s into rows, yet the join must
// still carry the value over.
TEST(JoinSegment, SingleStampsHaveNoIntervalAndStillJoin) {
  LogTable joined = joinSegment(secondsTable(1, {{"SOG", {3}}}), secondsTable(1, {{"AWS", {7}}}), 120.0);
  EXPECT_EQ(joined.rows(), 1u);
  expectValues(joined.num("AWS"), {7});
}

TEST(JoinSegment, AnglesAreInterpolatedAcrossNorth) {
  // The second table has 350 at 0 s and 10 at 2 s; the first table's stamp at 1 s gets 0, not 180.
  LogTable second;
  second.index = {kT0, kT0 + 2 * kSecond};
  second.columns.emplace_back("Heading", NumericData{350, 10});
  // No limit is set, so only the way around the circle decides the value at 1 s.
  LogTable joined = joinSegment(secondsTable(3, {{"SOG", {1, 1, 1}}}), second, std::nullopt);
  expectValues(joined.num("Heading"), {350, 0, 10});
}

// Index entries are seconds since 1970, and each inner array of values is one row. Nothing is
// checked here, so tests can also build sources whose lengths disagree.
Json timeseriesSource(const NumericData& seconds, const Json& columns, const Json& values) {
  return Json{{"timeseries", Json{{"index", seconds}, {"columns", columns}, {"values", values}}}};
}

TEST(Sources, FilterKeepsListedColumnsInListOrderAndDropsEmptySegments) {
  ProcessState state(std::vector<LogTable>{
      secondsTable(3, {{"Lat", {1, 2, 3}}, {"AWA", {4, 5, 6}}, {"SOG", {7, 8, 9}}}),
      secondsTable(3, {{"AWA", {1, 1, 1}}}),
  });
  // The unknown name is passed over without an error. The second segment has only AWA, so no
  // column of it is left and it is dropped.
  ProcessState out = applySourceFilter(state, Json{{"metrics", {"SOG", "Lat", "Missing"}}});
  ASSERT_EQ(out.dfs.size(), 1u);
  EXPECT_EQ(out.dfs[0].columnNames(), (std::vector<std::string>{"SOG", "Lat"}));

  // Rows lie at 10:15:00, :01 and :02. The start is inclusive, so :01 stays, and the end half a
  // second later cuts off :02. Without a metrics list both segments keep their columns and remain.
  ProcessState timed = applySourceFilter(
      state, Json{{"startTime", "2024-06-14T10:15:01.000000Z"}, {"endTime", "2024-06-14T10:15:01.500000Z"}});
  ASSERT_EQ(timed.dfs.size(), 2u);
  EXPECT_EQ(timed.dfs[0].index, (std::vector<Nanos>{kT0 + kSecond}));
  // No row is that late, so both segments are dropped and not kept as empty tables.
  EXPECT_TRUE(applySourceFilter(state, Json{{"startTime", "2030-01-01T00:00:00.000000Z"}}).dfs.empty());
}

TEST(Sources, TimeseriesAndInlineBytes) {
  // The rows are given in reverse time order; sorting has to move the values along with their
  // stamps, so 1.5 comes first.
  ProcessState series = getSource(timeseriesSource({1718360102.0, 1718360100.0}, {"SOG", "Note"},
                                                   Json::array({Json::array({2.5, "b"}), Json::array({1.5, "a"})})));
  ASSERT_EQ(series.dfs.size(), 1u);
  EXPECT_EQ(series.df().index, (std::vector<Nanos>{kT0, kT0 + 2 * kSecond}));  // sorted on loading
  expectValues(series.df().num("SOG"), {1.5, 2.5});

  // The bytes are encoded with OpenSSL, independently of the reader's decoder.
  const std::string log = testutil::nmeaFixLog(testutil::NmeaFix::RMC, 36000, 20);
  // Base64 makes 4 characters of every 3 bytes or part of them, and EVP_EncodeBlock adds a
  // terminating NUL: 4 bytes need 4 * 2 + 1 = 9.
  std::string encoded(4 * ((log.size() + 2) / 3) + 1, '\0');
  // The return value leaves out the NUL, so resizing to it leaves just the encoded text.
  encoded.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                                          reinterpret_cast<const unsigned char*>(log.data()),
                                                          static_cast<int>(log.size()))));
  // The capture keeps anything printed while reading out of the test's output and passes the state
  // through.
  ProcessState inline_ = captureStdout([&] { return getSource(Json{{"bytesBase64", encoded}}); });
  ASSERT_EQ(inline_.dfs.size(), 1u);
  EXPECT_EQ(inline_.df().rows(), 20u);
  EXPECT_TRUE(inline_.df().has("Lat"));

  // One text has a character outside the alphabet, the next a length that is not a multiple of
  // four.
  EXPECT_THAT(failureMessageOf([] { getSource(Json{{"bytesBase64", "ab$d"}}); }), HasSubstr("not valid base64"));
  EXPECT_THAT(failureMessageOf([] { getSource(Json{{"bytesBase64", "abcde"}}); }), HasSubstr("not valid base64"));
}

TEST(Sources, FailuresSayWhatAndWhere) {
  TempDir dir;
  // Nothing creates this file in the fresh directory, so opening it has to fail.
  const std::string missing = (dir / "nothere.nmea").string();
  struct Case {
    Json source;
    std::string expected;
  };
  // An unsupported source is quoted in the message as JSON; the missing file only has to be named
  // by its path. The last case gives one time but no rows.
  const Case cases[] = {
      {Json{{"nothing", 1}}, "Unsupported process step source: {\"nothing\": 1}"},
      {Json{{"files", Json::array({Json{{"path", missing}}})}}, missing},
      {Json{{"files", "x.csv"}}, "Source files must be a list"},
      {Json{{"files", Json::array({Json{{"name", "a"}}})}}, "Every source file needs a path"},
      {Json{{"files", Json::array()}, {"parseKwArgs", Json{{"forceSingleSegment", true}}}}, "may not set forceSingleSegment"},
      {timeseriesSource({1.0}, {"SOG"}, Json::array()), "1 index entries but 0 rows"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(dumpJson(c.source));
    EXPECT_THAT(failureMessageOf([&] { getSource(c.source); }), HasSubstr(c.expected));
  }
  ParseOptions boat;
  // Boat options come in beside the source's own parse options. The same name in both is refused
  // even with an empty file list, so the error cannot come from reading a file.
  boat.set("boatLength", 10.0);
  EXPECT_THAT(failureMessageOf([&] { getSource(Json{{"files", Json::array()}, {"parseKwArgs", Json{{"boatLength", 9}}}}, boat); }),
              HasSubstr("repeats the boat option boatLength"));
}

TEST(Steps, DispatchRejectsWhatItCannotRun) {
  ProcessState one(secondsTable(3, {{"SOG", {1, 2, 3}}}));
  ProcessState two(std::vector<LogTable>{secondsTable(3, {}), secondsTable(3, {})});
  // A valid source of one row, so the joins that use it fail because of the state they run on.
  const Json tsSource = timeseriesSource({1718360100.0}, {"AWS"}, Json::array({Json::array({1.0})}));
  struct Case {
    const char* what;
    ProcessState state;
    Json step;
    std::string expected;
  };
  // Each case pairs a state with a step it cannot take. In the last one the step is well formed,
  // but its source has no rows and so offers no segment to join.
  const Case cases[] = {
      {"unknown", one, Json{{"bogus", 1}}, "Unsupported process step: {\"bogus\": 1}"},
      {"not an object", one, Json(3), "Unsupported process step: 3"},
      {"column step without data", ProcessState(), Json{{"deleteColumns", Json{{"columns", {"SOG"}}}}},
       "Input data required"},
      {"keep without columns", one, Json{{"keepColumns", Json::object()}}, "keepColumns needs a list of columns"},
      {"trim to no time", one, Json{{"trimSegment", Json{{"from", 3}}}}, "trimSegment from is not a date and time"},
      {"join of two", two, Json{{"joinSegment", Json{{"source", tsSource}}}},
       "joinSegment must be run on exactly one segment"},
      {"join without data", one,
       Json{{"joinSegment", Json{{"source", timeseriesSource({}, {"AWS"}, Json::array())}}}},
       "Expected the df property accessor to be called when len(dfs) == 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_THAT(failureMessageOf([&] { applyProcessStep(c.state, c.step); }), HasSubstr(c.expected));
  }
  // In a list, the failing step's position and kind come first.
  EXPECT_EQ(failureMessageOf([&] {
              // The append works and leaves two segments, which is what makes the join after it
              // fail; steps are counted from 1.
              applyProcessSteps(one, Json::array({Json{{"appendSegment", Json{{"source", tsSource}}}},
                                                  Json{{"joinSegment", Json{{"source", tsSource}}}}}));
            }),
            "Step 2 (joinSegment): joinSegment must be run on exactly one segment");
}

TEST(Steps, SourceReplacesAndJoinTakesTheSecondTablesColumns) {
  ProcessState one(secondsTable(3, {{"SOG", {1, 2, 3}}, {"AWS", {9, 9, 9}}}));
  // Stamps at 0 s and 2 s only, so the middle row of the joined table has to be interpolated.
  const Json wind = timeseriesSource({1718360100.0, 1718360102.0}, {"AWS"},
                                     Json::array({Json::array({4.0}), Json::array({6.0})}));
  ProcessState joined = applyProcessStep(one, Json{{"joinSegment", Json{{"source", wind}}}});
  ASSERT_EQ(joined.dfs.size(), 1u);
  EXPECT_EQ(joined.df().columnNames(), (std::vector<std::string>{"SOG", "AWS"}));
  // The old AWS of 9 is gone from every row; 5 is the midpoint of 4 and 6.
  expectValues(joined.df().num("AWS"), {4, 5, 6});

  // A source step discards the segments it is given, so the two rows of the source remain. The
  // earlier join returned a new state and left this one as it was.
  ProcessState replaced = applyProcessStep(one, Json{{"source", wind}});
  EXPECT_EQ(replaced.df().rows(), 2u);
}

TEST(Steps, AppendConcatMergesSegmentsAndClipsRaceInfoToTwelveHours) {
  const Nanos hour = 3600 * kSecond;
  // The segments share no column and start an hour apart, so the merge has to fill both ways.
  ProcessState state(std::vector<LogTable>{secondsTable(2, {{"SOG", {1, 2}}}),
                                           secondsTable(2, {{"AWS", {3, 4}}}, kT0 + hour)});
  // 10:15 data: a comment at 21:00 (under 12 h after the last row at 11:15:01) stays, one at 23:30 goes.
  state.parsedRaceInfo = Json{{"events", Json::array({
                                             Json{{"time", "2024-06-14T21:00:00.000000Z"}, {"eventType", "Comment"}},
                                             Json{{"time", "2024-06-14T23:30:00.000000Z"}, {"eventType", "Comment"}},
                                         })}};
  ProcessState out = captureStdout([&] { return applyProcessStep(state, Json{{"appendSegment", Json{{"concat", true}}}}); });
  ASSERT_EQ(out.dfs.size(), 1u);
  EXPECT_EQ(out.df().index, (std::vector<Nanos>{kT0, kT0 + kSecond, kT0 + hour, kT0 + hour + kSecond}));
  EXPECT_EQ(out.df().columnNames(), (std::vector<std::string>{"SOG", "AWS"}));
  // The merged table has the columns of both segments, and AWS is missing in the rows that came
  // from the first.
  expectValues(out.df().num("AWS"), {kNaN, kNaN, 3, 4});
  ASSERT_TRUE(out.parsedRaceInfo);
  // The limit is 23:15:01, twelve hours after the last row at 11:15:01, so 23:30 falls outside it.
  ASSERT_EQ((*out.parsedRaceInfo)["events"].size(), 1u);
  EXPECT_EQ((*out.parsedRaceInfo)["events"][0]["time"], "2024-06-14T21:00:00.000000Z");

  // Without concat the other source's segments follow this state's.
  const Json more = timeseriesSource({1718370000.0}, {"SOG"}, Json::array({Json::array({5.0})}));
  // The concat step returned its own state, so this one still has two segments and the new one
  // becomes the third.
  ProcessState appended = applyProcessStep(state, Json{{"appendSegment", Json{{"source", more}}}});
  ASSERT_EQ(appended.dfs.size(), 3u);
  EXPECT_EQ(appended.dfs[2].index.front(), 1718370000LL * kSecond);
}

TEST(Instructions, EmptyAndMissingDocuments) {
  // An empty document is an error, but the empty list of steps below is enough to give an empty
  // state.
  EXPECT_EQ(failureMessageOf([] { stateFromProcessInstructions(Json::object()); }), "Need source or steps");

  ProcessState empty = stateFromProcessInstructions(Json{{"steps", Json::array()}});
  Json meta = metadataFromState(empty);
  std::vector<std::string> keys;
  // Walks the members in document order, so the comparison fixes their order as well as their
  // names.
  for (auto it = meta.begin(); it != meta.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"files", "segments", "polarData", "raceInfo", "utcOffsetMinutes",
                                            "parseContext"}));
  EXPECT_EQ(meta["files"], Json::array());
  EXPECT_EQ(meta["segments"], Json::array());
  EXPECT_EQ(meta["polarData"], Json::object());
  EXPECT_TRUE(meta["utcOffsetMinutes"].is_null());
  EXPECT_TRUE(meta["parseContext"].is_object());
  // The race info is filled in even when there is none: each list is present and empty, so readers
  // need not test for a missing key.
  for (const char* member : {"races", "events", "legs", "marks"}) EXPECT_EQ(meta["raceInfo"][member], Json::array());
}

TEST(Metadata, SegmentDescription) {
  LogTable t = secondsTable(4, {{"Lat", {50.0, kNaN, 50.4, 50.1}}, {"SOG", {1, 2, 3, 4}}});
  // Moves the last row to 5.5 s after the first, which gives uneven intervals and an end time with
  // a fraction.
  t.index[3] = kT0 + 5 * kSecond + kSecond / 2;  // 10:15:05.5
  Json d = getSegmentAttributes(t, std::nullopt, Json::object());
  EXPECT_EQ(d["startTimestamp"], "2024-06-14T10:15:00+00:00");
  // The half second is cut off, not rounded up to :06.
  EXPECT_EQ(d["endTimestamp"], "2024-06-14T10:15:05+00:00");
  EXPECT_EQ(d["metrics"], Json::array({"Lat", "SOG"}));
  EXPECT_DOUBLE_EQ(d["minLat"].get<double>(), 50.0);
  EXPECT_DOUBLE_EQ(d["maxLat"].get<double>(), 50.4);
  // The missing Lat is skipped, so this is the median of 50.0, 50.1 and 50.4.
  EXPECT_DOUBLE_EQ(d["medianLat"].get<double>(), 50.1);
  // Without a Lon column the key is still there, as null.
  EXPECT_TRUE(d["minLon"].is_null());
  EXPECT_EQ(d["records"], 4);
  EXPECT_DOUBLE_EQ(d["medianSampleRate"].get<double>(), 1.0);  // intervals 1, 1, 3.5
  // No id was passed, so the key is left out altogether.
  EXPECT_FALSE(d.contains("uuid"));
  // An empty table has no times or positions to describe, so the record count is the only member.
  EXPECT_EQ(getSegmentAttributes(LogTable(), std::nullopt, Json::object()), (Json{{"records", 0}}));
  // A single row has no interval to measure, so the rate is null.
  EXPECT_TRUE(getSegmentAttributes(secondsTable(1, {}), "id", Json::object())["medianSampleRate"].is_null());
}

// The base error's text stands alone, while a more specific kind puts its class name in front, so
// a reader of the document can tell them apart.
TEST(Metadata, ErrorDocumentNamesKindsOtherThanTheGenericOne) {
  EXPECT_EQ(errorDocument(WakeloreError("Need source or steps"))["error"], "Need source or steps");
  EXPECT_EQ(errorDocument(FileFormatError("bad"))["error"], "FileFormatError: bad");
  // Errors from outside the project's own hierarchy are taken too, and the stack trace is a string
  // even for them.
  EXPECT_TRUE(errorDocument(std::runtime_error("x"))["stacktrace"].is_string());
}

}  // namespace
}  // namespace wakelore::process
