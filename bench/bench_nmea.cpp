// Decode throughput of NMEA 0183 logs on a real 4.6 MB GNSS log
// (rob_kernevel.latrinite.nmea from the samples folder; WAKELORE_SAMPLES_DIR
// overrides its location): sentence decoding alone, and the whole plain-log
// reader (decoding, source choice, time axis, merging and thinning).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include "wakelore/core/messages.h"
#include "wakelore/input/handles.h"
#include "wakelore/nmea/nmea.h"
#include "wakelore/nmea/nmea_0183.h"

namespace {

// Reads the log once and keeps it for both benchmarks. A file that cannot be opened yields an
// empty string instead of an error, so callers must test for empty before they measure.
const std::string& largeLog() {
  static const std::string bytes = [] {
    const char* dir = std::getenv("WAKELORE_SAMPLES_DIR");
    // The variable replaces only the samples folder; the path below it is appended in either case.
    const std::string path = std::string(dir ? dir : WAKELORE_SOURCE_DIR "/../shared/samples") +
                             "/nmea0183_large/rob_kernevel.latrinite.nmea";
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }();
  return bytes;
}

// Sends the readers' progress messages to /dev/null while it lives.
class SilenceStdout {
 public:
  // Messages still pending are flushed first so that they reach the real stdout. The switch is
  // made on descriptor 1 itself, so it catches output however it is written.
  SilenceStdout() {
    wakelore::flushMessages();
    saved_ = dup(1);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    close(null);
  }
  // The order matters: flushing while descriptor 1 still points to /dev/null discards the readers'
  // messages, which would otherwise show up among the benchmark results.
  ~SilenceStdout() {
    wakelore::flushMessages();
    dup2(saved_, 1);
    close(saved_);
  }

 private:
  // Duplicate of the original stdout, owned by this object and closed once it has been restored.
  int saved_;
};

void BM_DecodeSentences(benchmark::State& state) {
  const std::string& log = largeLog();
  if (log.empty()) return state.SkipWithError("sample log not found");
  SilenceStdout quiet;
  std::size_t records = 0;
  for (auto _ : state) {
    // A new parser for each pass, so that records counts a single pass over the log.
    wakelore::Nmea0183Parser parser(nullptr);
    parser.expectInputBytes(static_cast<std::int64_t>(log.size()));
    std::string_view rest(log);
    while (!rest.empty()) {
      // Without a final newline, nl is npos and substr takes the whole remainder. For "A\nB" the
      // parser gets "A", then "B", and rest is empty, which ends the loop.
      const auto nl = rest.find('\n');
      parser.parseLine(rest.substr(0, nl));
      rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    }
    records = parser.recordCount();
    benchmark::DoNotOptimize(records);
  }
  state.counters["records"] = static_cast<double>(records);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * log.size()));
}
BENCHMARK(BM_DecodeSentences)->Unit(benchmark::kMillisecond);

void BM_ReadPlainLog(benchmark::State& state) {
  const std::string& log = largeLog();
  if (log.empty()) return state.SkipWithError("sample log not found");
  // The handle is made once, off the clock, and read again in each pass, while the context is new
  // every time so that no state carries over.
  auto handle = std::make_shared<wakelore::BytesFileHandle>(log);
  handle->fileType = "txt.nmea";
  SilenceStdout quiet;
  std::size_t rows = 0;
  for (auto _ : state) {
    wakelore::ParseContext context;
    auto result = wakelore::readTSVs({handle}, &context, wakelore::ParseOptions{});
    // at() throws if the reader returns no table, so an empty result cannot pass as a fast one.
    rows = result.tables.at(0).rows();
    benchmark::DoNotOptimize(rows);
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * log.size()));
}
BENCHMARK(BM_ReadPlainLog)->Unit(benchmark::kMillisecond);

}  // namespace
