/*
 * Streams a KML document into one table per folder name, plus marks for placemarks that have a
 * position but no time. Timed placemarks and the paired entries of tracks gather in the handler's
 * current `records`; when a named folder ends, they move to that folder's set. After parsing,
 * finish() must run before `folders` is read, since it closes what is still open and files the
 * leftovers. readKml then converts each non-empty set to a table and may drop a backup table.
 */
#include "wakelore/formats/kml.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "wakelore/core/errors.h"
#include "wakelore/core/messages.h"
#include "wakelore/input/handles.h"

namespace wakelore {

namespace {

constexpr std::string_view kNoFolder = "no folder";
constexpr std::string_view kUsedPositions = "Used positions";
constexpr std::string_view kBackupPositions = "Backup positions";

bool isKml(std::string_view ns) { return ns == xmlns::kKml22; }
// Tracks are an extension element; some writers put them in the core namespace.
bool isTrackNamespace(std::string_view ns) { return ns == xmlns::kGoogleKmlExt || ns == xmlns::kKml22; }

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Numbers separated by `sep` (a blank stands for any run of blanks); nothing
// when a piece is not a number.
std::optional<std::vector<double>> splitNumbers(std::string_view text, bool blanks) {
  std::vector<double> out;
  std::size_t i = 0;
  // The bound includes the end, so the empty piece after a trailing comma is handed to
  // parseXmlNumber too instead of being dropped.
  while (i <= text.size()) {
    std::size_t j = i;
    if (blanks) {
      while (j < text.size() && !isBlank(text[j])) ++j;
    } else {
      j = text.find(',', i);
      if (j == std::string_view::npos) j = text.size();
    }
    auto v = parseXmlNumber(text.substr(i, j - i));
    if (!v) return std::nullopt;
    out.push_back(*v);
    if (j >= text.size()) break;
    i = j + 1;
    // Swallows the rest of a run of blanks, so "8.5  47.1" gives two pieces. The text must come in
    // trimmed, or a leading blank would yield an empty first piece.
    if (blanks)
      while (i < text.size() && isBlank(text[i])) ++i;
  }
  return out;
}

struct TrackCoord {
  double lon, lat;
  std::optional<double> alt;
};

std::optional<TrackCoord> parseTrackCoord(std::string_view ns, std::string_view text) {
  std::string_view t = trim(text);
  std::optional<std::vector<double>> v;
  // Blanks take precedence over commas: "8.5 47.1 410" splits at the blanks, "8.5,47.1,410" at the
  // commas. A single number without separator is rejected with the same warning as a malformed
  // one.
  if (t.find_first_of(" \t\n\r") != std::string_view::npos) {
    v = splitNumbers(t, true);
  } else if (t.find(',') != std::string_view::npos) {
    v = splitNumbers(t, false);
  }
  if (!v || v->size() < 2) {
    warn("Warning: could not read <coord> element: Unsupported coordinate format in {}:coord tag: '{}'", ns,
         printableText(text));
    return std::nullopt;
  }
  TrackCoord c{(*v)[0], (*v)[1], std::nullopt};
  if (v->size() > 2) c.alt = (*v)[2];
  return c;
}

class KmlHandler : public BaseRecordTextHandler {
 public:
  KmlHandler() : BaseRecordTextHandler(/*checkTimes=*/true, /*requirePosition=*/true, /*reopenAfterFlush=*/true) {
    // Looked up once, so that altitudes can be added by id for each coordinate.
    altId_ = metricId("Altitude");
  }

  void startElement(const QName& q, const char**) override {
    if (isKml(q.ns) && q.local == "Placemark") {
      startRecord();
      // Drops a mark left over from before, so that its name cannot attach to this placemark.
      closeMark();
      inPlacemark_ = true;
      placemarkHadTrack_ = false;
    } else if (isKml(q.ns) && q.local == "Folder") {
      // The folder starts without a name; its name element, if there is one, arrives later.
      folderNames_.emplace_back();
    } else if (isTrackNamespace(q.ns) && q.local == "Track") {
      inTrack_ = true;
      whens_.clear();
      coords_.clear();
    }
  }

  void endElement(const QName& q, std::string_view text) override {
    if (isTrackNamespace(q.ns) && q.local == "coord") {
      auto c = parseTrackCoord(q.ns, text);
      if (inTrack_) {
        // An unreadable coordinate is stored as an empty entry, because leaving it out would pair
        // every later position with the wrong time.
        coords_.push_back(c);
      } else if (c) {
        setPosition(*c);
      }
      return;
    }
    if (isTrackNamespace(q.ns) && q.local == "Track") {
      endTrack();
      return;
    }
    if (!isKml(q.ns)) return;
    const auto& l = q.local;
    if (l == "coordinates") {
      auto v = splitNumbers(trim(text), false);
      if (!v || v->size() < 2)
        throw std::runtime_error(fmt::format("cannot read coordinates '{}'", printableText(text)));
      // KML writes longitude before latitude. A third number is accepted but not recorded.
      addRecordNumber(lonId_, (*v)[0]);
      addRecordNumber(latId_, (*v)[1]);
    } else if (l == "when") {
      if (inTrack_) {
        auto t = parseXmlDateTime(text);
        if (!t) warn("Warning: could not parse date '{}', skipping", printableText(text));
        // An unreadable time keeps its place as an empty entry, for the same pairing reason as the
        // coordinates.
        whens_.push_back(t ? std::optional<std::pair<std::string, Nanos>>({std::string(text), t->value})
                           : std::nullopt);
      } else {
        addRecordValue("time", text);
      }
    } else if (l == "name") {
      if (inPlacemark_) {
        // The position may not be known yet; endPlacemark supplies it if the placemark turns out
        // to be a mark.
        if (!hasMark()) startMark(std::nullopt, std::nullopt);
        addMarkValue("name", text);
      } else if (!folderNames_.empty() && !folderNames_.back()) {
        folderNames_.back() = std::string(text);
      }
    } else if (l == "Placemark") {
      endPlacemark();
    } else if (l == "Folder") {
      endFolder();
    }
  }

  // The end of the document, or of what could be read of it: what is still
  // open closes as its end tag would have, so a file cut short keeps the
  // points read before the cut. Points outside any named folder come last.
  void finish() {
    if (inTrack_) endTrack();
    // Requires a time as well as a position. In a file cut short the time may simply not have been
    // reached, and closing the placemark without it would turn a track point into a mark.
    if (inPlacemark_ && recordHasTime() && recordHasValue(latId_) && recordHasValue(lonId_)) endPlacemark();
    while (!folderNames_.empty()) endFolder();
    if (!records.empty()) folderRecords(std::string(kNoFolder)).append(std::move(records));
    // A moved-from set is not relied on to be empty, so it is replaced with a fresh one.
    records = RecordSet{};
  }

  std::vector<std::pair<std::string, RecordSet>> folders;

 private:
  // Folders of the same name share one set, kept in order of first use. The reference holds only
  // until the next new folder, which may reallocate the vector.
  RecordSet& folderRecords(const std::string& name) {
    for (auto& f : folders)
      if (f.first == name) return f.second;
    folders.emplace_back(name, RecordSet{});
    return folders.back().second;
  }

  void setPosition(const TrackCoord& c) {
    addRecordNumber(lonId_, c.lon);
    addRecordNumber(latId_, c.lat);
    if (c.alt) addRecordNumber(altId_, *c.alt);
  }

  // A track lists its times and its positions; they pair by position, whether
  // they alternate or come as all times followed by all positions.
  void endTrack() {
    inTrack_ = false;
    placemarkHadTrack_ = true;
    // With 3 times and 2 positions the first two pairs are used.
    std::size_t n = std::min(whens_.size(), coords_.size());
    if (whens_.size() != coords_.size())
      warn("Warning: found Track element with {} when and {} coord elements, skipping the unpaired ones",
           whens_.size(), coords_.size());
    std::vector<std::pair<int, double>> values;
    for (std::size_t i = 0; i < n; ++i) {
      // One empty half discards the pair without disturbing the others.
      if (!whens_[i] || !coords_[i]) continue;
      values.clear();
      values.emplace_back(lonId_, coords_[i]->lon);
      values.emplace_back(latId_, coords_[i]->lat);
      if (coords_[i]->alt) values.emplace_back(altId_, *coords_[i]->alt);
      records.addRow(whens_[i]->second, whens_[i]->first, true, values);
    }
    whens_.clear();
    coords_.clear();
  }

  void endPlacemark() {
    inPlacemark_ = false;
    // Three outcomes: a position without time becomes a mark; a placemark whose track already
    // delivered its rows and left no values of its own adds nothing; anything else is flushed as a
    // record.
    if (!recordHasTime() && recordHasValue(latId_) && recordHasValue(lonId_)) {
      double lat = kNaN, lon = kNaN;
      for (const auto& [id, v] : record_.values) {
        if (id == latId_) lat = v;
        if (id == lonId_) lon = v;
      }
      setMarkPosition(lat, lon);
      flushMark();
      // Clears the position that went into the mark, so it does not also end up in a table row.
      startRecord();
    } else if (!(placemarkHadTrack_ && recordEmpty())) {
      flushRecord("Placemark");
    }
    // A name of a placemark that did not become a mark must not label the next one.
    closeMark();
  }

  void endFolder() {
    if (folderNames_.empty()) return;
    std::optional<std::string> name = std::move(folderNames_.back());
    folderNames_.pop_back();
    // A folder without a name leaves its records in place, for the next named folder to close or
    // for finish() to collect.
    if (name && !records.empty()) {
      folderRecords(*name).append(std::move(records));
      records = RecordSet{};
    }
  }

  int altId_;
  bool inPlacemark_ = false;
  bool inTrack_ = false;
  bool placemarkHadTrack_ = false;
  std::vector<std::optional<std::string>> folderNames_;  // innermost last
  std::vector<std::optional<std::pair<std::string, Nanos>>> whens_;
  std::vector<std::optional<TrackCoord>> coords_;
};

}  // namespace

KmlReadResult readKml(FileHandle& handle, ParseContext* /*context*/, const ParseOptions& /*options*/) {
  std::string fileName = handle.getName().value_or(handle.path);
  auto in = handle.getHandle();
  KmlHandler handler;
  // `complete` is handed on to the caller, and finish() runs either way, so a partly read document
  // still yields its tables.
  const bool complete = parseXmlStream({}, in.get(), handler, fileName);
  handler.finish();

  KmlReadResult result;
  result.complete = complete;
  for (auto& [name, recs] : handler.folders) {
    if (recs.empty()) continue;
    result.tables.push_back({name, tableFromRecords(std::move(recs), handler.metricNames(), handle.context)});
  }
  auto find = [&](std::string_view name) {
    return std::find_if(result.tables.begin(), result.tables.end(),
                        [&](const KmlFolderTable& f) { return f.folder == name; });
  };
  auto used = find(kUsedPositions);
  auto backup = find(kBackupPositions);
  // The backup goes when the used table has more than 30% of its rows: against 1000 backup rows,
  // 400 used rows discard it and 200 keep both.
  if (used != result.tables.end() && backup != result.tables.end() &&
      0.3 * static_cast<double>(backup->table.rows()) < static_cast<double>(used->table.rows())) {
    message("Discarding backup positions (TracTrac)");
    // Erasing may invalidate `used`, so neither iterator can be used after this.
    result.tables.erase(backup);
  }
  result.marks = std::move(handler.marks);
  // Built from result.marks because the handler's own list has just been moved away.
  result.raceInfo = raceInfoFromMarks(result.marks);
  return result;
}

}  // namespace wakelore
