/*
 * Names the format of text content by trying rules in a fixed order, where the first match
 * decides. detectTextHeader decodes the header once and builds views into that string, which the
 * stages share and which end with the call. Markup and line rules come first, then JSON, then the
 * Expedition log test. What is left goes to the delimited-text stage, which sniffs a separator,
 * parses a small table and tests its column names, types and values. Narrow rules stand before
 * wide ones, so moving a rule can change the type of files that match several.
 */
#include "wakelore/input/detect_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <unordered_map>
#include <vector>

#include "wakelore/core/errors.h"
#include "wakelore/core/logtable.h"
#include "wakelore/core/messages.h"
#include "wakelore/input/canlines.h"
#include "wakelore/input/csvparse.h"
#include "wakelore/input/polarmatrix.h"
#include "wakelore/input/sniff.h"

namespace wakelore {

namespace {

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool endsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}
bool contains(std::string_view s, std::string_view p) { return s.find(p) != std::string_view::npos; }
bool isDigit(char32_t c) { return c >= '0' && c <= '9'; }
bool isUpper(char32_t c) { return c >= 'A' && c <= 'Z'; }
bool allDigits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return isDigit(c); }); }

// The characters of a UTF-8 line, for tests that count characters or look at
// positions. ASCII lines (the usual case) are used as they are.
class Chars {
 public:
  // Decodes by lead byte and takes the input as UTF-8 without checking it: C3 A9 gives 3 * 64 + 41
  // = 233. The bound in the inner loop keeps a sequence cut off at the end of the line from
  // reading past it. ASCII input is kept as a view, so the string must outlive the object.
  explicit Chars(std::string_view s) : ascii_(s) {
    if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) return;
    isAscii_ = false;
    for (std::size_t i = 0; i < s.size();) {
      auto c = static_cast<unsigned char>(s[i]);
      int len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
      char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
      for (int k = 1; k < len && i + static_cast<std::size_t>(k) < s.size(); ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]) & 0x3F);
      wide_.push_back(cp);
      i += static_cast<std::size_t>(len);
    }
  }
  std::size_t size() const { return isAscii_ ? ascii_.size() : wide_.size(); }
  char32_t at(std::size_t i) const { return isAscii_ ? static_cast<unsigned char>(ascii_[i]) : wide_[i]; }
  // k-th character from the end (k = 1 is the last); the caller checks size() >= k.
  char32_t fromEnd(std::size_t k) const { return at(size() - k); }

 private:
  std::string_view ascii_;
  bool isAscii_ = true;
  std::u32string wide_;
};

std::size_t charCount(std::string_view s) { return Chars(s).size(); }

// ---------------------------------------------------------------- Stage: markup and line formats

struct TextViews {
  // The decoded header; the other views here point into the same string, which must outlive this
  // struct.
  std::string_view text;
  // An owned copy for the rules that ignore case, made once because the markup rules search it
  // many times.
  std::string lower;
  std::vector<std::string_view> lines;     // split at LF, CR kept
  std::string_view firstLine;              // line 1 trimmed
  std::vector<std::string_view> nonEmpty;  // trimmed lines, empty ones dropped
};

// An encapsulated sentence ("!AIVDM,..." from an AIS receiver) whose checksum
// is right: logs of a boat's whole NMEA stream interleave them with the "$"
// sentences, and may open with many of them.
bool isEncapsulatedSentence(std::string_view line) {
  // The length test keeps the indexes below valid. The shortest line accepted is "!", three
  // characters, "*" and two hex digits: "!ABC*40" passes, because 41 xor 42 xor 43 in hex is 40.
  if (line.size() < 7 || line.front() != '!' || line[line.size() - 3] != '*') return false;
  const auto hex = [](char ch) -> int {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    return -1;
  };
  const int hi = hex(line[line.size() - 2]), lo = hex(line[line.size() - 1]);
  if (hi < 0 || lo < 0) return false;
  unsigned sum = 0;
  // The sum covers what stands between "!" and "*", which is the line's length less four.
  for (char ch : line.substr(1, line.size() - 4)) sum ^= static_cast<unsigned char>(ch);
  return sum == static_cast<unsigned>(hi * 16 + lo);
}

// The first "$" line with "*" third from the end decides between the two types; its checksum
// digits are not verified. Encapsulated sentences are looked at afterwards, so a log that opens
// with many of them and then has a "$PISTE," sentence still gives "txt.nmea.igtimi".
std::optional<std::string> nmeaChecksumLineType(const TextViews& v) {
  for (auto line : v.nonEmpty) {
    Chars c(line);
    if (c.size() > 5 && line.front() == '$' && c.fromEnd(3) == '*')
      return startsWith(line, "$PISTE,") ? "txt.nmea.igtimi" : "txt.nmea";
  }
  if (std::any_of(v.nonEmpty.begin(), v.nonEmpty.end(), isEncapsulatedSentence)) return "txt.nmea";
  return std::nullopt;
}

// The shape takes positions 0 to 24, "$" or "!" 25, five capitals 26 to 30 and a comma 31. With
// "*" and two checksum characters that makes 32 + 3 = 35, the least length, so the positions
// counted from the start and from the end cannot overlap.
bool isSailGribLine(std::string_view line) {
  Chars c(line);
  if (c.size() < 35) return false;
  static constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd?dddZ ";
  // In the shape "d" stands for a digit and "?" for any character; the others must match as they
  // are.
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    char want = kShape[i];
    char32_t got = c.at(i);
    if (want == 'd' ? !isDigit(got) : want != '?' && got != static_cast<char32_t>(want)) return false;
  }
  if (c.at(25) != '$' && c.at(25) != '!') return false;
  for (std::size_t i = 26; i < 31; ++i)
    if (!isUpper(c.at(i))) return false;
  if (c.at(31) != ',') return false;
  // ",", anything, "*", two characters of A-Z 0-9, end of line.
  auto checksumChar = [](char32_t x) { return isUpper(x) || isDigit(x); };
  return c.fromEnd(3) == '*' && checksumChar(c.fromEnd(2)) && checksumChar(c.fromEnd(1));
}

// Lines come here untrimmed. With a CR as the last character, the space fourth from the end is the
// one before the last two-digit group.
bool isYdwgLine(std::string_view line) {
  Chars c(line);
  if (c.size() < 33 || c.at(2) != ':' || c.at(5) != ':') return false;
  if (c.at(12) != ' ' || (c.at(13) != 'R' && c.at(13) != 'T') || c.at(14) != ' ') return false;
  return c.fromEnd(4) == ' ';
}

// Returns at least one piece, so callers may read the first without a check, and keeps empty ones:
// "a,,b" gives "a", "" and "b". The pieces are views into s.
std::vector<std::string_view> splitAt(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t p = s.find(sep, start);
    if (p == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, p - start));
    start = p + 1;
  }
}

std::optional<std::string> bravoType(const TextViews& v) {
  static const std::string kDashes = "#" + std::string(60, '-');
  bool line4 = v.lines.size() >= 4 && contains(v.lines[3], "jjlDATE");
  bool marked = v.firstLine == kDashes || contains(v.firstLine, "jjlDATE") || line4;
  if (!marked || contains(v.firstLine, "SecondsSince1970") || contains(v.firstLine, "ISODateTimeUTC"))
    return std::nullopt;
  std::optional<std::string_view> header;
  if (contains(v.firstLine, "jjlDATE")) header = v.firstLine;
  if (line4) header = trimSpace(v.lines[3]);
  if (header) {
    auto fields = splitAt(*header, '\t');
    // Whole fields are compared, because a plain search for "Lat" would also find it inside
    // "start_pin_Lat".
    auto has = [&](std::string_view f) { return std::find(fields.begin(), fields.end(), f) != fields.end(); };
    if (!has("Lat") && has("start_pin_Lat")) return "csv.bravo.jjl.startfeatures";
  }
  return "csv.bravo.jjl";
}

// Blank lines do not count, but a seventh line with text rules the file out.
bool isDeckmanStart(const TextViews& v) {
  if (v.nonEmpty.size() != 6) return false;
  auto first = v.nonEmpty[0];
  if (!endsWith(first, "N") && !endsWith(first, "S")) return false;
  auto sixth = v.nonEmpty[5];
  if (!allDigits(sixth)) return false;
  double value = 0;
  // A run of digits too long for a double leaves the value at 0, which fails the comparison below.
  std::from_chars(sixth.data(), sixth.data() + sixth.size(), value);
  return value > 1500000000.0;
}

// Raw CAN text logs (canboat plain raw, candump -l): every line but a possibly
// cut last one must parse exactly, so header-less number tables keep their type.
std::optional<std::string> canLineType(const TextViews& v) {
  // Filled by the parsers but not read here; just their verdict counts.
  CanLine scratch;
  auto every = [&](bool (*parse)(std::string_view, CanLine&), bool comments) {
    std::size_t frames = 0;
    // A header of a single line is tested on that line, as there would be nothing left to judge
    // without it.
    const std::size_t n = v.lines.size() > 1 ? v.lines.size() - 1 : v.lines.size();
    for (std::size_t i = 0; i < n; ++i) {
      std::string_view l = v.lines[i];
      if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
      if (l.empty() || (comments && l.front() == '#')) continue;
      if (!parse(l, scratch)) return false;
      ++frames;
    }
    // At least one frame has to parse, or text made of blank and comment lines would match.
    return frames > 0;
  };
  // A "#" line is skipped for the canboat format, while for candump it is a line like the others
  // and has to parse.
  if (every(parseCanboatRawLine, true)) return "csv.canboat";
  if (every(parseCandumpLine, false)) return "txt.candump";
  return std::nullopt;
}

// Gives the type of the first rule that matches, or nothing, which lets detectTextHeader go on to
// JSON. The named XML dialects stand before the plain "<?xml" test, which would claim them too.
std::optional<std::string> markupOrLineType(const TextViews& v) {
  const std::string& lower = v.lower;
  if (contains(lower, "<gpx")) return "xml.gpx";
  if (contains(lower, "<kml")) return "xml.kml";
  if (contains(lower, "<velocitekcontrolcenter")) return "xml.vcc";
  if (contains(lower, "<daysail")) return "xml.events.knd";
  if (contains(lower, "<trainingcenterdatabase")) return "xml.tcx";
  if (contains(v.text, "<Race") && contains(v.text, "<Participants")) return "xml.sailgp.course";
  if (contains(v.text, "<RaceCutterEvents")) return "xml.bravo.events";
  if (contains(lower, "<?xml")) return "unknown.xml";
  if (contains(v.firstLine, "NMEA Data logger")) return "txt.nmea";
  if (startsWith(v.firstLine, "erzV10")) return "unknown.txt.adrena.erz10";
  if (auto t = nmeaChecksumLineType(v)) return t;
  {
    // For a sentence that follows other fields in the line. A first line beginning with "$" and
    // ending in a checksum has already been claimed by the rule above.
    Chars first(v.firstLine);
    if (first.size() > 28 && contains(v.firstLine, ";N;$") && first.fromEnd(3) == '*') return "txt.nmea.skserver";
  }
  if (std::count_if(v.nonEmpty.begin(), v.nonEmpty.end(), isSailGribLine) >= 2) return "txt.nmea.sailgrib";
  // The last line may be cut and is not tested. With more than three lines asked for, at least
  // three have to match.
  if (v.lines.size() > 3 && std::all_of(v.lines.begin(), v.lines.end() - 1, isYdwgLine)) return "txt.ydwg";
  if (auto t = canLineType(v)) return t;
  if (auto t = bravoType(v)) return t;
  if (contains(v.text, "Trace V")) return "txt.nmea";
  if (contains(v.text, "$PNKEV") ||
      std::any_of(v.lines.begin(), v.lines.end(),
                  [](std::string_view l) { return contains(l, "Box WiFi") && contains(l, "Start logging"); }))
    return "txt.nke";
  if (contains(v.text, "TwaUp") && contains(v.text, "BspUp") && contains(v.text, "Twa1") &&
      contains(v.firstLine, "\t"))
    return "txt.polars.expedition";
  if (v.firstLine == "!Expedition polar") return "txt.polars.expedition";
  if (std::any_of(v.lines.begin(), v.lines.end(), isDeckmanPolarHeader)) return "txt.polars.deckman.perfpol";
  if (isDeckmanStart(v)) return "txt.events.deckman.start";
  return std::nullopt;
}

// ---------------------------------------------------------------- Stage: JSON

std::optional<std::string> jsonType(const TextViews& v) {
  // Member names are searched as plain text and nothing is parsed, because the header may end in
  // the middle of a value. Text opening with "[" counts only when it also holds a "{"; otherwise
  // it is left to the later stages.
  std::string_view t = v.text;
  if (!startsWith(t, "{") && !(startsWith(t, "[") && contains(t, "{"))) return std::nullopt;
  // An ORC certificate carries its polar in "vpp"; its other members name
  // things (such as a version) that the rules below would take for other files.
  if (startsWith(t, "{") && contains(t, "\"vpp\"")) return "json.polars.orc";
  // These names rank before "version" and "boats" below, so a document with both kinds is typed
  // here. The opening bracket then tells a single object from an array.
  if (contains(t, "\"columns\"") || contains(t, "\"values\"") || contains(t, "\"raceInfo\""))
    return startsWith(t, "{") ? "json.quorl.single" : "json.quorl.array";
  if ((contains(t, "\"events\":") && contains(t, "\"eventType\":")) ||
      (contains(t, "\"marks\":") && contains(t, "\"lat\":")) ||
      (contains(t, "\"races\":") && contains(t, "\"time\":")))
    return "json.quorl.raceinfo";
  if (contains(t, "\"version\"") || contains(t, "\"eventTimezone\"") || contains(t, "\"boats\""))
    return "unknown.json.quorl.player2";
  if (contains(t, "\"targets\":") || contains(t, "\"pointOfSail\"") || contains(t, "\"polars\":") ||
      contains(t, "\"polarData\":"))
    return "json.quorl.polar";
  if (contains(t, "\"exportSails\"") || contains(t, "\"exportBoats\"") || contains(t, "\"exportEvents\""))
    return "json.boatnotes";
  // The first line has to be a complete object by itself. An indented document, whose first line
  // is "{" alone, fails the length test.
  if (charCount(v.firstLine) > 2 && startsWith(v.firstLine, "{") && endsWith(v.firstLine, "}") &&
      contains(v.firstLine, "\"t\""))
    return "jsonl";
  if (contains(t, "\"positions\"") && contains(t, "\"dtnm\"")) return "json.georacing";
  if (contains(t, "\"canId\":")) return "json.canboat";
  // canboat's analyzer writes its lines without "canId".
  if (contains(t, "\"pgn\":") && contains(t, "\"src\":") && contains(t, "\"fields\":")) return "json.canboat";
  // Text that got this far keeps a JSON type even when no rule knows it, so it does not reach the
  // delimited-text stage.
  return "unknown.json";
}

}  // namespace

// ---------------------------------------------------------------- Stage: Expedition logs

bool looksLikeExpeditionLog(std::string_view text) {
  // The first line ends at any line break.
  std::string_view first = text.substr(0, text.find_first_of("\r\n\v\f\x1c\x1d\x1e"));
  if (text.empty()) return false;
  if (startsWith(first, "Boat,Utc,") || startsWith(first, "!Boat,Utc,")) return true;
  auto names = splitAt(first, ',');
  auto has = [&](std::string_view n) { return std::find(names.begin(), names.end(), n) != names.end(); };
  // The two spellings go in pairs: BSP with HDG, or Bsp with Hdg. A header that mixes them, such
  // as BSP with Hdg, does not match.
  bool extracted = (has("Lat") && has("Lon") && has("BSP") && has("HDG")) ||
                   (has("Lat") && has("Lon") && has("Bsp") && has("Hdg"));
  if (!extracted) return false;
  // The first column has to be named as a time; the ending test lets "Time" and "GPS Time"
  // through.
  return names[0] == "UTC" || names[0] == "Utc" || endsWith(names[0], "Time");
}

// ---------------------------------------------------------------- Stage: delimited text

namespace {

// A new token must begin with one of the characters isMissing looks at first, or it is not
// recognised.
const std::vector<std::string_view>& missingTokens() {
  static const std::vector<std::string_view> kTokens = {"",     "NA",   "N/A",  "n/a",  "NaN", "nan", "-nan",
                                                        "-NaN", "NULL", "null", "None", "#N/A", "<NA>"};
  return kTokens;
}
bool isMissing(std::string_view s) {
  if (s.empty()) return true;
  // A quick way out for ordinary cells, since each non-empty token begins with one of these
  // characters. "12.5" leaves here, while "-3" is looked up in the list and not found.
  if (std::string_view("Nn-#<").find(s.front()) == std::string_view::npos) return false;
  const auto& t = missingTokens();
  return std::find(t.begin(), t.end(), s) != t.end();
}

// The whole trimmed cell has to be a number: "12kn" and "1,5" give nothing, and neither does a
// value outside the range of a double. The leading "+" is removed because from_chars does not
// accept it.
std::optional<double> parseNumber(std::string_view s) {
  s = trimSpace(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Splits delimited text into records: fields separated by `sep`, records by
// LF, CR LF or CR; a field that starts with a double quote runs to the
// closing quote ("" inside is one quote). Empty records are skipped.
std::vector<std::vector<std::string>> tokenize(std::string_view text, char sep) {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string field;
  bool recordHasText = false;
  std::size_t i = 0;
  auto endField = [&] {
    row.push_back(std::move(field));
    // A moved-from string has an unspecified value, so it is emptied before the next field is
    // collected.
    field.clear();
  };
  auto endRecord = [&] {
    endField();
    // An empty line has one empty field and no text, so it is dropped. A line holding just "" has
    // set the flag and is kept as a record with one empty field.
    if (recordHasText || row.size() > 1) rows.push_back(std::move(row));
    row.clear();
    recordHasText = false;
  };
  while (i < text.size()) {
    char c = text[i];
    // A quote opens a quoted part while the field is still empty; later in a field it is an
    // ordinary character. The quoted part may run across line breaks, and what follows the closing
    // quote is appended to the same field.
    if (c == '"' && field.empty()) {
      recordHasText = true;
      std::size_t j = i + 1;
      for (;;) {
        // An unclosed quote fails the whole parse, and delimitedTextType turns that error into a
        // type.
        if (j >= text.size()) throw WakeloreError("EOF inside string starting at row " + std::to_string(rows.size()));
        if (text[j] == '"') {
          if (j + 1 < text.size() && text[j + 1] == '"') {
            field.push_back('"');
            j += 2;
            continue;
          }
          ++j;
          break;
        }
        field.push_back(text[j++]);
      }
      i = j;
      continue;
    }
    if (c == sep) {
      endField();
      recordHasText = true;
      ++i;
    } else if (c == '\n' || c == '\r') {
      endRecord();
      i += (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
    } else {
      field.push_back(c);
      recordHasText = true;
      ++i;
    }
  }
  // Stores the last record when the text does not end in a line break.
  if (recordHasText || !field.empty() || !row.empty()) endRecord();
  return rows;
}

struct ParsedHeader {
  std::vector<std::string> fields;
  LogTable table;
};

// The first record gives the names, the others the columns. A column is numeric when each cell is
// a number or missing: "1", "NA", "2.5" gives 1, NaN, 2.5, and a column with nothing but missing
// cells is numeric too. One other word makes the whole column text.
ParsedHeader parseDelimited(std::string_view text, char sep) {
  auto rows = tokenize(text, sep);
  if (rows.empty()) throw WakeloreError("No columns to parse from file");
  ParsedHeader out;
  const auto& head = rows.front();
  // A blank name is replaced by one with its 0-based position: "a,,c" gives "a", "Unnamed: 1" and
  // "c".
  for (std::size_t i = 0; i < head.size(); ++i)
    out.fields.push_back(head[i].empty() ? "Unnamed: " + std::to_string(i) : head[i]);
  makeNamesUnique(out.fields);
  std::size_t ncols = out.fields.size();
  std::vector<std::vector<std::string>*> data;
  // Records longer than the header are left out. Shorter ones stay, and the fields they lack count
  // as missing. The pointers lead into rows, which must not change size from here on.
  for (std::size_t r = 1; r < rows.size(); ++r)
    if (rows[r].size() <= ncols) data.push_back(&rows[r]);
  out.table.index.resize(data.size());
  for (std::size_t r = 0; r < data.size(); ++r) out.table.index[r] = static_cast<Nanos>(r);
  std::string empty;
  for (std::size_t c = 0; c < ncols; ++c) {
    // Gives a reference, so that the text pass can move the string out instead of copying it. A
    // field the record lacks refers to one shared empty string.
    auto cell = [&](std::size_t r) -> std::string& {
      empty.clear();
      return c < data[r]->size() ? (*data[r])[c] : empty;
    };
    // A header without data rows has no typed columns.
    bool numeric = !data.empty();
    NumericData nums;
    nums.reserve(data.size());
    // This pass leaves the cells as they are: a word met in the last row sends the whole column to
    // the text pass, which needs the earlier cells again.
    for (std::size_t r = 0; r < data.size() && numeric; ++r) {
      const std::string& s = cell(r);
      if (isMissing(s)) {
        nums.push_back(kNaN);
      } else if (auto v = parseNumber(s)) {
        nums.push_back(*v);
      } else {
        numeric = false;
      }
    }
    if (numeric) {
      out.table.columns.emplace_back(out.fields[c], std::move(nums));
    } else {
      TextData texts;
      texts.reserve(data.size());
      for (std::size_t r = 0; r < data.size(); ++r) {
        std::string& s = cell(r);
        texts.push_back(isMissing(s) ? std::nullopt : std::optional<std::string>(std::move(s)));
      }
      out.table.columns.emplace_back(out.fields[c], std::move(texts));
    }
  }
  return out;
}

// NaN is removed first because it would break the ordering that sorting relies on. 40001, NaN and
// 40004 give 40002.5. With no value present the result is NaN, for which range tests come out
// false.
double median(const NumericData& v) {
  NumericData present;
  for (double x : v)
    if (!std::isnan(x)) present.push_back(x);
  if (present.empty()) return kNaN;
  std::sort(present.begin(), present.end());
  std::size_t n = present.size();
  return n % 2 ? present[n / 2] : (present[n / 2 - 1] + present[n / 2]) / 2.0;
}

// Gives nothing for a text column or one without a present value, so the caller must test the
// result before using the range.
std::optional<std::pair<double, double>> minMax(const Column& c) {
  if (!c.isNumeric()) return std::nullopt;
  std::optional<std::pair<double, double>> r;
  for (double x : c.numbers()) {
    if (std::isnan(x)) continue;
    r = r ? std::pair{std::min(r->first, x), std::max(r->second, x)} : std::pair{x, x};
  }
  return r;
}

// The header's views and the by-name tests over them.
struct Header {
  ParsedHeader parsed;
  // Lower-cased but not trimmed, in the order of the fields, for tests by position.
  std::vector<std::string> lowerList;
  // Lower-cased and trimmed, for tests by name: a column " Time" is found here as "time". Repeated
  // names are not removed.
  std::vector<std::string> lowerSet;
  char sep = ',';

  const std::vector<std::string>& fields() const { return parsed.fields; }
  std::size_t count() const { return parsed.fields.size(); }
  // Field by position (0-based); a header without it is an error of the whole stage.
  const std::string& field(std::size_t i) const {
    // Unless the calling rule catches it, this error ends delimitedType, so the rules after it are
    // not tried. A rule that reads a high position should therefore test a name first, as && stops
    // there for other headers.
    if (i >= parsed.fields.size())
      throw WakeloreError("the header has no field " + std::to_string(i + 1) + " (it has " +
                          std::to_string(parsed.fields.size()) + ")");
    return parsed.fields[i];
  }
  const std::string& lowerField(std::size_t i) const {
    // Called for its range check, so a position that does not exist gives the same error as in
    // field.
    field(i);
    return lowerList[i];
  }
  bool has(std::string_view x) const { return std::find(fields().begin(), fields().end(), x) != fields().end(); }
  bool hasLower(std::string_view x) const { return std::find(lowerSet.begin(), lowerSet.end(), x) != lowerSet.end(); }
  bool anyLower(auto pred) const { return std::any_of(lowerSet.begin(), lowerSet.end(), pred); }
  bool anyField(auto pred) const { return std::any_of(fields().begin(), fields().end(), pred); }
  bool startsWithFields(std::initializer_list<std::string_view> names) const {
    // This has to come first, since std::equal reads as many fields as there are names.
    if (count() < names.size()) return false;
    return std::equal(names.begin(), names.end(), fields().begin());
  }
  const Column& column(std::size_t i) const {
    if (i >= parsed.table.columns.size()) throw WakeloreError("the header has no column " + std::to_string(i + 1));
    return parsed.table.columns[i];
  }
};

// One leading column is followed by pairs, so the count is odd. With 9 fields the pairs begin at
// positions 1, 3, 5 and 7; the first must be headed 0 and the last 180. Values in the leading
// column must lie between 1 and 40, both excluded.
bool isExpeditionPolarTable(const Header& h) {
  std::size_t n = h.count();
  if (n < 2) return false;
  auto second = parseNumber(h.field(1)), secondLast = parseNumber(h.field(n - 2));
  if (!second || *second != 0 || !secondLast || *secondLast != 180 || n < 9 || n % 2 == 0) return false;
  auto r = minMax(h.column(0));
  if (!r || !(r->first > 1 && r->second < 40)) return false;
  const Column& c2 = h.column(1);
  // A missing cell is NaN and not equal to 0, so one gap in this column also rejects the table.
  return c2.isNumeric() && !c2.numbers().empty() &&
         std::all_of(c2.numbers().begin(), c2.numbers().end(), [](double x) { return x == 0; });
}

bool isExpeditionPolarLines(std::string_view text, char sep) {
  // Only a header whose first field starts with "!" can match; most do not, so split no further.
  if (!startsWith(text, "!")) return false;
  std::vector<std::vector<std::string_view>> lines;
  for (auto line : splitAtLf(text)) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(splitAt(line, sep));
  }
  auto secondLast = [&](std::size_t i) -> std::string_view {
    if (lines[i].size() < 2) throw WakeloreError("line " + std::to_string(i + 1) + " has fewer than 2 fields");
    return lines[i][lines[i].size() - 2];
  };
  return lines.size() > 4 && lines[1].size() > 12 && startsWith(secondLast(1), "180") &&
         startsWith(secondLast(2), "180");
}

// Each field after "TWA" has to be a whole number from 2 to 50. "12" passes, "12.5" fails the
// digit test, and a run of digits too long for the integer fails the conversion instead of
// wrapping round.
bool isAdrenaPolar(const Header& h) {
  if (h.sep != '\t' || h.field(0) != "TWA") return false;
  for (std::size_t i = 1; i < h.count(); ++i) {
    const std::string& f = h.field(i);
    unsigned long long v = 0;
    if (!allDigits(f) || std::from_chars(f.data(), f.data() + f.size(), v).ec != std::errc()) return false;
    if (v < 2 || v > 50) return false;
  }
  return true;
}

// Judged by column types alone: text, number, number, text. Without data rows the columns are all
// text, so a bare header is refused.
bool isExpeditionMarkList(const Header& h) {
  if (h.count() != 5 && h.count() != 6) return false;
  return h.column(1).isNumeric() && h.column(2).isNumeric() && !h.column(0).isNumeric() && !h.column(3).isNumeric();
}

// Tests column names first, then column types and values, and at the end the characters of the
// first line. The table in h begins after the skipped leading lines, while text and firstLine
// still include them. Use has for a name that must match exactly and hasLower where case and
// surrounding blanks do not matter.
std::string delimitedType(const Header& h, std::string_view text, std::string_view firstLine) {
  const char sep = h.sep;
  auto& f = h;
  if (f.has("SecondsSince1970") && f.has("ISODateTimeUTC") && f.has("Lat") && f.has("Lon")) return "csv.generic";
  if (f.field(0) == "TWS" && f.anyLower([](const std::string& n) {
        // "upwind" has 6 characters and "downwind" 8, so at least three more must stand in front.
        // A column called just "upwind" does not count.
        return (endsWith(n, "upwind") && charCount(n) > 8) || (endsWith(n, "downwind") && charCount(n) > 10);
      }))
    return "csv.polars";
  if (sep == ',' && f.lowerField(0) == "boat" && f.lowerField(1) == "utc") return "csv.expedition";
  if (sep == ',' && f.hasLower("utc") && (f.hasLower("gpqual") || f.hasLower("gpsqual"))) return "csv.expedition";
  if (sep == ',' && (f.field(0) == "Utc" || f.field(1) == "Utc") && f.hasLower("hdg")) return "csv.expedition";
  if (sep == ',' && f.has("BSP") && (f.has("Leeway") || f.has("SeaTemp") || f.has("Set") || f.has("DistToLn")) &&
      (f.field(0) == "UTC" || endsWith(f.field(0), "Time"))) {
    const Column& first = f.column(0);
    // With the names matched, a text first column is an error that ends the stage rather than a
    // reason to try the next rule.
    if (!first.isNumeric()) throw WakeloreError("the first column '" + first.name + "' is not numeric");
    double m = median(first.numbers());
    // When the column holds no value the median is NaN, both comparisons are false and the search
    // goes on.
    if (m > 40000 && m < 50000) return "csv.expedition";
  }
  if (f.hasLower("gpslatrmc") && f.hasLower("gpslonrmc")) return "csv.rc44";
  if (f.has("Course_Over_Ground") && f.hasLower("latitude") && f.hasLower("longitude") && sep == ',')
    return "csv.virtualeye";
  if (f.has("Ts") && f.has("Latitudine") && f.has("Longitudine")) return "csv.astrayacht";
  if ((f.hasLower("time") || f.hasLower("hhmmss")) && (f.hasLower("date") || f.hasLower("dd/mm/yy")) &&
      (f.hasLower("bs_perf") || f.hasLower("aw_angle")))
    return "csv.deckman";
  if (f.hasLower("boat_speed") && f.hasLower("time") &&
      (f.hasLower("ride_height") || f.hasLower("angle_ca1") || f.hasLower("ang_rud_diff")))
    return "csv.f50";
  if (f.hasLower("date") && f.hasLower("time") && f.has("GPSLAT") && f.has("GPSLON")) return "csv.f50.v2";
  if (f.has("LATITUDE_GPS_unk") && f.has("GPS_COG_deg")) return "csv.f50.v4";
  if (f.hasLower("thedatetime") && f.hasLower("bs") && f.hasLower("fk_datasource_id") && sep == ',')
    return "csv.bravo.psql";
  if (f.hasLower("date tu") && f.hasLower("heure tu") && f.hasLower("speedo") && sep == ';') return "csv.adrena.fr";
  if (f.hasLower("ut date") && f.hasLower("ut time") && f.hasLower("speed over ground") && sep == ';')
    return "csv.adrena.en";
  if (f.hasLower("tws") && f.hasLower("upwind vmg") && f.anyField([](const std::string& n) { return contains(n, "40"); }))
    return "csv.polars.bg";
  if (f.hasLower("adh_time") && f.hasLower("bsp")) return "csv.sled";
  if (f.hasLower("sailtype") && f.hasLower("stripenum") && f.hasLower("entryangle") && sep == ',') return "csv.vspars";
  if (f.hasLower("time") && f.hasLower("bs") && f.hasLower("rideheight")) return "csv.am";
  if (f.hasLower("time") && f.hasLower("latitude") &&
      (f.hasLower("aws(min)") || f.hasLower("stw") || f.hasLower("pitch(min)")))
    return "csv.ydvr";
  if (f.hasLower("timestamp") && f.has("Longitude [Deg E]") && f.has("Latitude [Deg N]")) return "csv.trusail";
  if (f.has("loggingTime(txt)") && ((f.has("locationLatitude(WGS84)") && f.has("locationLongitude(WGS84)")) ||
                                    (f.has("locationLatitude") && f.has("locationLongitude"))))
    return "csv.sensorlog";
  if (f.has("loggingTime") && f.has("locationLatitude") && f.has("locationLongitude"))
    return "unknown.csv.sensorlog.noheader";
  if (f.has("DATE/TIME(UTC)") && sep == ',' &&
      (f.anyLower([](const std::string& n) { return contains(n, "nmea0183") || contains(n, "nmea2000/"); }) ||
       f.anyField([](const std::string& n) { return contains(n, "Internal GPS"); })))
    return "csv.anemomind";
  if (f.field(0) == "time" && f.has("latitude") && f.has("longitude") && f.has("SOG - Speed over Ground") &&
      f.has("COG - Course over Ground") && sep == ',') {
    // The variants share these columns and differ in their number: 12 gives "csv.sailmon.max", 14
    // "csv.sailmon.app", 23 or more "csv.sailmon.proc", and others, such as 13 or 18, the plain
    // type.
    std::size_t n = f.count();
    if (n == 14 || n == 15) return "csv.sailmon.app";
    if (n == 11 || n == 12) return "csv.sailmon.max";
    if (n >= 23) return "csv.sailmon.proc";
    return "csv.sailmon";
  }
  // The complete list is compared, order included, so one extra column rules this type out.
  if (f.fields() == std::vector<std::string>{"time", "latitude", "longitude", "type", "value"})
    return "csv.events.sailmon";
  if (f.has("SystemTime_Date") && (f.has("SystemTime_UTC") || f.has("SystemTime_Local") || f.has("Gps1Time")))
    return "csv.faro";
  // The high positions are read after "Line" and "Time" have matched, so a shorter header of
  // another format stops at the first name and raises no error here.
  if (f.field(0) == "Line" && f.field(1) == "Time" && f.field(3) == "PGN" && f.field(5) == "Src" &&
      f.field(8) == "Size" && f.field(9) == "Data")
    return "csv.actisense";
  if (f.field(0) == "Line" && f.field(1) == "Time" && f.field(3) == "PGN" && f.field(5) == "Src" &&
      f.field(8) == "Size" && f.has("NMEA Reserved"))
    return "unknown.csv.actisense.decoded";
  if (f.has("_time") && f.has("_field") && f.has("_value")) return "csv.influxdb";
  if (f.startsWithFields({"Id", "Lat", "Lon", "Date"}) || f.startsWithFields({"Id", "Latitude", "Longitude", "Date"}) ||
      f.startsWithFields({"id", "Time", "Latitude", "Longitude", "ApparentWindAngle", "ApparentWindSpeed"}))
    return "csv.calypso";
  // Searched in the whole text instead of the names, so the words may stand in any line and inside
  // longer words.
  if (contains(text, "Device_ID") && contains(text, "Sensor") && contains(text, "Source") && contains(text, "Type") &&
      contains(text, "Parameter"))
    return "csv.helmsmart";
  if (f.has("Time") && f.has("Foresail") && f.has("Staysail") && f.has("Mainsail")) return "csv.events.expedition-txt";
  if (f.has("headingFiltered") && f.field(0) == "timeStamp" && sep == ',') return "csv.racegeek";
  if (f.field(0) == "TWA\\TWS" && f.count() > 4 && f.count() < 30 &&
      std::all_of(f.fields().begin() + 1, f.fields().end(), [](const std::string& n) { return allDigits(n); }))
    return "csv.polars.sailgrib";
  if (f.has("Memory Used (GBytes)")) return "csv.maretron";
  if (f.hasLower("date utc") && f.hasLower("wind speed (knots)")) return "csv.easywind.wind";
  if (f.has("time") && f.has("TWD_mean") && (f.has("GOG_mean") || f.has("wind_v_mean")))
    return "csv.easywind.wind-paris";
  if (f.hasLower("date utc ini") && f.hasLower("direction")) return "csv.easywind.current";
  if (contains(f.lowerField(0), "sample") &&
      f.anyLower([](const std::string& n) { return contains(n, "openwind"); }))
    return "csv.openwind";
  if (f.has("System_System uptime") && f.has("Hour")) return "csv.pixel";
  if (f.field(0) == "twa/tws") return "csv.polars.orc";
  // An error raised by this check is printed and the search goes on with the next rule.
  try {
    if (isAdrenaPolar(f)) return "csv.polars.adrena";
  } catch (const std::exception& e) {
    rethrowIfOutOfMemory();
    message("Error while checking for an Adrena polar: " + excerpt(e.what()));
  }
  // The marker is looked for in the first line of the text, which may have been skipped before the
  // header and then is not among the fields.
  if (trimSpace(firstLine) == "V6.0" && f.count() >= 9 && charCount(f.field(1)) == 1 && charCount(f.field(3)) == 1)
    return "csv.marks.adrena";
  if (f.field(0) == "Mark" && f.field(2) == "Latitude" && f.field(3) == "Longitude" && f.field(4) == "Bearing" &&
      f.field(5) == "Range nm")
    return "csv.marks.expedition.headers";
  try {
    if (isExpeditionMarkList(f)) return "csv.marks.expedition";
  } catch (const std::exception&) {
    rethrowIfOutOfMemory();
  }
  if (f.anyField([](const std::string& n) { return contains(n, "Lat Commanded"); }) &&
      f.anyField([](const std::string& n) { return contains(n, "Long Commanded"); }))
    return "csv.marksetbot";
  if (f.startsWithFields({"computersecs", "starttime", "boatlat"})) return "csv.raceguide";
  if (std::count_if(f.fields().begin(), f.fields().end(),
                    [](const std::string& n) { return startsWith(n, "Boat."); }) > 10)
    return "csv.ac40sim";
  try {
    // Comes after the rules for named formats, because their files can have time columns as well
    // and would end up as "csv.generic".
    if (detectTimeColumns(f.parsed.table).format) return "csv.generic";
  } catch (const std::exception& e) {
    rethrowIfOutOfMemory();
    message("Error while looking for time columns: " + excerpt(e.what()));
  }
  try {
    if (isExpeditionPolarTable(f)) return "txt.polars.expedition";
  } catch (const std::exception&) {
    rethrowIfOutOfMemory();
  }
  if (isExpeditionPolarLines(text, sep)) return "txt.polars.expedition";
  if (looksLikePolarMatrix(text)) return "txt.polars.matrix";
  // A line of names has mostly letters and a row of data mostly digits. More than 30 digits are
  // asked for, so a short row of numbers stays "unknown.csv".
  std::size_t digits = 0, letters = 0;
  for (char c : firstLine) {
    if (isDigit(c)) ++digits;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) ++letters;
  }
  if (digits > 30 && digits > letters) return "csv.noheader";
  return "unknown.csv";
}

// Sniffs the format from the raw bytes, then parses the decoded text with it and hands the table
// to delimitedType. An error on the way does not reach the caller unless memory ran out: the text
// is tried as a polar matrix, and otherwise the type is "unknown".
std::string delimitedTextType(std::string_view header, const TextViews& v) {
  try {
    auto byteLines = splitLinesKeepEnds(header);
    if (byteLines.size() > kSniffLines) byteLines.resize(kSniffLines);
    CsvFormat format = detectCsvFormat(byteLines);
    // A first line that mentions PGN is taken as the header, whatever number of leading lines was
    // sniffed.
    if (contains(v.lines[0], "PGN")) format.skipLines = 0;
    // The last line may be cut at the size limit.
    std::string_view text = v.text;
    // From three lines on, the text is cut at its last line break: "a", "b", "c" leaves "a" and
    // "b". With two lines the second is kept, as it may be the one row of data.
    if (v.lines.size() > 2) text = text.substr(0, text.rfind('\n'));
    std::string_view body = text;
    // With fewer lines than are to be skipped the body ends up empty, and parseDelimited then
    // fails with its error about missing columns.
    for (std::size_t i = 0; i < format.skipLines && !body.empty(); ++i) {
      auto nl = body.find('\n');
      body = nl == std::string_view::npos ? std::string_view() : body.substr(nl + 1);
    }
    Header h;
    h.sep = format.sep;
    h.parsed = parseDelimited(body, format.sep);
    for (const auto& name : h.parsed.fields) {
      h.lowerList.push_back(asciiLower(name));
      h.lowerSet.push_back(asciiLower(trimSpace(name)));
    }
    return delimitedType(h, text, v.lines[0]);
  } catch (const std::exception& e) {
    rethrowIfOutOfMemory();
    // Tables of blank-separated or CR-ended lines may not parse as CSV at all.
    if (looksLikePolarMatrix(v.text)) return "txt.polars.matrix";
    message("Could not parse CSV " + excerpt(e.what()));
    return "unknown";
  }
}

}  // namespace

// Needs a1 and v1 and one more complete pair with the number 2, 3 or 4, found anywhere in the
// line. "a1 v1 a3 v3" passes, while "a1 v1 a2 v3" does not, as neither second pair is complete.
bool isDeckmanPolarHeader(std::string_view line) {
  auto has = [&](std::string_view p) { return contains(line, p); };
  return has("a1") && has("v1") && ((has("a2") && has("v2")) || (has("a3") && has("v3")) || (has("a4") && has("v4")));
}

std::string detectTextHeader(std::string_view header) {
  // Owns the characters that the views in v point to, so it has to stay unchanged until the last
  // stage has returned. The stages return strings of their own.
  std::string decoded = decodeText(header);
  TextViews v;
  v.text = decoded;
  v.lower = asciiLower(decoded);
  v.lines = splitAtLf(v.text);
  v.firstLine = trimSpace(v.lines[0]);
  for (auto line : v.lines) {
    auto t = trimSpace(line);
    if (!t.empty()) v.nonEmpty.push_back(t);
  }
  if (auto t = markupOrLineType(v)) return *t;
  if (auto t = jsonType(v)) return *t;
  // Looks at the first line alone and stands before the delimited-text stage, so such a log is
  // recognised without sniffing or parsing a table.
  if (looksLikeExpeditionLog(v.text)) return "csv.expedition";
  return delimitedTextType(header, v);
}

}  // namespace wakelore
