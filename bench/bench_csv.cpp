// Read throughput and peak memory of the delimited-text reader on a generated
// 1,000,000-row x 30-column numeric CSV log (about 220 MB).
//
// The file is written once to $WAKELORE_BENCH_CSV (default
// /tmp/wakelore_bench_csv_1m30.csv) and reused by later runs. Reported
// counters: bytes_per_second (MB/s of file content), peak_rss_MB (the
// process's peak resident memory so far) and table_MB (the size of the table).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "wakelore/input/csvutils.h"
#include "wakelore/input/handles.h"

namespace {

constexpr int kRows = 1'000'000;
constexpr int kCols = 30;

// Values look like a logger's: a time in seconds with a fraction, then 29
// channels with three decimals and varied magnitudes and signs.
double value(int row, int col) {
  double x = std::sin(row * 0.001 * (col + 1)) * (col % 5 == 0 ? 180.0 : 25.0);
  return col % 7 == 3 ? std::fabs(x) : x;
}

std::string generatedPath() {
  const char* env = std::getenv("WAKELORE_BENCH_CSV");
  std::string path = env ? env : "/tmp/wakelore_bench_csv_1m30.csv";
  if (std::filesystem::exists(path)) return path;
  std::string tmp = path + ".part";
  std::FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f) throw std::runtime_error("cannot write " + tmp);
  std::string line;
  line = "SecondsSince1970";
  for (int c = 1; c < kCols; ++c) line += ",channel" + std::to_string(c);
  line += "\n";
  std::fwrite(line.data(), 1, line.size(), f);
  char buf[64];
  for (int r = 0; r < kRows; ++r) {
    line.clear();
    int n = std::snprintf(buf, sizeof buf, "%.1f", 1'700'000'000.0 + r * 0.1);
    line.append(buf, static_cast<std::size_t>(n));
    for (int c = 1; c < kCols; ++c) {
      n = std::snprintf(buf, sizeof buf, ",%.3f", value(r, c));
      line.append(buf, static_cast<std::size_t>(n));
    }
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), f);
  }
  std::fclose(f);
  std::filesystem::rename(tmp, path);
  return path;
}

double peakRssMB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB on Linux
}

void BM_ReadCsv1Mx30(benchmark::State& state) {
  const std::string path = generatedPath();
  const auto size = static_cast<std::int64_t>(std::filesystem::file_size(path));
  wakelore::DataFileHandle handle(path);
  wakelore::CsvReadOptions options;
  options.sep = ',';
  options.verbose = false;

  // Check the result before timing it.
  {
    auto t = wakelore::readCSV(handle, options);
    if (t.rows() != kRows || t.cols() != kCols) state.SkipWithError("wrong table shape");
    for (int c = 1; c < kCols && t.cols() == kCols; ++c) {
      const auto& v = t.columns[static_cast<std::size_t>(c)].numbers();
      if (std::fabs(v[12345] - value(12345, c)) > 0.0005) state.SkipWithError("wrong value");
    }
  }
  double tableMB = 0;
  for (auto _ : state) {
    auto t = wakelore::readCSV(handle, options);
    benchmark::DoNotOptimize(t.columns.data());
    tableMB = static_cast<double>(t.rows() * (t.cols() + 1) * sizeof(double)) / (1024.0 * 1024.0);
  }
  state.SetBytesProcessed(state.iterations() * size);
  state.counters["file_MB"] = static_cast<double>(size) / (1024.0 * 1024.0);
  state.counters["table_MB"] = tableMB;
  state.counters["peak_rss_MB"] = peakRssMB();
}
BENCHMARK(BM_ReadCsv1Mx30)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
