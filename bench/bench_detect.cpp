// Cost of file type detection: per header kind in memory, and per file on
// disk through a handle (open, read 4096 bytes, detect).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "wakelore/input/detect.h"
#include "wakelore/input/handles.h"

namespace fs = std::filesystem;

namespace {

std::string readFixture(const std::string& type) {
  std::ifstream f(fs::path(WAKELORE_SOURCE_DIR) / "tests/data/detect" / (type + ".txt"), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// A realistic 4096-byte header of each kind: the fixture repeated to the limit.
std::string header(const std::string& type) {
  std::string one = readFixture(type);
  if (one.empty()) return one;
  std::string h;
  while (h.size() < wakelore::kDetectBytes) h += one;
  h.resize(wakelore::kDetectBytes);
  return h;
}

void BM_DetectHeader(benchmark::State& state, const std::string& type) {
  std::string h = header(type);
  std::string expected = wakelore::detectFileHeaderType(h);
  if (expected.empty()) state.SkipWithError("no type");
  for (auto _ : state) benchmark::DoNotOptimize(wakelore::detectFileHeaderType(h));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(h.size()));
  state.SetLabel(expected);
}

BENCHMARK_CAPTURE(BM_DetectHeader, nmea, std::string("txt.nmea"));
BENCHMARK_CAPTURE(BM_DetectHeader, gpx, std::string("xml.gpx"));
BENCHMARK_CAPTURE(BM_DetectHeader, expedition, std::string("csv.expedition"));
BENCHMARK_CAPTURE(BM_DetectHeader, generic_csv, std::string("csv.generic"));
BENCHMARK_CAPTURE(BM_DetectHeader, unknown_csv, std::string("unknown.csv"));

// A handle per small file, as a run over many files creates them.
void BM_HandlesOverSmallFiles(benchmark::State& state) {
  fs::path dir = fs::temp_directory_path() / ("wakelore-bench-detect-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const char* kinds[] = {"txt.nmea", "csv.generic", "xml.gpx", "csv.expedition", "unknown.csv"};
  std::vector<std::string> paths;
  for (int i = 0; i < 100; ++i) {
    auto p = dir / ("f" + std::to_string(i));
    std::ofstream(p, std::ios::binary) << header(kinds[i % 5]);
    paths.push_back(p.string());
  }
  for (auto _ : state)
    for (const auto& p : paths) benchmark::DoNotOptimize(wakelore::DataFileHandle(p).fileType);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(paths.size()));
  fs::remove_all(dir);
}
BENCHMARK(BM_HandlesOverSmallFiles);

}  // namespace
