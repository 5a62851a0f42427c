#pragma once
// Streaming XML: one expat wrapper that feeds a handler element by element
// from a file handle's stream (track formats, spreadsheet parts), with the
// number and date-time forms XML documents use.
//
// The parser is namespace-aware and never loads a DTD or an external entity;
// a document that declares entities is refused, so entity expansion cannot
// blow up memory or reach outside the file.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wakelore/core/logtable.h"
#include "wakelore/core/time.h"

namespace wakelore {

class InputStream;
class FileParseContext;

namespace xmlns {
inline constexpr std::string_view kGpx10 = "http://www.topografix.com/GPX/1/0";
inline constexpr std::string_view kGpx11 = "http://www.topografix.com/GPX/1/1";
inline constexpr std::string_view kExpedition = "http://www.expeditionmarine.com/gpx";
inline constexpr std::string_view kNovasail = "http://www.novasail.com/gpx";
inline constexpr std::string_view kGpxData = "http://www.cluetrust.com/XML/GPXDATA/1/0";
inline constexpr std::string_view kTrackPointExtV1 = "http://www.garmin.com/xmlschemas/TrackPointExtension/v1";
inline constexpr std::string_view kSportTracks = "urn:uuid:D0EB2ED5-49B6-44e3-B13C-CF15BE7DD7DD";
inline constexpr std::string_view kTcxV2 = "http://www.garmin.com/xmlschemas/TrainingCenterDatabase/v2";
inline constexpr std::string_view kKml22 = "http://www.opengis.net/kml/2.2";
inline constexpr std::string_view kGoogleKmlExt = "http://www.google.com/kml/ext/2.2";
}  // namespace xmlns

// An element name split into its namespace URI (empty when none) and local name.
struct QName {
  std::string_view ns;
  std::string_view local;
  bool is(std::string_view n, std::string_view l) const { return local == l && ns == n; }
};

// The value of an attribute without namespace, or nothing. `attrs` is expat's
// null-terminated name/value array.
std::optional<std::string_view> xmlAttribute(const char** attrs, std::string_view name);

class XmlStreamHandler {
 public:
  virtual ~XmlStreamHandler() = default;
  virtual void startElement(const QName& name, const char** attrs) = 0;
  // `text` is the character data collected since the most recent start tag
  // (so it includes the text of nested elements after their start).
  virtual void endElement(const QName& name, std::string_view text) = 0;
};

// Parses `head` followed by the rest of `rest` (null: `head` is the whole
// document). An exception thrown while handling one element is printed and
// only that element's value is lost. A malformed document stops the parse with
// "Encountered error when parsing XML data, aborting (...)" printed, naming the
// byte where it stopped; the handler keeps what it collected, and closes what
// is still open (a file cut short by a logger that lost power). Returns
// whether the document parsed to its end.
bool parseXmlStream(std::string_view head, InputStream* rest, XmlStreamHandler& handler, std::string_view fileName);

// A decimal number with optional surrounding blanks; nothing for any other text.
std::optional<double> parseXmlNumber(std::string_view text);

// xsd:dateTime texts first (the fast, common case), then the general date-time
// notations. Texts without a date (a time alone) are not accepted.
std::optional<ParsedDateTime> parseXmlDateTime(std::string_view text);


// File text to echo in a message: control characters escaped, so it stays on
// its line; only its first part when long (echoInput).
std::string printableText(std::string_view text);

// Reads up to n bytes from the stream (fewer only at its end).
std::string readStreamHead(InputStream& in, std::size_t n);

}  // namespace wakelore
