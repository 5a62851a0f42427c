/*
 * Works out the layout of a delimited text file from its first lines, and finds which columns of a
 * finished table hold the time. Format detection goes in a fixed order because later steps use
 * earlier results: encoding, separator, lines to skip, then the decimal mark, judged only on the
 * lines after the skipped ones. The stream overload reads the head of a file and passes its lines
 * to the overload that does the work. Time detection is separate and runs a list of rules over a
 * LogTable until one matches. Nothing is kept between calls.
 */
#include "wakelore/input/sniff.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>

#include "wakelore/core/errors.h"
#include "wakelore/input/handles.h"

namespace wakelore {

// ---------------------------------------------------------------- text helpers

bool isValidUtf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  while (p < end) {
    unsigned c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int len;
    unsigned lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    // C0 and C1 could only start overlong forms of ASCII, so two-byte leads begin at C2. A stray
    // continuation byte (80 to BF) matches no branch and is rejected below.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;  // overlong
      if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;  // overlong
      if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
      return false;
    }
    // Has to come before p[1] is read, since a lead byte may be the last byte of the view.
    if (end - p < len) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (int i = 2; i < len; ++i)
      if ((p[i] & 0xC0) != 0x80) return false;
    p += len;
  }
  return true;
}

std::string latin1ToUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 4);
  for (char ch : bytes) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out.push_back(ch);
    } else {
      // The top two bits go into the lead byte and the low six into the second: E9 becomes C3 A9.
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

std::string decodeText(std::string_view bytes, std::string* encoding) {
  // UTF-8 is tried first because it can fail. Latin-1 accepts any bytes, so it can only be the
  // fallback.
  if (isValidUtf8(bytes)) {
    if (encoding) *encoding = "utf8";
    return std::string(bytes);
  }
  if (encoding) *encoding = "latin1";
  return latin1ToUtf8(bytes);
}

std::vector<std::string_view> splitAtLf(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t nl = text.find('\n', start);
    // Empty text still gives one empty piece here, while splitLinesKeepEnds gives none.
    if (nl == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

std::vector<std::string_view> splitLinesKeepEnds(std::string_view text, char lineEnd) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find(lineEnd, start);
    std::size_t stop = nl == std::string_view::npos ? text.size() : nl + 1;
    out.push_back(text.substr(start, stop - start));
    start = stop;
  }
  return out;
}

char lineEndOf(std::string_view text) {
  // A single LF anywhere decides for LF, so stray CRs in such a text do not split lines.
  return text.find('\n') == std::string_view::npos && text.find('\r') != std::string_view::npos ? '\r' : '\n';
}

std::string_view trimSpace(std::string_view s) {
  // Unlike std::isspace, this does not depend on the locale and is defined for negative char
  // values, which bytes above 7F can be.
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  // Other bytes stay as they are, so multi-byte UTF-8 characters survive.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// ---------------------------------------------------------------- sniffing

namespace {

std::size_t fieldCount(std::string_view line, char sep) {
  return static_cast<std::size_t>(std::count(line.begin(), line.end(), sep)) + 1;
}

}  // namespace

char detectCsvSep(std::span<const std::string_view> lines, std::string_view candidates) {
  if (candidates.empty()) throw WakeloreError("No separator candidates");
  char best = candidates.front();
  std::size_t bestCount = 0;
  for (char c : candidates) {
    std::size_t n = 0;
    for (auto line : lines) n += static_cast<std::size_t>(std::count(line.begin(), line.end(), c));
    // Only a strictly higher count replaces the best, so the candidate order matters: "1,5;2,5;3"
    // holds two of each, and the default order picks the semicolon.
    if (n > bestCount) {
      best = c;
      bestCount = n;
    }
  }
  return best;
}

char detectCsvSep(std::string_view text, std::string_view candidates) {
  std::array<std::string_view, 1> one{text};
  return detectCsvSep(one, candidates);
}

char detectCsvDecimal(std::span<const std::string_view> lines, char sep) {
  if (sep == ',') return '.';
  for (auto line : lines) {
    auto commas = std::count(line.begin(), line.end(), ',');
    // Counting over the whole line counts over its fields, except for the separator itself.
    auto points = sep == '.' ? 0 : std::count(line.begin(), line.end(), '.');
    // One matching line is enough. "1,5;2,5;abc" has 2 commas, no points and 3 fields, and 2 >=
    // 0.9 gives a comma; a single comma in a line of ten fields stays below 3 and does not count.
    if (commas > points && static_cast<double>(commas) >= 0.3 * static_cast<double>(fieldCount(line, sep)))
      return ',';
  }
  return '.';
}

std::size_t detectCsvSkipLines(std::span<const std::string_view> lines, char sep) {
  if (lines.empty()) return 0;
  std::vector<std::size_t> counts;
  counts.reserve(lines.size());
  std::map<std::size_t, std::size_t> frequency;
  for (auto line : lines) {
    counts.push_back(fieldCount(line, sep));
    frequency[counts.back()]++;
  }
  std::size_t common = 0, best = 0;
  for (auto [count, times] : frequency)  // ascending, so the smallest count wins a tie
    if (times > best) {
      common = count;
      best = times;
    }
  for (std::size_t i = 0; i < counts.size(); ++i) {
    double c = static_cast<double>(counts[i]);
    // Either limit suffices. With 10 common fields the second one is looser and lets 8 pass; with
    // 40 the first one is, letting 36 pass. With 3 or fewer common fields every line passes, so
    // nothing is skipped.
    if (c >= 0.9 * static_cast<double>(common) || c >= static_cast<double>(common) - 2) return i;
  }
  return 0;  // not reached: a line with the common count always qualifies
}

CsvFormat detectCsvFormat(std::span<const std::string_view> byteLines, const CsvFormatOptions& options) {
  auto raw = byteLines.first(std::min(byteLines.size(), kSniffLines));
  if (raw.empty()) throw WakeloreError("Expected lines");
  CsvFormat format;
  // For Latin-1 input the views in `lines` point into these strings, so they are taken only once
  // the store is full, and the store must live as long as they do.
  std::vector<std::string> decodedStore;
  // One encoding holds for the whole sample: a single invalid line makes all lines read as
  // Latin-1.
  bool utf8 = std::all_of(raw.begin(), raw.end(), [](std::string_view l) { return isValidUtf8(l); });
  format.encoding = utf8 ? "utf8" : "latin1";
  if (!utf8) {
    decodedStore.reserve(raw.size());
    for (auto l : raw) decodedStore.push_back(latin1ToUtf8(l));
  }
  std::vector<std::string_view> lines;
  lines.reserve(raw.size());
  if (utf8)
    lines.assign(raw.begin(), raw.end());
  else
    for (const auto& l : decodedStore) lines.emplace_back(l);

  if (options.sep) {
    format.sep = *options.sep;
  } else {
    std::vector<std::string_view> nonEmpty;
    for (auto l : lines)
      if (!trimSpace(l).empty()) nonEmpty.push_back(l);
    std::vector<std::string_view> sample;
    if (!nonEmpty.empty()) {
      sample.push_back(nonEmpty.front());
      // From three lines on, the last but one is taken, so a short or cut-off last line has no
      // say. A lone line of more than 10 bytes is sampled twice, which doubles every count and
      // leaves the winner the same.
      if (nonEmpty.size() > 2)
        sample.push_back(nonEmpty[nonEmpty.size() - 2]);
      else if (nonEmpty.back().size() > 10)
        sample.push_back(nonEmpty.back());
    }
    format.sep = detectCsvSep(sample, options.candidates);
  }
  // Blank lines are included here, unlike in the separator sample, so the result is a real line
  // position.
  format.skipLines = options.skipLines ? *options.skipLines : detectCsvSkipLines(lines, format.sep);
  if (options.decimal) {
    format.decimal = *options.decimal;
  } else {
    // A skip count given by the caller may exceed the sniffed lines, and subspan past the end is
    // undefined. With no lines left the decimal mark is a point.
    auto after = std::span<const std::string_view>(lines).subspan(std::min(format.skipLines, lines.size()));
    format.decimal = detectCsvDecimal(after, format.sep);
  }
  return format;
}

CsvFormat detectCsvFormat(InputStream& stream, const CsvFormatOptions& options) {
  // Reads until 20 line ends are seen (LF, or CR while there is no LF) or the end; a file
  // without line ends is cut at 16 MiB, which only shortens the last sniffed line.
  constexpr std::size_t kLimit = std::size_t{16} << 20;
  std::string head;
  std::size_t lfs = 0, crs = 0;
  char buf[8192];
  // In a CR LF file both counts rise, so CRs stop counting once an LF is seen. The stream is not
  // rewound and stays after the last block read.
  while ((lfs > 0 ? lfs : crs) < kSniffLines && head.size() < kLimit) {
    std::size_t n = stream.read(buf, sizeof buf);
    if (n == 0) break;
    lfs += static_cast<std::size_t>(std::count(buf, buf + n, '\n'));
    crs += static_cast<std::size_t>(std::count(buf, buf + n, '\r'));
    head.append(buf, n);
  }
  auto lines = splitLinesKeepEnds(head, lineEndOf(head));
  // The last block read can carry lines beyond the twentieth.
  if (lines.size() > kSniffLines) lines.resize(kSniffLines);
  return detectCsvFormat(lines, options);
}

// ---------------------------------------------------------------- time columns

namespace {

constexpr double kEarliestSeconds = 946688400.0;   // 2000-01-01 01:00 UTC
constexpr double kLatestSeconds = 2240614800.0;    // 2041-01-01 01:00 UTC
constexpr double kEarliestDays = 25569.0 + kEarliestSeconds / 86400.0;
constexpr double kLatestDays = 25569.0 + kLatestSeconds / 86400.0;

// Digits, blanks and punctuation are dropped, so "Date Time (UTC)" is compared as "datetimeutc".
std::string lettersLower(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c >= 'A' && c <= 'Z')
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    else if (c >= 'a' && c <= 'z')
      out.push_back(c);
  }
  return out;
}

bool oneOf(const std::string& s, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), s) != names.end();
}

bool isDateTimeName(const std::string& n) {
  return oneOf(n, {"datetime", "utcdatetime", "datetimeutc", "timestamp", "timestamputc", "isodatetimeutc",
                   "systemtimedayseconds"});
}
bool isTimeName(const std::string& n) {
  return oneOf(n, {"utc", "time", "gpstime", "gpstimeutc", "utctime", "timeutc", "adhtime", "systemtimeutc",
                   "realtime", "hour"});
}
bool isDateName(const std::string& n) { return oneOf(n, {"date", "adhymd", "systemtimedate"}); }

// Minimum and maximum over the present values; nothing for a column without values.
std::optional<std::pair<double, double>> range(const NumericData& v) {
  std::optional<std::pair<double, double>> r;
  for (double x : v) {
    // A leading NaN would otherwise stay in both bounds, as comparisons with it are false.
    if (std::isnan(x)) continue;
    if (!r)
      r = {x, x};
    else
      r = {std::min(r->first, x), std::max(r->second, x)};
  }
  return r;
}

bool inRange(const Column& c, double lowest, double below) {
  if (!c.isNumeric()) return false;
  // Every present value must lie in the range, so one outlier rules the column out, as does having
  // no values.
  auto r = range(c.numbers());
  return r && r->first >= lowest && r->second < below;
}

}  // namespace

TimeColumns detectTimeColumns(const LogTable& table, const std::optional<std::vector<std::string>>& include,
                              const std::optional<std::vector<std::string>>& exclude) {
  // Names are compared exactly, and a name in both lists is left out.
  std::vector<const Column*> cols;
  for (const auto& c : table.columns) {
    if (include && std::find(include->begin(), include->end(), c.name) == include->end()) continue;
    if (exclude && std::find(exclude->begin(), exclude->end(), c.name) != exclude->end()) continue;
    cols.push_back(&c);
  }
  // Each rule looks at all columns before the next rule starts, so rule order outranks column
  // order.
  for (auto* c : cols)
    if (c->isNumeric() && c->name == "SecondsSince1970") return {"seconds", {c->name}};
  for (auto* c : cols)
    if (c->isText() && c->name == "ISODateTimeUTC") return {"string", {c->name}};
  for (auto* c : cols)
    if (inRange(*c, kEarliestSeconds, kLatestSeconds)) return {"seconds", {c->name}};
  for (auto* c : cols)
    if (inRange(*c, kEarliestSeconds * 1000.0, kLatestSeconds * 1000.0)) return {"milliseconds", {c->name}};
  // Columns already converted to date-time values do not occur here: table
  // columns are numbers or text, so the rule for such columns never applies.
  std::vector<std::string> keys;
  keys.reserve(cols.size());
  for (auto* c : cols) keys.push_back(lettersLower(c->name));
  const Column *firstDate = nullptr, *firstTime = nullptr;
  for (std::size_t i = 0; i < cols.size(); ++i) {
    if (!firstDate && isDateName(keys[i]) && !isTimeName(keys[i])) firstDate = cols[i];
    if (!firstTime && isTimeName(keys[i]) && !isDateName(keys[i])) firstTime = cols[i];
  }
  // Tried before the date-time names: a table with text columns Date, Time and Timestamp yields
  // the first two.
  if (firstDate && firstTime) return {"string", {firstDate->name, firstTime->name}};
  for (std::size_t i = 0; i < cols.size(); ++i)
    if (isDateTimeName(keys[i])) return {"string", {cols[i]->name}};
  // Ordinary measurements can also fall among day numbers, so the more telling names above go
  // first.
  for (auto* c : cols)
    if (inRange(*c, kEarliestDays, kLatestDays)) return {"excel", {c->name}};
  for (std::size_t i = 0; i < cols.size(); ++i)
    if (isDateName(keys[i]) || isTimeName(keys[i])) return {"string", {cols[i]->name}};
  // An unset format with no columns means that no time was found.
  return {};
}

}  // namespace wakelore
