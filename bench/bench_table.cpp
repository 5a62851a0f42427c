// Table kernels on 10,000,000 rows x 10 numeric columns: sanitising a clean
// table (a read of the index, no copy), sanitising a shuffled table with 1 %
// repeated stamps, aligning onto other stamps, and forward filling.
//
// Each benchmark checks its result before it is timed. Heap use is counted by
// the allocation hooks below: "peak_extra_MB" is the most memory the operation
// held beyond what existed when it started; "table_MB" is the input's size.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <numeric>
#include <random>
#include <stdexcept>

#include "wakelore/core/tableops.h"
#include "wakelore/core/hygiene.h"

namespace {
std::atomic<std::size_t> gLive{0}, gPeak{0};

void noteAlloc(void* p) {
  if (!p) throw std::bad_alloc();
  std::size_t now = gLive += malloc_usable_size(p);
  std::size_t peak = gPeak.load();
  while (now > peak && !gPeak.compare_exchange_weak(peak, now)) {
  }
}
void release(void* p) {
  if (p) gLive -= malloc_usable_size(p);
  std::free(p);
}
}  // namespace

void* operator new(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  noteAlloc(p);
  return p;
}
void operator delete(void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }

using namespace wakelore;

namespace {

constexpr std::size_t kRows = 10'000'000;
constexpr std::size_t kCols = 10;
constexpr Nanos kStart = 1714564800 * kNanosPerSecond;
constexpr Nanos kStep = kNanosPerSecond / 10;  // 10 Hz

LogTable makeTable(std::size_t rows, bool shuffled) {
  LogTable t;
  t.index.resize(rows);
  for (std::size_t i = 0; i < rows; ++i) t.index[i] = kStart + static_cast<Nanos>(i) * kStep;
  std::vector<std::size_t> order;
  if (shuffled) {
    std::mt19937_64 rng(42);
    // 1 % of the rows repeat the stamp of another row.
    std::uniform_int_distribution<std::size_t> pick(0, rows - 1);
    for (std::size_t k = 0; k < rows / 100; ++k) t.index[pick(rng)] = t.index[pick(rng)];
    std::shuffle(t.index.begin(), t.index.end(), rng);
  }
  for (std::size_t c = 0; c < kCols; ++c) {
    NumericData v(rows);
    for (std::size_t i = 0; i < rows; ++i) v[i] = static_cast<double>((i * (c + 3)) % 1000) * 0.1;
    t.set("C" + std::to_string(c), std::move(v));
  }
  return t;
}

double megabytes(std::size_t bytes) { return static_cast<double>(bytes) / 1e6; }
std::size_t tableBytes(const LogTable& t) { return t.rows() * sizeof(Nanos) + t.rows() * t.cols() * sizeof(double); }

// Runs op with the peak counter reset; returns the peak beyond the live bytes at the start.
template <typename F>
std::size_t peakExtra(F&& op) {
  const std::size_t base = gLive.load();
  gPeak = base;
  op();
  return gPeak.load() - base;
}

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "benchmark check failed: %s\n", what);
    std::abort();
  }
}

void BM_SanitizeClean(benchmark::State& state) {
  LogTable t = makeTable(kRows, false);
  const double* before = t.columns[0].numbers().data();
  std::size_t extra = 0;
  for (auto _ : state) {
    bool changed = true;
    extra = std::max(extra, peakExtra([&] { changed = geo::sanitizeDf(t, true); }));
    check(!changed && t.columns[0].numbers().data() == before, "a clean table is returned as it is");
    benchmark::DoNotOptimize(changed);
  }
  state.counters["peak_extra_MB"] = megabytes(extra);
  state.counters["table_MB"] = megabytes(tableBytes(t));
  // The work is one read of the index.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRows * sizeof(Nanos)));
}

void BM_SanitizeShuffledDuplicates(benchmark::State& state) {
  std::size_t extra = 0, inputBytes = 0, rowsAfter = 0;
  for (auto _ : state) {
    state.PauseTiming();
    LogTable t = makeTable(kRows, true);
    inputBytes = tableBytes(t);
    state.ResumeTiming();
    extra = std::max(extra, peakExtra([&] { geo::sanitizeDf(t, true); }));
    state.PauseTiming();
    check(std::adjacent_find(t.index.begin(), t.index.end(), std::greater_equal<>()) == t.index.end(),
          "stamps unique and ascending");
    rowsAfter = t.rows();
    t = LogTable();  // freed outside the timed region
    state.ResumeTiming();
  }
  state.counters["peak_extra_MB"] = megabytes(extra);
  state.counters["table_MB"] = megabytes(inputBytes);
  state.counters["rows_after"] = static_cast<double>(rowsAfter);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * inputBytes));
}

void BM_ReindexAlign(benchmark::State& state) {
  LogTable t = makeTable(kRows, false);
  // Every other row missing, and a reference offset by a third of a step.
  for (auto& c : t.columns)
    for (std::size_t i = 1; i < kRows; i += 2) c.numbers()[i] = kNaN;
  std::vector<Nanos> ref(kRows);
  for (std::size_t i = 0; i < kRows; ++i) ref[i] = t.index[i] + kStep / 3;
  std::size_t extra = 0;
  for (auto _ : state) {
    LogTable out;
    extra = std::max(extra, peakExtra([&] { out = geo::reindexAlign(t, ref); }));
    // Row 0 lies a third of the way from C0[0] (valid) to C0[2] (valid, row 1 missing) at a sixth.
    const double a = t.columns[0].numbers()[0], b = t.columns[0].numbers()[2];
    check(std::abs(out.columns[0].numbers()[0] - (a + (b - a) / 6)) < 1e-9, "aligned value");
    benchmark::DoNotOptimize(out.columns.data());
  }
  state.counters["peak_extra_MB"] = megabytes(extra);
  state.counters["table_MB"] = megabytes(tableBytes(t));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * tableBytes(t)));
}

void BM_ForwardFill(benchmark::State& state) {
  LogTable t = makeTable(kRows, false);
  std::size_t extra = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Runs of 20 missing values every 100 rows; the limit of 10 fills half of each.
    for (auto& c : t.columns)
      for (std::size_t i = 0; i + 20 < kRows; i += 100) std::fill_n(c.numbers().begin() + i + 1, 20, kNaN);
    state.ResumeTiming();
    extra = std::max(extra, peakExtra([&] { forwardFillTable(t, 10); }));
    state.PauseTiming();
    check(t.columns[0].numbers()[10] == t.columns[0].numbers()[0] && std::isnan(t.columns[0].numbers()[11]),
          "filled over ten rows only");
    state.ResumeTiming();
  }
  state.counters["peak_extra_MB"] = megabytes(extra);
  state.counters["table_MB"] = megabytes(tableBytes(t));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRows * kCols * sizeof(double)));
}

}  // namespace

BENCHMARK(BM_SanitizeClean)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SanitizeShuffledDuplicates)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ReindexAlign)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ForwardFill)->Unit(benchmark::kMillisecond)->Iterations(5);
