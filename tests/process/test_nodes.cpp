// The column steps: calculated columns (linear, fixed, formula) with their
// origins, deleting and keeping columns, derived metrics, trimming, moving
// windows over tables and angles, and running integrals.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "../core/table_expect.h"
#include "testutil.h"
#include "wakelore/core/errors.h"
#include "wakelore/process/instructions.h"
#include "wakelore/process/nodes.h"
#include "wakelore/process/windows.h"

namespace wakelore::process {
namespace {

using ::testing::HasSubstr;
using testutil::expectValues;
using testutil::failureMessageOf;
using testutil::stdoutOf;

constexpr Nanos kSecond = kNanosPerSecond;
// Tables built here start at this instant unless a test passes its own seconds, so expected
// indexes are written as kT0 plus an offset.
constexpr Nanos kT0 = 1718360100LL * kSecond;  // 2024-06-14 10:15:00 UTC

// Builds a table whose row count comes from the first column, or from `seconds` when there are no
// columns. Without `seconds` the rows lie one second apart. With it, entry i places row i, so it
// needs at least as many entries as the first column has values.
LogTable secondsTable(std::vector<std::pair<std::string, NumericData>> columns, NumericData seconds = {}) {
  LogTable t;
  const std::size_t rows = columns.empty() ? seconds.size() : columns.front().second.size();
  for (std::size_t i = 0; i < rows; ++i)
    t.index.push_back(kT0 + (seconds.empty() ? static_cast<Nanos>(i) * kSecond : secondsToNanos(seconds[i])));
  for (auto& [name, values] : columns) t.columns.emplace_back(name, std::move(values));
  return t;
}

// Gives the state a fresh ParseContext, which tests need when they read or seed columnOrigins.
// Calling it again with the same table starts with empty origins.
ProcessState withContext(std::vector<LogTable> tables) {
  return ProcessState(std::move(tables), nullptr, std::nullopt, std::make_shared<ParseContext>());
}

TEST(CalculatedColumn, FormulaWritesValuesAndRecordsItsOrigins) {
  ProcessState state = withContext({secondsTable({{"BoatSpeed", {6, 8, 10}}, {"TWA", {60, 180, -120}}})});
  const Json formula = Json::array({"*", "BoatSpeed", {"cos", "TWA"}});
  std::string out = stdoutOf([&] {
    // The step's result replaces the state, so the checks below read the table and context it
    // returned.
    state = applyProcessStep(
        state, Json{{"calculateColumn", {{"outputMetricName", "VMG"}, {"type", "formula"}, {"formula", formula}}}});
  });
  EXPECT_THAT(out, HasSubstr("Adding calculated VMG = [\"*\", \"BoatSpeed\", [\"cos\", \"TWA\"]]"));
  // The cosine takes degrees: 6 * cos 60 = 3, 8 * cos 180 = -8 and 10 * cos(-120) = -5.
  expectValues(state.df().num("VMG"), {3, -8, -5});
  // A formula column records the formula itself and the columns it reads, in the order they appear
  // in it.
  EXPECT_EQ(
      state.parseContext->columnOrigins["VMG"],
      (Json{{"formula", formula}, {"origins", Json::array({Json{{"column", "BoatSpeed"}}, Json{{"column", "TWA"}}})}}));
}

TEST(CalculatedColumn, LinearFixedAndTheirAngleRules) {
  LogTable t = secondsTable({{"Heading", {0, 350, 355}}, {"AWA", {-30, 40, 170}}, {"BoatSpeed", {5, 6, 7}}});
  ParseContext context;
  testutil::captureStdout([&] {
    // An absolute angle output is folded into [0, 360).
    applyCalculatedMetric(t, Json{{"outputMetricName", "Heading"}, {"inputMetricName", "Heading"}, {"offset", 370}},
                          &context);
    // A relative angle output gains its absolute value beside it.
    applyCalculatedMetric(
        t, Json{{"outputMetricName", "TWA"}, {"inputMetricName", "AWA"}, {"factor", 2}, {"offset", "-10"}}, &context);
    // A fixed column reads no input, so it fills the rows with the offset and leaves no entry in
    // columnOrigins.
    applyCalculatedMetric(t, Json{{"outputMetricName", "Knots"}, {"type", "fixed"}, {"offset", 4.5}}, &context);
    return 0;
  });
  // 0 + 370 folds to 10, 350 + 370 = 720 to 0, and 355 + 370 = 725 to 5. Input and output are the
  // same column, which is overwritten.
  expectValues(t.num("Heading"), {10, 0, 5});
  // Twice the AWA minus 10, with the offset given as text. 170 gives 330, which stays unfolded:
  // the folding seen for Heading does not apply to this output.
  expectValues(t.num("TWA"), {-70, 70, 330});
  expectValues(t.num("TWA_Abs"), {70, 70, 330});
  expectValues(t.num("Knots"), {4.5, 4.5, 4.5});
  // A linear column records its input under origins but has no formula member.
  EXPECT_EQ(context.columnOrigins["TWA"], (Json{{"origins", Json::array({Json{{"column", "AWA"}}})}}));
  EXPECT_FALSE(context.columnOrigins.contains("Knots"));
}

TEST(CalculatedColumn, LinearMovingMeanAveragesAnglesAcrossTheirSeam) {
  // AWA either side of dead downwind averages to 180 (folded to -180), not 0.
  LogTable t = secondsTable({{"AWA", {170, -170, 170}}, {"COG", {359, 1, 359}}});
  // The helper returns what the lambda returns, hence the dummy 0. Its use here keeps the step's
  // messages out of the test output.
  testutil::captureStdout([&] {
    // Ten seconds cover the three rows, so each mean runs from the first row to the current one.
    // The window length is accepted as a number here and as text below.
    applyCalculatedMetric(t, Json{{"outputMetricName", "AwaMean"}, {"inputMetricName", "AWA"}, {"rollingMeanSec", 10}});
    applyCalculatedMetric(t,
                          Json{{"outputMetricName", "CogMean"}, {"inputMetricName", "COG"}, {"rollingMeanSec", "10"}});
    return 0;
  });
  // unwrapped 170, 190, 170
  expectValues(t.num("AwaMean"), {170, -180, 530.0 / 3});
  // COG unwrapped 359, 361, 359: means 359, 360 (folded to 0), 359.666...
  expectValues(t.num("CogMean"), {359, 0, 359 + 2.0 / 3});
}

TEST(CalculatedColumn, TimeOffsetMissingInputsAndUnknownTypes) {
  LogTable t = secondsTable({{"SOG", {1, 2}}});
  ParseContext context;
  std::string out = stdoutOf([&] {
    // The name Time stands for the index: the offset moves the time stamps and no column of that
    // name is added.
    applyCalculatedMetric(t, Json{{"outputMetricName", "Time"}, {"inputMetricName", "Time"}, {"offset", -2.5}},
                          &context);
    // A missing input and an unknown type are skipped with a warning, not an exception, so one
    // such metric does not stop the others. Column X must not appear.
    applyCalculatedMetric(t, Json{{"outputMetricName", "X"}, {"inputMetricName", "Missing"}}, &context);
    applyCalculatedMetric(t, Json{{"outputMetricName", "X"}, {"type", "cubic"}}, &context);
  });
  EXPECT_EQ(t.index, (std::vector<Nanos>{kT0 - 2500 * kSecond / 1000, kT0 - 1500 * kSecond / 1000}));
  EXPECT_EQ(t.columnNames(), (std::vector<std::string>{"SOG"}));
  EXPECT_EQ(context.columnOrigins["Time"], (Json{{"origins", Json::array({Json{{"column", "Time"}}})}}));
  EXPECT_THAT(out, HasSubstr("Adding time index offset -2.5"));
  EXPECT_THAT(out, HasSubstr("Warning: inputMetricName Missing not in data, skipping"));
  EXPECT_THAT(out, HasSubstr("Warning: calculatedMetric type cubic not supported, skipping"));

  // Settings that cannot be interpreted throw, in contrast to the skipped cases above.
  struct Bad {
    Json metric;
    std::string expected;
  };
  // The offset of 1e12 s would be 1e21 ns, far beyond the roughly 9.2e18 a signed 64-bit count can
  // hold, so it must be refused before it overflows.
  const Bad cases[] = {
      {Json{{"inputMetricName", "SOG"}}, "calculateColumn needs outputMetricName"},
      {Json{{"outputMetricName", "X"}, {"type", "formula"}}, "needs a formula"},
      {Json{{"outputMetricName", "X"}, {"inputMetricName", "SOG"}, {"factor", "two"}}, "factor must be a number"},
      {Json{{"outputMetricName", "X"}, {"inputMetricName", "SOG"}, {"rollingMeanSec", "inf"}},
       "rollingMeanSec must be finite"},
      {Json{{"outputMetricName", "Time"}, {"inputMetricName", "Time"}, {"offset", 1e12}}, "out of range"},
      {Json{{"outputMetricName", "X"}, {"type", "formula"}, {"formula", {"bogus"}}},
       "Formula '[\"bogus\"]' not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(dumpJson(c.metric));
    // No context is passed here, so the failures must arise without one.
    EXPECT_THAT(failureMessageOf([&] { applyCalculatedMetric(t, c.metric); }), HasSubstr(c.expected));
  }
}

TEST(ColumnSteps, DeleteAndKeepDropColumnsTheirOriginsAndEmptiedRows) {
  // Row 1 has a value in SOG but none in TWS or Gap, so it survives just as long as SOG does.
  const LogTable base = secondsTable({{"SOG", {1, 2, 3}}, {"TWS", {5, kNaN, 6}}, {"Gap", {kNaN, kNaN, kNaN}}});
  ProcessState state = withContext({base});
  // Origins are seeded by hand, since no calculation has run that would have recorded them.
  state.parseContext->columnOrigins["SOG"] = Json{{"origins", Json::array()}};
  state.parseContext->columnOrigins["TWS"] = Json{{"origins", Json::array()}};

  // Nothing to delete: the segment stays as it is, all-missing rows included.
  for (const Json& step : {Json{{"deleteColumns", {{"columns", {"Nope"}}}}}, Json{{"deleteColumns", Json::object()}}}) {
    SCOPED_TRACE(dumpJson(step));
    ProcessState same = applyProcessStep(state, step);
    EXPECT_EQ(same.df().index, base.index);
    EXPECT_EQ(same.df().columnNames(), base.columnNames());
  }

  // Unknown names in the list are ignored. Without SOG the middle row holds nothing but missing
  // values and is dropped, while the Gap column stays although it is empty throughout.
  ProcessState deleted = applyProcessStep(state, Json{{"deleteColumns", {{"columns", {"SOG", "Nope"}}}}});
  EXPECT_EQ(deleted.df().columnNames(), (std::vector<std::string>{"TWS", "Gap"}));
  EXPECT_EQ(deleted.df().index, (std::vector<Nanos>{kT0, kT0 + 2 * kSecond}));
  EXPECT_FALSE(deleted.parseContext->columnOrigins.contains("SOG"));

  // The kept columns come out in table order, not in the order requested. SOG has a value in each
  // row, so the three rows remain.
  ProcessState kept = applyProcessStep(withContext({base}), Json{{"keepColumns", {{"columns", {"Gap", "SOG"}}}}});
  EXPECT_EQ(kept.df().columnNames(), (std::vector<std::string>{"SOG", "Gap"}));
  EXPECT_EQ(kept.df().rows(), 3u);
  // Gap alone has no values, so the rows go too.
  ProcessState keptGap = applyProcessStep(withContext({base}), Json{{"keepColumns", {{"columns", {"Gap"}}}}});
  EXPECT_EQ(keptGap.df().rows(), 0u);

  // Deleting without a list is a no-op, but keeping without one is an error, as it could otherwise
  // mean dropping the whole table.
  EXPECT_THAT(failureMessageOf([&] {
                applyProcessStep(state, Json{{"keepColumns", Json::object()}});
              }),
              HasSubstr("keepColumns needs a list of columns"));
  // The check for input data comes before the check of the settings: the empty object also lacks
  // outputMetricName, yet that is not the message.
  EXPECT_EQ(failureMessageOf([&] {
              applyProcessStep(ProcessState(), Json{{"calculateColumn", Json::object()}});
            }),
            "Input data required");
}

TEST(ColumnSteps, TrimKeepsInclusiveRangesAndEmptySegments) {
  // The second segment lies an hour after the first, so a lower bound leaves it whole and an upper
  // bound empties it.
  ProcessState state(
      std::vector<LogTable>{secondsTable({{"SOG", {1, 2, 3, 4}}}), secondsTable({{"SOG", {9}}}, {3600})});
  ProcessState from = applyProcessStep(state, Json{{"trimSegment", {{"from", "2024-06-14T10:15:01Z"}}}});
  // The row exactly at the bound is kept.
  EXPECT_EQ(from.dfs[0].index, (std::vector<Nanos>{kT0 + kSecond, kT0 + 2 * kSecond, kT0 + 3 * kSecond}));
  EXPECT_EQ(from.dfs[1].rows(), 1u);
  // 12:15:02+02:00 is 10:15:02 UTC; a text without zone is UTC.
  ProcessState both = applyProcessStep(
      state, Json{{"trimSegment", {{"from", "2024-06-14 10:15:01"}, {"to", "2024-06-14T12:15:02+02:00"}}}});
  // A segment that loses its rows stays in the list as an empty table, so the positions of the
  // other segments do not shift.
  ASSERT_EQ(both.dfs.size(), 2u);
  EXPECT_EQ(both.dfs[0].index, (std::vector<Nanos>{kT0 + kSecond, kT0 + 2 * kSecond}));
  EXPECT_EQ(both.dfs[1].rows(), 0u);
  // Unlike calculateColumn, trimming accepts a state without segments.
  EXPECT_EQ(applyProcessStep(ProcessState(), Json{{"trimSegment", Json::object()}}).dfs.size(), 0u);
  EXPECT_THAT(failureMessageOf([&] {
                applyProcessStep(state, Json{{"trimSegment", {{"to", "soon"}}}});
              }),
              HasSubstr("trimSegment to is not a date and time: \"soon\""));
}

TEST(ColumnSteps, DerivedColumnsComeFromTheStandardMetrics) {
  // Apparent wind on the beam at 10 kn while sailing at 10 kn: true wind 135 degrees at sqrt(200) kn.
  ProcessState state = withContext({secondsTable({{"AWA", {90, 90}}, {"AWS", {10, 10}}, {"BoatSpeed", {10, 10}}})});
  ProcessState out = testutil::captureStdout([&] {
    return applyProcessStep(state, Json{{"addDerivedColumns", Json::object()}});
  });
  expectValues(out.df().num("TWA"), {135, 135}, 1e-9);
  expectValues(out.df().num("TWS"), {std::sqrt(200.0), std::sqrt(200.0)}, 1e-9);
  EXPECT_EQ(applyProcessStep(ProcessState(), Json{{"addDerivedColumns", Json::object()}}).dfs.size(), 0u);
}

TEST(MovingWindows, TableMeansAndStandardDeviationsLeavePositionsAlone) {
  // Lat stands for a position, Note for text, SOG for a plain number and COG for an angle, which
  // take different paths through the window.
  LogTable t = secondsTable({{"Lat", {50, 51, 52}}, {"SOG", {1, 2, 4}}, {"COG", {350, 10, 30}}});
  t.setText("Note", {"a", "b", "c"});
  applyMovingWindow(t, 2 * kSecond, true);
  EXPECT_EQ(t.columnNames(), (std::vector<std::string>{"Lat", "SOG", "COG", "Note", "SOG_StdDev", "COG_StdDev"}));
  expectValues(t.num("Lat"), {50, 51, 52});
  // The window leaves out the row exactly 2 s back: the last mean is (2 + 4) / 2 = 3, not the mean
  // of the three values.
  expectValues(t.num("SOG"), {1, 1.5, 3});
  // This is the sample deviation, divided by n - 1, so a single value has none. For 1 and 2 the
  // squares sum to 0.5, giving sqrt(0.5).
  expectValues(t.num("SOG_StdDev"), {kNaN, std::sqrt(0.5), std::sqrt(2.0)});
  // COG unwrapped 350, 370, 390: means 350, 360 -> 0, 380 -> 20; deviations of neighbours 20 apart.
  expectValues(t.num("COG"), {350, 0, 20});
  expectValues(t.num("COG_StdDev"), {kNaN, std::sqrt(200.0), std::sqrt(200.0)});
}

TEST(MovingWindows, CourseAlternatingAcrossNorthAveragesNearNorth) {
  NumericData cog;
  for (int i = 0; i < 40; ++i) cog.push_back(i % 2 ? 1 : 359);
  LogTable t = secondsTable({{"COG", cog}});
  NumericData mean = applyMovingWindowSeries(t.series("COG"), "COG", windowNanos(10, "window"));
  // The first window holds 359 alone; later ones hold both sides of north.
  for (double m : mean) EXPECT_LE(std::min(m, 360 - m), 1.0) << m;
  // The ten samples ending at index 20 hold five of 359 and five of 1, which balance exactly on
  // north.
  EXPECT_NEAR(std::min(mean[20], 360 - mean[20]), 0, 1e-9);
}

TEST(MovingWindows, JoinSegmentAveragesTheSecondSourceFirst) {
  ProcessState one(secondsTable({{"SOG", {5, 5, 5}}}));
  const Json wind{{"timeseries",
                   {{"index", {1718360100.0, 1718360101.0, 1718360102.0}},
                    {"columns", {"TWS"}},
                    {"values", {{0.0}, {2.0}, {4.0}}}}}};
  ProcessState joined = applyProcessStep(one, Json{{"joinSegment", {{"source", wind}, {"rollingMeanSec", 2}}}});
  // Window means of 0, 2, 4 are 0, (0 + 2) / 2 = 1 and (2 + 4) / 2 = 3, which shows the averaging
  // applied to the joined source.
  expectValues(joined.df().num("TWS"), {0, 1, 3});
  EXPECT_THAT(failureMessageOf([&] {
                // This length is positive but far below one nanosecond, so no usable window
                // remains and it must be refused.
                applyProcessStep(one, Json{{"joinSegment", {{"source", wind}, {"rollingMeanSec", 1e-12}}}});
              }),
              HasSubstr("joinSegment rollingMeanSec must be a finite, positive number of seconds"));
  EXPECT_THAT(failureMessageOf([&] {
                applyProcessStep(one, Json{{"joinSegment", {{"source", wind}, {"rollingMeanSec", "nan"}}}});
              }),
              HasSubstr("joinSegment rollingMeanSec must be finite: \"nan\""));
}

TEST(Integrals, RunningSumSkipsLongGapsAndMissingValues) {
  // Constant 2 at 1 Hz, then a 20 s gap.
  LogTable t = secondsTable({{"V", {2, 2, 2, 2, 2, 2, 2}}}, {0, 1, 2, 3, 23, 24, 25});
  // One-second steps add 2 each. The 20 s step exceeds the 10 s limit and adds nothing, so the sum
  // stays at 6 and then resumes.
  expectValues(integrateRolling(t.series("V"), 10 * kSecond), {0, 2, 4, 6, 6, 8, 10});
  // Without a limit the gap counts as well: 2 * 20 = 40 takes the sum from 6 to 46.
  expectValues(integrateRolling(t.series("V"), std::nullopt), {0, 2, 4, 6, 46, 48, 50});
  LogTable gappy = secondsTable({{"V", {2, kNaN, 2, 2}}});
  // Both steps touching the missing value add nothing, so the sum first grows between the last two
  // rows.
  expectValues(integrateRolling(gappy.series("V"), std::nullopt), {0, 0, 0, 2});

  EXPECT_DOUBLE_EQ(integrate(t.series("V")), 50);
  // The gap splits the series into a 3 s chunk worth 6 and a 2 s chunk worth 4.
  EXPECT_DOUBLE_EQ(integrateChunked(t.series("V"), 10 * kSecond), 6 + 4);
  // The third argument is a minimum chunk length: the 3 s chunk just meets it and the 2 s chunk is
  // left out.
  EXPECT_DOUBLE_EQ(integrateChunked(t.series("V"), 10 * kSecond, 3 * kSecond), 6);
  // The plain integral lets a missing value through to the result, where the running sum steps
  // over it.
  EXPECT_TRUE(std::isnan(integrate(gappy.series("V"))));
}

}  // namespace
}  // namespace wakelore::process
