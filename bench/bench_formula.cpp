// Formula evaluation over a 1,000,000-row table, as a calculated column does
// it (values placed on the table's stamps): element-wise formulas (the target
// is 50 million values a second or more), a moving mean and the true wind.
// "items_per_second" counts the values written: one per row.
//
// Each benchmark checks a value of its result before it is timed.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>

#include "wakelore/core/memtune.h"
#include "wakelore/process/formula.h"

using namespace wakelore;
using namespace wakelore::process;

namespace {

constexpr std::size_t kRows = 1'000'000;
// Stamps count nanoseconds, so the rolling window of 30 seconds spans 300 steps.
constexpr Nanos kStart = 1718352000LL * kNanosPerSecond;
constexpr Nanos kStep = kNanosPerSecond / 10;  // 10 Hz

LogTable makeTable() {
  LogTable t;
  t.index.resize(kRows);
  NumericData speed(kRows), twa(kRows), awa(kRows), aws(kRows);
  // Smooth waves keep each column finite while the angles change sign: TWA runs from -58 to 142
  // and AWA from -50 to 110, so a formula that chooses by side meets both. For row 7, a is 0.0014,
  // which gives a speed of 6.0014, an AWA of 30.016 and an AWS just below 15.
  for (std::size_t i = 0; i < kRows; ++i) {
    t.index[i] = kStart + static_cast<Nanos>(i) * kStep;
    const double a = static_cast<double>(i) / 5000.0;
    speed[i] = 6 + std::sin(a);
    twa[i] = 42 + 100 * std::sin(a / 7);
    awa[i] = 30 + 80 * std::sin(a / 7);
    aws[i] = 14 + std::cos(a);
  }
  // The list is evaluated from left to right, so BoatSpeed copies speed before SOG takes the
  // vector over. Both columns hold the same values.
  t.columns = {{"BoatSpeed", speed}, {"TWA", twa}, {"AWA", awa}, {"AWS", aws}, {"SOG", std::move(speed)}};
  return t;
}

// Built on the first call and shared by the benchmarks below. The statics initialise in the order
// written, so the memory tuning is in place before the table's large vectors are allocated.
const LogTable& table() {
  // As the program does at its start.
  static const bool tuned = (tuneMemoryForLargeTables(), true);
  static const LogTable t = makeTable();
  (void)tuned;
  return t;
}

// Ends the whole process, also in builds where assert is compiled out, so a wrong result never
// gets a timing.
void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "benchmark check failed: %s\n", what);
    std::abort();
  }
}

// Evaluates node once off the clock and compares row 7 with expectedRow7, which works out the same
// formula in plain arithmetic. Only then does the timed loop start. The result vector lives inside
// the loop, so allocating and freeing it is part of the measured time.
void run(benchmark::State& state, const Json& node, double (*expectedRow7)(const LogTable&)) {
  const LogTable& t = table();
  NumericData first = calcColumnValues(t, node);
  check(first.size() == kRows, "a value per row");
  check(std::abs(first[7] - expectedRow7(t)) < 1e-9, "row 7");
  for (auto _ : state) {
    NumericData v = calcColumnValues(t, node);
    benchmark::DoNotOptimize(v.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows));
}

double col(const LogTable& t, const char* name, std::size_t row) { return t.num(name)[row]; }

void BM_Vmg(benchmark::State& state) {
  // A formula is an array with the operator first, and its strings name columns. TWA is in
  // degrees, hence the conversion in the expected value.
  run(state, Json::array({"*", "BoatSpeed", {"cos", "TWA"}}),
      [](const LogTable& t) { return col(t, "BoatSpeed", 7) * std::cos(col(t, "TWA", 7) * std::numbers::pi / 180); });
}

void BM_ArithmeticOfThreeColumns(benchmark::State& state) {
  // Reads as (BoatSpeed * 2 + SOG / 3) - AWS, about 12.003 + 2.000 - 15.000 = -0.997 for row 7.
  run(state, Json::array({"-", {"+", {"*", "BoatSpeed", 2}, {"/", "SOG", 3}}, "AWS"}),
      [](const LogTable& t) { return col(t, "BoatSpeed", 7) * 2 + col(t, "SOG", 7) / 3 - col(t, "AWS", 7); });
}

void BM_ConditionalSelection(benchmark::State& state) {
  // The speeds stay between 5 and 7, so the maximum with 0 changes nothing and the expected value
  // leaves it out. Row 7 has an AWA of 30.016, above 10, so SOG is expected.
  run(state, Json::array({"max", {"selectportstbd", "BoatSpeed", "SOG"}, 0}),
      [](const LogTable& t) { return col(t, "AWA", 7) > 10 ? col(t, "SOG", 7) : col(t, "BoatSpeed", 7); });
}

void BM_RollingMean30s(benchmark::State& state) {
  // Row 7 lies 0.7 s after the start, so its 30 s window reaches back only to row 0 and the mean
  // is over eight values.
  run(state, Json::array({"rollingmean", "BoatSpeed", 30}), [](const LogTable& t) {
    double sum = 0;
    for (std::size_t i = 0; i <= 7; ++i) sum += col(t, "BoatSpeed", i);
    return sum / 8;
  });
}

void BM_TrueWindSpeed(benchmark::State& state) {
  // Law of cosines on AWS and SOG with AWA between them: for row 7 about sqrt(225 + 36 - 156), or
  // 10.25.
  run(state, Json::array({"tws", "AWA", "AWS", "SOG"}), [](const LogTable& t) {
    const double a = col(t, "AWA", 7) * std::numbers::pi / 180, s = col(t, "AWS", 7), b = col(t, "SOG", 7);
    return std::sqrt(s * s + b * b - 2 * s * b * std::cos(a));
  });
}

}  // namespace

BENCHMARK(BM_Vmg)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ArithmeticOfThreeColumns)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConditionalSelection)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RollingMean30s)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TrueWindSpeed)->Unit(benchmark::kMillisecond);
