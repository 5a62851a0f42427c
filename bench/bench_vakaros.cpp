// Read throughput of the Vakaros reader on a generated log (bench/vakaros.sh
// writes it with bench/gen_vakaros.py): the rows, the merge of rows sharing a
// time stamp and the heading check against the course.
//   WAKELORE_VAKAROS_FILE=log.vkx WAKELORE_VAKAROS_ROWS=<distinct time stamps> bench_vakaros
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "wakelore/core/messages.h"
#include "wakelore/formats/vakaros.h"
#include "wakelore/input/handles.h"
#include "wakelore/input/parse_context.h"

namespace {

void BM_ReadVakaros(benchmark::State& state) {
  const char* path = std::getenv("WAKELORE_VAKAROS_FILE");
  const char* rows = std::getenv("WAKELORE_VAKAROS_ROWS");
  if (!path || !rows) {
    state.SkipWithError("set WAKELORE_VAKAROS_FILE and WAKELORE_VAKAROS_ROWS (bench/vakaros.sh does)");
    return;
  }
  wakelore::DataFileHandle file(path);
  {
    // Every time stamp must come back before the time counts.
    wakelore::ParseContext context;
    auto in = file.getHandle();
    const auto records = wakelore::vakaros::readRecords(*in, &context, file.context, path);
    if (records.rows() != std::strtoull(rows, nullptr, 10) || context.events.size() != 4) {
      state.SkipWithError("the reader did not return every row and event");
      return;
    }
  }
  for (auto _ : state) {
    wakelore::ParseContext context;
    wakelore::DataFileHandle h(path);
    auto t = wakelore::vakaros::readFile(h, &context);
    benchmark::DoNotOptimize(t.index.data());
    wakelore::flushMessages();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * file.fileSize);
  state.counters["MB"] = static_cast<double>(file.fileSize) / 1e6;
}
BENCHMARK(BM_ReadVakaros)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
