#include "wakelore/formats/tcx.h"

#include "wakelore/formats/xmltracks.h"
#include "wakelore/input/handles.h"

namespace wakelore {

namespace {

struct TcxTag {
  std::string_view tag;
  std::string_view metric;
};
// Values as written: metres, beats per minute. The text of HeartRateBpm
// includes that of its nested Value element.
constexpr TcxTag kTcxTags[] = {
    {"Time", "time"},          {"LatitudeDegrees", "Lat"}, {"LongitudeDegrees", "Lon"},
    {"AltitudeMeters", "Altitude"}, {"DistanceMeters", "Log"}, {"HeartRateBpm", "HeartRate"},
};

class TcxHandler : public BaseRecordTextHandler {
 public:
  // Times are kept unchecked until the table is built; position is optional;
  // values outside a track point (a lap's distance) find no open record.
  TcxHandler() : BaseRecordTextHandler(/*checkTimes=*/false, /*requirePosition=*/false, /*reopenAfterFlush=*/false) {}

  void startElement(const QName& q, const char**) override {
    if (q.is(xmlns::kTcxV2, "Trackpoint")) startRecord();
  }

  void endElement(const QName& q, std::string_view text) override {
    if (q.ns != xmlns::kTcxV2) return;
    if (q.local == "Trackpoint") {
      flushRecord("Trackpoint");
      return;
    }
    for (const auto& t : kTcxTags) {
      if (t.tag == q.local) {
        addRecordValue(t.metric, text);
        return;
      }
    }
  }
};

}  // namespace

LogTable readTcx(FileHandle& handle, ParseContext* /*context*/, const ParseOptions& /*options*/) {
  std::string fileName = handle.getName().value_or(handle.path);
  auto in = handle.getHandle();
  TcxHandler handler;
  parseXmlStream({}, in.get(), handler, fileName);
  requireTrackpoints(handler.records, fileName, "TCX");
  return tableFromRecords(std::move(handler.records), handler.metricNames(), handle.context);
}

}  // namespace wakelore
