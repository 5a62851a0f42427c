// Decode throughput of the NMEA 2000 readers on generated logs (bench/n2k_convert.sh
// writes them with bench/gen_n2k.py): the container, the PGN decoders and the
// NMEA accumulator up to the finished table, without the calculated metrics
// and the output that a conversion adds.
//   WAKELORE_N2K_YDVR=00010001.DAT WAKELORE_N2K_RAW=log.raw bench_n2k
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "wakelore/core/memtune.h"
#include "wakelore/core/messages.h"
#include "wakelore/input/handles.h"
#include "wakelore/input/parse_context.h"
#include "wakelore/nmea/n2k_logs.h"

namespace {

template <class Read>
void readN2k(benchmark::State& state, const char* variable, Read read) {
  const char* path = std::getenv(variable);
  if (!path) {
    state.SkipWithError((std::string("set ") + variable + " (bench/n2k_convert.sh does)").c_str());
    return;
  }
  static const bool tuned = (wakelore::tuneMemoryForLargeTables(), true);  // as the program does at its start
  (void)tuned;
  std::int64_t size = 0;
  for (auto _ : state) {
    wakelore::ParseContext context;
    auto handle = std::make_shared<wakelore::DataFileHandle>(path);
    size = handle->fileSize;
    const std::size_t rows = read(handle, context);
    if (rows == 0) {
      state.SkipWithError("the reader gave no rows");
      return;
    }
    state.counters["rows"] = static_cast<double>(rows);
    wakelore::flushMessages();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * size);
  state.counters["MB"] = static_cast<double>(size) / 1e6;
}

void BM_ReadYdvr(benchmark::State& state) {
  readN2k(state, "WAKELORE_N2K_YDVR", [](const wakelore::FileHandlePtr& h, wakelore::ParseContext& context) {
    return wakelore::ydvr4::readYDVR(h, &context, wakelore::ParseOptions{}).rows();
  });
}
BENCHMARK(BM_ReadYdvr)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ReadCanboatRaw(benchmark::State& state) {
  readN2k(state, "WAKELORE_N2K_RAW", [](const wakelore::FileHandlePtr& h, wakelore::ParseContext& context) {
    std::size_t rows = 0;
    for (const auto& t : wakelore::canboat::readRawHandles({h}, &context, wakelore::ParseOptions{})) rows += t.rows();
    return rows;
  });
}
BENCHMARK(BM_ReadCanboatRaw)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
