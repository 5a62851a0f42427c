/*
 * Checks how polar data turns into target columns of a log. The helpers build small inputs:
 * series() makes a target curve over wind speed, windTable() a log with TWS and TWA, and
 * expectSame() compares values that may be missing. The tests climb from single lookups (applyUD,
 * apply2D) to applyTargets on a whole table, and last to the convert command with polar files. The
 * two-dimensional speed lookup is checked both by hand-worked numbers and against reference2D(), a
 * slow second implementation that takes its measures from measure() and just the target angle
 * curves from the lookup under test.
 */
#include "wakelore/nav/targets.h"

#include <algorithm>
#include <cmath>
#include <random>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testutil.h"
#include "wakelore/core/messages.h"
#include "wakelore/input/parse_context.h"

namespace wakelore::polars {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TargetSeries series(std::vector<std::pair<double, double>> pairs) {
  return TargetSeries::fromPairs(std::move(pairs), "test");
}

// Pairs are (TWS, TWA) in that order. Rows are stamped one second apart from time zero, so the
// index rises strictly whatever the wind values are.
LogTable windTable(const std::vector<std::pair<double, double>>& twsTwa) {
  LogTable t;
  NumericData tws, twa;
  for (std::size_t i = 0; i < twsTwa.size(); ++i) {
    t.index.push_back(static_cast<Nanos>(i) * kNanosPerSecond);
    tws.push_back(twsTwa[i].first);
    twa.push_back(twsTwa[i].second);
  }
  t.set("TWS", std::move(tws));
  t.set("TWA", std::move(twa));
  return t;
}

// NaN is not near anything, itself included, so an expected missing value needs its own branch. A
// NaN result against a finite expectation still fails, through EXPECT_NEAR.
void expectSame(double actual, double expected, const std::string& what) {
  if (std::isnan(expected)) EXPECT_TRUE(std::isnan(actual)) << what << ": " << actual;
  else EXPECT_NEAR(actual, expected, 1e-9) << what;
}

// At TWS 12, halfway from 10 to 14, upwind gives (6 + 7) / 2 = 6.5 and downwind 8.5; at 11 it is 8
// + 1/4 = 8.25. An angle of 90 on either side still counts as upwind, while -91 and a missing TWA
// go to the downwind series. The low end of a series is not inside it: TWS 10 gives a missing
// value, but the top end, 14, gives its own 7.0.
TEST(TargetLookup, UpwindOrDownwindWithoutExtrapolation) {
  const TargetSeries up = series({{14, 7.0}, {10, 6.0}});  // given unsorted: built sorted
  const TargetSeries down = series({{10, 8.0}, {14, 9.0}});
  struct Case {
    double tws, twa, expected;
  } cases[] = {
      {12, 30, 6.5},   {14, 30, 7.0},    {10, 30, kNaN}, {15, 30, kNaN}, {kNaN, 30, kNaN},
      {12, 90, 6.5},   {12, -90, 6.5},   {12, -91, 8.5}, {12, kNaN, 8.5}, {11, 180, 8.25},
  };
  for (const Case& c : cases)
    expectSame(applyUD(c.tws, c.twa, &up, &down), c.expected, fmt::format("TWS {} TWA {}", c.tws, c.twa));
  // A side without a series is passed as null and gives a missing value; the upwind series does
  // not stand in for it.
  EXPECT_TRUE(std::isnan(applyUD(12, 150, &up, nullptr)));
  EXPECT_TRUE(std::isnan(interpolate(5, 3, 3, 1, 2)));
}

TEST(ApplyTargets, AddsEveryTargetKeepsExistingColumnsAndRecordsOrigins) {
  PolarData polar;
  polar.upwindModels.set("BoatSpeed", series({{10, 6.0}, {14, 7.0}}));
  polar.downwindModels.set("VMG", series({{10, -5.0}, {14, -5.0}}));
  polar.upwindTwa = series({{10, 42}, {14, 40}});
  polar.downwindTwa = series({{10, 150}, {14, 155}});
  // All three rows have TWS 12, midway between the series points 10 and 14, so each expected
  // target is the mean of two values: TWA (42 + 40) / 2 = 41 upwind and (150 + 155) / 2 = 152.5
  // downwind.
  LogTable t = windTable({{12, 30}, {12, -91}, {12, kNaN}});
  // The log already has this column when the polar offers a Heel series that would give 22. The
  // log's 1, 2, 3 must survive, with no message and no origin entry.
  t.set("TargetHeel", {1, 2, 3});
  polar.upwindModels.set("Heel", series({{10, 20}, {14, 24}}));
  ParseContext ctx;

  // Flushing before the capture keeps earlier pending messages out of it; the second flush, before
  // the capture ends, brings those of applyTargets in.
  flushMessages();
  testing::internal::CaptureStdout();
  applyTargets(t, polar, &ctx);
  flushMessages();
  const std::string out = testing::internal::GetCapturedStdout();

  EXPECT_THAT(out, HasSubstr("Adding TargetBoatSpeed from polar data (Upwind/-)...\n"));
  EXPECT_THAT(out, HasSubstr("Adding TargetVMG from polar data (-/Downwind)...\n"));
  EXPECT_THAT(out, HasSubstr("Adding TargetTWA from polar data...\n"));
  EXPECT_THAT(out, Not(HasSubstr("TargetHeel")));
  EXPECT_EQ(t.num("TargetHeel"), (NumericData{1, 2, 3}));
  expectSame(t.num("TargetBoatSpeed")[0], 6.5, "upwind row");
  expectSame(t.num("TargetBoatSpeed")[1], kNaN, "downwind row, no downwind series");
  expectSame(t.num("TargetVMG")[1], 5.0, "VMG made absolute");
  expectSame(t.num("TargetVMG")[2], 5.0, "missing TWA is downwind");
  expectSame(t.num("TargetTWA")[0], 41, "upwind TWA");
  expectSame(t.num("TargetTWA")[1], 152.5, "downwind TWA");
  // polar.bspIndexed was left unset, so there are no points from which a polar speed could be
  // looked up.
  EXPECT_FALSE(t.has("PolarBoatSpeed"));
  EXPECT_EQ(dumpJson(ctx.columnOrigins["TargetVMG"]),
            R"({"origins": [{"column": "TWS"}, {"column": "TWA"}, {"files": null}]})");
  EXPECT_FALSE(ctx.columnOrigins.contains("TargetHeel"));
}

// Points at TWS 8 and 12, TWA 40 and 60: scale factor std(TWA)/std(TWS) = 10/2 = 5, gap 4.
const std::vector<PolarPoint> kGrid{{8, 40, 5.0}, {8, 60, 6.0}, {12, 40, 7.0}, {12, 60, 8.0}};

TEST(PolarBoatSpeed, InverseDistanceOverFourQuadrantsAndExactPoints) {
  const PolarLookup lk = preparePolarLookup(kGrid, nullptr, nullptr);
  EXPECT_DOUBLE_EQ(lk.scaleFactor, 5);
  EXPECT_DOUBLE_EQ(lk.gap, 4);
  // Row (9, 45): squared distances ((dTWS*5*3)^2 + dTWA^2) are 250, 450, 2050 and 2250.
  const double w[] = {1 / 250.0, 1 / 450.0, 1 / 2050.0, 1 / 2250.0};
  const double expected = (w[0] * 5 + w[1] * 6 + w[2] * 7 + w[3] * 8) / (w[0] + w[1] + w[2] + w[3]);
  // The step of 4 gives a window of 0.9 * 4 = 3.6 around TWS 9, that is 5.4 to 12.6, so both wind
  // speeds take part and all four quadrants are filled.
  EXPECT_NEAR(apply2D(9, 45, lk), expected, 1e-12);
  EXPECT_NEAR(apply2D(9, -45, lk), expected, 1e-12);
  // A row lying on a point has distance zero, where the weight 1/d^2 has no finite value, so the
  // point's own speed must come back exactly.
  EXPECT_EQ(apply2D(12, 60, lk), 8.0);
  // Both 12.5 and 7.9 have polar points within the 3.6 window, yet they lie outside the wind range
  // 8 to 12 and must not be extrapolated.
  EXPECT_TRUE(std::isnan(apply2D(12.5, 45, lk)));
  EXPECT_TRUE(std::isnan(apply2D(7.9, 45, lk)));
  EXPECT_TRUE(std::isnan(apply2D(kNaN, 45, lk)));

  // A point without a speed is no candidate, though its wind speed still
  // counts in the polar's measures: TWS 8, 8, 9, 12, 12 give a largest gap of
  // 3 (the step into the last value not counted), so the row (9, 45) looks
  // at TWS 6.3 to 11.7 only. Two quadrants remain, (8, 40) and (8, 60) at
  // squared distances 250 and 450 (the scale factor stays 5):
  // (5/250 + 6/450) / (1/250 + 1/450) = 75/14.
  std::vector<PolarPoint> withHole = kGrid;
  // The five TWA values have variance 84 and the five TWS values 3.36; 84 / 3.36 = 25, whose root
  // is the unchanged scale factor 5.
  withHole.push_back({9, 45, kNaN});
  EXPECT_NEAR(apply2D(9, 45, preparePolarLookup(withHole, nullptr, nullptr)), 75.0 / 14, 1e-12);
}

TEST(PolarBoatSpeed, TwoQuadrantsOnlyNearTheTargetAngle) {
  const std::vector<PolarPoint> polar{{8, 45, 5.0}, {8, 60, 5.5}, {12, 45, 6.0}, {12, 60, 6.5}};
  const TargetSeries upTwa = series({{6, 42}, {14, 42}});
  const PolarLookup lk = preparePolarLookup(polar, &upTwa, nullptr);
  // Both polar angles lie above 30, so only two quadrants are filled and the target angle of 42
  // decides. The limit is 42 - 5 = 37: 30 is refused, while 40 passes and gives (5.0 + 6.0) / 2 =
  // 5.5.
  EXPECT_TRUE(std::isnan(apply2D(10, 30, lk)));  // 12 degrees below the target angle
  EXPECT_NEAR(apply2D(10, 40, lk), 5.5, 1e-12);  // two equally distant nearest points
}

// The polar's own measures, worked out here rather than taken from the lookup:
// the TWS range, the largest step between neighbouring wind speeds, and the
// TWS scale factor std(TWA) / std(TWS) (population deviations).
struct PolarMeasures {
  double lowTws, highTws, gap, scaleFactor;
};

// Needs at least one point, since front() and back() are taken, and wind speeds that are not all
// equal, since their deviation is the divisor. Boat speeds are not looked at, so a point without
// one counts too.
PolarMeasures measure(const std::vector<PolarPoint>& pts) {
  std::vector<double> tws, twa;
  for (const PolarPoint& p : pts) tws.push_back(p.tws), twa.push_back(p.twa);
  auto deviation = [](const std::vector<double>& v) {
    double mean = 0, sq = 0;
    for (double x : v) mean += x / static_cast<double>(v.size());
    for (double x : v) sq += (x - mean) * (x - mean) / static_cast<double>(v.size());
    return std::sqrt(sq);
  };
  std::vector<double> steps = tws;
  std::sort(steps.begin(), steps.end());
  double gap = 0;  // the step into the last value is not counted
  for (std::size_t i = 1; i + 1 < steps.size(); ++i) gap = std::max(gap, steps[i] - steps[i - 1]);
  return {steps.front(), steps.back(), gap, deviation(twa) / deviation(tws)};
}

// The quadrant rule written plainly: every point, in list order, for every row.
double reference2D(double tws, double twa, const std::vector<PolarPoint>& pts, const PolarLookup& targets) {
  // The measures come from all points. There is no skip for a point whose speed is missing, so
  // this rule fits polars without such holes.
  const PolarMeasures lk = measure(pts);
  twa = std::fabs(twa);
  if (std::isnan(tws) || std::isnan(twa) || tws < lk.lowTws || tws > lk.highTws) return kNaN;
  // The reach stays below the largest step: with a gap of 4, a row at TWS 8 looks at 4.4 to 11.6
  // and does not reach points at 12.
  const double g = 0.9 * lk.gap;
  int best[4] = {-1, -1, -1, -1};
  double bestD[4] = {0, 0, 0, 0};
  for (std::size_t i = 0; i < pts.size(); ++i) {
    const PolarPoint& p = pts[i];
    if (p.tws < tws - g || p.tws > tws + g || p.twa < twa - 40 || p.twa > twa + 40) continue;
    // Quadrants are numbered 2 for stronger wind plus 1 for a wider angle; equality falls to the
    // lower side. For the row (9, 45) the point (12, 40) lands in 2, and a point equal to the row
    // always lands in 0.
    int q = (p.tws > tws ? 2 : 0) + (p.twa > twa ? 1 : 0);
    double d = std::hypot((p.tws - tws) * lk.scaleFactor * 3, p.twa - twa);
    // The strict comparison keeps the earlier point when two are equally distant, so the list
    // order is part of the rule.
    if (best[q] < 0 || d < bestD[q]) best[q] = static_cast<int>(i), bestD[q] = d;
  }
  double sum = 0, total = 0;
  int n = 0;
  for (int q = 0; q < 4; ++q) {
    if (best[q] < 0) continue;
    const PolarPoint& p = pts[static_cast<std::size_t>(best[q])];
    // Must come before the division below, which would otherwise divide by a distance of zero.
    if (p.tws == tws && p.twa == twa) return p.boatSpeed;
    sum += p.boatSpeed / (bestD[q] * bestD[q]);
    total += 1 / (bestD[q] * bestD[q]);
    ++n;
  }
  if (n == 4) return sum / total;
  if (n < 2) return kNaN;
  // Reached with two or three filled quadrants. If the target is missing, both comparisons with
  // NaN are false and the weighted speed is kept.
  double target = applyUD(tws, twa, targets.upwindTwa, targets.downwindTwa);
  if ((twa <= 90 && twa < target - 5) || (twa > 90 && twa > target + 5)) return kNaN;
  return sum / total;
}

TEST(PolarBoatSpeed, WindowedAndCachedLookupMatchesThePlainRule) {
  // An irregular polar in shuffled order with repeated points, and rows that repeat.
  std::mt19937 rng(7);
  // The 8 wind speeds and 16 angles make 128 candidates, of which about a quarter are dropped at
  // random. The added 0.00 to 0.06 breaks the smoothness of the speeds, so that picking a wrong
  // neighbour shows in the result.
  std::vector<PolarPoint> pts;
  for (double tws : {4.0, 6.0, 8.0, 10.0, 12.0, 16.0, 20.0, 25.0})
    for (double twa = 30; twa <= 180; twa += 10)
      if (rng() % 4) pts.push_back({tws, twa, 0.5 * std::sqrt(tws) * std::sin(twa * M_PI / 360) + 0.01 * (rng() % 7)});
  pts.push_back(pts[5]);
  std::shuffle(pts.begin(), pts.end(), rng);
  PolarData polar;
  polar.bspIndexed = pts;
  polar.upwindTwa = series({{4, 45}, {25, 38}});
  polar.downwindTwa = series({{4, 140}, {25, 170}});
  std::vector<std::pair<double, double>> rows;
  // Wind speeds from 2 to 27 overshoot the polar's 4 to 25 at both ends, so rows outside the range
  // are compared as well.
  std::uniform_real_distribution<double> speed(2, 27), angle(-180, 180);
  for (int i = 0; i < 400; ++i) {
    // Every fifth wind speed is whole and every third angle a multiple of ten, so rows where both
    // hold can hit a polar point exactly.
    double s = (i % 5 == 0) ? std::round(speed(rng)) : speed(rng), a = (i % 3 == 0) ? std::round(angle(rng) / 10) * 10 : angle(rng);
    rows.emplace_back(s, a);
    if (i % 4 == 0) rows.emplace_back(s, -a);  // the same |TWA| again
  }
  LogTable t = windTable(rows);
  applyTargets(t, polar, nullptr);
  // The lookup refers to the angle series inside polar, so polar has to outlive it.
  const PolarLookup lk = preparePolarLookup(pts, &*polar.upwindTwa, &*polar.downwindTwa);
  int finite = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const double ref = reference2D(rows[i].first, rows[i].second, pts, lk);
    expectSame(t.num("PolarBoatSpeed")[i], ref, fmt::format("row {} ({}, {})", i, rows[i].first, rows[i].second));
    finite += std::isfinite(ref);
  }
  EXPECT_GT(finite, 100);  // the comparison covers real values, not only missing ones
}

TEST(ApplyTargets, SamplePolarGivesTargetsForALog) {
  WAKELORE_REQUIRE_SAMPLES();
  auto h = std::make_shared<DataFileHandle>((testutil::samplesDir() / "polar" / "rob_Figaro.pol").string());
  PolarData polar = readAdrenaTSV(h);
  LogTable t = windTable({{10, 42}, {10, -150}, {15, 60}, {40, 60}});
  ParseContext ctx;
  applyTargets(t, polar, &ctx);
  for (const char* c : {"TargetBoatSpeed", "TargetTWA", "PolarBoatSpeed"}) {
    ASSERT_TRUE(t.has(c)) << c;
    for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(std::isfinite(t.num(c)[i])) << c << " row " << i;
    EXPECT_TRUE(std::isnan(t.num(c)[3])) << c << " above the polar's wind range";
  }
  // Worked out from the file's TWS 10 column: the best VMG upwind is 4.4 kn at
  // 14 degrees (this VPP table starts at 1 degree), downwind 5.0 kn at 175.
  EXPECT_EQ(t.num("TargetTWA")[0], 14);
  EXPECT_EQ(t.num("TargetBoatSpeed")[0], 4.4);
  EXPECT_EQ(t.num("TargetTWA")[1], 175);
  EXPECT_EQ(t.num("TargetBoatSpeed")[1], 5.0);
  // Entries 0 and 1 of the origins name the TWS and TWA columns; the polar's file is in entry 2.
  EXPECT_EQ(ctx.columnOrigins["PolarBoatSpeed"]["origins"][2]["files"][0]["fileName"], h->getName().value());
}


TEST(ApplyTargets, ConvertedLogGainsTargetsFromAPolarFile) {
  WAKELORE_REQUIRE_SAMPLES();
  testutil::TempDir dir;
  std::string log = "Boat,Utc,Bsp,Twa,Tws,Lat,Lon\n";
  // The time is a day number, so one second is 1/86400 of a day, about 0.0000116, and the eight
  // decimals keep the rows apart. The first 15 rows sail upwind at 42 and the rest downwind at
  // -150, which uses both sides of the polar.
  for (int i = 0; i < 30; ++i)
    log += fmt::format("0,{:.8f},6.1,{},10.5,50.{},-1.{}\n", 45000.5 + i / 86400.0, i < 15 ? 42 : -150, 1000 + i, 2000 + i);
  const auto logPath = dir.write("log.csv", log);
  const auto out = dir / "out.csv";
  // A table of TWA rows, and a routing program's TWA\TWS matrix.
  for (const char* polar : {"rob_Figaro.pol", "wr_Bavaria_38.pol"}) {
    SCOPED_TRACE(polar);
    auto r = testutil::runCli(
        {"convert", "-o", out.string(), logPath.string(), (testutil::samplesDir() / "polar" / polar).string()});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string csv = testutil::readFile(out);
    const std::string header = csv.substr(0, csv.find('\n'));
    // The leading comma ties each name to the start of a column, so that a longer name merely
    // ending in it does not match.
    for (const char* c :
         {",TargetBoatSpeed", ",TargetTWA", ",PolarBoatSpeed", ",BoatSpeedPercOfTarget", ",BoatSpeedPercOfPolar"})
      EXPECT_THAT(header, HasSubstr(c));
  }
}

}  // namespace
}  // namespace wakelore::polars
