// Cost of the magnetic model and of the per-row start-line and variation
// columns: one model evaluation (same date, and a new date each time), the
// variation of a 1,000,000-row log (10 Hz over 28 hours, crossing cells and
// midnight), and BelowLine of the same log.
//
// The model file is $WMM_FILE, or the source tree's model_data/WMM.COF.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "wakelore/core/logtable.h"
#include "wakelore/nav/magvar.h"
#include "wakelore/nav/startline.h"
#include "wakelore/nav/wmm.h"

namespace {

constexpr std::size_t kRows = 1'000'000;

void useSourceModel() { setenv("WMM_FILE", WAKELORE_SOURCE_DIR "/model_data/WMM.COF", 0); }

// A boat wandering around (50.5, -1.5) at 10 Hz from 2021-06-12T10:00:00Z,
// through several one-degree cells, with a start line nearby.
const wakelore::LogTable& log() {
  static const wakelore::LogTable table = [] {
    wakelore::LogTable t;
    wakelore::NumericData lat(kRows), lon(kRows);
    t.index.resize(kRows);
    for (std::size_t i = 0; i < kRows; ++i) {
      const double s = static_cast<double>(i) / 10.0;
      t.index[i] = wakelore::Nanos{1623492000} * wakelore::kNanosPerSecond + static_cast<wakelore::Nanos>(i) * 100'000'000;
      lat[i] = 50.5 + 0.6 * std::sin(s / 5000.0) + 0.001 * std::sin(s / 7.0);
      lon[i] = -1.5 + 0.6 * std::cos(s / 7000.0) + 0.001 * std::cos(s / 9.0);
    }
    t.set("Lat", lat);
    t.set("Lon", lon);
    t.set("LatBow", lat);
    t.set("LonBow", lon);
    t.set("Portlat", wakelore::NumericData(kRows, 50.5));
    t.set("Portlon", wakelore::NumericData(kRows, -1.0));
    t.set("Stbdlat", wakelore::NumericData(kRows, 50.5));
    t.set("Stbdlon", wakelore::NumericData(kRows, -0.99));
    return t;
  }();
  return table;
}

void BM_WmmSameDate(benchmark::State& state) {
  useSourceModel();
  wakelore::WmmModel model = wakelore::loadDefaultWmmModel();
  if (std::fabs(model.declination(-70, -133, 50, 2020.5) - 57.40) > 0.01) throw std::runtime_error("wrong model");
  double lat = 10;
  for (auto _ : state) {
    benchmark::DoNotOptimize(model.declination(lat, 20, 0, 2021.5));
    lat = lat > 80 ? -80 : lat + 0.37;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WmmSameDate);

void BM_WmmNewDate(benchmark::State& state) {
  useSourceModel();
  wakelore::WmmModel model = wakelore::loadDefaultWmmModel();
  double year = 2020;
  for (auto _ : state) {
    benchmark::DoNotOptimize(model.declination(45, 20, 0, year));
    year = year > 2025 ? 2020 : year + 0.001;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WmmNewDate);

void BM_MagneticVariation1M(benchmark::State& state) {
  useSourceModel();
  const wakelore::LogTable& t = log();
  // The per-cell messages are not what is measured: send them to /dev/null.
  std::fflush(stdout);
  std::FILE* saved = stdout;
  stdout = std::fopen("/dev/null", "w");
  for (auto _ : state) {
    auto v = wakelore::geo::getMagneticVariation(t);
    if (!v || std::isnan((*v)[0])) throw std::runtime_error("no variation");
    benchmark::DoNotOptimize(v->data());
  }
  std::fclose(stdout);
  stdout = saved;
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kRows));
}
BENCHMARK(BM_MagneticVariation1M)->Unit(benchmark::kMillisecond);

void BM_BelowLine1M(benchmark::State& state) {
  const wakelore::LogTable& t = log();
  for (auto _ : state) {
    auto v = wakelore::geo::calculateBelowLine(t);
    if (!v) throw std::runtime_error("no BelowLine");
    benchmark::DoNotOptimize(v->data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kRows));
}
BENCHMARK(BM_BelowLine1M)->Unit(benchmark::kMillisecond);

}  // namespace
