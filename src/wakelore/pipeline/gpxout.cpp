#include "wakelore/pipeline/gpxout.h"

#include <functional>
#include <string_view>

#include "wakelore/core/atomicfile.h"
#include "wakelore/core/numfmt.h"
#include "wakelore/core/parallel.h"

namespace wakelore {

namespace {

// The document handed to sink(text) in order, the track points a block at a
// time from all cores: a long track is never laid out as text whole.
void emitGpx(const std::vector<LogTable>& segments, const std::function<void(std::string_view)>& sink) {
  sink("<?xml version=\"1.0\"?><gpx xmlns=\"http://www.topografix.com/GPX/1/1\" "
       "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" version=\"1.1\" "
       "xsi:schemaLocation=\"http://www.topografix.com/GPX/1/1 http://www.topografix.com/GPX/1/1/gpx.xsd\" "
       "creator=\"Quorl Analytics\"><trk>");
  for (const auto& s : segments) {
    sink("<trkseg>");
    const NumericData* lat = s.numOrNull("Lat");
    const NumericData* lon = s.numOrNull("Lon");
    textOfRows(s.rows(), sink, [&](std::string& out, std::size_t r) {
      out += "<trkpt lat=\"";
      appendShortest(out, lat ? (*lat)[r] : kNaN);
      out += "\" lon=\"";
      appendShortest(out, lon ? (*lon)[r] : kNaN);
      out += "\"><time>";
      appendRaceInfoTime(out, s.index[r]);
      out += "</time></trkpt>";
    });
    sink("</trkseg>");
  }
  sink("</trk></gpx>");
}

}  // namespace

std::string gpxDocument(const std::vector<LogTable>& segments) {
  std::string out;
  emitGpx(segments, [&out](std::string_view text) { out += text; });
  return out;
}

void writeGpxSegments(const std::vector<LogTable>& segments, const RaceInfo* /*raceInfo*/, const std::string& fileName) {
  AtomicFile file(fileName);
  emitGpx(segments, [&file](std::string_view text) { file.write(text); });
  file.commit();
}

}  // namespace wakelore
