/*
 * Turns each Trackpoint element into one table row taken from the element's attributes. The XML
 * parser drives the handler, which collects rows in its record set. The reader then checks that
 * rows were found, moves them into a table, cleans it and tests the heading column.
 */
#include "wakelore/formats/vcc.h"

#include "wakelore/core/hygiene.h"
#include "wakelore/formats/xmltracks.h"
#include "wakelore/input/handles.h"
#include "wakelore/nav/heading.h"
#include "wakelore/nav/magvar.h"

namespace wakelore::vcc {

namespace {

constexpr std::string_view kVccNamespace = "http://www.velocitekspeed.com/VelocitekControlCenter";

struct VccAttribute {
  std::string_view attribute;
  std::string_view metric;
};
// Values as written: decimal degrees, knots, degrees.
constexpr VccAttribute kVccAttributes[] = {
    {"dateTime", "time"}, {"latitude", "Lat"}, {"longitude", "Lon"}, {"speed", "SOG"}, {"heading", "Heading"},
};

class VccHandler : public BaseRecordTextHandler {
 public:
  // Times are kept unchecked until the table is built; a row needs a position.
  VccHandler() : BaseRecordTextHandler(/*checkTimes=*/false, /*requirePosition=*/true, /*reopenAfterFlush=*/false) {}

  void startElement(const QName& q, const char** attrs) override {
    if (!q.is(kVccNamespace, "Trackpoint")) return;
    startRecord();
    // An absent attribute adds nothing, so whether the point is complete is decided only at the
    // flush below.
    for (const auto& a : kVccAttributes) addRecordValue(a.metric, xmlAttribute(attrs, a.attribute));
    flushRecord("Trackpoint");
  }
  void endElement(const QName&, std::string_view) override {}
};

}  // namespace

LogTable readVcc(FileHandle& handle, ParseContext* /*context*/) {
  const std::string fileName = handle.getName().value_or(handle.path);
  auto in = handle.getHandle();
  VccHandler handler;
  // The empty head means the whole document comes from the stream. The result is ignored: points
  // collected before a malformed spot still become rows.
  parseXmlStream({}, in.get(), handler, fileName);
  // Has to run before the records are moved into the table on the next line.
  requireTrackpoints(handler.records, fileName, "VCC");
  LogTable table = tableFromRecords(std::move(handler.records), handler.metricNames(), handle.context);
  geo::sanitizeDf(table);
  geo::dropHeadingIfInvalid(table, 10.0, &handle.context, geo::getMagneticVariation);
  return table;
}

}  // namespace wakelore::vcc
