#pragma once
// The record and mark collection the XML track readers (GPX, TCX, KML) share:
// handlers gather one record per track point and one mark per waypoint, then
// the records become a table and the marks race information.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wakelore/core/logtable.h"
#include "wakelore/core/time.h"
#include "wakelore/input/xmlstream.h"
#include "wakelore/race/raceinfo.h"

namespace wakelore {

class FileParseContext;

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

// Fails with FileFormatError, naming the file, when there is no track point
// ("Zero valid <Trackpoint> elements found in {format} data") or one whose time
// did not parse.
void requireTrackpoints(const RecordSet& records, std::string_view fileName, std::string_view format);

// Builds a table indexed by the records' instants (file order, not sorted).
// Records the file's time interpretation from the first time text.
LogTable tableFromRecords(RecordSet&& records, const std::vector<std::string>& metricNames,
                          FileParseContext& context);

}  // namespace wakelore
