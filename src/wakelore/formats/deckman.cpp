/*
 * Reads Deckman logs into a table indexed by time, and start files into race info. For a log, the
 * text is cut into numbered lines, the header is found, rows become columns, and then positions,
 * times and timers are decoded before the columns are renamed. That order matters: the decoding
 * steps look for raw column names, while the fallback to external values looks for the final ones.
 * Line numbers travel with the rows so that parseTime can name the line in its errors. Lines are
 * views into the decoded text, which must stay alive until the rows are read.
 */
#include "wakelore/formats/deckman.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "wakelore/core/errors.h"
#include "wakelore/core/messages.h"
#include "wakelore/core/tableops.h"
#include "wakelore/core/time.h"
#include "wakelore/formats/inputzone.h"
#include "wakelore/input/csvparse.h"
#include "wakelore/input/sniff.h"

namespace wakelore::deckman {

namespace {

std::string fileNameOf(const FileHandle& handle) { return handle.getName().value_or(handle.path); }

// The number counts blank lines too, so messages match what an editor shows. The text is a view
// and does not own its characters.
struct NumberedLine {
  std::size_t number;  // from 1
  std::string_view text;
};

// Lines of any line-end style (LF, CR LF, lone CR), trimmed, empty ones dropped.
std::vector<NumberedLine> nonEmptyLines(std::string_view text) {
  std::vector<NumberedLine> out;
  std::size_t number = 1, start = 0;
  // The loop runs one step past the last character so that a final line without a line end is also
  // taken.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    const bool end = i == text.size();
    if (!end && text[i] != '\n' && text[i] != '\r') continue;
    auto line = trimSpace(text.substr(start, i - start));
    if (!line.empty()) out.push_back({number, line});
    // The LF of a CR LF pair is skipped, so the pair counts as one line end: "a", a blank line and
    // "b" keep the numbers 1 and 3 for the texts.
    if (!end && text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
    ++number;
  }
  return out;
}

std::string decodedContent(const FileHandle& handle) {
  return decodeToUtf8(handle.readAll(), TextEncoding::Utf8, true, fileNameOf(handle));
}

// The cell as text (numbers in their shortest form); nothing when missing.
std::optional<std::string> cellText(const Column& c, std::size_t row) {
  if (c.isText()) return c.texts()[row];
  double x = c.numbers()[row];
  if (std::isnan(x)) return std::nullopt;
  return fmt::format("{}", x);
}

std::string upper(std::string s) {
  // The cast to unsigned char is needed because toupper is undefined for negative values, which
  // bytes above 127 can be.
  for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return s;
}

// ---------------------------------------------------------------- log layout

struct LogLines {
  // The header is copied, while the data lines remain views into the caller's text.
  std::string headerLine;
  char sep = ',';
  std::vector<NumberedLine> data;
};

// A first line that names a time and a date column, for logs whose header
// holds no position column that marks it as a Deckman header.
bool namesTimeAndDate(std::string_view line) {
  const char sep = detectCsvSep(line);
  std::set<std::string> names;
  // Names go into a set in lower case, so their order and letter case do not matter for the test.
  for (const auto& f : splitBoundedLine(line, sep, SIZE_MAX)) names.insert(asciiLower(trimSpace(f)));
  return (names.count("time") || names.count("hhmmss")) && (names.count("date") || names.count("dd/mm/yy"));
}

LogLines splitHeaderAndData(const std::vector<NumberedLine>& lines, bool headerNotFirst, const std::string& file) {
  auto header = std::find_if(lines.begin(), lines.end(), [](const NumberedLine& l) { return isDeckmanHeaderLine(l.text); });
  // The looser test applies to the first line alone, and not when the caller says that the header
  // may come later.
  if (header == lines.end() && !headerNotFirst && !lines.empty() && namesTimeAndDate(lines.front().text))
    header = lines.begin();
  if (header == lines.end()) throw FileFormatError(file + ": Missing column headers");
  LogLines out;
  out.headerLine = std::string(header->text);
  out.sep = detectCsvSep(header->text);
  for (auto it = lines.begin(); it != lines.end(); ++it) {
    // A line equal to the header is dropped, which lets logs joined end to end be read as one.
    // Lines before the header are kept as data.
    if (it == header || it->text == out.headerLine) continue;
    // A second, different header would give the following fields another meaning, so the file is
    // refused.
    if (isDeckmanHeaderLine(it->text))
      throw FileFormatError(fmt::format("{}: line {}: Inconsistent column headers detected", file, it->number));
    out.data.push_back(*it);
  }
  return out;
}

std::vector<std::string> columnNames(const LogLines& log) {
  std::vector<std::string> names;
  for (const auto& f : splitBoundedLine(log.headerLine, log.sep, SIZE_MAX)) names.emplace_back(trimSpace(f));
  // This one heading stands for two fields in the data rows. Splitting it into two names keeps the
  // later names in line with their fields.
  if (!names.empty() && names.front() == "Pos[ddd.dd]") {
    names.front() = "Lat";
    names.insert(names.begin() + 1, "Lon");
  }
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i].empty()) names[i] = fmt::format("Unnamed: {}", i);
  // The set taken starts with all names of the header, so a new name cannot clash with one further
  // on. With BS, BS_2 and BS, the third column finds BS_2 in use and becomes BS_3.
  std::set<std::string> taken(names.begin(), names.end()), seen;
  for (auto& name : names) {
    if (seen.insert(name).second) continue;
    std::string renamed;
    for (int k = 2;; ++k) {
      renamed = fmt::format("{}_{}", name, k);
      if (!taken.count(renamed)) break;
    }
    warn("Warning: renaming duplicate occurrence of column {} to {}", name, renamed);
    taken.insert(renamed);
    name = renamed;
  }
  return names;
}

// The data lines as columns, numeric where every value is a number; `lineNumbers`
// receives each kept row's line.
LogTable readRows(const LogLines& log, const std::vector<std::string>& names, const std::string& file,
                  std::vector<std::size_t>& lineNumbers) {
  std::vector<TextData> cols(names.size());
  for (const auto& line : log.data) {
    auto fields = splitBoundedLine(line.text, log.sep, SIZE_MAX);
    // A separator at the end of the line leaves empty fields past the header.
    while (fields.size() > names.size() && trimSpace(fields.back()).empty()) fields.pop_back();
    // Surplus fields that are not empty cannot be matched to columns, so the line is skipped with
    // a warning. A line that is too short is kept, with its missing fields empty.
    if (fields.size() > names.size()) {
      warn("Warning: skipping line {} of {}: {} fields for {} columns", line.number, file, fields.size(), names.size());
      continue;
    }
    for (std::size_t c = 0; c < names.size(); ++c) {
      std::string_view v = c < fields.size() ? trimSpace(fields[c]) : std::string_view{};
      cols[c].push_back(v.empty() ? std::nullopt : std::optional<std::string>(v));
    }
    // Added once per kept row, so entry r belongs to table row r. The vector must be empty on
    // entry, because its size sets the length of the index below.
    lineNumbers.push_back(line.number);
  }
  LogTable t;
  t.index.resize(lineNumbers.size());
  // Row numbers fill the index for now; parseTime replaces them with real times.
  for (std::size_t r = 0; r < t.index.size(); ++r) t.index[r] = static_cast<Nanos>(r);
  for (std::size_t c = 0; c < names.size(); ++c) t.columns.push_back(columnFromTexts(names[c], std::move(cols[c])));
  return t;
}

// ---------------------------------------------------------------- positions

// Degrees and minutes packed as ddmm.mm (or dddmm.mm) as decimal degrees.
double fromDegreesMinutes(double packed) {
  // The split works on the absolute value and the sign is put back at the end. For 4712.345 that
  // is 47 degrees and 12.345 minutes, or 47.20575; for -312.5 it is -(3 + 12.5 / 60), about
  // -3.2083.
  const double degrees = std::floor(std::fabs(packed) / 100.0);
  const double value = degrees + (std::fabs(packed) - degrees * 100.0) / 60.0;
  return packed < 0 ? -value : value;
}

// An unknown letter gives NaN, which makes the product in signedDegreesMinutes NaN as well, so no
// position is made up.
double hemisphereSign(char letter) {
  switch (std::toupper(static_cast<unsigned char>(letter))) {
    case 'N':
    case 'E':
      return 1.0;
    case 'S':
    case 'W':
      return -1.0;
    default:
      return kNaN;
  }
}

double signedDegreesMinutes(std::string_view number, char hemisphere) {
  auto v = parseNumber(number);
  if (!v) return kNaN;
  return fromDegreesMinutes(*v) * hemisphereSign(hemisphere);
}

NumericData parseLatLonColumn(const Column& column) { return numbersOf(column, parseLatLonText); }

// Inserting may move the columns, so references into t.columns must not be held across this call.
// Positions up to pos stay valid.
void insertAfter(LogTable& t, int pos, Column c) { t.columns.insert(t.columns.begin() + pos + 1, std::move(c)); }

void decodePositions(LogTable& t) {
  // One combined column is decoded at most: the loop ends after the first name found.
  for (const char* name : {"Pos[dddmm.mm]", "pos"}) {
    int pos = t.find(name);
    if (pos < 0) continue;
    NumericData lat, lon;
    for (std::size_t r = 0; r < t.rows(); ++r) {
      auto text = t.columns[pos].isText() ? t.columns[pos].texts()[r] : std::nullopt;
      auto [a, b] = text ? parseLatLonDddmm(*text) : std::pair{kNaN, kNaN};
      lat.push_back(a);
      lon.push_back(b);
    }
    // Lat takes the place of the combined column and Lon goes right after it, so the other columns
    // keep their order.
    t.columns[pos] = Column("Lat", std::move(lat));
    insertAfter(t, pos, Column("Lon", std::move(lon)));
    break;
  }
  // These columns hold one coordinate each, so they are replaced in place and nothing shifts.
  for (auto [from, to] : {std::pair{"PF_Lat", "Lat"}, std::pair{"PF_Lng", "Lon"}}) {
    int pos = t.find(from);
    if (pos >= 0) t.columns[pos] = Column(to, parseLatLonColumn(t.columns[pos]));
  }
}

// ---------------------------------------------------------------- time

const char* const kTimeColumns[] = {"Time", "time", "hhmmss"};
// The order is a preference: firstPresent returns the first of these names found, wherever it
// stands in the table.
const char* const kDateColumns[] = {"dd/mm/yy", "Date", "date"};
const char* const kRemovedColumns[] = {"dd/mm/yy", "mm/dd/yy", "hhmmss", "Time", "Date", "time", "date"};

int firstPresent(const LogTable& t, const char* const* names, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i)
    if (int p = t.find(names[i]); p >= 0) return p;
  return -1;
}

// Hours, minutes and seconds at characters 1-2, 4-5 and 7-8.
std::optional<Nanos> timeOfDay(std::string_view s) {
  // Fixed positions are read, so "12:34:56" gives 45296 seconds. The separators are not checked
  // and characters after the eighth are not looked at.
  if (s.size() < 8) return std::nullopt;
  int parts[3];
  for (int k = 0; k < 3; ++k) {
    char a = s[k * 3], b = s[k * 3 + 1];
    if (a < '0' || a > '9' || b < '0' || b > '9') return std::nullopt;
    parts[k] = (a - '0') * 10 + (b - '0');
  }
  // Second 60 is let through for leap seconds and counts on into the next minute: 23:59:60 is
  // 86400 seconds, the next midnight.
  if (parts[0] > 23 || parts[1] > 59 || parts[2] > 60) return std::nullopt;
  return (parts[0] * 3600LL + parts[1] * 60LL + parts[2]) * kNanosPerSecond;
}

// The text is put in capitals first, so "dmy" works as well as "DMY". Without the option the order
// is AUTO, which DateReader settles from the first date.
DateOrder dateOrderOption(const ParseOptions& options) {
  const std::string text = upper(options.get<std::string>("dateformat", "AUTO"));
  auto order = dateOrderFromText(text);
  if (!order) throw WakeloreError(fmt::format("Unknown date format '{}'", text));
  return *order;
}

// Empty parts are kept, and an empty text gives one empty part. The result therefore has at least
// one element, which the DateReader constructor relies on when it calls front().
std::vector<std::string_view> splitAt(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t p; (p = s.find(sep, start)) != std::string_view::npos; start = p + 1) out.push_back(s.substr(start, p - start));
  out.push_back(s.substr(start));
  return out;
}

// Reads day, month and year of a date in the given order; midnight UTC of it.
class DateReader {
 public:
  // The first date fixes the separator and the order for the whole file. A later date with the
  // other separator does not split into three parts and fails.
  DateReader(DateOrder order, std::string_view firstDate) : sep_(firstDate.find('/') != std::string_view::npos ? '/' : '-') {
    order_ = order;
    if (order == DateOrder::Auto) {
      auto first = parseNumber(splitAt(firstDate, sep_).front());
      // A first number of 100 or more must be a full year: 2024-03-05 is read as YMD, 05/03/24 as
      // DMY. Month first is not guessed; it has to be asked for.
      order_ = first && *first >= 100 ? DateOrder::YMD : DateOrder::DMY;
    }
    // The name a failure shows: what was asked for, "DMY" standing in for "AUTO".
    shownOrder_ = order == DateOrder::Auto ? "DMY" : dateOrderName(order);
  }

  // Many rows share a date, so results are remembered by their text, failed ones included.
  std::optional<Nanos> midnight(const std::string& date) {
    auto it = cache_.find(date);
    if (it != cache_.end()) return it->second;
    return cache_[date] = read(date);
  }

  const char* shownOrder() const { return shownOrder_; }

 private:
  std::optional<Nanos> read(std::string_view date) const {
    auto parts = splitAt(date, sep_);
    if (parts.size() != 3) return std::nullopt;
    long long n[3];
    for (int k = 0; k < 3; ++k) {
      auto v = parseNumber(parts[k]);
      // NaN differs from its own floor and is refused here too. The upper bound keeps the casts to
      // integers in range.
      if (!v || *v < 0 || *v > 99999 || *v != std::floor(*v)) return std::nullopt;
      n[k] = static_cast<long long>(*v);
    }
    long long year, month, day;
    if (order_ == DateOrder::MDY) {
      month = n[0], day = n[1], year = n[2];
    } else if (order_ == DateOrder::YMD) {
      year = n[0], month = n[1], day = n[2];
    } else {
      day = n[0], month = n[1], year = n[2];
    }
    if (month > 12 || day > 31) return std::nullopt;
    // Short years turn at 70: 24 becomes 2024 and 95 becomes 1995. Years from 100 on are taken as
    // written.
    if (year < 70) year += 2000;
    else if (year < 100) year += 1900;
    return civilToNanos(static_cast<int>(year), static_cast<unsigned>(month), static_cast<unsigned>(day));
  }

  char sep_;
  DateOrder order_;
  const char* shownOrder_;
  std::unordered_map<std::string, std::optional<Nanos>> cache_;
};

// ---------------------------------------------------------------- timers and names

const char* const kTimerColumns[] = {"timer", "tm_line", "tm_pend", "tm_send", "tm_lines", "tmtogun", "tmtoln"};

// Must run before renameTimers and the mapping, since names such as TimeToBurn are not in the
// list. Letter case is ignored, so TM_LINE and tm_line both match.
void convertTimers(LogTable& t) {
  for (auto& c : t.columns) {
    const std::string lower = asciiLower(c.name);
    if (std::find(std::begin(kTimerColumns), std::end(kTimerColumns), lower) != std::end(kTimerColumns))
      parseMinutesColumn(c);
  }
}

void renameTimers(LogTable& t) {
  // TM_LINES has priority; TM_LINE is renamed only if that first rename did not take place, so the
  // two do not end up under one name.
  if (!t.rename("TM_LINES", "TimeToBurn")) t.rename("TM_LINE", "TimeToBurn");
  t.rename("TmToGun", "TimeToGun");
  t.rename("TmToLn", "TimeToLine");
}

// Runs after the mapping, which turns ext_sog into ExtSOG. The external value takes the plain name
// only if the log has no such column of its own; otherwise both stay.
void fallBackToExternal(LogTable& t) {
  for (auto [name, external] : {std::pair{"SOG", "ExtSOG"}, std::pair{"COG", "ExtCOG"}, std::pair{"VMC", "ExtVMC"}})
    if (!t.has(name)) t.rename(external, name);
}

}  // namespace

const ColumnMapping& colNameMapping() {
  // Built once, on the first call. Several raw spellings lead to one metric, for example
  // boatspeed, bsp and BS to BoatSpeed.
  static const ColumnMapping mapping = [] {
    std::vector<ColumnMapEntry> e = {
        {"aw_angle", "AWA"},       {"AWA", "AWA"},
        {"aw_speed", "AWS"},       {"boatspeed", "BoatSpeed"},
        {"bsp", "BoatSpeed"},      {"BS", "BoatSpeed"},
        {"course", "Course"},      {"depth", "Depth"},
        {"ext_cog", "ExtCOG"},     {"ext_sog", "ExtSOG"},
        {"ext_vmc", "ExtVMC"},     {"heading", "Heading"},
        {"HDG", "Heading"},        {"heel", "Heel"},
        {"lat", "Lat"},            {"lon", "Lon"},
        {"leeway", "Leeway"},      {"LWY", "Leeway"},
        {"mcur_dir", "CurrentDirection"}, {"curr_dir", "CurrentDirection"},
        {"mcur_rate", "CurrentSpeed"},    {"curr_rat", "CurrentSpeed"},
        {"opt_vmc", "OptVMC"},     {"twa_targ", "TargetTWA"},
        {"TWA_TARGT", "TargetTWA"}, {"tw_dirn", "TWD"},
        {"TWD", "TWD"},            {"tw_angle", "TWA"},
        {"TWA", "TWA"},            {"tw_speed", "TWS"},
        {"TWS", "TWS"},            {"vmg", "VMG"},
        {"vs_perf", "VsPerf"},     {"vs_perf%", "VsPerfPercent"},
        {"vs_targ%", "BoatSpeedPercOfTarget"}, {"Vs_targPC", "BoatSpeedPercOfTarget"},
        {"BS_TARGT%", "BoatSpeedPercOfTarget"}, {"vs_target", "TargetBoatSpeed"},
        {"Vs_targ", "TargetBoatSpeed"}, {"BS_TARGT", "TargetBoatSpeed"},
        {"fsty", "Forestay"},      {"FORESTAY", "Forestay"},
        {"FSY", "Forestay"},       {"FStyLBS", "ForestayPounds"},
        {"Rake", "Rake"},          {"Rudder", "Rudder"},
        {"Deflector", "Deflector"}, {"Defl", "Deflector"},
        {"Heave", "Heave"},        {"TargHeel", "TargetHeel"},
        {"Target_Heel", "TargetHeel"}, {"HlTgSel", "TargetHeel"},
        {"TargTrim", "TargetTrim"}, {"TargRudder", "TargetRudder"},
        {"TargRake", "TargetRake"}, {"TargFsty", "TargetForestay"},
        {"Target_Fsy", "TargetForestay"}, {"V1port", "V1_Port"},
        {"V2stbd", "V1_Stbd"},     {"TRIM", "Trim"},
        {"VERTDIST", "BelowLine"}, {"DST_LINE", "DistanceToLine"},
        {"TIMER", "TimeToGun"},    {"SOG", "SOG"},
        {"COG", "COG"},            {"RUD_PORT", "RudderPort"},
        {"RUD_STB", "RudderStbd"},
    };
    return ColumnMapping(std::move(e));
  }();
  return mapping;
}

// The commas around Lat mean that it is found only between two other fields of a comma-separated
// line. The Pos[ and PF_Lat tests do not depend on the separator.
bool isDeckmanHeaderLine(std::string_view line) {
  return line.starts_with("Pos[") || line.starts_with("pos,") || line.find(",Lat,") != std::string_view::npos ||
         line.find(",lat,") != std::string_view::npos || line.find("PF_Lat") != std::string_view::npos;
}

// Gives seconds from minutes and seconds, with or without a colon: after the marker is cut off,
// "5:30" gives 330, and "130" is read as 1 minute 30, which is 90. Text that does not fit gives
// nothing.
std::optional<double> parseMinutesText(std::string_view text) {
  text = trimSpace(text);
  if (text.empty()) return std::nullopt;
  // The last character is a marker, not part of the count (a multi-byte one whole).
  std::size_t cut = text.size() - 1;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  std::string_view rest = trimSpace(text.substr(0, cut));
  double sign = 1.0;
  // The sign is taken off before the minutes are read. Otherwise "-0:30" would lose it, as minus
  // zero minutes plus 30 seconds is 30 and not -30.
  if (!rest.empty() && (rest.front() == '-' || rest.front() == '+')) {
    sign = rest.front() == '-' ? -1.0 : 1.0;
    rest = trimSpace(rest.substr(1));
  }
  // A second sign is refused here, before parseNumber could take it as part of the number.
  if (rest.empty() || rest.front() == '-' || rest.front() == '+') return std::nullopt;
  if (auto colon = rest.find(':'); colon != std::string_view::npos) {
    auto m = parseNumber(rest.substr(0, colon)), s = parseNumber(rest.substr(colon + 1));
    if (!m || !s || std::isnan(*m) || std::isnan(*s)) return std::nullopt;
    return sign * (*m * 60.0 + *s);
  }
  auto n = parseNumber(rest);
  if (!n || std::isnan(*n)) return std::nullopt;
  // The last two digits before the decimal point are seconds, and those in front of them are
  // minutes.
  const double minutes = std::floor(*n / 100.0);
  return sign * (minutes * 60.0 + (*n - minutes * 100.0));
}

void parseMinutesColumn(Column& column) {
  // A numeric column is left as it is, so no marker or packed minutes are looked for in it.
  if (!column.isText()) return;
  NumericData seconds;
  seconds.reserve(column.size());
  // Texts that cannot be read become NaN, and the column keeps its length.
  for (const auto& v : column.texts()) seconds.push_back(v ? parseMinutesText(*v).value_or(kNaN) : kNaN);
  column = Column(column.name, std::move(seconds));
}

double parseLatLonText(std::string_view text) {
  text = trimSpace(text);
  if (text.empty()) return kNaN;
  const char last = text.back();
  // A closing letter marks packed degrees and minutes, so "4712.345S" gives -47.20575. Without a
  // letter the text is plain decimal degrees, and "47.5" stays 47.5. A letter other than N, S, E
  // or W gives NaN.
  if (std::isalpha(static_cast<unsigned char>(last))) return signedDegreesMinutes(text.substr(0, text.size() - 1), last);
  return parseNumber(text).value_or(kNaN);
}

NumericData parseLat(const Column& column) { return parseLatLonColumn(column); }
NumericData parseLon(const Column& column) { return parseLatLonColumn(column); }

// Both halves sit at fixed positions: 9 characters and a letter for the latitude, one character
// between, then 10 and a letter for the longitude. "4712.3450N 00312.3450W" gives 47.20575 and
// -3.20575. A text that ends early gives NaN for the half it does not reach.
std::pair<double, double> parseLatLonDddmm(std::string_view text) {
  auto part = [&](std::size_t from, std::size_t len, std::size_t letterAt) {
    if (text.size() <= letterAt) return kNaN;
    return signedDegreesMinutes(text.substr(from, len), text[letterAt]);
  };
  return {part(0, 9, 9), part(11, 10, 21)};
}

std::optional<double> parseCoordinateValue(std::string_view text) {
  text = trimSpace(text);
  if (text.size() < 2) return std::nullopt;
  const char quadrant = static_cast<char>(std::toupper(static_cast<unsigned char>(text.back())));
  if (quadrant != 'N' && quadrant != 'S' && quadrant != 'E' && quadrant != 'W') return std::nullopt;
  // The letter sets the width of the degrees, two digits for a latitude and three for a longitude:
  // "00312.345W" is 3 degrees 12.345 minutes, or -3.20575.
  const std::size_t degreeDigits = (quadrant == 'N' || quadrant == 'S') ? 2 : 3;
  // This length keeps the subtraction in the next step from going below zero, where an unsigned
  // size would wrap.
  if (text.size() < degreeDigits + 1) return std::nullopt;
  std::string_view deg = text.substr(0, degreeDigits), min = text.substr(degreeDigits, text.size() - 1 - degreeDigits);
  // With digits alone in deg, the stoi further down cannot throw.
  if (!std::all_of(deg.begin(), deg.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  auto minutes = parseNumber(min);
  if (!minutes || std::isnan(*minutes) || *minutes < 0) return std::nullopt;
  const double value = std::stoi(std::string(deg)) + *minutes / 60.0;
  return (quadrant == 'S' || quadrant == 'W') ? -value : value;
}

LogTable parseTime(LogTable table, const ParseOptions& options, const std::vector<std::size_t>& lines,
                   const std::string& fileName) {
  const int timePos = firstPresent(table, kTimeColumns, std::size(kTimeColumns));
  if (timePos < 0) throw FileFormatError(fileName + ": Missing time column");
  const int datePos = firstPresent(table, kDateColumns, std::size(kDateColumns));
  if (datePos < 0) throw FileFormatError(fileName + ": Missing date column");
  // Both references point into table and end their use with the loop; the table is replaced after
  // it.
  const Column& timeCol = table.columns[timePos];
  const Column& dateCol = table.columns[datePos];
  const DateOrder order = dateOrderOption(options);

  std::vector<std::size_t> kept;
  std::vector<Nanos> index;
  std::optional<DateReader> dates;
  for (std::size_t r = 0; r < table.rows(); ++r) {
    auto time = cellText(timeCol, r), date = cellText(dateCol, r);
    // Rows without a time or date are left out, and so are rows whose cell repeats the column
    // name, as a repeated header line does.
    if (!time || !date || *time == timeCol.name || *date == dateCol.name) continue;
    // Without a list of lines, the row's own position, counted from 1, is shown in the messages.
    const std::size_t line = r < lines.size() ? lines[r] : r + 1;
    // The reader is made at the first usable row, because it needs a real date to settle the
    // separator and the order.
    if (!dates) dates.emplace(order, *date);
    auto midnight = dates->midnight(*date);
    // Unlike an empty cell, a date that cannot be read stops the whole file.
    if (!midnight)
      throw FileFormatError(fmt::format("{}: line {}: Unsupported deckman date: {} (format: {})", fileName, line,
                                        excerpt(*date), dates->shownOrder()));
    auto tod = timeOfDay(*time);
    if (!tod)
      throw FileFormatError(fmt::format("{}: line {}: time '{}' is not hh:mm:ss", fileName, line, excerpt(*time)));
    kept.push_back(r);
    index.push_back(*midnight + *tod);
  }
  // The row numbers and the index were filled in step, so the times still match once the table is
  // cut down to the kept rows.
  table = takeRows(table, kept);
  table.index = std::move(index);
  // All the candidates go, including those that were not picked as a source, so no raw time text
  // is left beside the index.
  for (const char* name : kRemovedColumns) table.drop(name);
  return table;
}

std::vector<LogTable> readCSV(FileHandle& handle, ParseContext* context, bool headerNotFirst,
                              const ParseOptions& options) {
  const std::string file = fileNameOf(handle);
  // Kept as a variable of its own because the lines in log point into it until readRows has run.
  const std::string text = decodedContent(handle);
  const LogLines log = splitHeaderAndData(nonEmptyLines(text), headerNotFirst, file);
  const std::vector<std::string> names = columnNames(log);
  std::vector<std::size_t> lineNumbers;
  LogTable t = readRows(log, names, file, lineNumbers);
  decodePositions(t);
  t = parseTime(std::move(t), options, lineNumbers, file);
  convertTimers(t);
  renameTimers(t);
  applyMapping(t, colNameMapping(), {}, context, &handle);
  fallBackToExternal(t);
  std::vector<LogTable> out;
  out.push_back(std::move(t));
  return out;
}

std::vector<LogTable> readGuessingHeader(FileHandle& handle, ParseContext* context, const ParseOptions& options) {
  const std::string text = decodedContent(handle);
  const auto lines = nonEmptyLines(text);
  // The check comes before the message, so a file with no Deckman header is refused without being
  // announced as one. The content is read again by readCSV.
  if (std::none_of(lines.begin(), lines.end(), [](const NumberedLine& l) { return isDeckmanHeaderLine(l.text); }))
    throw FileFormatError(fileNameOf(handle) + ": Missing CSV headers, could not guess type");
  message("Deckman suspected");
  return readCSV(handle, context, true, options);
}

RaceInfo readStartFile(FileHandle& handle, const ParseOptions& options) {
  const InputZone zone = inputZone(options);
  message(fmt::format("Interpreting Deckman start files in timezone {}", zone.name));
  const std::string file = fileNameOf(handle);
  const std::string raw = handle.readAll();
  // Checked on the raw bytes, before the file is cut into lines. The line number is one more than
  // the count of LF characters before the first bad byte.
  if (auto bad = std::find_if(raw.begin(), raw.end(), [](char c) { return static_cast<unsigned char>(c) > 127; });
      bad != raw.end())
    throw FileFormatError(fmt::format("{}: line {}: not ASCII text", file, 1 + std::count(raw.begin(), bad, '\n')));
  const auto lines = nonEmptyLines(raw);
  // Blank lines do not count towards the six. The first four hold the ends of the line and the
  // sixth the time; lines after that are not read.
  if (lines.size() < 6)
    throw FileFormatError(fmt::format("{}: a start file has 6 lines, this one {}", file, lines.size()));

  // The order follows the file, latitude before longitude, so even positions are latitudes.
  const char* const keys[] = {"Portlat", "Portlon", "Stbdlat", "Stbdlon"};
  Json race = Json::object();
  for (int i = 0; i < 4; ++i) {
    auto v = parseCoordinateValue(lines[i].text);
    const bool isLat = i % 2 == 0;
    const char q = v ? static_cast<char>(std::toupper(static_cast<unsigned char>(lines[i].text.back()))) : ' ';
    // The letter has to suit the position too: a valid longitude where a latitude belongs is
    // refused, which catches swapped lines.
    if (!v || isLat != (q == 'N' || q == 'S'))
      throw FileFormatError(fmt::format("{}: line {}: '{}' is not a {} such as {}", file, lines[i].number,
                                        excerpt(lines[i].text), isLat ? "latitude" : "longitude",
                                        isLat ? "4712.345N" : "00312.345W"));
    race[keys[i]] = *v;
  }
  auto seconds = parseNumber(lines[5].text);
  // The bound keeps the value inside signed 64-bit nanoseconds, which reach to about 9.22e9
  // seconds. It also refuses infinity.
  if (!seconds || std::isnan(*seconds) || std::fabs(*seconds) > 9e9)
    throw FileFormatError(fmt::format("{}: line {}: '{}' is not a start time in seconds", file, lines[5].number,
                                      excerpt(lines[5].text)));
  // The seconds count wall-clock time in the input zone, not UTC: in a zone one hour ahead of UTC,
  // 3600 stands for the instant 0.
  const date::local_time<std::chrono::nanoseconds> wall{std::chrono::nanoseconds(secondsToNanos(*seconds))};
  // When clocks go back, a wall time occurs twice, and the earlier instant is taken. Without this
  // choice to_sys would throw for such times.
  const Nanos start = zone.zone->to_sys(wall, date::choose::earliest).time_since_epoch().count();
  race["raceType"] = "Race";
  race["time"] = formatRaceInfoTime(start);
  return sanitizeRaceInfo(Json{{"races", Json::array({std::move(race)})}});
}

}  // namespace wakelore::deckman
