/*
 * Checks the table and series operations of tableops.h, first on small tables whose results are
 * worked out by hand, then on columns long enough to be shared among threads. Missing numbers are
 * NaN and missing texts std::nullopt; as NaN never equals itself, lists of numbers that may hold
 * it go through expectValues instead of EXPECT_EQ. The last three tests switch WAKELORE_THREADS
 * between runs, so each holds a ThreadsSettingKept to keep its setting from reaching other tests.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <cstdlib>
#include <string>
#include <vector>

#include "wakelore/core/tableops.h"

#include "core/table_expect.h"

using namespace wakelore;
using wakelore::testutil::expectValues;

namespace {

// Puts WAKELORE_THREADS back as it was when the scope closes.
class ThreadsSettingKept {
 public:
  ThreadsSettingKept() : had_(std::getenv("WAKELORE_THREADS") != nullptr) {
    // Copied into a string, as the pointer from getenv need not survive the setenv calls that
    // follow.
    if (had_) value_ = std::getenv("WAKELORE_THREADS");
  }
  // Runs on an early return or an exception as well, so a failed assertion does not leave the
  // changed setting behind.
  ~ThreadsSettingKept() {
    if (had_)
      ::setenv("WAKELORE_THREADS", value_.c_str(), 1);
    else
      ::unsetenv("WAKELORE_THREADS");
  }
  // A copy would write the old setting back at the end of its own, shorter life, while the test
  // still relies on the new one.
  ThreadsSettingKept(const ThreadsSettingKept&) = delete;
  ThreadsSettingKept& operator=(const ThreadsSettingKept&) = delete;

 private:
  // Kept apart from value_, because a variable that was not set and one set to an empty string
  // must be restored differently.
  bool had_;
  std::string value_;
};

constexpr Nanos S = kNanosPerSecond;

const double N = kNaN;
constexpr auto Both = LimitDirection::Both;
constexpr auto Forward = LimitDirection::Forward;

// The defaults fill as much as possible: no limit on the length of a fill, from both sides, inside
// and outside the valid values, weighted by time.
InterpolateOptions opts(std::optional<std::size_t> limit = {}, LimitDirection direction = Both,
                        LimitArea area = LimitArea::None, bool byTime = true) {
  InterpolateOptions o;
  o.limit = limit;
  o.direction = direction;
  o.area = area;
  o.byTime = byTime;
  return o;
}

}  // namespace

// Between the two valid stamps the line climbs 90 in 9 s, so 2, 3 and 4 s give 20, 30 and 40. By
// row position the same 90 is spread over four rows, 22.5 each: 32.5, 55, 77.5. Outside the valid
// values nothing is extrapolated; the nearest one is held. A limit counts rows from the valid
// value on the side the fill comes from: with limit 1 from both sides, rows 2 and 4 are filled and
// row 3 stays missing.
TEST(Interpolate, LimitsDirectionsAndAreas) {
  // Stamps 0, 1, 2, 3, 4, 10, 11 s; valid at 1 s (10) and 10 s (100).
  std::vector<Nanos> idx = {0, S, 2 * S, 3 * S, 4 * S, 10 * S, 11 * S};
  const NumericData base = {N, 10, N, N, N, 100, N};
  struct Case {
    const char* what;
    InterpolateOptions opts;
    NumericData want;
  };
  const Case cases[] = {
      {"both, no limit", opts(), {10, 10, 20, 30, 40, 100, 100}},
      {"inside", opts({}, Both, LimitArea::Inside), {N, 10, 20, 30, 40, 100, N}},
      {"outside", opts({}, Both, LimitArea::Outside), {10, 10, N, N, N, 100, 100}},
      {"forward", opts({}, Forward), {N, 10, 20, 30, 40, 100, 100}},
      {"backward", opts({}, LimitDirection::Backward), {10, 10, 20, 30, 40, 100, N}},
      {"forward limit 2", opts(2, Forward), {N, 10, 20, 30, N, 100, 100}},
      {"both limit 1 inside", opts(1, Both, LimitArea::Inside), {N, 10, 20, N, 40, 100, N}},
      {"by row position", opts({}, Both, LimitArea::None, false), {10, 10, 32.5, 55, 77.5, 100, 100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The values are filled in place, so each case needs a fresh copy of the base.
    NumericData v = base;
    interpolateValues(idx, v, c.opts);
    expectValues(v, c.want);
  }
  // Without a single valid value there is nothing to fill from, and the column stays as it was.
  NumericData allMissing = {N, N};
  interpolateValues(std::vector<Nanos>{0, 1}, allMissing);
  expectValues(allMissing, {N, N});
  // One value against seven stamps: a length mismatch must throw.
  NumericData wrong = {1};
  EXPECT_THROW(interpolateValues(idx, wrong), std::invalid_argument);
}

// The gap after 1 is three rows long, so limit 2 leaves its last row missing. The leading gap
// stays, having no earlier value to carry. Text columns follow the same rule.
TEST(ForwardFill, LimitAndText) {
  NumericData v = {N, 1, N, N, N, 2, N};
  forwardFill(v, 2);
  expectValues(v, {N, 1, 1, 1, N, 2, 2});
  Column text("E", TextData{std::string("a"), std::nullopt, std::nullopt});
  forwardFill(text, 1);
  EXPECT_EQ(text.texts(), (TextData{std::string("a"), std::string("a"), std::nullopt}));
}

// Stamps that repeat are paired in order: 2 s occurs twice in the first table and once in the
// second, so the second's 20 goes to the first of the two rows and the other gets a missing value.
// The attributes come from the first table.
TEST(JoinOuter, UnionOfStampsKeepsOrderAndRepeats) {
  LogTable a;
  a.index = {0, 2 * S, 2 * S};
  a.set("A", {0, 2, 3});
  a.attrs.name = "first";
  LogTable b;
  b.index = {S, 2 * S, 5 * S};
  b.set("A", {10, 20, 50});
  b.setText("E", {std::string("x"), std::nullopt, std::string("z")});
  b.attrs.name = "second";
  LogTable j = joinOuter(a, b);
  EXPECT_EQ(j.index, (std::vector<Nanos>{0, S, 2 * S, 2 * S, 5 * S}));
  ASSERT_EQ(j.cols(), 3u);
  // Both columns named A survive the join, so a name no longer picks out one of them and the
  // checks below go by position.
  EXPECT_EQ(j.columnNames(), (std::vector<std::string>{"A", "A", "E"}));
  expectValues(j.columns[0].numbers(), {0, N, 2, 3, N});
  expectValues(j.columns[1].numbers(), {N, 10, 20, N, 50});
  EXPECT_EQ(j.columns[2].texts(), (TextData{std::nullopt, std::string("x"), std::nullopt, std::nullopt, std::string("z")}));
  EXPECT_EQ(j.attrs.name, "first");
  LogTable unsorted;
  unsorted.index = {2, 1};
  EXPECT_THROW(joinOuter(a, unsorted), std::invalid_argument);
}

// Rows are appended in the order of the tables, and columns are listed as first met. Where a table
// lacks a column its rows are missing. K is numeric in one table and text in the other, so it
// becomes text: 1.5 turns into "1.5" and NaN into a missing text, not the word "nan".
TEST(StackRows, UnitesColumnsAndMixesKinds) {
  LogTable a;
  a.index = {0, S};
  a.set("A", {1, 2});
  a.set("K", {1.5, N});
  LogTable b;
  b.index = {5 * S};
  b.set("B", {7});
  b.setText("K", {std::string("t")});
  const LogTable* both[] = {&a, &b};
  LogTable s = stackRows(both);
  EXPECT_EQ(s.index, (std::vector<Nanos>{0, S, 5 * S}));
  EXPECT_EQ(s.columnNames(), (std::vector<std::string>{"A", "K", "B"}));
  expectValues(s.num("A"), {1, 2, N});
  expectValues(s.num("B"), {N, N, 7});
  EXPECT_EQ(*s.textOrNull("K"), (TextData{std::string("1.5"), std::nullopt, std::string("t")}));
}

// Values move only to stamps that match exactly: 1 and 5 have no source and stay missing, and the
// value at 0 is dropped as the target lacks that stamp. The union lists the shared stamps 2 and 4
// once.
TEST(PlaceAndUnion, ExactMatchesOnly) {
  std::vector<Nanos> idx = {0, 2, 4};
  NumericData v = {0, 2, 4};
  std::vector<Nanos> to = {1, 2, 4, 5};
  expectValues(placeOnIndex(idx, v, to), {N, 2, 4, N});
  EXPECT_EQ(unionIndex(idx, to), (std::vector<Nanos>{0, 1, 2, 4, 5}));
}

TEST(Lookups, AsofAndNearest) {
  std::vector<Nanos> idx = {0, 10, 20};
  NumericData v = {1, N, 3};
  EXPECT_EQ(asofPosition(idx, -1), -1);
  EXPECT_EQ(asofPosition(idx, 10), 1);
  // The position looks at stamps alone, so it lands on the row at 10 although its value is
  // missing; asofValue below steps further back, to the 1 at stamp 0.
  EXPECT_EQ(asofPosition(idx, 15), 1);
  EXPECT_EQ(asofValue({idx, v}, 15), 1);  // the missing value at 10 is skipped
  EXPECT_TRUE(std::isnan(asofValue({idx, v}, -5)));
  EXPECT_EQ(nearestPosition(idx, 5, 100), 1);   // halfway: the later stamp
  EXPECT_EQ(nearestPosition(idx, 4, 100), 0);
  EXPECT_EQ(nearestPosition(idx, 26, 5), -1);
  EXPECT_EQ(nearestPosition(idx, 25, 5), 2);    // tolerance inclusive
  EXPECT_EQ(nearestPosition(idx, kNaT, 5), -1);  // no overflow at the extremes
  std::vector<Nanos> targets = {25, -3, 10};
  // The targets need not be sorted; the answers come in the targets' order.
  EXPECT_EQ(asofPositions(idx, targets), (std::vector<std::ptrdiff_t>{2, -1, 1}));
}

// The left edge of a window is open: at 4 s the trailing window (2, 4] leaves out the stamp at 2
// s. Std divides by n - 1, so 1 and 2 give the root of 0.5 and a single value gives a missing
// result.
TEST(Windows, TimeWindowsTrailingAndCentred) {
  // Stamps 0, 1, 2, 4, 5 s; a missing value at 2 s.
  std::vector<Nanos> idx = {0, S, 2 * S, 4 * S, 5 * S};
  NumericData v = {1, 2, N, 4, 8};
  SeriesView s{idx, v};
  // Trailing 2 s: (t - 2, t].
  expectValues(rollingTime(s, 2 * S, WindowStat::Mean), {1, 1.5, 2, 4, 6});
  expectValues(rollingTime(s, 2 * S, WindowStat::Sum), {1, 3, 2, 4, 12});
  expectValues(rollingTime(s, 2 * S, WindowStat::Max), {1, 2, 2, 4, 8});
  expectValues(rollingTime(s, 2 * S, WindowStat::Count), {1, 2, 1, 1, 2});
  expectValues(rollingTime(s, 2 * S, WindowStat::Std), {N, std::sqrt(0.5), N, N, std::sqrt(8.0)});
  // The minimum of 2 counts valid values, not rows: at 2 s the window holds two rows but one valid
  // value, so the result is missing.
  expectValues(rollingTime(s, 2 * S, WindowStat::Mean, WindowAlign::Trailing, 2), {N, 1.5, N, N, 6});
  // Centred 4 s: (t - 2, t + 2].
  expectValues(rollingTime(s, 4 * S, WindowStat::Median, WindowAlign::Centered), {1.5, 1.5, 3, 6, 6});
  expectValues(rollingTime(s, 4 * S, WindowStat::Min, WindowAlign::Centered), {1, 1, 2, 4, 4});
}

// Each window is computed again from its own slice and compared with the rolling result, for each
// statistic. Windows are cut at the ends of the column: row 0 sees rows 0 to 3, where row 3 is
// missing, leaving exactly the three valid values that minPeriods asks for.
TEST(Windows, RowWindowsAgainstDirectComputation) {
  NumericData v;
  for (int i = 0; i < 50; ++i) v.push_back(i % 7 == 3 ? N : std::sin(i * 1.7) * 10 + (i % 5));
  const std::size_t before = 4, after = 3, minPeriods = 3;
  for (WindowStat stat : {WindowStat::Mean, WindowStat::Sum, WindowStat::Std, WindowStat::Max, WindowStat::Min,
                          WindowStat::Median, WindowStat::Count}) {
    NumericData got = rollingRows(v, before, after, stat, minPeriods);
    for (std::size_t i = 0; i < v.size(); ++i) {
      // The indexes are unsigned, so i - before would wrap round for the first rows without the
      // test. The end is exclusive, hence the + 1.
      std::size_t b = i >= before ? i - before : 0, e = std::min(v.size(), i + after + 1);
      std::span<const double> w(v.data() + b, e - b);
      double want;
      if (countValid(w) < minPeriods) {
        want = N;
      } else {
        switch (stat) {
          case WindowStat::Mean: want = nanMean(w); break;
          case WindowStat::Sum: want = nanSum(w); break;
          case WindowStat::Std: want = nanStd(w); break;
          case WindowStat::Max: want = nanMax(w); break;
          case WindowStat::Min: want = nanMin(w); break;
          case WindowStat::Median: want = median(w); break;
          default: want = static_cast<double>(countValid(w));
        }
      }
      if (std::isnan(want))
        EXPECT_TRUE(std::isnan(got[i])) << static_cast<int>(stat) << " row " << i;
      else
        EXPECT_NEAR(got[i], want, 1e-9) << static_cast<int>(stat) << " row " << i;
    }
  }
}

// The rank is q times (n - 1) over the sorted valid values 1, 2, 3, 4, with a straight line
// between neighbours: 0.2 gives rank 0.6 and so 1.6, and 0.98 gives rank 2.94 and so 3.94. With no
// valid value the sum is 0, but the mean and the quantile are missing.
TEST(Statistics, QuantilesSkipMissing) {
  NumericData v = {N, 4, 1, 3, 2, N};
  EXPECT_DOUBLE_EQ(quantile(v, 0.0), 1);
  EXPECT_DOUBLE_EQ(quantile(v, 0.2), 1.6);
  EXPECT_DOUBLE_EQ(quantile(v, 0.5), 2.5);
  EXPECT_DOUBLE_EQ(quantile(v, 0.98), 3.94);
  EXPECT_DOUBLE_EQ(quantile(v, 1.0), 4);
  EXPECT_DOUBLE_EQ(median(NumericData{5}), 5);
  EXPECT_TRUE(std::isnan(quantile(NumericData{N, N}, 0.5)));
  EXPECT_DOUBLE_EQ(nanStd(v), std::sqrt(5.0 / 3.0));
  EXPECT_DOUBLE_EQ(nanSum(NumericData{N}), 0);
  EXPECT_TRUE(std::isnan(nanMean(NumericData{N})));
}

TEST(MasksAndSlices, FilterTakeSlice) {
  LogTable t;
  t.index = {0, S, 2 * S, 3 * S};
  t.set("A", {0, 1, N, 3});
  t.setText("E", {std::string("a"), std::nullopt, std::nullopt, std::string("d")});
  t.attrs.avoidJoin = true;
  RowMask keep = {1, 0, 1, 1};
  LogTable f = filterRows(t, keep);
  EXPECT_EQ(f.index, (std::vector<Nanos>{0, 2 * S, 3 * S}));
  EXPECT_TRUE(f.attrs.avoidJoin);
  LogTable g = t;
  // Returns how many rows were removed, not how many stay: one of four here.
  EXPECT_EQ(filterRowsInPlace(g, keep), 1u);
  EXPECT_EQ(g.index, f.index);
  expectValues(g.num("A"), {0, N, 3});
  EXPECT_EQ(*g.textOrNull("E"), (TextData{std::string("a"), std::nullopt, std::string("d")}));
  EXPECT_EQ(*g.textOrNull("E"), *f.textOrNull("E"));
  std::vector<std::size_t> rows = {3, 0};
  EXPECT_EQ(takeRows(t, rows).num("A"), (NumericData{3, 0}));
  // An end beyond the table is cut to its length, leaving rows 1 to 3.
  EXPECT_EQ(sliceRows(t, 1, 99).rows(), 3u);
  LogTable w = sliceTime(t, S, 2 * S);
  // Both ends of a time slice are included, a missing bound leaves that side open, and a start
  // after the end gives an empty table.
  EXPECT_EQ(w.index, (std::vector<Nanos>{S, 2 * S}));
  EXPECT_EQ(sliceTime(t, std::nullopt, S).rows(), 2u);
  EXPECT_EQ(sliceTime(t, 5 * S, S).rows(), 0u);
  // A row counts only when each of its columns is missing: row 1 lacks its text but has a number,
  // while row 2 has neither.
  EXPECT_EQ(rowsAllMissing(t), (RowMask{0, 0, 1, 0}));
  RowMask shortMask = {1};
  EXPECT_THROW(filterRows(t, shortMask), std::invalid_argument);
}

// Minimum and maximum of long columns are found a range per core and must
// give what one pass gives: NaN left out, and of equal extremes (0 and -0)
// the first, wherever the ranges are cut and however many there are.
TEST(NanExtremes, SameOnAnyNumberOfCores) {
  std::vector<double> v(1'000'003, 5.0);
  // The gaps go in before the marked values, because 999'999 is a multiple of 7 and its 9.5 would
  // otherwise be overwritten.
  for (std::size_t i = 0; i < v.size(); i += 7) v[i] = kNaN;
  v[3] = 0.0;          // in the first range
  v[900'001] = -0.0;   // equal to it, in a later range
  v[12] = 9.5;
  v[999'999] = 9.5;
  v[500'000] = 9.5;
  // It needs a name: an unnamed temporary would be destroyed at once, before the loop changes the
  // setting.
  const ThreadsSettingKept kept;
  for (const char* threads : {"1", "3", "16"}) {
    SCOPED_TRACE(threads);
    ::setenv("WAKELORE_THREADS", threads, 1);
    // 0.0 and -0.0 compare equal, so only the sign bit shows which of the two was returned.
    EXPECT_FALSE(std::signbit(nanMin(v)));
    EXPECT_EQ(nanMin(v), 0.0);
    EXPECT_EQ(nanMax(v), 9.5);
    // With the signs swapped the first zero is the negative one, so a minimum that simply
    // preferred one sign would fail here or above.
    std::vector<double> flipped = v;
    flipped[3] = -0.0;
    flipped[900'001] = 0.0;
    EXPECT_TRUE(std::signbit(nanMin(flipped)));
    EXPECT_TRUE(std::isnan(nanMin(std::vector<double>(400'000, kNaN))));
    EXPECT_TRUE(std::isnan(nanMax(std::vector<double>{})));
  }
}

// Quantiles of long columns are found from a bracket of the values around the
// ranks wanted; every result must be, bit for bit, the one a full sort gives
// (one thread takes that path), with duplicates, gaps, infinities and zeros of
// both signs.
TEST(Quantile, LongColumnsGiveTheFullSortResult) {
  // A fixed seed repeats the same numbers on each run, so a failure can be reproduced.
  std::mt19937_64 random(7);
  std::uniform_real_distribution<double> uniform(-50.0, 50.0);
  std::vector<std::pair<std::string, std::vector<double>>> columns;
  const std::size_t n = 600'001;
  auto make = [&](const std::string& name, auto value) {
    std::vector<double> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = value(i);
    columns.emplace_back(name, std::move(v));
  };
  make("uniform", [&](std::size_t) { return uniform(random); });
  make("few values, gaps", [&](std::size_t i) { return i % 11 == 0 ? kNaN : static_cast<double>(random() % 6); });
  make("signed zeros", [&](std::size_t i) { return i % 3 == 0 ? -0.0 : i % 3 == 1 ? 0.0 : uniform(random); });
  make("infinities", [&](std::size_t i) {
    const double inf = std::numeric_limits<double>::infinity();
    return i % 5 == 0 ? -inf : i % 5 == 1 ? inf : uniform(random);
  });
  make("ascending", [&](std::size_t i) { return static_cast<double>(i) * 0.25; });
  // About 600 values each of 0.2 and 0.05 in 600'001, roughly 0.1 % at either end: q = 0 gives
  // 0.05, q = 1 gives 0.2, and the other quantiles all fall among the equal 0.1s.
  make("one step", [&](std::size_t i) { return i % 997 == 0 ? 0.2 : i % 1009 == 0 ? 0.05 : 0.1; });
  make("ties", [&](std::size_t) { return std::round(uniform(random) / 10); });
  // A long column with just 601 valid values, so ranks must come from the valid count and not from
  // the length.
  make("mostly gaps", [&](std::size_t i) { return i % 1000 == 0 ? uniform(random) : kNaN; });
  const ThreadsSettingKept kept;
  for (const auto& [name, v] : columns) {
    for (double q : {0.0, 0.02, 0.2, 0.5, 0.8, 0.98, 1.0, 1.0 / 3}) {
      SCOPED_TRACE(name + " q=" + std::to_string(q));
      ::setenv("WAKELORE_THREADS", "1", 1);
      const double full = quantile(v, q);
      ::setenv("WAKELORE_THREADS", "8", 1);
      const double banded = quantile(v, q);
      // Compared as bits because == would take 0.0 and -0.0 for equal and would fail on two NaN
      // results.
      EXPECT_EQ(std::bit_cast<std::uint64_t>(banded), std::bit_cast<std::uint64_t>(full)) << banded << " " << full;
    }
  }
}

// The median step between stamps is read from the stamps on the fly, on one
// core or on many; it must be the median of the steps laid out in full.
TEST(MedianStepSeconds, SameAsTheMedianOfTheSteps) {
  std::mt19937_64 random(3);
  std::vector<Nanos> jittered{0}, regular{0};
  for (std::size_t i = 1; i < 600'001; ++i) {
    // Steps of 90 to 110 ms, nearly all different; the regular stamps below step by 100 ms with a
    // 3 s gap at each thousandth, so their median lies among many equal steps.
    jittered.push_back(jittered.back() + 90'000'000 + static_cast<Nanos>(random() % 20'000'001));
    regular.push_back(regular.back() + (i % 1000 == 0 ? 3'000'000'000 : 100'000'000));
  }
  const ThreadsSettingKept kept;
  for (const std::vector<Nanos>* stamps : {&jittered, &regular}) {
    std::vector<double> steps;
    for (std::size_t i = 1; i < stamps->size(); ++i) steps.push_back(nanosToSeconds((*stamps)[i] - (*stamps)[i - 1]));
    for (const char* threads : {"1", "8"}) {
      ::setenv("WAKELORE_THREADS", threads, 1);
      EXPECT_EQ(std::bit_cast<std::uint64_t>(medianStepSeconds(*stamps)), std::bit_cast<std::uint64_t>(median(steps)))
          << threads << " threads";
    }
  }
  // Fewer than two stamps make no step, so the result is missing.
  EXPECT_TRUE(std::isnan(medianStepSeconds(std::vector<Nanos>{})));
  EXPECT_TRUE(std::isnan(medianStepSeconds(std::vector<Nanos>{5})));
  EXPECT_DOUBLE_EQ(medianStepSeconds(std::vector<Nanos>{0, 2'500'000'000}), 2.5);
  // Steps of 1 and 3 s: an even number of steps gives the mean of the middle two. The stamps below
  // step by 1, 0.5 and 3 s, whose middle value after sorting is 1.
  EXPECT_DOUBLE_EQ(medianStepSeconds(std::vector<Nanos>{0, 1'000'000'000, 4'000'000'000}), 2.0);
  EXPECT_DOUBLE_EQ(medianStepSeconds(std::vector<Nanos>{-1'000'000'000, 0, 500'000'000, 3'500'000'000}), 1.0);
}
