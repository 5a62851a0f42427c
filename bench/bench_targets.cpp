// Targets and polar boat speed for a 1,000,000-row log against a 300-point polar.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>

#include "wakelore/core/messages.h"
#include "wakelore/nav/targets.h"

namespace {

using namespace wakelore;

constexpr std::size_t kRows = 1'000'000;

// Ten wind speeds by thirty angles, 35 to 180 degrees in steps of 5, give the 300 points. Speed
// grows with the root of the wind and peaks near 121 degrees; at 4 and 35 it is 4.4 * sin(0.667),
// about 2.72.
PolarData makePolar() {
  std::vector<PolarPoint> pts;
  const double speeds[] = {4, 6, 8, 10, 12, 14, 16, 20, 25, 30};
  for (double tws : speeds)
    for (int k = 0; k < 30; ++k) {
      double twa = 35 + 5 * k;
      pts.push_back({tws, twa, 2.2 * std::sqrt(tws) * std::sin(twa * M_PI / 300 + 0.3)});
    }
  return polars::returnFromBsp(std::move(pts), nullptr);
}

// `distinct`: every row a new wind; otherwise wind values held for a few rows
// at instrument resolution, as logs have them.
LogTable makeLog(bool distinct) {
  // The fixed seed repeats the same log in each run, which keeps timings comparable.
  std::mt19937 rng(1);
  std::uniform_real_distribution<double> jitter(-1, 1);
  LogTable t;
  t.index.resize(kRows);
  NumericData tws(kRows), twa(kRows);
  double s = 12, a = 40;
  for (std::size_t i = 0; i < kRows; ++i) {
    t.index[i] = static_cast<Nanos>(i) * 100'000'000;
    if (distinct || i % 5 == 0) {
      // The limits stay inside the polar's wind range of 4 to 30.
      s = std::clamp(s + 0.05 * jitter(rng), 4.5, 29.0);
      // Wraps to -180 up to but not including 180. Adding 540 keeps the operand of fmod positive:
      // 179 + 1.5 becomes 720.5, then 0.5, then -179.5.
      a = std::fmod(a + 2 * jitter(rng) + 540, 360) - 180;
    }
    // Only the stored values are rounded. Rounding s itself would swallow steps that are at most
    // 0.05.
    tws[i] = distinct ? s : std::round(s * 10) / 10;
    twa[i] = distinct ? a : std::round(a);
  }
  t.set("TWS", std::move(tws));
  t.set("TWA", std::move(twa));
  return t;
}

void run(benchmark::State& state, bool distinct) {
  const PolarData polar = makePolar();
  const LogTable log = makeLog(distinct);
  std::size_t finite = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // applyTargets writes into the table, so each pass starts from a fresh copy, made while the
    // clock is stopped.
    LogTable t = log;
    state.ResumeTiming();
    polars::applyTargets(t, polar, nullptr);
    finite = 0;
    for (double v : t.num("PolarBoatSpeed")) finite += std::isfinite(v);
    benchmark::DoNotOptimize(finite);
  }
  flushMessages();
  // Guards against timing rows that yield nothing: fewer than 500,000 finite speeds in the last
  // pass is an error.
  if (finite < kRows / 2) state.SkipWithError("most rows got no polar boat speed");
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(kRows) * static_cast<double>(state.iterations()),
                                                benchmark::Counter::kIsRate);
  state.counters["finite"] = static_cast<double>(finite);
}

void BM_ApplyTargetsDistinctWind(benchmark::State& s) { run(s, true); }
void BM_ApplyTargetsLoggedWind(benchmark::State& s) { run(s, false); }

BENCHMARK(BM_ApplyTargetsDistinctWind)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ApplyTargetsLoggedWind)->Unit(benchmark::kMillisecond);

}  // namespace
