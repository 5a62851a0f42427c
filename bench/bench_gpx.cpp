// Read throughput of the GPX reader on a generated 1,000,000-point track with
// time, elevation, speed, course and a heart-rate extension per point.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "wakelore/core/messages.h"
#include "wakelore/core/time.h"
#include "wakelore/formats/gpx.h"
#include "wakelore/input/handles.h"

namespace {

constexpr int kPoints = 1'000'000;

// The document is built on the first call, outside the timed loop, and lives until the program
// ends. ViewHandle and ViewStream rely on that, since they keep references to it.
const std::string& generatedGpx() {
  static const std::string doc = [] {
    std::string s;
    s.reserve(static_cast<std::size_t>(kPoints) * 240);
    s += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<gpx version=\"1.1\" creator=\"bench\" "
         "xmlns=\"http://www.topografix.com/GPX/1/1\" "
         "xmlns:gpxtpx=\"http://www.garmin.com/xmlschemas/TrackPointExtension/v1\">\n<trk><trkseg>\n";
    char buf[512];
    for (int i = 0; i < kPoints; ++i) {
      // Milliseconds since 1970 are scaled to nanoseconds, with four points a second: point 3 lies
      // 0.75 s after point 0. The LL suffix matters, as the product does not fit in 32 bits.
      std::string t = wakelore::formatIsoMicros((1'600'000'000LL * 1000 + i * 250LL) * 1'000'000);
      // snprintf returns the full length even when it truncates, so appending n bytes is right
      // only while a point fits in buf. Anyone adding fields must keep it under 512 bytes.
      int n = std::snprintf(buf, sizeof buf,
                            "<trkpt lat=\"%.9f\" lon=\"%.9f\"><ele>%.1f</ele><time>%s</time>"
                            "<speed>%.3f</speed><course>%.1f</course><extensions><gpxtpx:TrackPointExtension>"
                            "<gpxtpx:hr>%d</gpxtpx:hr></gpxtpx:TrackPointExtension></extensions></trkpt>\n",
                            47.0 + i * 1e-7, 8.0 + i * 2e-7, (i % 100) * 0.1, t.c_str(), 3.0 + (i % 50) * 0.05,
                            (i % 3600) * 0.1, 80 + i % 60);
      s.append(buf, static_cast<std::size_t>(n));
    }
    s += "</trkseg></trk></gpx>\n";
    return s;
  }();
  return doc;
}

// Streams a document held in memory without copying it, so only the reader is measured.
class ViewStream : public wakelore::InputStream {
 public:
  explicit ViewStream(const std::string& s) : s_(s) {}
  // Hands out at most n bytes and moves on; at the end it returns 0. With 10 bytes left and n =
  // 4096 it gives 10, then 0.
  std::size_t read(char* buf, std::size_t n) override {
    std::size_t k = std::min(n, s_.size() - pos_);
    std::memcpy(buf, s_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  // A reference, not a copy: the string must outlive the stream.
  const std::string& s_;
  std::size_t pos_ = 0;
};

// Presents the string in memory as a file to the reader. The type is set by hand in the
// constructor, and each getHandle call returns a new stream that starts at the first byte,
// whatever was read before.
class ViewHandle : public wakelore::FileHandle {
 public:
  explicit ViewHandle(const std::string& s) : s_(s) { fileType = "xml.gpx"; }
  std::optional<std::string> getName() const override { return std::string("generated.gpx"); }
  std::unique_ptr<wakelore::InputStream> getHandle(bool) const override { return std::make_unique<ViewStream>(s_); }

 private:
  const std::string& s_;
};

void BM_ReadGpx(benchmark::State& state) {
  const std::string& doc = generatedGpx();
  {
    ViewHandle h(doc);
    auto r = wakelore::readGpx(h);
    // Time becomes the table's index, which leaves six columns: latitude, longitude, elevation,
    // speed, course and heart rate. A lost point or field stops the benchmark before the timed
    // loop.
    if (r.table.rows() != static_cast<std::size_t>(kPoints) || r.table.cols() != 6) {
      state.SkipWithError("the reader did not return every point");
      return;
    }
  }
  for (auto _ : state) {
    ViewHandle h(doc);
    auto r = wakelore::readGpx(h);
    benchmark::DoNotOptimize(r.table.index.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(doc.size()));
  // One item is one track point, so items_per_second reads as points per second.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kPoints);
  state.counters["MB"] = static_cast<double>(doc.size()) / 1e6;
}
// The count is fixed at three because a single pass already parses a million points.
BENCHMARK(BM_ReadGpx)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
