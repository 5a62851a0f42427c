/*
 * Recognises Expedition logs and turns them into one table indexed by time, with canonical column
 * names. readHandle reads the start of the file, picks a layout from its first lines and hands
 * over to the table reader or the tuple reader. Both raw tables then go through process, which
 * makes stray text numeric, builds the time index, keeps one boat, renames columns and derives a
 * few more. The order matters: time and boat selection look columns up by their source names, so
 * they must run before the renaming. Warnings, the time zone and the boat ids are left in the
 * handle's context.
 */
#include "wakelore/formats/expedition.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <unordered_map>

#include <fmt/format.h>

#include "wakelore/core/errors.h"
#include "wakelore/core/messages.h"
#include "wakelore/core/tableops.h"
#include "wakelore/input/csvparse.h"
#include "wakelore/input/sniff.h"
#include "wakelore/input/parse_context.h"

namespace wakelore::expedition {

namespace {

constexpr double kSecondsPerDay = 86400.0;
// A minimum, not a limit: a longer leading "!" block is still read and examined as a whole.
constexpr std::size_t kDetectBytes = 4096;

// Splits into `out` (cleared first, capacity kept across calls).
void splitInto(std::string_view s, char sep, std::vector<std::string_view>& out) {
  // Empty fields are kept: "a,,b" gives "a", "" and "b", and an empty text gives one empty field,
  // so the result is never empty. The views point into `s`, which must outlive them.
  out.clear();
  std::size_t start = 0;
  while (true) {
    std::size_t p = s.find(sep, start);
    if (p == std::string_view::npos) {
      out.push_back(s.substr(start));
      return;
    }
    out.push_back(s.substr(start, p - start));
    start = p + 1;
  }
}

std::vector<std::string_view> splitView(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  splitInto(s, sep, out);
  return out;
}

// Owned copies, for names that must outlast the text they were cut from, such as
// FormatDescriptor::header.
std::vector<std::string> splitStrings(std::string_view s, char sep) {
  std::vector<std::string> out;
  for (auto v : splitView(s, sep)) out.emplace_back(v);
  return out;
}

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  return asciiLower(s.substr(0, prefix.size())) == asciiLower(prefix);
}

// Removes a run of trailing CR and LF, so lines split at "\n" from a CRLF file compare like those
// of an LF file.
std::string_view stripLineEnd(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  return line;
}

// "v" followed by three dot-separated numbers anywhere in the line.
std::optional<std::array<int, 3>> findVersion(std::string_view line) {
  // A "v" that starts no version, as inside a word, just moves the search to the next one.
  // "!v11.15.7" gives {11, 15, 7}; "v11.15" gives nothing because the second dot is missing.
  for (std::size_t p = line.find('v'); p != std::string_view::npos; p = line.find('v', p + 1)) {
    std::array<int, 3> v{};
    const char* q = line.data() + p + 1;
    const char* end = line.data() + line.size();
    bool ok = true;
    for (int k = 0; k < 3 && ok; ++k) {
      if (k > 0) {
        if (q >= end || *q != '.') {
          ok = false;
          break;
        }
        ++q;
      }
      // from_chars skips no blanks and reports overflow, so "v 11.15.7" or a part too large for an
      // int is rejected.
      auto [next, ec] = std::from_chars(q, end, v[k]);
      if (ec != std::errc() || next == q) ok = false;
      q = next;
    }
    if (ok) return v;
  }
  return std::nullopt;
}

std::string fmtDouble(double v) { return fmt::format("{}", v); }

}  // namespace

// Built on the first call and shared afterwards, so callers may keep the reference.
const ColumnMapping& colNameMapping() {
  static const ColumnMapping mapping = [] {
    // Several source spellings may lead to one canonical name, as "trgBSP", "bsp_trg" and "bs_tgt"
    // all do. Names that are already canonical map to themselves.
    std::vector<ColumnMapEntry> e = {{"BSP", "BoatSpeed"}};
    for (const char* same : {"AWA", "AWS", "TWA", "TWS", "TWD", "Leeway", "Heel", "Trim", "Rudder", "Tab",
                             "Forestay", "Downhaul", "Lat", "Lon", "COG", "SOG", "TrimRate", "HeelRate", "Yaw",
                             "RudderRakeAngle"})
      e.push_back({same, same});
    std::vector<ColumnMapEntry> rest = {
        {"Set", "CurrentDirection"},
        {"Drift", "CurrentSpeed"},
        {"HDG", "Heading"},
        {"FsyPounds", "ForestayPounds"},
        {"fsty_pounds", "ForestayPounds"},
        {"Rake", "Rake"},
        {"RakeDeg", "Rake"},
        {"RunnerS", "RunnerStbd"},
        {"RunnerP", "RunnerPort"},
        {"DistToLn", "DistanceToLine", 1852},
        {"RchTmToLn", "TimeToLineReaching"},
        {"RchDtToLn", "DistanceToLineReaching", 1852},
        {"Mk Lat", "MkLat"},
        {"Mk Lon", "MkLon"},
        {"Port lat", "Portlat"},
        {"Port lon", "Portlon"},
        {"Stbd lat", "Stbdlat"},
        {"Stbd lon", "Stbdlon"},
        {"TmToGun", "TimeToGun", kSecondsPerDay},
        {"TmToLn", "TimeToLine", kSecondsPerDay},
        {"TmToBurn", "TimeToBurn", kSecondsPerDay},
        {"BelowLn", "BelowLine", 1852},
        {"DeflectorP", "DeflectorPort"},
        {"DflectrPP", "DeflectorPort"},
        {"DeflectorS", "DeflectorStbd"},
        {"D0 P", "D0_Port"},
        {"D0 S", "D0_Stbd"},
        {"D1 P", "D1_Port"},
        {"D1 S", "D1_Stbd"},
        {"V0 P", "V0_Port"},
        {"V0 S", "V0_Stbd"},
        {"V1 P", "V1_Port"},
        {"V1 S", "V1_Stbd"},
        {"trgBSP", "TargetBoatSpeed"},
        {"bsp_trg", "TargetBoatSpeed"},
        {"bs_tgt", "TargetBoatSpeed"},
        {"TargBspFaro", "TargetBoatSpeed"},
        {"Targ Bsp", "TargetBoatSpeed"},
        {"trgTWA", "TargetTWA"},
        {"twa_trg", "TargetTWA"},
        {"twa_tgt", "TargetTWA"},
        {"TargTwaFaro", "TargetTWA"},
        {"Targ Twa", "TargetTWA"},
        {"trgTrim", "TargetTrim"},
        {"trim_tgt", "TargetTrim"},
        {"trgHeel", "TargetHeel"},
        {"heel_tgt", "TargetHeel"},
        {"trgRake", "TargetRake"},
        {"rake_tgt", "TargetRake"},
        {"trgRudder", "TargetRake"},
        {"rud_tgt", "TargetRudder"},
        {"fsty_tgt", "TargetForestay"},
        {"fsyTg_pounds", "TargetForestayPounds"},
    };
    e.insert(e.end(), rest.begin(), rest.end());
    return ColumnMapping(std::move(e));
  }();
  return mapping;
}

// ---------------------------------------------------------------- Detection

std::string detectionText(std::string_view content) {
  std::size_t end = std::min(content.size(), kDetectBytes);
  // A header block of "!" lines may be longer than the first bytes: keep all of it.
  std::size_t pos = 0;
  while (pos < content.size() && content[pos] == '!') {
    std::size_t nl = content.find('\n', pos);
    // A last "!" line without a line end reaches to the end of the content.
    pos = nl == std::string_view::npos ? content.size() : nl + 1;
  }
  end = std::max(end, pos);
  // The cut is made on the Latin-1 bytes, where one byte is one character, so it can't split a
  // character. Cutting after the conversion could.
  return latin1ToUtf8(content.substr(0, end));
}

// Tests the most specific first lines first: plain "Boat,Utc,", then its "!" form, then a general
// header judged by its columns. An unknown format gives nullopt, or an exception naming the likely
// cause when raiseOnError is set.
std::optional<FormatDescriptor> detectLogFileFormat(std::string_view text, bool raiseOnError) {
  std::vector<std::string_view> lines;
  for (auto l : splitView(text, '\n')) lines.push_back(stripLineEnd(l));
  std::string_view first = lines.empty() ? std::string_view{} : lines.front();

  FormatDescriptor d;
  if (first.starts_with("Boat,Utc,")) {
    d.layout = "table";
    d.timezone = "UTC";
    d.timeColumn = "Utc";
    return d;
  }
  if (first.starts_with("!Boat,Utc,")) {
    d.timezone = "UTC";
    d.timeColumn = "Utc";
    // The first line starting with "!v" settles the version, even when no number can be read from
    // it; the version then stays empty and the layout becomes "table".
    for (std::size_t i = 1; i < lines.size(); ++i) {
      if (lines[i].starts_with("!v")) {
        d.version = findVersion(lines[i]);
        break;
      }
    }
    bool idLine = false;
    for (std::size_t i = 1; i < lines.size() && !idLine; ++i) idLine = startsWithNoCase(lines[i], "!boat,0,");
    // Arrays compare part by part, so {11, 16, 0} passes and {11, 9, 20} doesn't. Tuples need both
    // this version and an id line starting "!boat,0,"; either one alone means a plain table.
    if (d.version && *d.version >= std::array<int, 3>{11, 15, 7} && idLine) {
      d.layout = "tuples";
    } else {
      d.layout = "table";
      // The CSV reader skips lines starting with "!", so it would never see this header. The names
      // are passed along instead, without the "!".
      d.header = splitStrings(first.substr(1), ',');
    }
    return d;
  }
  auto names = splitStrings(first, ',');
  auto has = [&](std::string_view n) { return std::find(names.begin(), names.end(), n) != names.end(); };
  // Names match exactly and by case, and each spelling must be complete: "BSP" together with "Hdg"
  // satisfies neither set.
  bool required = (has("Lat") && has("Lon") && has("BSP") && has("HDG")) ||
                  (has("Lat") && has("Lon") && has("Bsp") && has("Hdg"));
  if (required) {
    const std::string& c0 = names.front();
    if (c0 == "UTC" || c0 == "Utc") {
      d.layout = "table";
      d.timezone = "UTC";
      d.timeColumn = c0;
      return d;
    }
    if (c0.ends_with("Time")) {
      d.layout = "table";
      d.timezone = "Local";
      d.timeColumn = c0;
      return d;
    }
  }
  if (!raiseOnError) return std::nullopt;
  // With the required columns present, it is the first column that didn't fit, so this case gets
  // its own message.
  if (required)
    throw FileFormatError(
        "Unsupported Expedition format, file should start with a UTC or Time column (make sure to select 'CSV' "
        "format when using Extract feature)");
  throw FileFormatError(
      "Unsupported Expedition format, missing required fields Lat,Lon,BSP,HDG (make sure to select 'CSV' format "
      "when using Extract feature)");
}

// ---------------------------------------------------------------- Reading

LogTable readHandle(FileHandle& handle, ParseContext* context, const ParseOptions& options) {
  // Collects enough of the file to hold the whole leading "!" block, since the version and id
  // lines that decide the layout are in it.
  std::string head;
  {
    auto in = handle.getHandle();
    head = in->readUpTo(kDetectBytes);
    // Keep reading while the leading "!" block has not ended within what was read.
    while (true) {
      // The block is scanned again from the start after each read, because a line that was cut off
      // may now be complete.
      std::size_t pos = 0;
      bool open = false;
      while (pos < head.size() && head[pos] == '!') {
        std::size_t nl = head.find('\n', pos);
        if (nl == std::string::npos) {
          open = true;
          break;
        }
        pos = nl + 1;
      }
      // Stops only when a byte after the block has been seen. If the block ends exactly where the
      // data read so far ends, the next byte could start another "!" line, so reading goes on.
      if (!open && pos < head.size()) break;
      std::string more = in->readUpTo(1 << 16);
      // End of file: the block is taken as it is, even when its last line is unfinished.
      if (more.empty()) break;
      head += more;
    }
  }
  std::optional<FormatDescriptor> format;
  try {
    format = detectLogFileFormat(detectionText(head), true);
  } catch (const FileFormatError& e) {
    throw FileFormatError(fmt::format("{}: {}", handle.nameOrEmpty(), e.what()));
  }
  if (format->timezone == "UTC") handle.context.setUtc();
  if (format->layout == "table") {
    CsvReadOptions extra;
    if (format->header) {
      // With the names given from outside, the first line that isn't a "!" line is already data,
      // so the reader must not take it as a header.
      extra.names = *format->header;
      extra.header = false;
    }
    return readCSV(handle, context, *format, options, std::move(extra));
  }
  if (format->layout == "tuples") return readTuples(handle, context, *format, options);
  throw FileFormatError(fmt::format("Unsupported Expedition format: {}", handle.nameOrEmpty()));
}

LogTable readCSVRaw(const FileHandle& handle, CsvReadOptions extra) {
  // These three settings override whatever the caller put in `extra`; names and the header flag
  // pass through.
  extra.sep = ',';
  extra.encoding = TextEncoding::Latin1;
  extra.comment = '!';
  // The qualification is needed: a plain readCSV would find the function of that name in this
  // namespace first.
  return wakelore::readCSV(handle, std::move(extra));
}

LogTable readCSV(FileHandle& handle, ParseContext* context, const FormatDescriptor& format,
                 const ParseOptions& options, CsvReadOptions extra) {
  return process(readCSVRaw(handle, std::move(extra)), handle, format, options, context);
}

namespace {

// Accumulates sparse records into dense columns, padding with NaN lazily.
class SparseColumns {
 public:
  // Every column ends up one value per row: room for `rows` avoids regrowing.
  explicit SparseColumns(std::size_t expectedRows) : expectedRows_(expectedRows) {}
  // Gives the column's index, adding the column on first use. Columns are never removed, so an
  // index stays valid for the object's lifetime, across repeated header blocks too.
  std::size_t column(const std::string& name) {
    auto it = byName_.find(name);
    if (it != byName_.end()) return it->second;
    names_.push_back(name);
    data_.emplace_back();
    data_.back().reserve(expectedRows_);
    byName_.emplace(name, data_.size() - 1);
    return data_.size() - 1;
  }
  // Sets the value of the current row (the last row begun).
  void set(std::size_t col, double v) {
    // beginRow must have been called before. A column's length tells which row it was last set in:
    // equal to rows_ means it already has a value for the current row.
    auto& d = data_[col];
    if (d.size() == rows_) {
      d.back() = v;  // the same metric twice in one record: the later wins
      return;
    }
    // Fills the rows in which the column was absent. With 2 values stored and row 5 current, it
    // grows to 4 with NaN and the new value becomes the fifth.
    d.resize(rows_ - 1, kNaN);
    d.push_back(v);
  }
  void beginRow() { ++rows_; }
  void dropRow() {
    for (auto& d : data_)
      if (d.size() == rows_) d.pop_back();
    --rows_;
  }
  // Pads the columns to equal length and moves them out, so the object is spent afterwards. The
  // index holds mere row numbers until parseTime replaces them.
  LogTable finish() {
    LogTable t;
    t.index.resize(rows_);
    for (std::size_t i = 0; i < rows_; ++i) t.index[i] = static_cast<Nanos>(i);
    for (std::size_t c = 0; c < data_.size(); ++c) {
      data_[c].resize(rows_, kNaN);
      t.columns.emplace_back(names_[c], std::move(data_[c]));
    }
    return t;
  }

 private:
  std::size_t expectedRows_ = 0;
  std::size_t rows_ = 0;
  std::vector<std::string> names_;
  std::vector<NumericData> data_;
  std::unordered_map<std::string, std::size_t> byName_;
};

std::optional<double> numberOf(std::string_view s) { return parseNumber(s); }

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

// Reads records of the form boat, time, then id and value pairs, where "!Boat," header blocks say
// which column an id stands for. A bad record costs a warning, not the file.
LogTable readTuplesRaw(FileHandle& handle) {
  const std::string content = handle.readAll();
  // The views for lines, fields, names and ids all point into `content`, which therefore stays
  // alive and unchanged to the end.
  std::string_view rest = content;
  // One more than the number of line ends is an upper bound for the rows, as a line gives at most
  // one.
  SparseColumns cols(static_cast<std::size_t>(std::count(content.begin(), content.end(), '\n')) + 1);
  std::vector<std::string_view> fields;
  std::size_t lineNo = 0;
  // id text -> column, rebuilt by every header block; small integer ids use the vector.
  std::vector<std::ptrdiff_t> byIntId;
  std::unordered_map<std::string, std::size_t> byTextId;
  std::ptrdiff_t timeColumn = -1;
  bool haveMapping = false;

  // Line numbers start at 1 and also count header and blank lines, so warnings match the file. A
  // final line end yields no extra empty line.
  auto nextLine = [&](std::string_view& out) {
    if (rest.empty()) return false;
    std::size_t nl = rest.find('\n');
    out = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    out = trimBlanks(out);
    ++lineNo;
    return true;
  };
  // An id that is wholly a small integer is looked up in the vector; others, and integers the
  // header didn't list, go to the text map. An unlisted id gets a column on first sight and finds
  // it again until the next header block clears the map.
  auto columnForId = [&](std::string_view id) -> std::size_t {
    int n = -1;
    auto [p, ec] = std::from_chars(id.data(), id.data() + id.size(), n);
    if (ec == std::errc() && p == id.data() + id.size() && n >= 0 && n < 65536) {
      if (static_cast<std::size_t>(n) < byIntId.size() && byIntId[n] >= 0) return byIntId[n];
    }
    std::string key(id);
    auto it = byTextId.find(key);
    if (it != byTextId.end()) return it->second;
    std::size_t c = cols.column(latin1ToUtf8(id));  // an id without a name keeps the id
    byTextId.emplace(std::move(key), c);
    return c;
  };

  std::string_view line;
  while (nextLine(line)) {
    if (std::size_t p = line.find("!Boat,"); p != std::string_view::npos && p > 0) {
      handle.context.addWarning(fmt::format("Expedition file reset detected at line {} character {}", lineNo, p));
      // A header in mid-line means logging restarted while a record was being written. The broken
      // record before it is given up and the rest is handled as a header.
      line = line.substr(p);
    }
    if (line.starts_with("!Boat,")) {
      const std::size_t nameLineNo = lineNo;
      std::string_view idLine, versionLine;
      // A header block takes three lines: names, ids and one more that is read past. A file ending
      // inside the block ends the loop.
      if (!nextLine(idLine)) break;
      if (idLine.starts_with("!")) {
        auto names = splitView(line.substr(1), ',');
        auto ids = splitView(idLine.substr(1), ',');
        // Ids may mean something else after a restart, so old assignments go. The columns
        // themselves stay, and a name seen before continues in its old column.
        byIntId.clear();
        byTextId.clear();
        timeColumn = -1;
        haveMapping = true;
        // Names and ids pair up by position and a surplus on either side is ignored.
        // "!Boat,Utc,BSP" over "!boat,0,1" makes id 0 the time column Utc and id 1 BSP.
        for (std::size_t k = 0; k < std::min(names.size(), ids.size()); ++k) {
          std::size_t c = cols.column(latin1ToUtf8(names[k]));
          std::string_view id = ids[k];
          int n = -1;
          auto [p, ec] = std::from_chars(id.data(), id.data() + id.size(), n);
          if (ec == std::errc() && p == id.data() + id.size() && n >= 0 && n < 65536) {
            if (byIntId.size() <= static_cast<std::size_t>(n)) byIntId.resize(n + 1, -1);
            byIntId[n] = static_cast<std::ptrdiff_t>(c);
          }
          byTextId[std::string(id)] = c;
          if (id == "0") timeColumn = static_cast<std::ptrdiff_t>(c);
        }
      } else {
        // Without an id line the earlier mapping, if there is one, stays in force.
        handle.context.addWarning(fmt::format("Expected name/ID mapping on lines {}/{}", nameLineNo, lineNo));
      }
      if (!nextLine(versionLine)) break;
      continue;
    }
    if (line.empty()) continue;
    splitInto(line, ',', fields);
    if (fields.size() < 2) continue;
    try {
      // Caught below like the other errors of a record, so data ahead of a usable header gives one
      // warning per line.
      if (!haveMapping || timeColumn < 0) throw WakeloreError("no name/ID mapping for the time (id 0)");
      auto boatText = trimBlanks(fields[0]);
      long long boat = 0;
      auto [bp, bec] = std::from_chars(boatText.data(), boatText.data() + boatText.size(), boat);
      if (bec != std::errc() || bp != boatText.data() + boatText.size() || boatText.empty())
        throw WakeloreError(fmt::format("invalid boat number '{}'", latin1ToUtf8(boatText)));
      auto time = numberOf(fields[1]);
      // An empty time is accepted and stored as NaN; only a text that isn't a number rejects the
      // record.
      if (!fields[1].empty() && !time)
        throw WakeloreError(fmt::format("invalid time '{}'", latin1ToUtf8(fields[1])));
      // The row begins only after the checks on boat and time, so a rejected record leaves no
      // half-filled row behind.
      cols.beginRow();
      cols.set(cols.column("Boat"), static_cast<double>(boat));
      cols.set(static_cast<std::size_t>(timeColumn), time.value_or(kNaN));
      // "7,45123.5,1,6.2,4,12.1" is boat 7 at time 45123.5 with 6.2 for id 1 and 12.1 for id 4. A
      // last id without a value is ignored, and blank or non-numeric values are left out, which
      // makes them NaN.
      for (std::size_t k = 2; k + 1 < fields.size(); k += 2) {
        std::string_view id = trimBlanks(fields[k]), value = fields[k + 1];
        if (id.empty() || trimBlanks(value).empty()) continue;
        auto v = numberOf(value);
        if (!v) continue;
        cols.set(columnForId(id), *v);
      }
    } catch (const std::exception& e) {
      handle.context.addWarning(fmt::format("Error parsing line {}: {}", lineNo, e.what()));
    }
  }
  LogTable t = cols.finish();
  // Columns named in a header but never given a value still appear, all missing.
  return t;
}

LogTable readTuples(FileHandle& handle, ParseContext* context, const FormatDescriptor& format,
                    const ParseOptions& options) {
  return process(readTuplesRaw(handle), handle, format, options, context);
}

// ---------------------------------------------------------------- Time

namespace {

Nanos dayNumberToNanos(double day) {
  if (!std::isfinite(day)) return kNaT;
  // Day numbers count whole days with the time as a fraction: kUnixEpochDay + 1.5 gives 129600
  // seconds after the epoch.
  double seconds = (day - kUnixEpochDay) * kSecondsPerDay;
  // Keeps the product below within 64 bits: 9.0e9 seconds are 9.0e18 nanoseconds, and the type
  // ends near 9.22e18.
  if (std::fabs(seconds) > 9.0e9) return kNaT;
  return static_cast<Nanos>(std::llround(seconds * 1e9));
}

// Fills gaps by row position, with no index passed, because the table has no time index yet when
// this is used.
void fillByPosition(NumericData& v) {
  InterpolateOptions o;
  o.byTime = false;
  interpolateValues({}, v, o);
}

}  // namespace

// Shifts the log's day numbers by a smoothed offset to the "GPS time" column. Whenever that column
// is absent or fails a check, the times come back unchanged. `day` must have one value per table
// row.
NumericData correctTime(NumericData day, LogTable& table, FileHandle& handle, ParseContext* context) {
  const NumericData* gpsCol = table.numOrNull("GPS time");
  if (!gpsCol) return day;
  const std::size_t n = day.size();
  NumericData gps = *gpsCol;
  // Of a run of equal readings only the last is kept: 5, 5, 5, 6 becomes NaN, NaN, 5, 6. A
  // repeated reading is stale and would distort the offsets. Going forward matters, since each
  // value is compared with a neighbour not yet blanked.
  for (std::size_t i = 0; i + 1 < n; ++i)
    if (gps[i] == gps[i + 1]) gps[i] = kNaN;
  std::size_t gpsCount = 0, logCount = 0;
  double gpsMin = INFINITY;
  for (std::size_t i = 0; i < n; ++i) {
    if (!std::isnan(gps[i])) {
      ++gpsCount;
      gpsMin = std::min(gpsMin, gps[i]);
    }
    if (!std::isnan(day[i])) ++logCount;
  }
  // Fresh GPS readings must exceed three quarters of the logged times: with 100 of those, 75 are
  // refused and 76 pass. This also covers a table with no times at all.
  if (static_cast<double>(gpsCount) <= 0.75 * static_cast<double>(logCount)) {
    message("Did not apply GPS time correction as GPS time not available or not reliable");
    return day;
  }
  // Readings before the epoch can't be full dates, so only their time of day is used, on the log's
  // own date: day 45000.25 with GPS 0.2501 becomes 45000.2501.
  if (gpsMin < kUnixEpochDay)
    for (std::size_t i = 0; i < n; ++i) gps[i] = std::floor(day[i]) + (gps[i] - std::floor(gps[i]));

  NumericData offset(n);
  for (std::size_t i = 0; i < n; ++i) offset[i] = gps[i] - day[i];

  // The running median follows a slowly drifting offset and is little moved by single jumps. Its
  // gaps are filled so that rows there can be judged too.
  NumericData reference = rollingRows(offset, 300, 299, WindowStat::Median, 100);
  fillByPosition(reference);
  const double twoSeconds = 2.0 / kSecondsPerDay;
  bool any = false;
  for (std::size_t i = 0; i < n; ++i) {
    // Drops offsets more than two seconds from their surroundings: around 10 s, an offset of 13 s
    // goes and 11 s stays. Comparisons with NaN are false, so missing offsets stay missing.
    if (std::fabs(offset[i] - reference[i]) > twoSeconds) offset[i] = kNaN;
    any = any || !std::isnan(offset[i]);
  }
  if (!any) {
    handle.context.addWarning("Warning: GPS time unreliable, discarding GPS time");
    return day;
  }
  NumericData seconds(n);
  for (std::size_t i = 0; i < n; ++i) seconds[i] = offset[i] * kSecondsPerDay;
  const double q2 = quantile(seconds, 0.02), q98 = quantile(seconds, 0.98);
  message("GPS vs Expedition system time offsets:");
  message(fmt::format("  min:    {:14.3f} sec", nanMin(seconds)));
  message(fmt::format("  q2:     {:14.3f} sec", q2));
  message(fmt::format("  mean:   {:14.3f} sec", nanMean(seconds)));
  message(fmt::format("  median: {:14.3f} sec", median(seconds)));
  message(fmt::format("  q98:    {:14.3f} sec", q98));
  message(fmt::format("  max:    {:14.3f} sec", nanMax(seconds)));
  // Stored before the remaining checks, so the offsets can be inspected even when the correction
  // is refused below.
  table.set("GPSTimeOffset", std::move(seconds));
  // Comparing the 2% and 98% quantiles instead of the extremes lets a few odd rows pass; a spread
  // above 30 minutes rejects the GPS time.
  if (std::fabs(q98 - q2) > 1800.0) {
    handle.context.addWarning("Warning: GPS time drift (from q2 - q98) too high, discarding GPS time");
    return day;
  }
  // Offsets are in days, so 0.5 is 12 hours. If none lies within that, nothing is corrected; if
  // some do, the others are blanked and their rows take a correction from their neighbours.
  bool within = false, beyond = false;
  for (double o : offset) {
    if (std::isnan(o)) continue;
    if (std::fabs(o) <= 0.5) within = true;
    else beyond = true;
  }
  if (!within) {
    handle.context.addWarning("Warning: GPS time offset correction too high, discarding GPS time");
    return day;
  }
  if (beyond) {
    handle.context.addWarning("Warning: limiting GPS time offset correction to +/- 12 hours");
    for (double& o : offset)
      if (std::fabs(o) > 0.5) o = kNaN;
  }
  NumericData correction = rollingRows(offset, 30, 29, WindowStat::Mean, 10);
  fillByPosition(correction);
  NumericData correctionSeconds(n);
  for (std::size_t i = 0; i < n; ++i) {
    correctionSeconds[i] = correction[i] * kSecondsPerDay;
    // The smoothed offset is added to the logged time instead of taking over the GPS time, so rows
    // without a fresh reading are corrected as well.
    day[i] += correction[i];
  }
  table.set("GPSTimeOffsetCorrection", std::move(correctionSeconds));
  message("Applying GPS time correction to log file time");
  if (context) {
    // Appends "GPS time" to the recorded origins of the index, creating the object and the list
    // where needed, so entries already there survive.
    Json& record = context->columnOrigins["_index"];
    if (!record.is_object()) record = Json::object();
    Json& origins = record["origins"];
    if (!origins.is_array()) origins = Json::array();
    origins.push_back(Json{{"fileColumn", "GPS time"}, {"files", Json::array({handle.originFileInfo()})}});
  }
  return day;
}

LogTable parseTime(LogTable table, FileHandle& handle, const FormatDescriptor& format, ParseContext* context) {
  // An empty table passes without needing a time column; process then returns an empty result.
  if (table.empty()) return table;
  if (!format.timeColumn) throw FileFormatError("Could not find Expedition Utc time column");
  const std::string& name = *format.timeColumn;
  int pos = table.find(name);
  if (pos < 0) throw FileFormatError(fmt::format("Could not find Expedition Utc time column '{}'", name));
  const Column& col = table.columns[pos];
  // Cells were already converted where possible, so text here means that no number was found. The
  // message shows the first cell with a value to help identify the file.
  if (col.isText()) {
    std::string first = "n/a";
    for (const auto& v : col.texts())
      if (v) {
        first = *v;
        break;
      }
    throw FileFormatError(fmt::format(
        "Expedition time column '{}' should be numeric, but looks like: '{}' (make sure to select 'CSV' format "
        "when using Extract feature)",
        name, first));
  }
  if (context) context->addColumnNameMapping(name, "_index", std::nullopt, &handle);
  // A copy, because correctTime may add columns to the table and `col` refers into its column
  // list.
  NumericData day = col.numbers();
  day = correctTime(std::move(day), table, handle, context);
  table.drop(name);
  // Times that are missing or out of range become kNaT; their rows stay.
  for (std::size_t i = 0; i < day.size(); ++i) table.index[i] = dayNumberToNanos(day[i]);
  table.indexKind = IndexKind::Instant;
  return table;
}

// ---------------------------------------------------------------- Post-processing

namespace {

void selectBoat(LogTable& t, FileHandle& handle, const ParseOptions& options) {
  const NumericData* boats = t.numOrNull("Boat");
  if (!boats || t.empty()) return;
  // Boat numbers are small integers; anything out of the integer range is no boat.
  auto isBoat = [](double b) { return std::isfinite(b) && std::fabs(b) < 9.0e18; };
  // Ordered by number, which is what makes the lowest boat win a tie below. Fractions are cut off,
  // so 7.9 counts as boat 7.
  std::map<long long, std::size_t> counts;
  for (double b : *boats)
    if (isBoat(b)) ++counts[static_cast<long long>(b)];
  if (counts.empty()) return;
  std::vector<std::string> ids;
  for (auto& [b, c] : counts) ids.push_back(std::to_string(b));
  // Sorted as text, so "10" comes before "2".
  std::sort(ids.begin(), ids.end());
  handle.context.availableBoatIds = ids;
  std::optional<long long> chosen;
  if (options.has("selectBoatId")) {
    const auto& v = options.values.at("selectBoatId");
    // The option may be text or a number and is compared as text. A boat that isn't in the file,
    // or a value of another type, leaves `want` without a match and the most frequent boat is
    // used.
    std::string want;
    if (v.is_string()) want = v.get<std::string>();
    else if (v.is_number_integer()) want = std::to_string(v.get<long long>());
    else if (v.is_number()) want = fmtDouble(v.get<double>());
    if (std::find(ids.begin(), ids.end(), want) != ids.end()) chosen = std::stoll(want);
  }
  if (!chosen) {
    // The most frequent boat; among equals the lowest number.
    std::size_t best = 0;
    for (auto& [b, c] : counts)
      if (c > best) {
        best = c;
        chosen = b;
      }
  }
  handle.context.selectedBoatId = std::to_string(*chosen);
  message(fmt::format("Using boat: '{}'", *chosen));
  // Rows without a usable boat number are removed along with those of other boats.
  RowMask keep(t.rows());
  for (std::size_t i = 0; i < keep.size(); ++i)
    keep[i] = isBoat((*boats)[i]) && static_cast<long long>((*boats)[i]) == *chosen;
  filterRowsInPlace(t, keep);
}

// One stray text cell ("-", "---", "6.1kn") makes the parser read its whole
// column as text. Such a column becomes numbers again, that cell missing,
// before the time, boat and start-line steps read it; so do positions, where
// a logger writes "-" while it has no fix. A column without any number stays
// text: the time column then fails with its own message, and the mapping
// drops any other (or fails on a position).
void numbersFromStrayText(LogTable& t) {
  for (Column& c : t.columns)
    if (c.isText()) convertTextColumn(c, colNameMapping().find(c.name), t.rows(), false);
}

}  // namespace

LogTable process(LogTable table, FileHandle& handle, const FormatDescriptor& format, const ParseOptions& options,
                 ParseContext* context) {
  // Comes first because the steps below look for numeric columns and would fail on, or pass over,
  // one turned to text by a single cell.
  numbersFromStrayText(table);
  table = parseTime(std::move(table), handle, format, context);
  if (table.empty()) return LogTable{};
  selectBoat(table, handle, options);

  // This check is optional: an error in it is reported and the rest of the processing goes on.
  try {
    const NumericData* below = table.numOrNull("BelowLn");
    const NumericData* portLat = table.numOrNull("Port lat");
    if (below && portLat && nanSum(*portLat) > 0) {
      // If rounding to three decimals leaves the sum unchanged, the values hold no finer digits. A
      // lone 0.1234 rounds to 0.123, differs by 0.0004 and keeps the column; 0.123 has it dropped.
      double sum = nanSum(*below), rounded = 0;
      for (double v : *below)
        if (!std::isnan(v)) rounded += std::round(v * 1000.0) / 1000.0;
      if (std::fabs(sum - rounded) < 1e-05) {
        message("Dropping BelowLn as column precision too low (less than 4 decimals of a nautical mile)");
        table.drop("BelowLn");
      }
    }
  } catch (const std::exception& e) {
    message(fmt::format("Error checking BelowLn precision: {}", e.what()));
  }

  // Source names apply up to here and canonical ones after it, so "BelowLn" is looked up above and
  // "DeflectorPort" below.
  applyMapping(table, colNameMapping(), {}, context, &handle);

  if (!table.has("Deflector")) {
    const NumericData* port = table.numOrNull("DeflectorPort");
    const NumericData* stbd = table.numOrNull("DeflectorStbd");
    if (port && stbd) {
      // The port value is preferred and starboard fills the rows where port is missing. A
      // Deflector column from the log itself is never overwritten.
      NumericData d = *port;
      for (std::size_t i = 0; i < d.size(); ++i)
        if (std::isnan(d[i])) d[i] = (*stbd)[i];
      table.set("Deflector", std::move(d));
    } else if (port || stbd) {
      table.set("Deflector", port ? *port : *stbd);
    }
  }

  if (!table.has("TargetHeel")) {
    // The mapping has no entry for these two names, so they are still looked up as the log wrote
    // them.
    const NumericData* uw = table.numOrNull("UW_heel_tgt");
    const NumericData* dw = table.numOrNull("DW_heel_tgt");
    const NumericData* twa = table.numOrNull("TWA");
    if (uw && dw && twa) {
      message("Adding calculated TargetHeel from UW_heel_tgt, DW_heel_tgt, TWA");
      NumericData h(table.rows(), kNaN);
      for (std::size_t i = 0; i < h.size(); ++i) {
        double a = (*twa)[i];
        if (std::isnan(a)) continue;
        // The sign of TWA doesn't matter: -45 takes the UW target and 150 the DW one. Rows without
        // TWA stay NaN.
        h[i] = std::fabs(a) <= 90 ? (*uw)[i] : (*dw)[i];
      }
      table.set("TargetHeel", std::move(h));
      // Both sources go once they are merged, and only then: the pointers above refer to their
      // data.
      table.drop("UW_heel_tgt");
      table.drop("DW_heel_tgt");
    }
  }

  // An exact zero is treated as no position. Latitude and longitude are handled separately, and
  // the row itself is kept.
  for (const char* name : {"Lat", "Lon"})
    if (NumericData* v = table.numOrNull(name))
      for (double& x : *v)
        if (x == 0.0) x = kNaN;
  return table;
}

}  // namespace wakelore::expedition
