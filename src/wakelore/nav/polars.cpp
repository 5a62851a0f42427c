/*
 * Turns polar and target files of several layouts into one PolarData: boat speed points in
 * bspIndexed, and target series per metric for upwind and downwind. The readers parse their format
 * into points or columns; for plain speed tables getTargets or returnFromBsp then picks the point
 * with the best VMG per wind speed and side. New series pass through TargetSeries::fromPairs,
 * which sorts them by wind speed and refuses duplicates, and later lookups rely on that order.
 * singlesFromModels copies series out of the models, so it has to run after they are filled.
 * mergePolarData and polarDataToJson work on the finished result of any reader.
 */
#include "wakelore/nav/polars.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include <fmt/format.h>

#include "wakelore/core/errors.h"
#include "wakelore/core/logtable.h"
#include "wakelore/core/messages.h"
#include "wakelore/input/csvparse.h"
#include "wakelore/input/csvutils.h"
#include "wakelore/input/detect_text.h"
#include "wakelore/input/polarmatrix.h"
#include "wakelore/input/sniff.h"

namespace wakelore {

// ---------------------------------------------------------------- series

TargetSeries TargetSeries::fromPairs(std::vector<std::pair<double, double>> pairs, std::string_view what) {
  // A NaN wind speed has to go before the sort: it compares false with everything, which breaks
  // the ordering std::stable_sort needs. A NaN target value is kept, so a key can stand for a
  // missing target.
  std::erase_if(pairs, [](const auto& p) { return std::isnan(p.first); });
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  TargetSeries s;
  s.keys_.reserve(pairs.size());
  s.values_.reserve(pairs.size());
  for (const auto& [k, v] : pairs) {
    // Sorting has made equal keys neighbours, so a look at the last stored key finds every
    // duplicate: 6, 8, 6 becomes 6, 6, 8 and throws at the second 6, even if both carry the same
    // value.
    if (!s.keys_.empty() && s.keys_.back() == k)
      throw FileFormatError(fmt::format("{}: TWS {} appears more than once; each wind speed needs one target", what, k));
    s.keys_.push_back(k);
    s.values_.push_back(v);
  }
  return s;
}

TargetSeries TargetSeries::fromColumns(std::span<const double> tws, std::span<const double> values,
                                       std::string_view what) {
  std::vector<std::pair<double, double>> pairs;
  pairs.reserve(tws.size());
  // The shorter of the two spans sets the number of pairs; surplus entries of the longer one are
  // dropped without a message.
  for (std::size_t i = 0; i < tws.size() && i < values.size(); ++i) pairs.emplace_back(tws[i], values[i]);
  return fromPairs(std::move(pairs), what);
}

TargetSeries TargetSeries::absolute() const {
  TargetSeries s = *this;
  // Only the values change, so the keys stay sorted and unique without another pass through
  // fromPairs.
  for (double& v : s.values_) v = std::fabs(v);
  return s;
}

const TargetSeries* TargetModel::find(std::string_view metric) const {
  // Names are compared exactly, case included. The returned pointer refers into entries_, so a
  // later set of the same metric changes the series behind it.
  for (const auto& [name, series] : entries_)
    if (name == metric) return &series;
  return nullptr;
}

void TargetModel::set(const std::string& metric, TargetSeries series) {
  for (auto& [name, s] : entries_)
    if (name == metric) {
      // Replacing in place keeps the metric at its position and keeps names unique, which find
      // relies on when it stops at the first match.
      s = std::move(series);
      return;
    }
  entries_.emplace_back(metric, std::move(series));
}

namespace polars {
namespace {

constexpr double kDegToRad = std::numbers::pi / 180.0;

std::string nameOf(const FileHandle& handle) { return handle.getName().value_or(handle.path); }

bool iEquals(std::string_view a, std::string_view b) { return asciiLower(a) == asciiLower(b); }

const Column* findColumnNoCase(const LogTable& t, std::string_view name) {
  // The first column that matches wins if several names differ only in case.
  for (const auto& c : t.columns)
    if (iEquals(c.name, name)) return &c;
  return nullptr;
}

const NumericData& numericColumn(const Column& c, std::string_view source) {
  if (!c.isNumeric()) throw FileFormatError(fmt::format("{}: column '{}' is not numeric", source, c.name));
  return c.numbers();
}

// The result is a reference into the table, not a copy, so the table has to outlive it and its
// columns must not be rearranged meanwhile. A text column of the right name is an error just like
// a missing one.
const NumericData& requireColumn(const LogTable& t, std::string_view name, std::string_view source) {
  const Column* c = findColumnNoCase(t, name);
  if (!c) throw FileFormatError(fmt::format("{}: missing column '{}'", source, name));
  return numericColumn(*c, source);
}

std::optional<double> numberFromText(std::string_view text) { return parseNumber(trimSpace(text), '.'); }

// Sets the four single fields from the models' TWA and VMG series.
void singlesFromModels(PolarData& d) {
  auto get = [](const TargetModel& m, std::string_view metric) -> std::optional<TargetSeries> {
    if (const TargetSeries* s = m.find(metric)) return *s;
    return std::nullopt;
  };
  // All four fields are assigned, so a metric the model lacks clears its field instead of leaving
  // an older value there.
  d.upwindTwa = get(d.upwindModels, "TWA");
  d.downwindTwa = get(d.downwindModels, "TWA");
  d.upwindVmg = get(d.upwindModels, "VMG");
  d.downwindVmg = get(d.downwindModels, "VMG");
}

// Own targets: "TWS" and every column whose name ends in "Upwind" or "Downwind"
// (any case); the metric is the name without that suffix and the blank or
// underscore before it.
PolarData targetsFromTable(const LogTable& t, std::string_view source) {
  const Column* twsCol = nullptr;
  // The wind speed name has to match exactly, unlike the suffixes below. The loop runs to the end,
  // so the last of several such columns is taken.
  for (const auto& c : t.columns)
    if (c.name == "TWS") twsCol = &c;
  if (!twsCol) throw FileFormatError(fmt::format("{}: missing column 'TWS'", source));
  const NumericData& tws = numericColumn(*twsCol, source);
  PolarData d;
  for (const auto& c : t.columns) {
    if (&c == twsCol) continue;
    const std::string lower = asciiLower(c.name);
    TargetModel* model = nullptr;
    std::size_t suffix = 0;
    // The suffix lengths count characters: "BoatSpeedDownwind" has 17, and taking off 8 leaves
    // "BoatSpeed".
    if (lower.ends_with("downwind")) {
      model = &d.downwindModels;
      suffix = 8;
    } else if (lower.ends_with("upwind")) {
      model = &d.upwindModels;
      suffix = 6;
    } else {
      continue;
    }
    // "BoatSpeed Upwind", "BoatSpeedUpwind" and "Heel_Upwind" all name their metric.
    std::string_view stem = std::string_view(c.name).substr(0, c.name.size() - suffix);
    // Strips a whole run of separators, so "Heel_-Upwind" still gives "Heel".
    while (!stem.empty() && (stem.back() == '_' || stem.back() == '-' || stem.back() == ' ' || stem.back() == '\t'))
      stem.remove_suffix(1);
    std::string metric(trimSpace(stem));
    // A column called just "Upwind" or "Downwind" names no metric and is passed over.
    if (metric.empty()) continue;
    // If two columns reduce to the same metric, such as "TWA Upwind" and "TWA_Upwind", the later
    // one replaces the earlier. A text column or a repeated wind speed throws, with the column
    // named in the message.
    model->set(metric, TargetSeries::fromColumns(tws, numericColumn(c, source),
                                                 fmt::format("{}: column '{}'", source, c.name)));
  }
  singlesFromModels(d);
  return d;
}

// A polar given as TWA rows by TWS columns (first column the TWA), as points
// per TWS column in row order; empty cells are no points.
std::vector<PolarPoint> pointsFromTwaRows(LogTable& t, std::string_view source) {
  if (t.columns.empty()) throw FileFormatError(fmt::format("{}: no columns", source));
  // The first column is taken as the angles whatever its header says. The new name also shows up
  // in the error if that column is not numeric, and it is the reason the table is passed as
  // non-const.
  t.columns.front().name = "TWA";
  const NumericData& twa = numericColumn(t.columns.front(), source);
  std::vector<PolarPoint> points;
  for (std::size_t c = 1; c < t.columns.size(); ++c) {
    const Column& col = t.columns[c];
    std::optional<double> tws = numberFromText(col.name);
    // This is also true for a numeric column without rows, so such a column may go unnamed too.
    bool allMissing = col.isNumeric() && std::all_of(col.numbers().begin(), col.numbers().end(),
                                                     [](double v) { return std::isnan(v); });
    if (!tws) {
      if (allMissing || (col.isText() && std::all_of(col.texts().begin(), col.texts().end(),
                                                     [](const auto& v) { return !v || trimSpace(*v).empty(); })))
        continue;  // an unnamed empty column, as left by trailing separators
      throw FileFormatError(fmt::format("{}: column header '{}' is not a wind speed", source, col.name));
    }
    // With a readable header the column has to be numeric, so stray text in a cell that turns the
    // column into text ends the read instead of losing points quietly.
    const NumericData& bsp = numericColumn(col, source);
    for (std::size_t r = 0; r < bsp.size(); ++r)
      if (!std::isnan(bsp[r]) && !std::isnan(twa[r])) points.push_back({*tws, twa[r], bsp[r]});
  }
  return points;
}

bool hasMissing(const PolarPoint& p) { return std::isnan(p.tws) || std::isnan(p.twa) || std::isnan(p.boatSpeed); }

// Used by the readers whose files give angle and speed pairs. The targets come from getTargets, so
// a point at exactly 90 degrees sets no target on either side. No VMG series is stored;
// polarDataToJson can derive one later.
PolarData fromStrictTargets(std::vector<PolarPoint> points, FileHandlePtr handle, std::string_view source) {
  PolarTargets t = getTargets(points, source);
  PolarData d;
  // The points can be moved only after getTargets has read them; the series hold copied numbers,
  // so nothing refers back to the vector.
  d.bspIndexed = std::move(points);
  d.upwindModels.set("BoatSpeed", t.upwindBoatSpeed);
  d.upwindModels.set("TWA", t.upwindTwa);
  d.downwindModels.set("BoatSpeed", t.downwindBoatSpeed);
  d.downwindModels.set("TWA", t.downwindTwa);
  // The models above took copies of these series. Moving them into the single fields first would
  // leave the models with moved-from series.
  d.upwindTwa = std::move(t.upwindTwa);
  d.downwindTwa = std::move(t.downwindTwa);
  d.fileHandle = std::move(handle);
  return d;
}

std::vector<std::string_view> splitDropEmpty(std::string_view line, char sep) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  // A piece is stored only if it is not empty: "8,,30" split at the comma gives "8" at 0 to 1,
  // nothing at 2, and "30" from 3. The end of the line counts as a last separator, after which i
  // is past the size and the loop stops. The pieces are views into the line.
  while (i <= line.size()) {
    std::size_t j = line.find(sep, i);
    if (j == std::string_view::npos) j = line.size();
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

std::string_view stripLine(std::string_view s) {
  const char* ws = " \t\r\n";
  std::size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  // The last search cannot fail, because the first one has already found a character that is not a
  // blank.
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// A JSON null stands for a missing number and becomes NaN, which callers filter out or carry
// along. Anything else that is not a number throws, including a number written as text.
double jsonNumber(const nlohmann::json& v, std::string_view what) {
  if (v.is_null()) return kNaN;
  if (v.is_number()) return v.get<double>();
  throw FileFormatError(fmt::format("{} is not a number", what));
}

// Only the presence of the key is checked, so a null member is returned as it is. The reference
// points into obj, which has to stay alive while it is used.
const nlohmann::json& member(const nlohmann::json& obj, const char* key, std::string_view what) {
  if (!obj.is_object() || !obj.contains(key))
    throw FileFormatError(fmt::format("{}: missing member \"{}\"", what, key));
  return obj.at(key);
}

}  // namespace

// ---------------------------------------------------------------- readers

PolarData readCSV(const FileHandlePtr& handle) {
  LogTable t = wakelore::readCSV(*handle);
  PolarData d = targetsFromTable(t, nameOf(*handle));
  d.fileHandle = handle;
  return d;
}

// The text has no file behind it, so the result's fileHandle is not set here, and a fixed name
// takes the place of the path in error messages.
PolarData readCSVString(std::string_view text) {
  CsvReadOptions opts;
  opts.sep = ',';
  return targetsFromTable(parseDelimitedText(text, opts, "targetsCsvString"), "targetsCsvString");
}

PolarData readBspTwaVmgCSV(const FileHandlePtr& handle) {
  const std::string source = nameOf(*handle);
  CsvReadOptions opts;
  opts.renameAscii = false;
  LogTable t = wakelore::readCSV(*handle, opts);
  // Reducing the names to ASCII letters and digits lets "Upwind Angle" and "Upwind_Angle" both
  // match "UpwindAngle". It has to happen before the lookups below, which compare whole names
  // apart from case.
  for (auto& c : t.columns)
    std::erase_if(c.name, [](char ch) {
      return !((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9'));
    });
  const NumericData& tws = requireColumn(t, "TWS", source);
  const NumericData& upAngle = requireColumn(t, "UpwindAngle", source);
  const NumericData& downAngle = requireColumn(t, "DownwindAngle", source);
  const NumericData& upVmg = requireColumn(t, "UpwindVMG", source);
  const NumericData& downVmg = requireColumn(t, "DownwindVMG", source);

  PolarData d;
  std::vector<PolarPoint> points;
  for (const auto& c : t.columns) {
    // A column whose name is digits alone holds the boat speeds at that angle; the wind speed and
    // target columns contain letters and are skipped here.
    if (c.name.empty() || !std::all_of(c.name.begin(), c.name.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
      continue;
    const std::optional<double> parsed = numberFromText(c.name);
    // Digits alone do not ensure a usable angle, since a run of several hundred of them exceeds
    // the range of a double.
    if (!parsed || !std::isfinite(*parsed))
      throw FileFormatError(fmt::format("{}: angle column '{}' is not a usable angle", source, c.name));
    const double angle = std::fabs(*parsed);
    const NumericData& bsp = numericColumn(c, source);
    for (std::size_t r = 0; r < bsp.size(); ++r)
      if (!std::isnan(bsp[r]) && !std::isnan(tws[r])) points.push_back({tws[r], angle, bsp[r]});
  }
  d.bspIndexed = std::move(points);

  auto side = [&](TargetModel& m, const NumericData& angle, const NumericData& vmg, std::string_view label) {
    NumericData absVmg(vmg.size()), bsp(vmg.size());
    for (std::size_t r = 0; r < vmg.size(); ++r) {
      absVmg[r] = std::fabs(vmg[r]);
      // VMG is speed times cos(angle), so the speed is recovered by division: a VMG of 5 at 60
      // degrees gives 5 / 0.5 = 10. Beyond 90 degrees the cosine is negative, and fabs keeps the
      // speed positive whichever sign the file gives the VMG. A missing angle or VMG makes the
      // speed NaN.
      bsp[r] = std::fabs(vmg[r] / std::cos(angle[r] * kDegToRad));
    }
    std::string what = fmt::format("{}: {} targets", source, label);
    m.set("BoatSpeed", TargetSeries::fromColumns(tws, bsp, what));
    m.set("TWA", TargetSeries::fromColumns(tws, angle, what));
    m.set("VMG", TargetSeries::fromColumns(tws, absVmg, what));
  };
  side(d.upwindModels, upAngle, upVmg, "upwind");
  side(d.downwindModels, downAngle, downVmg, "downwind");
  singlesFromModels(d);
  d.fileHandle = handle;
  return d;
}

PolarData readExpeditionTSV(const FileHandlePtr& handle) {
  const std::string source = nameOf(*handle);
  const std::string text = decodeToUtf8(handle->readAll(), TextEncoding::Utf8, true, source);
  // The lines are views into text, so text has to stay alive and unchanged while they are used.
  std::vector<std::string_view> lines = splitAtLf(text);
  for (auto& l : lines)
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
  // Only the first four lines are searched for the line that decides the layout. If all of them
  // are blank or start with "!", the file counts as having no polar rows.
  std::vector<std::string_view> first4(lines.begin(), lines.begin() + std::min<std::size_t>(4, lines.size()));
  std::size_t skip = 0;
  while (!first4.empty() && first4.front().starts_with("!")) {
    // Only the leading "!" lines are counted for the parser to skip. Blank lines after them are
    // passed over just to find the deciding line.
    ++skip;
    first4.erase(first4.begin());
  }
  while (!first4.empty() && trimSpace(first4.front()).empty()) first4.erase(first4.begin());
  if (first4.empty()) throw FileFormatError(fmt::format("{}: no polar rows", source));
  const std::string_view firstLine = first4.front();
  const char sep = detectCsvSep(firstLine, ";,\t");
  // A first line containing "Twa0", in exactly this case, is a header; otherwise it is already
  // data and the column names are made up below.
  const bool header = firstLine.find("Twa0") != std::string_view::npos;

  CsvReadOptions opts;
  opts.sep = sep;
  opts.skiprows = skip;
  opts.header = header;
  opts.verbose = false;
  if (!header) {
    // Rows may hold different numbers of pairs: name as many columns as the longest row.
    std::size_t most = 0;
    for (std::size_t i = skip; i < lines.size(); ++i)
      if (!trimSpace(lines[i]).empty())
        most = std::max<std::size_t>(most, std::count(lines[i].begin(), lines[i].end(), sep) + 1);
    std::vector<std::string> names{"TWS"};
    // Names are added in pairs until they cover the longest row: 5 fields give TWS, Twa0, Bsp0,
    // Twa1, Bsp1. With a trailing separator the count is 6, and a further pair makes 7 names.
    for (std::size_t k = 0; names.size() < most; ++k) {
      names.push_back(fmt::format("Twa{}", k));
      names.push_back(fmt::format("Bsp{}", k));
    }
    opts.names = std::move(names);
    // The first column has to remain an ordinary column, because it is read as the wind speed
    // below.
    opts.indexCol.kind = IndexCol::Never;
  }
  LogTable t = parseDelimitedText(text, opts, source, true);
  if (t.columns.empty()) throw FileFormatError(fmt::format("{}: no polar columns", source));
  // The first column is the wind speed whatever the header calls it.
  t.columns.front().name = "TWS";
  const NumericData& tws = numericColumn(t.columns.front(), source);

  std::vector<PolarPoint> points;
  bool anyKey = false;
  for (const auto& c : t.columns) {
    // Angles and speeds are paired by what follows the prefix, so "Twa3" belongs to "Bsp3"
    // wherever the two stand in the table. An angle column without a partner is ignored.
    if (!c.name.starts_with("Twa")) continue;
    const Column* bspCol = nullptr;
    for (const auto& b : t.columns)
      if (b.name == "Bsp" + c.name.substr(3)) bspCol = &b;
    if (!bspCol) continue;
    const NumericData& bsp = numericColumn(*bspCol, source);
    // An all-zero speed column is a placeholder (a missing speed is not zero).
    if (std::all_of(bsp.begin(), bsp.end(), [](double v) { return v == 0.0; })) continue;
    // Set only after the placeholder test, so a file whose speed columns are all zero or have no
    // rows ends in the exception below instead of an empty polar.
    anyKey = true;
    const NumericData& twa = numericColumn(c, source);
    for (std::size_t r = 0; r < t.rows(); ++r) {
      PolarPoint p{tws[r], twa[r], bsp[r]};
      if (!hasMissing(p)) points.push_back(p);
    }
  }
  if (!anyKey) throw FileFormatError(fmt::format("Could not identify polar TWA columns in {}", source));
  return fromStrictTargets(std::move(points), handle, source);
}

PolarData readDeckmanTSV(const FileHandlePtr& handle) {
  const std::string source = nameOf(*handle);
  const std::string bytes = handle->readAll();
  std::vector<std::pair<std::size_t, std::string_view>> lines;  // (line number, stripped text)
  {
    // Blank lines are counted though not stored, so the number in an error message is the line's
    // number in the file.
    std::size_t lineNo = 1;
    for (std::string_view raw : splitAtLf(bytes)) {
      // The loop variable is unsigned on purpose: where char is signed, bytes from 0x80 up would
      // be negative and pass the comparison. The check covers the lines before the header as well.
      for (unsigned char ch : raw)
        if (ch >= 0x80)
          throw FileFormatError(fmt::format("{}: line {}: non-ASCII byte 0x{:02X}", source, lineNo, ch));
      std::string_view s = stripLine(raw);
      if (!s.empty()) lines.emplace_back(lineNo, s);
      ++lineNo;
    }
  }
  // Lines ahead of the first one recognised as a header are ignored; every line after it has to be
  // data.
  auto headerIt = std::find_if(lines.begin(), lines.end(), [](const auto& l) { return isDeckmanPolarHeader(l.second); });
  if (headerIt == lines.end()) throw FileFormatError(fmt::format("{}: no polar header line (such as \"TWS v1 a1 v2 a2\")", source));
  const std::string_view headerLine = headerIt->second;
  // The more frequent character separates the fields, and a tie goes to the tab. "TWS v1 a1 v2 a2"
  // has no tabs and four blanks, so it is split at blanks.
  const char sep = std::count(headerLine.begin(), headerLine.end(), '\t') >= std::count(headerLine.begin(), headerLine.end(), ' ')
                       ? '\t'
                       : ' ';
  std::vector<std::string_view> header = splitDropEmpty(headerLine, sep);
  std::vector<std::vector<double>> rows;
  for (auto it = headerIt + 1; it != lines.end(); ++it) {
    std::vector<double> row;
    for (std::string_view f : splitDropEmpty(it->second, sep)) {
      // A field that is not a number ends the read with its line number instead of being skipped,
      // since dropping it would shift later speeds into the angle columns.
      std::optional<double> v = parseNumber(f, '.');
      if (!v) throw FileFormatError(fmt::format("{}: line {}: '{}' is not a number", source, it->first, f));
      row.push_back(*v);
    }
    if (!row.empty()) rows.push_back(std::move(row));
  }
  std::size_t ncols = header.size();
  // A header "v1 a1 v2 a2" over rows of five fields counts as five columns. Only the first row
  // decides this, and of the header only the number of fields is used, not the names.
  if (!rows.empty() && rows.front().size() == header.size() + 1) ++ncols;  // "TWS" missing in front
  for (std::size_t r = 0; r < rows.size(); ++r)
    if (rows[r].size() > ncols)
      throw FileFormatError(fmt::format("{}: data row {} has {} fields, the header {}", source, r + 1, rows[r].size(), ncols));
  // Rows shorter than the header are allowed: their absent fields read as NaN, and hasMissing then
  // drops those points.
  auto cell = [&](std::size_t r, std::size_t c) { return c < rows[r].size() ? rows[r][c] : kNaN; };
  std::vector<PolarPoint> points;
  // Column 0 is the wind speed, followed by pairs of speed and angle, so five columns are read at
  // c = 1 and c = 3. The bound c + 1 < ncols leaves out a last column without a partner.
  for (std::size_t c = 1; c + 1 < ncols; c += 2)
    for (std::size_t r = 0; r < rows.size(); ++r) {
      // The file has the speed before the angle, while PolarPoint takes wind speed, angle, speed;
      // hence c + 1 comes before c.
      PolarPoint p{cell(r, 0), cell(r, c + 1), cell(r, c)};
      if (!hasMissing(p)) points.push_back(p);
    }
  return fromStrictTargets(std::move(points), handle, source);
}

PolarData readAdrenaTSV(const FileHandlePtr& handle) {
  CsvReadOptions opts;
  opts.sep = '\t';
  LogTable t = wakelore::readCSV(*handle, opts);
  return returnFromBsp(pointsFromTwaRows(t, nameOf(*handle)), handle);
}

PolarData readSailgribCsv(const FileHandlePtr& handle) {
  // The layout is the same as in readAdrenaTSV, angles down and wind speeds across; only the way
  // the text is parsed differs.
  LogTable t = readCSVAutoFormat(*handle);
  return returnFromBsp(pointsFromTwaRows(t, nameOf(*handle)), handle);
}

PolarData readJson(const FileHandlePtr& handle) {
  const std::string source = nameOf(*handle);
  nlohmann::json doc;
  try {
    doc = parseJsonInput<nlohmann::json>(handle->readAll());
  } catch (const nlohmann::json::parse_error&) {
    throw FileFormatError(fmt::format("{}: not a valid JSON document", source));
  } catch (const WakeloreError& e) {
    // Errors of the project's own kind are thrown again with the file's name in front, so both
    // kinds of failure reach the caller as a FileFormatError.
    throw FileFormatError(fmt::format("{}: {}", source, e.what()));
  }
  if (!doc.is_object()) throw FileFormatError(fmt::format("{}: expected a JSON object", source));
  PolarData d;
  // Both sections are optional; an object with neither gives a PolarData without targets or
  // points.
  if (doc.contains("targets")) {
    const auto& targets = doc["targets"];
    if (!targets.is_array()) throw FileFormatError(fmt::format("{}: \"targets\" is not a list", source));
    for (std::size_t i = 0; i < targets.size(); ++i) {
      const std::string what = fmt::format("{}: targets[{}]", source, i);
      const auto& pos = member(targets[i], "pointOfSail", what);
      const auto& metric = member(targets[i], "metric", what);
      const auto& data = member(targets[i], "targetData", what);
      if (!pos.is_string() || !metric.is_string() || !data.is_array())
        throw FileFormatError(fmt::format("{}: \"pointOfSail\" and \"metric\" must be texts, \"targetData\" a list", what));
      // The side has to be spelled exactly like this, and other values are skipped. The type
      // checks come first, so a malformed entry throws even if its side would have been ignored.
      TargetModel* model = pos == "Upwind" ? &d.upwindModels : pos == "Downwind" ? &d.downwindModels : nullptr;
      if (!model) continue;
      std::vector<std::pair<double, double>> pairs;
      for (std::size_t k = 0; k < data.size(); ++k) {
        const std::string at = fmt::format("{}.targetData[{}]", what, k);
        // A null "tws" becomes NaN and the pair is dropped in fromPairs, while a null
        // "metricValue" stays in the series as a missing target.
        pairs.emplace_back(jsonNumber(member(data[k], "tws", at), at + ".tws"),
                           jsonNumber(member(data[k], "metricValue", at), at + ".metricValue"));
      }
      const std::string name = metric.get<std::string>();
      // A second entry for the same side and metric replaces the first one; within one entry a
      // repeated wind speed throws.
      model->set(name, TargetSeries::fromPairs(std::move(pairs), fmt::format("{} ({} {})", what, name, pos.get<std::string>())));
    }
  }
  if (doc.contains("polars")) {
    const auto& polarList = doc["polars"];
    if (!polarList.is_array()) throw FileFormatError(fmt::format("{}: \"polars\" is not a list", source));
    for (std::size_t i = 0; i < polarList.size(); ++i) {
      const auto& entry = polarList[i];
      if (!entry.is_object() || !entry.contains("metric") || entry["metric"] != "BoatSpeed") continue;
      const std::string what = fmt::format("{}: polars[{}]", source, i);
      const auto& data = member(entry, "polarData", what);
      if (!data.is_array()) throw FileFormatError(fmt::format("{}: \"polarData\" is not a list", what));
      std::vector<PolarPoint> points;
      for (std::size_t k = 0; k < data.size(); ++k) {
        const std::string at = fmt::format("{}.polarData[{}]", what, k);
        // Nulls are kept as NaN in the points here, so whoever reads bspIndexed has to test for
        // them, as polarDataToJson does with hasMissing.
        points.push_back({jsonNumber(member(data[k], "tws", at), at + ".tws"),
                          jsonNumber(member(data[k], "twa", at), at + ".twa"),
                          jsonNumber(member(data[k], "metricValue", at), at + ".metricValue")});
      }
      d.bspIndexed = std::move(points);
      // Only the first "BoatSpeed" entry is used; later ones are not even checked.
      break;
    }
  }
  singlesFromModels(d);
  d.fileHandle = handle;
  return d;
}

// ---------------------------------------------------------------- routing-program and ORC polars

namespace {

// The table's points per wind speed column in row order. A boat does not move
// at 0 kn or at 0 degrees: that column and row are placeholders, not speeds.
std::vector<PolarPoint> pointsFromMatrix(const PolarMatrix& m) {
  std::vector<PolarPoint> points;
  // Each row has to hold a speed for every wind speed column, since speeds is indexed by the
  // column number; NaN marks an empty cell.
  for (std::size_t c = 0; c < m.tws.size(); ++c) {
    if (m.tws[c] == 0) continue;
    for (const PolarMatrixRow& row : m.rows)
      if (row.twa != 0 && !std::isnan(row.speeds[c])) points.push_back({m.tws[c], row.twa, row.speeds[c]});
  }
  return points;
}

const nlohmann::json& orcList(const nlohmann::json& vpp, const std::string& key, std::size_t size,
                              std::string_view source) {
  if (!vpp.contains(key) || !vpp[key].is_array())
    throw FileFormatError(fmt::format("{}: ORC \"vpp\" has no list \"{}\"", source, key));
  const nlohmann::json& list = vpp[key];
  // A size of 0 turns the length check off, as needed for the lists that set the sizes. If
  // "speeds" is empty, the other lists go unchecked as well, but then no loop indexes them.
  if (size != 0 && list.size() != size)
    throw FileFormatError(fmt::format("{}: ORC \"vpp\" list \"{}\" has {} values for {} wind speeds", source, key,
                                      list.size(), size));
  return list;
}

std::vector<double> orcNumbers(const nlohmann::json& list, std::string_view what) {
  std::vector<double> out;
  for (std::size_t i = 0; i < list.size(); ++i) out.push_back(jsonNumber(list[i], fmt::format("{}[{}]", what, i)));
  return out;
}

// The speed list of one angle, keyed by the angle as text: "52" whether the
// angle is written 52 or 52.0, or the key spelled as the angle was.
const nlohmann::json& orcAngleList(const nlohmann::json& vpp, const nlohmann::json& angle, double value,
                                   std::size_t size, std::string_view source) {
  const std::string spelled = angle.is_string() ? angle.get<std::string>() : angle.dump();
  const std::string key = vpp.contains(spelled) ? spelled : fmt::format("{}", value);
  return orcList(vpp, key, size, source);
}

// One side's targets: the angle, the VMG and the boat speed VMG / cos(angle).
void setOrcSide(TargetModel& model, const std::vector<double>& tws, const std::vector<double>& angle,
                const std::vector<double>& vmg, std::string_view what) {
  std::vector<double> bsp(tws.size()), absVmg(tws.size());
  for (std::size_t i = 0; i < tws.size(); ++i) {
    // angle and vmg are indexed by the wind speed's position, which is sound because orcList has
    // compared their lengths with it. A beat angle of 40 degrees with a VMG of 5 gives 5 / 0.766 =
    // 6.53.
    bsp[i] = std::fabs(vmg[i] / std::cos(angle[i] * kDegToRad));
    absVmg[i] = std::fabs(vmg[i]);
  }
  model.set("BoatSpeed", TargetSeries::fromColumns(tws, bsp, what));
  model.set("TWA", TargetSeries::fromColumns(tws, angle, what));
  model.set("VMG", TargetSeries::fromColumns(tws, absVmg, what));
}

}  // namespace

PolarData readMatrixPolar(const FileHandlePtr& handle) {
  const std::string source = nameOf(*handle);
  const std::optional<PolarMatrix> m = scanPolarMatrix(handle->readAll());
  if (!m)
    throw FileFormatError(fmt::format(
        "{}: no polar table (a \"TWA\\TWS\" header of wind speeds followed by rows of an angle and boat speeds)", source));
  // A restLine of 0 means that nothing was left after the table. Otherwise the table is still
  // used, and the warning tells the user which part of the file was not.
  if (m->restLine != 0)
    message(fmt::format("Warning: {}: read the polar table of lines {} to {}; the rest from line {} was ignored", source,
                        m->headerLine, m->rows.back().line, m->restLine));
  std::vector<PolarPoint> points = pointsFromMatrix(*m);
  // Checked after the placeholders are removed, so a table holding nothing but a 0 kn column or a
  // 0 degree row counts as empty too.
  if (points.empty()) throw FileFormatError(fmt::format("{}: the polar table holds no boat speeds", source));
  return returnFromBsp(std::move(points), handle);
}

PolarData readOrcJson(const FileHandlePtr& handle) {
  const std::string source = nameOf(*handle);
  // With exceptions turned off, the parser reports bad text through is_discarded, so no catch is
  // needed.
  nlohmann::json doc = nlohmann::json::parse(handle->readAll(), nullptr, false);
  if (doc.is_discarded()) throw FileFormatError(fmt::format("{}: not a valid JSON document", source));
  if (!doc.is_object() || !doc.contains("vpp") || !doc["vpp"].is_object())
    throw FileFormatError(fmt::format("{}: expected an object with a \"vpp\" object", source));
  const nlohmann::json& vpp = doc["vpp"];
  const std::vector<double> tws = orcNumbers(orcList(vpp, "speeds", 0, source), source + ": vpp.speeds");
  const nlohmann::json& angleList = orcList(vpp, "angles", 0, source);
  const std::vector<double> angles = orcNumbers(angleList, source + ": vpp.angles");
  // Passing the number of wind speeds makes orcList reject a target list of another length before
  // setOrcSide indexes it.
  auto side = [&](const char* key) { return orcNumbers(orcList(vpp, key, tws.size(), source), source + ": vpp." + key); };

  std::vector<PolarPoint> points;
  // These pointers refer into doc, which has to stay alive and unchanged until the points are
  // built. Collecting them first does the key lookup and the length check once per angle rather
  // than once per cell.
  std::vector<const nlohmann::json*> speedLists;
  for (std::size_t a = 0; a < angles.size(); ++a)
    speedLists.push_back(&orcAngleList(vpp, angleList[a], angles[a], tws.size(), source));
  // Wind speed is the outer loop, so the points come out grouped by wind speed, although the file
  // stores one list per angle.
  for (std::size_t c = 0; c < tws.size(); ++c)
    for (std::size_t a = 0; a < angles.size(); ++a) {
      const double bsp = jsonNumber((*speedLists[a])[c], fmt::format("{}: vpp.{}[{}]", source, angles[a], c));
      const PolarPoint p{tws[c], angles[a], bsp};
      if (!hasMissing(p)) points.push_back(p);
    }
  PolarData d;
  // The targets come from the file's own beat and run lists and are not derived from the points.
  setOrcSide(d.upwindModels, tws, side("beat_angle"), side("beat_vmg"), source);
  setOrcSide(d.downwindModels, tws, side("run_angle"), side("run_vmg"), source);
  singlesFromModels(d);
  d.bspIndexed = std::move(points);
  d.fileHandle = handle;
  return d;
}

// ---------------------------------------------------------------- derived targets

PolarTargets getTargets(const std::vector<PolarPoint>& polar, std::string_view what) {
  struct Best {
    double vmg;
    // Points into the caller's polar, which is not changed while the search runs.
    const PolarPoint* point;
  };
  std::vector<std::pair<double, Best>> up, down;  // per TWS, in first-seen order
  auto slot = [](std::vector<std::pair<double, Best>>& v, double tws) -> Best* {
    for (auto& [k, b] : v)
      if (k == tws) return &b;
    return nullptr;
  };
  for (const PolarPoint& p : polar) {
    if (hasMissing(p)) continue;
    // The sign is kept, so the best upwind point has the largest value and the best downwind point
    // the smallest. At one wind speed, 6.0 at 40 degrees gives 4.60 and 6.6 at 45 gives 4.67, so
    // 45 wins. Downwind, 7.0 at 150 gives -6.06 and 6.4 at 165 gives -6.18, so 165 wins.
    const double vmg = p.boatSpeed * std::cos(p.twa * kDegToRad);
    // A point at exactly 90 degrees makes no way up or down the wind and falls into neither
    // branch.
    if (p.twa < 90) {
      Best* b = slot(up, p.tws);
      if (!b) up.push_back({p.tws, {vmg, &p}});
      else if (vmg >= b->vmg) *b = {vmg, &p};  // the last of equal ones wins
    } else if (p.twa > 90) {
      Best* b = slot(down, p.tws);
      if (!b) down.push_back({p.tws, {vmg, &p}});
      else if (vmg <= b->vmg) *b = {vmg, &p};
    }
  }
  // The wind speeds are in first-seen order here and fromPairs sorts them. slot keeps one entry
  // per wind speed, so the duplicate check cannot fail. A side without points gives an empty
  // series.
  auto series = [&](const std::vector<std::pair<double, Best>>& v, bool angle) {
    std::vector<std::pair<double, double>> pairs;
    for (const auto& [k, b] : v) pairs.emplace_back(k, angle ? b.point->twa : b.point->boatSpeed);
    return TargetSeries::fromPairs(std::move(pairs), what);
  };
  return {series(up, true), series(down, true), series(up, false), series(down, false)};
}

PolarData returnFromBsp(std::vector<PolarPoint> polar, FileHandlePtr handle) {
  const std::string source = handle ? nameOf(*handle) : std::string("polar");
  struct Best {
    double vmg = -1;
    const PolarPoint* point = nullptr;
  };
  // For each wind speed, the first Best is the upwind side and the second the downwind side.
  std::vector<std::pair<double, std::pair<Best, Best>>> perTws;  // first-seen order
  for (const PolarPoint& p : polar) {
    // Without its sign, the VMG is best at its largest on both sides, so a single comparison
    // serves them. A missing angle or speed makes it NaN, which leaves only the wind speed to be
    // tested separately.
    const double vmg = std::fabs(std::cos(p.twa * kDegToRad) * p.boatSpeed);
    if (std::isnan(vmg) || std::isnan(p.tws)) continue;
    auto it = std::find_if(perTws.begin(), perTws.end(), [&](const auto& e) { return e.first == p.tws; });
    if (it == perTws.end()) it = perTws.insert(perTws.end(), {p.tws, {}});
    // Here 90 degrees counts as upwind, whereas getTargets leaves it out. With no other upwind
    // point at that wind speed, it becomes the upwind target.
    Best& b = p.twa <= 90 ? it->second.first : it->second.second;
    if (!b.point || vmg > b.vmg) b = {vmg, &p};  // the first of equal ones wins
  }
  std::vector<std::pair<double, double>> upTwa, upBsp, downTwa, downBsp;
  // The chosen numbers are copied out before polar is moved into the result. A wind speed with
  // points on one side only appears in that side's series alone.
  for (const auto& [tws, sides] : perTws) {
    if (sides.first.point) {
      upTwa.emplace_back(tws, sides.first.point->twa);
      upBsp.emplace_back(tws, sides.first.point->boatSpeed);
    }
    if (sides.second.point) {
      downTwa.emplace_back(tws, sides.second.point->twa);
      downBsp.emplace_back(tws, sides.second.point->boatSpeed);
    }
  }
  PolarData d;
  // The series are set even when empty, so after singlesFromModels the two TWA fields hold a
  // series, possibly without entries. The VMG fields stay empty, as no VMG is stored.
  d.upwindModels.set("BoatSpeed", TargetSeries::fromPairs(std::move(upBsp), source));
  d.upwindModels.set("TWA", TargetSeries::fromPairs(std::move(upTwa), source));
  d.downwindModels.set("BoatSpeed", TargetSeries::fromPairs(std::move(downBsp), source));
  d.downwindModels.set("TWA", TargetSeries::fromPairs(std::move(downTwa), source));
  singlesFromModels(d);
  d.bspIndexed = std::move(polar);
  d.fileHandle = std::move(handle);
  return d;
}

// ---------------------------------------------------------------- merging, JSON

PolarData mergePolarData(const PolarData* first, const PolarData* second) {
  // Either pointer may be null, and two nulls give an empty result. Where both hold a value, the
  // second wins.
  PolarData out;
  if (first) out = *first;
  if (!second) return out;
  if (second->bspIndexed) out.bspIndexed = second->bspIndexed;
  if (second->upwindTwa) out.upwindTwa = second->upwindTwa;
  if (second->downwindTwa) out.downwindTwa = second->downwindTwa;
  if (second->upwindVmg) out.upwindVmg = second->upwindVmg;
  if (second->downwindVmg) out.downwindVmg = second->downwindVmg;
  // Metrics found only in the first stay. A shared metric is replaced as a whole, not per wind
  // speed: TWA at 6 and 8 merged with TWA at 10 leaves just 10.
  for (const auto& [name, s] : second->upwindModels.entries()) out.upwindModels.set(name, s);
  for (const auto& [name, s] : second->downwindModels.entries()) out.downwindModels.set(name, s);
  if (second->fileHandle) out.fileHandle = second->fileHandle;
  return out;
}

namespace {

Json seriesPairs(const std::vector<double>& keys, const std::vector<double>& values) {
  Json arr = Json::array();
  // Pairs with a NaN are left out, because JSON has no way to write one as a number.
  for (std::size_t i = 0; i < keys.size(); ++i)
    if (!std::isnan(keys[i]) && !std::isnan(values[i])) arr.push_back(Json::array({keys[i], values[i]}));
  return arr;
}

Json modelJson(const TargetModel& model, bool addVmg) {
  Json out = Json::object();
  for (const auto& [name, s] : model.entries()) out[name] = seriesPairs(s.keys(), s.values());
  const TargetSeries* bsp = model.find("BoatSpeed");
  const TargetSeries* twa = model.find("TWA");
  // VMG is worked out only if the model has none of its own, so values given by the file are not
  // overwritten.
  if (addVmg && bsp && twa && !model.has("VMG")) {
    // Aligned on the wind speeds both series hold.
    std::vector<double> keys, vmg;
    for (std::size_t i = 0; i < bsp->size(); ++i) {
      // The binary search needs sorted keys, which fromPairs provides. Speeds at 6, 8 and 10 with
      // angles at 6 and 10 give VMG at 6 and 10; no angle is interpolated for 8.
      auto it = std::lower_bound(twa->keys().begin(), twa->keys().end(), bsp->keys()[i]);
      if (it == twa->keys().end() || *it != bsp->keys()[i]) continue;
      keys.push_back(bsp->keys()[i]);
      // The iterator's distance from the start of the keys is the index of the matching value.
      // fabs makes the downwind VMG positive: 7.0 at 150 degrees gives 6.06.
      vmg.push_back(bsp->values()[i] * std::fabs(std::cos(twa->values()[it - twa->keys().begin()] * kDegToRad)));
    }
    out["VMG"] = seriesPairs(keys, vmg);
  }
  return out;
}

}  // namespace

Json polarDataToJson(const PolarData* polar, bool skipCalculatedMetrics) {
  Json out = Json::object();
  if (!polar) return out;
  // The flag holds back only the derived VMG; a VMG series stored in the model is written either
  // way.
  out["Upwind"] = modelJson(polar->upwindModels, !skipCalculatedMetrics);
  out["Downwind"] = modelJson(polar->downwindModels, !skipCalculatedMetrics);
  // "Polar" is present whenever points were set, with an empty list if each of them has a missing
  // number, and absent if none were set.
  if (polar->bspIndexed) {
    Json triples = Json::array();
    for (const PolarPoint& p : *polar->bspIndexed)
      if (!hasMissing(p)) triples.push_back(Json::array({p.tws, p.twa, p.boatSpeed}));
    out["Polar"] = Json{{"BoatSpeed", std::move(triples)}};
  }
  return out;
}

}  // namespace polars
}  // namespace wakelore
