#pragma once
// Streaming XML for the track formats (GPX, TCX, KML): one expat wrapper that
// feeds a handler element by element from a file handle's stream, and the
// record/mark collection those handlers share.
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
#include "wakelore/race/raceinfo.h"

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

// A mark from a waypoint or an untimed placemark.
struct TrackMark {
  std::optional<double> lat;
  std::optional<double> lon;
  std::optional<std::string> time;  // race-info time text in UTC
  std::optional<std::string> name;
  bool operator==(const TrackMark&) const = default;
};

// The race information holding these marks (members that are absent stay out), sanitised.
RaceInfo raceInfoFromMarks(const std::vector<TrackMark>& marks);

// Flushed records, held column by column. Metric ids come from the handler
// that filled the set, so sets of one handler can be merged.
struct RecordSet {
  std::vector<int> order;           // metric ids in order of first appearance
  std::vector<int> positionOfId;    // metric id -> column position, -1 when absent
  std::vector<NumericData> columns;
  std::vector<Nanos> times;         // kNaT where a time text did not parse
  std::optional<std::string> firstTimeText;
  std::optional<std::string> firstBadTimeText;

  std::size_t rows() const { return times.size(); }
  bool empty() const { return times.empty(); }
  // Appends the rows of `other` (both filled by the same handler).
  void append(RecordSet&& other);
  void addRow(Nanos time, std::string_view timeText, bool timeParsed,
              const std::vector<std::pair<int, double>>& values);
};

// Record and mark handling shared by the track handlers. A record maps metrics
// to numbers plus a time text; a mark holds lat, lon, time and name.
class BaseRecordTextHandler : public XmlStreamHandler {
 public:
  // `checkTimes`: time texts that do not parse are refused with a warning
  // (otherwise they are kept and become missing instants).
  // `requirePosition`: records without Lat or Lon are not flushed.
  // `reopenAfterFlush`: a new empty record is opened after each flush.
  BaseRecordTextHandler(bool checkTimes, bool requirePosition, bool reopenAfterFlush);

  // The id of a metric name (registered on first use).
  int metricId(std::string_view metric);
  const std::vector<std::string>& metricNames() const { return metricNames_; }

  void startRecord();
  bool hasRecord() const { return recordOpen_; }
  bool recordHasTime() const { return recordOpen_ && record_.hasTime; }
  bool recordHasValue(int id) const;
  bool recordEmpty() const { return !recordOpen_ || (!record_.hasTime && record_.values.empty()); }
  // Ignored without an open record or an absent text. "time" is the record's
  // time; other metrics take the number read from the text, passed through
  // `convert` when given.
  void addRecordValue(std::string_view metric, std::optional<std::string_view> text,
                      double (*convert)(double) = nullptr);
  void addRecordNumber(int id, double value);
  void setRecordTime(std::string_view text, const std::optional<ParsedDateTime>& parsed);
  // Appends the open record to the records when it is complete; otherwise
  // prints why and keeps it open. `element` names the element in the warning.
  void flushRecord(std::string_view element);
  void flushRecordInternal();
  void closeRecord() { recordOpen_ = false; }

  void startMark(std::optional<std::string_view> lat, std::optional<std::string_view> lon);
  bool hasMark() const { return markOpen_; }
  // Only with an open mark: "time" becomes race-info time text, "lat"/"lon"
  // numbers, anything else ("name") text.
  void addMarkValue(std::string_view key, std::optional<std::string_view> text);
  void setMarkPosition(double lat, double lon);
  void flushMark();
  void closeMark() { markOpen_ = false; }

  RecordSet records;
  std::vector<TrackMark> marks;

 protected:
  struct Record {
    bool hasTime = false;
    bool timeParsed = false;
    Nanos instant = kNaT;
    std::string timeText;
    std::vector<std::pair<int, double>> values;
  };
  Record record_;
  bool recordOpen_ = false;
  TrackMark mark_;
  bool markOpen_ = false;
  int latId_;
  int lonId_;

 private:
  bool checkTimes_;
  bool requirePosition_;
  bool reopenAfterFlush_;
  std::vector<std::string> metricNames_;
};

// Builds a table indexed by the records' instants (file order, not sorted).
// Records the file's time interpretation from the first time text.
LogTable tableFromRecords(RecordSet&& records, const std::vector<std::string>& metricNames,
                          FileParseContext& context);

// File text to echo in a message: control characters escaped, so it stays on its line.
std::string printableText(std::string_view text);

// Reads up to n bytes from the stream (fewer only at its end).
std::string readStreamHead(InputStream& in, std::size_t n);

}  // namespace wakelore
