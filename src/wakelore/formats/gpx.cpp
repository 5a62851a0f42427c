/*
 * Streams a GPX document through an XML handler that collects table rows and marks. A point's
 * start tag opens the record or mark with its coordinates, child elements add values as they end,
 * and the point's end tag flushes what was gathered. Before parsing, readGpx searches the start of
 * the text for vendors that use an undeclared prefix; for those alone it loads the whole document
 * and patches the root tag through addRootNamespace.
 */
#include "wakelore/formats/gpx.h"

#include <fmt/format.h>

#include "wakelore/core/errors.h"
#include "wakelore/core/messages.h"
#include "wakelore/input/handles.h"

namespace wakelore {

namespace {

// The empty namespace counts as GPX so that files whose root declares no default namespace are
// still read.
bool isGpxNamespace(std::string_view ns) { return ns.empty() || ns == xmlns::kGpx10 || ns == xmlns::kGpx11; }

// A nautical mile is 1852 m: 10 m/s is 36000 / 1852, about 19.4 knots.
double metresPerSecondToKnots(double v) { return v * 3600 / 1852; }

template <std::size_t N>
const XmlTagMapping* findTag(const XmlTagMapping (&table)[N], std::string_view tag) {
  for (const auto& m : table)
    if (m.tag == tag) return &m;
  return nullptr;
}

class GpxHandler : public BaseRecordTextHandler {
 public:
  GpxHandler() : BaseRecordTextHandler(/*checkTimes=*/true, /*requirePosition=*/true, /*reopenAfterFlush=*/true) {}

  void startElement(const QName& q, const char** attrs) override {
    if (isGpxNamespace(q.ns)) {
      bool trackPoint = q.local == "trkpt";
      bool routePoint = q.local == "rtept";
      // Coordinates are attributes, so they are available here, before any child element. A route
      // point opens both a record and a mark, a waypoint only a mark.
      if (trackPoint || routePoint) {
        startRecord();
        addRecordValue("Lat", xmlAttribute(attrs, "lat"));
        addRecordValue("Lon", xmlAttribute(attrs, "lon"));
      }
      if (routePoint || q.local == "wpt") startMark(xmlAttribute(attrs, "lat"), xmlAttribute(attrs, "lon"));
    } else if (q.ns == xmlns::kSportTracks && q.local == "heartRate") {
      addRecordValue("HeartRate", xmlAttribute(attrs, "bpm"));
    }
  }

  void endElement(const QName& q, std::string_view text) override {
    const XmlTagMapping* m = nullptr;
    if (isGpxNamespace(q.ns)) {
      const auto& l = q.local;
      // Time goes to both the record and the mark because a route point fills the two at once.
      if (l == "time") {
        addRecordValue("time", text);
        addMarkValue("time", text);
      } else if (l == "speed") {
        addRecordValue("SOG", text, metresPerSecondToKnots);
      } else if (l == "course") {
        addRecordValue("Course", text);
      } else if (l == "ele") {
        addRecordValue("Altitude", text);
      } else if (l == "name") {
        addMarkValue("name", text);
      } else if (l == "trkpt" || l == "rtept") {
        // Points without time are dropped silently; the next point opens a new record.
        if (recordHasTime()) flushRecord(l);
        flushMark();
      } else if (l == "wpt") {
        flushMark();
      }
      // GPX elements stop here; the tables below apply only to extension namespaces, which are
      // told apart by URI and not by prefix.
      return;
    }
    if (q.ns == xmlns::kExpedition) {
      m = findTag(EXP_TAG_MAPPING, q.local);
    } else if (q.ns == xmlns::kNovasail) {
      m = findTag(NOVASAIL_TAG_MAPPING, q.local);
    } else if (q.ns == xmlns::kGpxData) {
      m = findTag(GPXDATA_TAG_MAPPING, q.local);
    } else if (q.ns == xmlns::kTrackPointExtV1) {
      m = findTag(TRACKPOINT_EXT_TAG_MAPPING, q.local);
    }
    if (m) addRecordValue(m->metric, text);
  }
};

bool startsWith(std::string_view s, std::size_t pos, std::string_view what) {
  // The length test comes first because compare throws when pos lies beyond the end of the string.
  return s.size() >= pos + what.size() && s.compare(pos, what.size(), what) == 0;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

bool addRootNamespace(std::string& doc, std::string_view prefix, std::string_view uri) {
  std::size_t i = 0;
  for (;;) {
    i = doc.find('<', i);
    if (i == std::string::npos) return false;
    // The comment test must precede the one for "<!", which would match a comment too and end it
    // at the first '>' inside its text.
    if (startsWith(doc, i, "<?")) {
      i = doc.find("?>", i + 2);
      if (i == std::string::npos) return false;
      i += 2;
    } else if (startsWith(doc, i, "<!--")) {
      i = doc.find("-->", i + 4);
      if (i == std::string::npos) return false;
      i += 3;
    } else if (startsWith(doc, i, "<!")) {
      // A document type declaration, possibly with an internal subset in brackets.
      bool inSubset = false;
      // A '>' inside the brackets closes an inner declaration, as in <!DOCTYPE gpx [<!ENTITY a
      // "b">]>, so only one outside them ends the declaration.
      std::size_t j = i + 2;
      for (; j < doc.size(); ++j) {
        if (doc[j] == '[') inSubset = true;
        else if (doc[j] == ']') inSubset = false;
        else if (doc[j] == '>' && !inSubset) break;
      }
      if (j >= doc.size()) return false;
      i = j + 1;
    } else {
      break;
    }
  }
  // The root start tag: its name, then attributes up to the first '>' outside quotes.
  std::size_t nameEnd = i + 1;
  while (nameEnd < doc.size() && !isBlank(doc[nameEnd]) && doc[nameEnd] != '>' && doc[nameEnd] != '/') ++nameEnd;
  // Quotes are tracked because an attribute value may contain a plain '>'.
  std::size_t tagEnd = nameEnd;
  char quote = 0;
  for (; tagEnd < doc.size(); ++tagEnd) {
    char c = doc[tagEnd];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      break;
    }
  }
  std::string_view tag(doc.data() + nameEnd, tagEnd - nameEnd);
  std::string decl = fmt::format("xmlns:{}", prefix);
  // A match counts as a declaration only with a blank before it and '=' after it, so looking for
  // "st" passes over xmlns:stx="u". The view `tag` points into `doc` and must not be used after
  // the insertion below.
  for (std::size_t p = tag.find(decl); p != std::string_view::npos; p = tag.find(decl, p + 1)) {
    std::size_t q = p + decl.size();
    while (q < tag.size() && isBlank(tag[q])) ++q;
    if (q < tag.size() && tag[q] == '=' && p > 0 && isBlank(tag[p - 1])) return false;
  }
  // Inserting directly behind the name also works for a self-closing root: <gpx/> becomes <gpx
  // xmlns:p="u"/>.
  doc.insert(nameEnd, fmt::format(" xmlns:{}=\"{}\"", prefix, uri));
  return true;
}

GpxReadResult readGpx(FileHandle& handle, ParseContext* /*context*/, const ParseOptions& /*options*/) {
  std::string fileName = handle.getName().value_or(handle.path);
  auto in = handle.getHandle();
  std::string head = readStreamHead(*in, 1024);
  // Some vendors use a prefix without declaring it; such a document is not
  // namespace-well-formed until the declaration is added to the root element.
  bool novasail = (head.find("Novasail") != std::string::npos || head.find("novasail") != std::string::npos) &&
                  head.find("xmlns:novasail=") == std::string::npos;
  // The `st` prefix is repaired only for documents that mention GpsarPro near the start.
  bool sportTracks = head.find("GpsarPro") != std::string::npos && head.find("xmlns:st=") == std::string::npos;

  GpxHandler handler;
  if (!novasail && !sportTracks) {
    // The head has already been taken from the stream, so it is passed along to be parsed before
    // the rest.
    parseXmlStream(head, in.get(), handler, fileName);
  } else {
    std::string doc = std::move(head);
    doc += in->readAll();
    // The head test is only a quick filter; addRootNamespace examines the actual root tag and
    // leaves it alone if the declaration is there after all, for instance beyond the head.
    if (novasail && addRootNamespace(doc, "novasail", xmlns::kNovasail))
      message("Inserting Novasail XML namespace to make the XML document valid");
    if (sportTracks && addRootNamespace(doc, "st", xmlns::kSportTracks))
      message("Inserting Gpsar/st XML namespace to make the XML document valid");
    parseXmlStream(doc, nullptr, handler, fileName);
  }

  // Either kind alone is enough, so a file of waypoints succeeds with an empty table.
  if (handler.records.empty() && handler.marks.empty())
    throw FileFormatError(
        fmt::format("{}: Zero valid <trkpt> or <rtept> or <wpt> elements found in GPX data", fileName));
  GpxReadResult result;
  if (!handler.records.empty())
    result.table = tableFromRecords(std::move(handler.records), handler.metricNames(), handle.context);
  result.marks = std::move(handler.marks);
  result.raceInfo = raceInfoFromMarks(result.marks);
  return result;
}

}  // namespace wakelore
