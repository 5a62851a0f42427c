/*
 * Builds a GPX track document as one string, going through the segments in order and each segment
 * row by row, then hands the finished text to an atomic file write, so the file is not touched
 * before the document is complete.
 */
#include "wakelore/pipeline/gpxout.h"

#include "wakelore/core/atomicfile.h"
#include "wakelore/core/numfmt.h"

namespace wakelore {

std::string gpxDocument(const std::vector<LogTable>& segments) {
  std::string out =
      "<?xml version=\"1.0\"?><gpx xmlns=\"http://www.topografix.com/GPX/1/1\" "
      "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" version=\"1.1\" "
      "xsi:schemaLocation=\"http://www.topografix.com/GPX/1/1 http://www.topografix.com/GPX/1/1/gpx.xsd\" "
      "creator=\"Quorl Analytics\"><trk>";
  for (const auto& s : segments) {
    out += "<trkseg>";
    // A missing column gives a null pointer here and NaN for its coordinate below, so the points
    // of a segment still match its rows one to one.
    const NumericData* lat = s.numOrNull("Lat");
    const NumericData* lon = s.numOrNull("Lon");
    for (std::size_t r = 0; r < s.rows(); ++r) {
      out += "<trkpt lat=\"";
      appendShortest(out, lat ? (*lat)[r] : kNaN);
      out += "\" lon=\"";
      appendShortest(out, lon ? (*lon)[r] : kNaN);
      out += "\"><time>";
      out += formatRaceInfoTime(s.index[r]);
      out += "</time></trkpt>";
    }
    out += "</trkseg>";
  }
  out += "</trk></gpx>";
  return out;
}

void writeGpxSegments(const std::vector<LogTable>& segments, const RaceInfo* /*raceInfo*/, const std::string& fileName) {
  writeFileAtomic(fileName, gpxDocument(segments));
}

}  // namespace wakelore
