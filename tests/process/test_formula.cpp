// The formula evaluator: one table of formula nodes over a small fixture with
// the values (or failure) each must give, worked out by hand, and the
// behaviours a table row cannot show (columns read, stamps of series results,
// nesting limits).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <optional>

#include "../core/table_expect.h"
#include "wakelore/core/errors.h"
#include "wakelore/process/formula.h"

namespace wakelore::process {
namespace {

using ::testing::HasSubstr;
using testutil::expectValues;

constexpr Nanos kSecond = kNanosPerSecond;
// The series literals in the cases are written against this time: 10:15:01Z is the row at 1 s and
// 10:15:04Z the row at 4 s.
constexpr Nanos kT0 = 1718360100LL * kSecond;  // 2024-06-14 10:15:00 UTC

// Rows at 0, 1, 2, 4 and 5 s: one gap of two seconds.
LogTable fixture() {
  LogTable t;
  for (int s : {0, 1, 2, 4, 5}) t.index.push_back(kT0 + s * kSecond);
  // A is missing at 2 s and B at 4 s, so a case on both shows each side missing in turn. The AWA
  // values cover port, starboard, nearly astern (-175) and nearly ahead (5), and H crosses north
  // in both directions.
  t.columns = {
      {"A", NumericData{1, 2, kNaN, 4, 5}},
      {"B", NumericData{3, 3, 3, kNaN, -2}},
      {"C", NumericData{0, 2, 6, 10, 11}},
      {"AWA", NumericData{-45, 45, -175, 5, 120}},
      {"H", NumericData{350, 10, 30, 340, 20}},
      {"TWD", NumericData{270, 90, 0, 180, 45}},
      {"Txt", TextData{"1.5", std::nullopt, "x", "4", "-1"}},
  };
  return t;
}

// A case expects either a plain number, and then rows stays empty, or a series compared row by
// row. True/false results are series too, with 1 and 0 as their values and the boolean flag set.
struct Case {
  Json node;
  NumericData rows;                             // the result on the fixture's stamps (exact stamp matches)
  std::optional<double> number = std::nullopt;  // a plain number instead
  bool boolean = false;                         // a true/false result
};

constexpr double N = kNaN;

// Result stamps that match no row are dropped, and rows without a result stamp become NaN. A
// missing row therefore looks like a missing value here, which is why
// SeriesResultsKeepTheirOwnStamps checks the stamps themselves. The value must be a series, since
// its index is dereferenced.
NumericData onFixture(const LogTable& t, const CalcValue& v) {
  NumericData out(t.rows(), kNaN);
  for (std::size_t i = 0; i < v.index->size(); ++i)
    for (std::size_t r = 0; r < t.rows(); ++r)
      if ((*v.index)[i] == t.index[r]) out[r] = v.values[i];
  return out;
}

TEST(Formula, EveryCommandGivesItsValues) {
  // The second time has an offset: 12:15:04+02:00 is 10:15:04Z, the row at 4 s. Interpolating at 2
  // s gives 7 + (13 - 7) / 3 = 9, and rows outside the two points stay missing.
  const Json seriesPts = Json::array({"series", "2024-06-14T10:15:01Z", 7, "2024-06-14T12:15:04+02:00", 13});
  // From 350 to 10 the short way leads over north, 20 degrees in 3 s, so the row at 2 s is 350 +
  // 20/3 and not a value near 237.
  const Json bearings = Json::array({"series", "2024-06-14T10:15:01Z", 350, "2024-06-14T10:15:04Z", 10});
  // Thirds come from 1/3 in the division and from the 3 s between A's valid values at 1 s and 4 s.
  // For example, shiftsec by 1 at the 4 s row reads A at 3 s: 2 + 2 * 2/3 = 2 + 4/3.
  const double third = 1.0 / 3;
  // Gradient counts rows, not seconds: for C at 4 s it is (11 - 6) / 2 = 2.5, while deltapersec
  // divides by time, (10 - 6) / 2 s = 2. Integrate adds trapezoids, so the step from 2 s to 4 s
  // adds (6 + 10) / 2 * 2 = 16, or nothing when the gap limit is 1.5 s. The rolling mean of AWA
  // averages unwrapped angles, (365 + 480) / 2 = 422.5, and wraps the result to 62.5. The arctan2
  // command takes the cosine part first, the reverse of the C function.
  const Case cases[] = {
      // arithmetic; series meet by stamp, missing values propagate
      {{"+", "A", "B"}, {4, 5, N, N, 3}},
      {{"-", "A"}, {-1, -2, N, -4, -5}},
      {{"-", "A", 1}, {0, 1, N, 3, 4}},
      {{"*", "A", 2}, {2, 4, N, 8, 10}},
      {{"/", "A", "B"}, {third, 2 * third, N, N, -2.5}},
      {{"*", 2, true}, {}, 2},
      {{"+", "Txt", 1}, {2.5, N, N, 5, 0}},
      {{"*", "Nope", 2}, {N, N, N, N, N}},
      // comparisons: false against a missing value, except "!="
      {{"<", "A", "B"}, {1, 1, 0, 0, 0}, std::nullopt, true},
      {{"!=", "A", "B"}, {1, 1, 1, 1, 1}, std::nullopt, true},
      {{"==", "B", 3}, {1, 1, 1, 0, 0}, std::nullopt, true},
      {{">=", "C", 6}, {0, 0, 1, 1, 1}, std::nullopt, true},
      {{"<=", "C", 6}, {1, 1, 1, 0, 0}, std::nullopt, true},
      {{"&", {"<", "A", 3}, {"==", "B", 3}}, {1, 1, 0, 0, 0}, std::nullopt, true},
      {{"|", {">", "A", 4}, {"==", "B", 3}}, {1, 1, 1, 0, 1}, std::nullopt, true},
      {{"!", {"==", "B", 3}}, {0, 0, 0, 1, 1}, std::nullopt, true},
      {{"&", true, {">", "C", 5}}, {0, 0, 1, 1, 1}, std::nullopt, true},
      // functions
      {{"abs", "B"}, {3, 3, 3, N, 2}},
      {{"ABS", -2}, {}, 2},
      {{"mod", "A", 3}, {1, 2, N, 1, 2}},
      {{"mod", -7, 3}, {}, 2},
      {{"Mod", 7, -3}, {}, -2},
      {{"min", "A", "B"}, {1, 2, 3, 4, -2}},
      {{"max", "A", "B"}, {3, 3, 3, 4, 5}},
      {{"sin", 30}, {}, 0.5},
      {{"cos", 60}, {}, 0.5},
      {{"arctan2", {"cos", "TWD"}, {"sin", "TWD"}}, {-90, 90, 0, 180, 45}},
      // tacks from AWA: port strictly between -170 and -10, starboard between 10 and 170
      {{"filterport", "A"}, {1, N, N, N, N}},
      {{"filterStbd", "A"}, {N, 2, N, N, 5}},
      {{"filterport", 7}, {7, N, N, N, N}},
      {{"selectportstbd", "A", "B"}, {1, 3, N, N, -2}},
      {{"coalesce", "A", "B"}, {1, 2, 3, 4, 5}},
      {{"coalesce", "A", 0}, {1, 2, 0, 4, 5}},
      // row-wise
      {{"gradient", "C"}, {2, 3, 4, 2.5, 1}},
      {{"gradient", "A"}, {1, N, 1, N, 1}},
      {{"shift", "A", 1}, {N, 1, 2, N, 4}},
      {{"shift", "A", -2}, {N, 4, 5, N, N}},
      {{"shift", "A", 9}, {N, N, N, N, N}},
      {{"unwrap", "H"}, {350, 370, 390, 340, 380}},
      {{"makeAbsoluteAngleContinuous", "H"}, {350, 370, 390, 340, 380}},
      {{"unwrap", "H", 100}, {350, 310, 330, 340, 320}},
      // time-wise: A(t - 1 s) interpolated in time between valid values, ends held
      {{"shiftsec", "A", 1}, {1, 1, 2, 2 + 4 * third, 4}},
      {{"deltasec", "A", 1}, {0, 1, N, 2 * third, 1}},
      {{"deltapersec", "C"}, {N, 2, 4, 2, 1}},
      // windows (t - w, t]
      {{"rollingmean", "C", 2}, {0, 1, 4, 10, 10.5}},
      {{"rollingsum", "C", 2}, {0, 2, 8, 10, 21}},
      {{"rollingmean", "A", 2}, {1, 1.5, 2, 4, 4.5}},
      // AWA unwrapped: -45, 45, 185, 365, 480 (the step of exactly 180 is kept)
      {{"rollingmean", "AWA", 1.5}, {-45, 0, 115, 5, 62.5}},
      // running integrals: the 2 s step counts unless the gap limit is under 2 s
      {{"integrate", "C"}, {0, 1, 5, 21, 31.5}},
      {{"integrate", "C", 1.5}, {0, 1, 5, 5, 15.5}},
      {{"integrate", "A"}, {0, 1.5, 1.5, 1.5, 6}},
      // selection and placement
      {{"filter", "C", {">", "C", 5}}, {N, N, 6, 10, 11}},
      {seriesPts, {N, 7, N, 13, N}},
      {{"interpolated", seriesPts}, {N, 7, 9, 13, N}},
      {{"interpolatedbearing", bearings}, {N, 350, 350 + 20 * third, 10, N}},
      {{"+", "C", {"series", "2024-06-14T10:15:01Z", 100, "2024-06-14T10:15:03Z", 200}}, {N, 102, N, N, N}},
      // wind: at rest the true wind is the apparent wind
      {{"twa", "AWA", 10, 0}, {-45, 45, -175, 5, 120}},
      {{"tws", 90, 10, 10}, {}, std::sqrt(200.0)},
      {{"twa", 90, 10, 10}, {}, 135},
      {{"awa", 135, std::sqrt(200.0), 10}, {}, 90},
      {{"aws", 135, std::sqrt(200.0), 10}, {}, 10},
  };
  const LogTable t = fixture();
  for (const auto& c : cases) {
    SCOPED_TRACE(dumpJson(c.node));
    CalcValue v = processCalcNode(t, c.node);
    if (c.number) {
      // A failed ASSERT ends the whole test, so the later cases do not run; the EXPECT checks let
      // the loop go on.
      ASSERT_TRUE(v.isNumber());
      EXPECT_NEAR(v.number, *c.number, 1e-9);
      continue;
    }
    // This has to come before onFixture, which reads the index of a series result.
    ASSERT_FALSE(v.isNumber());
    EXPECT_EQ(v.boolean, c.boolean);
    expectValues(onFixture(t, v), c.rows, 1e-9);
  }
}

// Each expected text is matched as a part of the message. For a bad inner node the message quotes
// that node and not the formula around it, as with the null inside the sum.
TEST(Formula, FailuresNameTheNode) {
  struct Failure {
    Json node;
    std::string expected;
  };
  // Several rows rest on arithmetic. Just one value of C exceeds 10, so the filtered gradient has
  // a single row. A window of 1e-10 s is less than one nanosecond, the unit of the stamps. A shift
  // of 1e12 s is 1e21 ns, beyond a 64-bit count. Dividing the plain numbers 1/0 and 0/0 does not
  // fail by itself; the check on the argument that receives the result reports it.
  const Failure cases[] = {
      {{"foo", 1}, "Formula '[\"foo\", 1]' not supported"},
      {{"+", 1}, "Formula '[\"+\", 1]' not supported"},
      {{"abs", 1, 2}, "not supported"},
      {{"ABS"}, "not supported"},
      {Json::array(), "Formula '[]' not supported"},
      {{1, 2}, "not supported"},
      {Json{{"a", 1}}, "Formula '{\"a\": 1}' not supported"},
      {Json(nullptr), "Formula 'null' not supported"},
      {{"+", 1, Json(nullptr)}, "Formula 'null' not supported"},
      {{"series", "2024-06-14T10:15:01Z", 1, "2024-06-14T10:15:02Z"}, "not supported"},
      {{"series", "2024-06-14T10:15:01Z", 1, "2024-06-14T10:15:02Z", 2, "2024-06-14T10:15:03Z"},
       "pairs of time and value"},
      {{"series", "yesterday", 1, "2024-06-14T10:15:02Z", 2}, "'yesterday' is not a date and time"},
      {{"series", "2024-06-14T10:15:01Z", "A", "2024-06-14T10:15:02Z", 2}, "values must be numbers"},
      {{"series", "2024-06-14T10:15:01Z", 1, "2024-06-14T10:15:01Z", 2}, "two values at one time"},
      {{"coalesce", 1, "A"}, "first argument of coalesce must be a series"},
      {{"&", "A", {">", "B", 1}}, "logical operators need true/false values"},
      {{"!", 1}, "logical operators need true/false values"},
      {{"filter", "A", "B"}, "logical operators need true/false values"},
      {{"gradient", {"filter", "C", {">", "C", 10}}}, "gradient needs at least two rows"},
      // windows, gaps and periods must be finite and positive; shifts finite and whole
      {{"rollingmean", "C", 0}, "Formula '[\"rollingmean\", \"C\", 0]': the window must be a finite, positive"},
      {{"rollingsum", "C", -5}, "the window must be a finite, positive"},
      {{"rollingmean", "C", 1e-10}, "the window must be a finite, positive"},
      {{"rollingmean", "C", "C"}, "the window must be a number, not a series"},
      {{"rollingmean", "C", {"/", 1, 0}}, "the window must be finite"},
      {{"integrate", "C", 0}, "the maximum gap must be a finite, positive"},
      {{"unwrap", "H", -360}, "the period must be positive"},
      {{"shift", "A", 1.5}, "the number of rows must be a whole number"},
      {{"shift", "A", {"/", 1, 0}}, "the number of rows must be finite"},
      {{"shiftsec", "A", 1e12}, "the shift in seconds is out of range"},
      {{"deltasec", "A", {"/", 0, 0}}, "the shift in seconds must be finite"},
  };
  const LogTable t = fixture();
  for (const auto& c : cases) {
    SCOPED_TRACE(dumpJson(c.node));
    try {
      processCalcNode(t, c.node);
      // Reached when nothing was thrown. ADD_FAILURE records this and lets the remaining cases
      // run.
      ADD_FAILURE() << "no failure";
    } catch (const WakeloreError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.expected));
    }
  }
}

TEST(Formula, ColumnsReadAreRecordedInOrderOfReading) {
  CalcContext context;
  processCalcNode(fixture(), Json{"+", {"arctan2", {"cos", "A"}, {"sin", "B"}}, {"*", "Nope", "A"}}, &context);
  // arctan2 evaluates its sine part first
  EXPECT_EQ(context.accessedColumns, (std::vector<std::string>{"B", "A", "Nope", "A"}));
}

TEST(Formula, SeriesResultsKeepTheirOwnStamps) {
  const LogTable t = fixture();
  CalcValue kept = processCalcNode(t, Json{"filter", "C", {">", "C", 5}});
  // The filter removes rows instead of blanking them: the stamps at 0 s and 1 s are gone, not kept
  // with NaN.
  EXPECT_EQ(*kept.index, (std::vector<Nanos>{kT0 + 2 * kSecond, kT0 + 4 * kSecond, kT0 + 5 * kSecond}));
  // Two series on different stamps meet on the union of both.
  CalcValue sum = processCalcNode(t, Json{"+", "C", {"series", "2024-06-14T10:15:03Z", 1, "2024-06-14T10:15:09Z", 2}});
  // The five fixture stamps and the new ones at 3 s and 9 s make seven.
  EXPECT_EQ(sum.index->size(), 7u);
  // Points given out of order come back in time order.
  CalcValue pts = processCalcNode(t, Json{"series", "2024-06-14T10:15:09Z", 2, "2024-06-14T10:15:03Z", 1});
  EXPECT_EQ(*pts.index, (std::vector<Nanos>{kT0 + 3 * kSecond, kT0 + 9 * kSecond}));
  // The values must move together with their stamps when the points are sorted, so the 1 given
  // last comes first.
  expectValues(pts.values, {1, 2});
}

TEST(Formula, NestingIsBounded) {
  Json deep = "A";
  // This wraps the column name in exactly as many abs nodes as the limit allows, which must still
  // evaluate. The one added below is the first that is too deep, so the pair pins the limit from
  // both sides.
  for (int i = 0; i < kMaxFormulaDepth; ++i) deep = Json::array({"abs", deep});
  EXPECT_NO_THROW(processCalcNode(fixture(), deep));
  deep = Json::array({"abs", deep});
  try {
    processCalcNode(fixture(), deep);
    ADD_FAILURE() << "no failure";
  } catch (const WakeloreError& e) {
    EXPECT_THAT(e.what(), HasSubstr("Formula nested deeper than 100 levels"));
  }
}

}  // namespace
}  // namespace wakelore::process
