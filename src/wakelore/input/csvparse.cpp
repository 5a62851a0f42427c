#include "wakelore/input/csvparse.h"

#include "wakelore/input/sniff.h"

#include "wakelore/core/memtune.h"
#include "wakelore/core/parallel.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

namespace wakelore {

std::optional<TextEncoding> encodingFromName(std::string_view name) {
  std::string n;
  for (char c : name)
    if (c != '-' && c != '_') n += static_cast<char>((c >= 'A' && c <= 'Z') ? c + 32 : c);
  if (n == "utf8") return TextEncoding::Utf8;
  if (n == "latin1" || n == "iso88591" || n == "l1") return TextEncoding::Latin1;
  return std::nullopt;
}

const char* encodingName(TextEncoding e) { return e == TextEncoding::Latin1 ? "latin1" : "utf8"; }

bool isNaMarker(std::string_view f) {
  switch (f.size()) {
    case 2: return f == "NA";
    case 3: return f == "N/A" || f == "n/a" || f == "NaN" || f == "nan";
    case 4: return f == "#N/A" || f == "null" || f == "NULL";
    default: return false;
  }
}

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// The common shape of logged numbers, parsed inline: an optional minus, at most
// 19 digits with an optional point, no exponent, and a value that is exact as
// a 53-bit integer scaled by at most 10^22. Both operands of the final division
// are then exact, so the one correctly rounded division gives the same double
// as a full conversion. Returns the end of the number, or nullptr when the text
// has another shape (std::from_chars then decides).
inline __attribute__((always_inline)) const char* parseSimpleDecimal(const char* p, const char* e, double& out) {
  static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                      1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  const char* q = p;
  bool negative = false;
  if (q < e && *q == '-') {
    negative = true;
    ++q;
  }
  std::uint64_t m = 0;
  const char* digitsStart = q;
  while (q < e && static_cast<unsigned char>(*q - '0') < 10) m = m * 10 + static_cast<unsigned>(*q++ - '0');
  std::ptrdiff_t digits = q - digitsStart;
  std::ptrdiff_t fraction = 0;
  if (q < e && *q == '.') {
    const char* f = ++q;
    while (q < e && static_cast<unsigned char>(*q - '0') < 10) m = m * 10 + static_cast<unsigned>(*q++ - '0');
    fraction = q - f;
    digits += fraction;
  }
  if (digits == 0 || digits > 19 || fraction > 22 || m > (std::uint64_t{1} << 53)) return nullptr;
  if (q < e && (*q == 'e' || *q == 'E')) return nullptr;
  double v = static_cast<double>(m);
  if (fraction) v /= kPow10[fraction];
  out = negative ? -v : v;
  return q;
}

// std::from_chars, with a reading that is no finite number ("inf", "-Infinity",
// "nan") given as NaN: a logger's overflow marker is a missing value, not a
// value that would poison every sum and distance built on it.
std::from_chars_result finiteFromChars(const char* b, const char* e, double& v) {
  auto r = std::from_chars(b, e, v);
  if (r.ec == std::errc() && !std::isfinite(v)) v = kNaN;
  return r;
}

// from_chars over a token that must be consumed whole; a value too large for a
// double ("1e999") is missing (NaN), one too small is zero.
std::optional<double> numberFromToken(const char* b, const char* e) {
  if (b == e) return std::nullopt;
  if (*b == '+') {
    ++b;
    if (b == e || *b == '-' || *b == '+') return std::nullopt;
  }
  double v = 0;
  if (parseSimpleDecimal(b, e, v) == e) return v;
  auto r = finiteFromChars(b, e, v);
  if (r.ptr != e) return std::nullopt;
  if (r.ec == std::errc()) return v;
  if (r.ec != std::errc::result_out_of_range) return std::nullopt;
  bool negative = *b == '-';
  std::string_view t(b, static_cast<std::size_t>(e - b));
  auto epos = t.find_first_of("eE");
  bool huge;
  if (epos != std::string_view::npos) {
    huge = epos + 1 < t.size() && t[epos + 1] != '-';
  } else {
    huge = t.find('.') == std::string_view::npos || t.find('.') > 300;
  }
  if (huge) return kNaN;
  return negative ? -0.0 : 0.0;
}

}  // namespace

std::optional<double> parseNumber(std::string_view text, char decimal) {
  text = trimBlanks(text);
  if (text.empty()) return std::nullopt;
  if (decimal == '.') return numberFromToken(text.data(), text.data() + text.size());
  // Another decimal mark: a point makes the text a non-number; the mark is
  // swapped for a point in a small copy of the token.
  if (text.find('.') != std::string_view::npos) return std::nullopt;
  char small[64];
  std::string big;
  char* buf = small;
  if (text.size() >= sizeof small) {
    big.assign(text);
    buf = big.data();
  } else {
    std::memcpy(small, text.data(), text.size());
  }
  int marks = 0;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (buf[i] == decimal) {
      buf[i] = '.';
      if (++marks > 1) return std::nullopt;
    }
  return numberFromToken(buf, buf + text.size());
}

Column columnFromTexts(std::string name, TextData values, char decimal) {
  NumericData nums;
  nums.reserve(values.size());
  for (const auto& v : values) {
    if (!v) {
      nums.push_back(kNaN);
      continue;
    }
    std::string_view s = *v;
    if (trimBlanks(s).empty() || isNaMarker(s)) {
      nums.push_back(kNaN);
      continue;
    }
    auto d = parseNumber(s, decimal);
    if (!d) return Column(std::move(name), std::move(values));
    nums.push_back(*d);
  }
  return Column(std::move(name), std::move(nums));
}

void makeNamesUnique(std::vector<std::string>& names) {
  std::unordered_set<std::string> taken;
  // Per repeated name, the suffix its search goes on from: a name once taken
  // stays taken, so the suffixes below it need no second look, and every
  // name is looked up a bounded number of times.
  std::unordered_map<std::string, std::size_t> nextSuffix;
  taken.reserve(names.size());
  for (auto& name : names) {
    if (taken.insert(name).second) continue;
    std::size_t& k = nextSuffix.try_emplace(name, 1).first->second;
    for (;; ++k) {
      std::string candidate = name + "." + std::to_string(k);
      if (taken.insert(candidate).second) {
        name = std::move(candidate);
        ++k;
        break;
      }
    }
  }
}

namespace {

// ---------------------------------------------------------------------------
// Encodings: the tokenizer always works on valid UTF-8.

bool allAscii(std::string_view s) {
  const char* p = s.data();
  const char* e = p + s.size();
  while (e - p >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    if (w & 0x8080808080808080ULL) return false;
    p += 8;
  }
  for (; p < e; ++p)
    if (static_cast<unsigned char>(*p) & 0x80) return false;
  return true;
}

}  // namespace

std::size_t utf8SequenceLength(std::string_view s, std::size_t i) {
  auto u = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = u(i);
  if (c < 0x80) return 1;
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  if (u(i + 1) < lo || u(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k)
    if ((u(i + k) & 0xC0) != 0x80) return 0;
  return n;
}

namespace {

// Line ends of every style (LF, CR LF, CR alone) in [b, e); `end` bounds the
// look past a CR for the LF that may follow it.
std::size_t countLineEnds(const char* b, const char* e, const char* end) {
  auto n = static_cast<std::size_t>(std::count(b, e, '\n'));
  for (const char* p = b; p < e; ++p) {
    p = static_cast<const char*>(std::memchr(p, '\r', static_cast<std::size_t>(e - p)));
    if (!p) break;
    if (p + 1 == end || p[1] != '\n') ++n;
  }
  return n;
}

std::size_t lineOfOffset(std::string_view s, std::size_t offset) {
  return countLineEnds(s.data(), s.data() + offset, s.data() + s.size()) + 1;
}

// Content decoded to UTF-8: a view of the input when nothing needs changing.
struct Decoded {
  std::string owned;
  std::string_view view;
  bool copied = false;
};

Decoded decodeContent(std::string_view raw, TextEncoding enc, bool tolerant, std::string_view source) {
  Decoded d;
  if (enc == TextEncoding::Utf8 && raw.size() >= 3 && raw.substr(0, 3) == "\xEF\xBB\xBF") raw.remove_prefix(3);
  d.view = raw;
  if (allAscii(raw)) return d;
  if (enc == TextEncoding::Latin1) {
    d.owned = latin1ToUtf8(raw);
  } else {
    std::size_t i = 0;
    bool bad = false;
    while (i < raw.size()) {
      if (i + 8 <= raw.size()) {
        std::uint64_t w;
        std::memcpy(&w, raw.data() + i, 8);
        if (!(w & 0x8080808080808080ULL)) {
          if (bad) d.owned.append(raw.substr(i, 8));
          i += 8;
          continue;
        }
      }
      std::size_t n = utf8SequenceLength(raw, i);
      if (n == 0) {
        if (!tolerant)
          throw CsvParseError(fmt::format("{}: byte 0x{:02X} on line {} is not valid UTF-8", source,
                                          static_cast<unsigned char>(raw[i]), lineOfOffset(raw, i)));
        if (!bad) {
          d.owned.assign(raw.substr(0, i));
          bad = true;
        }
        d.owned += "\xEF\xBF\xBD";
        ++i;
        continue;
      }
      if (bad) d.owned.append(raw.substr(i, n));
      i += n;
    }
    if (!bad) return d;
  }
  d.view = d.owned;
  d.copied = true;
  return d;
}

}  // namespace

std::string decodeToUtf8(std::string_view bytes, TextEncoding encoding, bool replaceInvalid,
                         std::string_view sourceName) {
  Decoded d = decodeContent(bytes, encoding, replaceInvalid, sourceName);
  return d.copied ? std::move(d.owned) : std::string(d.view);
}

namespace {

// ---------------------------------------------------------------------------
// Tokenizer

struct Field {
  const char* rawBegin = nullptr;  // first byte of the field (after skipped initial blanks)
  const char* rawEnd = nullptr;    // the terminator that ended it
  std::string_view content;        // the value when !complex (inside the quotes for quoted fields)
  bool quoted = false;
  bool complex = false;  // escaped quotes or text after the closing quote: needs unescaping
};

class Tokenizer {
 public:
  Tokenizer(std::string_view buf, const CsvReadOptions& o, char sep, TextEncoding encoding, bool tolerant,
            std::string_view source)
      : buf_(buf), begin_(buf.data()), end_(buf.data() + buf.size()), encoding_(encoding), sep_(sep),
        quote_(o.quotechar),
        comment_(o.comment.value_or('\0')), hasComment_(o.comment.has_value()),
        skipInitialSpace_(o.skipinitialspace), tolerant_(tolerant), source_(source), lineMark_(begin_) {
    term_.fill(false);
    term_[static_cast<unsigned char>(sep)] = true;
    term_['\n'] = term_['\r'] = true;
    if (hasComment_) term_[static_cast<unsigned char>(comment_)] = true;
  }

  const char* begin() const { return begin_; }
  const char* end() const { return end_; }
  bool isTerm(char c) const { return term_[static_cast<unsigned char>(c)]; }
  char sep() const { return sep_; }

  // Scans one field starting at p; returns the position of its terminator
  // (separator, line end, comment character or the end of the content).
  const char* scanField(const char* p, Field& f) const {
    if (skipInitialSpace_)
      while (p < end_ && *p == ' ' && sep_ != ' ') ++p;
    f.rawBegin = p;
    f.quoted = false;
    f.complex = false;
    if (quote_ != '\0' && p < end_ && *p == quote_) {
      f.quoted = true;
      const char* q = p + 1;
      for (;;) {
        const void* hit = std::memchr(q, quote_, static_cast<std::size_t>(end_ - q));
        if (!hit) {
          if (!tolerant_)
            throw CsvParseError(fmt::format("{}: quoted field starting on line {} is never closed", source_,
                                            lineOfOffset(buf_, static_cast<std::size_t>(p - begin_))));
          f.rawEnd = end_;
          f.content = std::string_view(p + 1, static_cast<std::size_t>(end_ - p - 1));
          return end_;
        }
        const char* r = static_cast<const char*>(hit);
        if (r + 1 < end_ && r[1] == quote_) {
          f.complex = true;
          q = r + 2;
          continue;
        }
        f.content = std::string_view(p + 1, static_cast<std::size_t>(r - p - 1));
        p = r + 1;
        break;
      }
      if (p < end_ && !isTerm(*p)) {
        f.complex = true;
        while (p < end_ && !isTerm(*p)) ++p;
      }
      f.rawEnd = p;
      return p;
    }
    while (p < end_ && !isTerm(*p)) ++p;
    f.rawEnd = p;
    f.content = std::string_view(f.rawBegin, static_cast<std::size_t>(p - f.rawBegin));
    return p;
  }

  // The field's value with quotes removed and doubled quotes undone, as UTF-8.
  std::string fieldText(const Field& f) const { return decoded(rawFieldText(f), f.rawBegin); }

  std::string decoded(std::string s, const char* at) const {
    if (allAscii(s)) return s;
    if (encoding_ == TextEncoding::Latin1) return latin1ToUtf8(s);
    if (isValidUtf8(s)) return s;
    if (!tolerant_)
      throw CsvParseError(fmt::format("{}: the text on line {} is not valid UTF-8", source_,
                                      lineOfOffset(buf_, static_cast<std::size_t>(at - begin_))));
    return decodeToUtf8(s, TextEncoding::Utf8, true, source_);
  }

  std::string rawFieldText(const Field& f) const {
    if (!f.complex) return std::string(f.content);
    std::string out;
    const char* p = f.rawBegin + 1;  // complex fields are always quoted
    const char* e = f.rawEnd;
    while (p < e) {
      if (*p == quote_) {
        if (p + 1 < e && p[1] == quote_) {
          out += quote_;
          p += 2;
          continue;
        }
        ++p;  // the closing quote: the rest is taken as it is
        out.append(p, static_cast<std::size_t>(e - p));
        break;
      }
      out += *p++;
    }
    return out;
  }

  // At a terminator other than the separator: moves past comment text and the line end.
  const char* endRow(const char* p) const {
    if (p < end_ && hasComment_ && *p == comment_)
      while (p < end_ && *p != '\n' && *p != '\r') ++p;
    return skipLineEnd(p);
  }

  const char* skipLineEnd(const char* p) const {
    if (p < end_ && *p == '\r') ++p;
    if (p < end_ && *p == '\n') ++p;
    return p;
  }

  // Moves past one raw line.
  const char* skipLine(const char* p) const {
    while (p < end_ && *p != '\n' && *p != '\r') ++p;
    return skipLineEnd(p);
  }

  // Skips empty lines, lines of blanks and comment lines; returns the start of the next row.
  const char* skipEmptyLines(const char* p) const {
    while (p < end_) {
      const char* q = p;
      while (q < end_ && isBlank(*q) && *q != sep_) ++q;
      if (q == end_) return end_;
      if (*q == '\n' || *q == '\r' || (hasComment_ && *q == comment_)) {
        p = skipLine(q);
        continue;
      }
      return p;
    }
    return p;
  }

  // Fields of the row at p (a row always has at least one field); `next` gets the next row's start.
  std::size_t countFields(const char* p, const char** next) const {
    std::size_t n = 1;
    Field f;
    for (;;) {
      p = scanField(p, f);
      if (p < end_ && *p == sep_) {
        ++p;
        ++n;
        continue;
      }
      break;
    }
    if (next) *next = endRow(p);
    return n;
  }

  // The row's field texts.
  std::vector<std::string> rowTexts(const char* p, const char** next) const {
    std::vector<std::string> out;
    Field f;
    for (;;) {
      p = scanField(p, f);
      out.push_back(fieldText(f));
      if (p < end_ && *p == sep_) {
        ++p;
        continue;
      }
      break;
    }
    if (next) *next = endRow(p);
    return out;
  }

  std::size_t lineAt(const char* p) const {
    // Rows are reported in order, so counting resumes from the last position.
    if (p < lineMark_) {
      lineMark_ = begin_;
      line_ = 1;
    }
    line_ += countLineEnds(lineMark_, p, end_);
    lineMark_ = p;
    return line_;
  }

 private:
  std::string_view buf_;
  const char* begin_;
  const char* end_;
  TextEncoding encoding_;
  char sep_;
  char quote_;
  char comment_;
  bool hasComment_;
  bool skipInitialSpace_;
  bool tolerant_;
  std::string_view source_;
  mutable const char* lineMark_;
  std::array<bool, 256> term_{};
  mutable std::size_t line_ = 1;
};

// Hands pages of a file mapping that the parser has passed back to the
// system, `step` bytes at a time.
class PageReleaser {
 public:
  static constexpr std::size_t kMaxStep = 16u << 20;
  PageReleaser(const char* base, std::size_t size, std::size_t step = kMaxStep)
      : base_(base), size_(size), step_(step), done_(0) {
    page_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  }
  // The step for a stretch of `bytes`: a quarter of it, so that stretches
  // parsed side by side hold a small part of the file each however many
  // there are (one 16 MB step each would hold a file of 16 stretches whole).
  static std::size_t stepFor(std::size_t bytes) { return std::clamp<std::size_t>(bytes / 4, 1u << 20, kMaxStep); }
  // The start of the page that holds p, within this mapping.
  const char* pageStart(const char* p) const {
    auto offset = static_cast<std::size_t>(p - base_);
    return base_ + (offset - offset % page_);
  }
  void releaseUpTo(const char* p) {
    std::size_t upTo = static_cast<std::size_t>(p - base_);
    upTo -= upTo % page_;
    if (upTo < done_ + step_ || upTo > size_) return;
    madvise(const_cast<char*>(base_ + done_), upTo - done_, MADV_DONTNEED);
    done_ = upTo;
  }

 private:
  const char* base_;
  std::size_t size_;
  std::size_t step_;
  std::size_t done_;
  std::size_t page_;
};

void checkUsecols(const std::vector<std::string>& usecols, const std::vector<std::string>& names,
                  std::string_view source) {
  std::vector<std::string> missing;
  for (const auto& u : usecols)
    if (std::find(names.begin(), names.end(), u) == names.end()) missing.push_back(u);
  if (!missing.empty())
    throw FileFormatError(fmt::format("{}: Usecols do not match columns, columns expected but not found: [{}]", source,
                                      fmt::join(missing, ", ")));
}

struct BuildColumn {
  NumericData values;
  bool text = false;
  bool active = true;  // parsed as numbers in the first pass
  bool keep = true;
};

// The start of the content: the column names and where the data rows begin.
struct HeaderInfo {
  std::vector<std::string> names;
  bool haveNames = false;          // from a header row or the options, not numbered
  const char* dataStart = nullptr;
  std::size_t firstRowFields = 0;  // fields of the first data row (0 without data)
};

// Skips the leading lines, then takes the names from the header row (unless
// names were given) or numbers the columns of the first data row.
HeaderInfo readHeader(const Tokenizer& tok, const CsvReadOptions& opts, std::string_view source) {
  const char* p = tok.begin();
  const char* const e = tok.end();
  for (std::size_t i = 0; i < opts.skiprows.value_or(0) && p < e; ++i) p = tok.skipLine(p);
  p = tok.skipEmptyLines(p);
  HeaderInfo h;
  if (opts.header) {
    if (p >= e) throw FileFormatError(fmt::format("{}: No columns to parse from file", source));
    h.names = tok.rowTexts(p, &p);
    for (std::size_t i = 0; i < h.names.size(); ++i)
      if (h.names[i].empty()) h.names[i] = fmt::format("Unnamed: {}", i);
    h.haveNames = true;
    p = tok.skipEmptyLines(p);
  }
  if (opts.names) {
    h.names = *opts.names;
    h.haveNames = true;
  }
  h.dataStart = p;
  h.firstRowFields = p < e ? tok.countFields(p, nullptr) : 0;
  if (!h.haveNames) {
    if (p >= e) throw FileFormatError(fmt::format("{}: No columns to parse from file", source));
    for (std::size_t i = 0; i < h.firstRowFields; ++i) h.names.push_back(std::to_string(i));
  }
  makeNamesUnique(h.names);
  return h;
}

bool isIndexColumn(const CsvReadOptions& opts, const std::string& name) {
  return opts.indexCol.kind == IndexCol::Named && name == opts.indexCol.name;
}

bool isUsedColumn(const CsvReadOptions& opts, const std::string& name) {
  return std::find(opts.usecols->begin(), opts.usecols->end(), name) != opts.usecols->end() ||
         isIndexColumn(opts, name);
}

// The columns of the first pass. With usecols (and names that line up with
// the fields) only the used columns and the index column are parsed.
std::vector<BuildColumn> plannedColumns(const HeaderInfo& h, const CsvReadOptions& opts, std::size_t ncols,
                                        bool extraField, std::string_view source) {
  std::vector<BuildColumn> cols(ncols);
  if (opts.usecols && !extraField) {
    checkUsecols(*opts.usecols, h.names, source);
    for (std::size_t c = 0; c < ncols; ++c) {
      cols[c].keep = isUsedColumn(opts, h.names[c]);
      cols[c].active = cols[c].keep;
    }
  }
  return cols;
}

// The character that ends lines in the data: LF, or CR in files that end
// their lines with CR alone.
char dataLineEnd(const char* p, const char* e) {
  return lineEndOf(std::string_view(p, static_cast<std::size_t>(std::min<std::ptrdiff_t>(e - p, 1 << 20))));
}

// How many rows [p, e) can make at most: one per line end, and one for a last
// line without one. Blank and skipped lines make no row; a line end of
// another style than `lineEnd` (a lone CR among LF lines) makes one more,
// which the parse notices when it runs out of room.
std::size_t rowBound(const char* p, const char* e, char lineEnd) {
  std::size_t n = 1;
  while (p < e) {
    const void* hit = std::memchr(p, lineEnd, static_cast<std::size_t>(e - p));
    if (!hit) break;
    ++n;
    p = static_cast<const char*>(hit) + 1;
  }
  return n;
}

// rowBound of [p, e) ahead of the parse. Counting reads nearly the whole
// file: from a mapping (`mapped`), the counted pages go back at once, so the
// file is not held whole beside the columns the parse then fills; the parse
// maps them again as it reads.
std::size_t countedRowBound(const char* p, const char* e, char lineEnd, bool mapped) {
  const std::size_t n = rowBound(p, e, lineEnd);
  if (mapped) releasePages(const_cast<char*>(p), static_cast<std::size_t>(e - p));
  return n;
}

// Row bounds of every stretch but the last (the next one starts after its
// room), each counted a part per core, without the one for a last line. The
// last one's room is a guess from the density of the others: it grows once
// they are done if it is too small.
std::vector<std::size_t> stretchRooms(const std::vector<const char*>& cuts, char lineEnd, bool mapped) {
  const std::size_t n = cuts.size() - 1, parts = std::max<std::size_t>(1, workerThreads());
  std::vector<std::size_t> counts((n - 1) * parts, 0);
  parallelFor(counts.size(), 1, [&](std::size_t first, std::size_t last) {
    for (std::size_t j = first; j < last; ++j) {
      const std::size_t i = j / parts, part = j % parts;
      const auto bytes = static_cast<std::size_t>(cuts[i + 1] - cuts[i]);
      const char* b = cuts[i] + bytes * part / parts;
      const char* e = cuts[i] + bytes * (part + 1) / parts;
      counts[j] = countedRowBound(b, e, lineEnd, mapped) - 1;
    }
  });
  // A stretch before the last ends just after a line end, so its rows are at
  // most its line ends: no room for a last line without one, which would
  // leave a gap that every later stretch's rows must be moved down over.
  std::vector<std::size_t> rooms(n, 0);
  std::size_t rows = 0;
  for (std::size_t j = 0; j < counts.size(); ++j) rooms[j / parts] += counts[j];
  for (std::size_t i = 0; i + 1 < n; ++i) rows += rooms[i];
  const double perByte = static_cast<double>(rows) / static_cast<double>(cuts[n - 1] - cuts[0]);
  rooms[n - 1] = static_cast<std::size_t>(perByte * 1.25 * static_cast<double>(cuts[n] - cuts[n - 1])) + 1024;
  return rooms;
}

// Where each row's text starts.
using RowStarts = std::vector<std::size_t, ColumnAllocator<std::size_t>>;

// The parsed numbers, one array per column parsed as numbers, and where each
// row's text starts. Stretches parsed side by side write straight into their
// own rows of these, so joining them copies nothing.
struct RowStorage {
  std::vector<NumericData> values;  // empty for columns not parsed as numbers
  RowStarts starts;
  std::size_t rows = 0;  // room for this many
};

// Gives the parsed columns (and the row starts) room for `rows`, keeping what
// they hold. The new rows are left unset: each page is first touched when
// the stretch that owns it writes its rows, on that stretch's thread, and
// the pages of a file mapping's rows already parsed can go back meanwhile.
void sizeStorage(RowStorage& s, const std::vector<BuildColumn>& cols, std::size_t rows) {
  s.values.resize(cols.size());
  const WithoutZeroing unset;
  const std::size_t buffers = 1 + static_cast<std::size_t>(std::count_if(
                                      cols.begin(), cols.end(), [](const BuildColumn& c) { return c.active; }));
  const ColumnsInOneMapping together(buffers * (rows * sizeof(double) + 64));
  auto fit = [rows](auto& v) {
    if (v.capacity() < rows) {
      v.reserve(rows);
      adviseHugePages(v.data(), v.capacity() * sizeof(v[0]));
    }
    v.resize(rows);
  };
  for (std::size_t k = 0; k < cols.size(); ++k)
    if (cols[k].active) fit(s.values[k]);
  fit(s.starts);
  s.rows = rows;
}

// The rows of one stretch of the data, written from row `first` of the
// storage on. Skipped-line notes go to stderr at once, or into notes when
// the stretch is parsed beside others and must be told in file order later.
struct Stretch {
  std::vector<BuildColumn> cols;  // which columns are parsed, and which turned to text
  std::vector<std::string> notes;
  bool lastColEmpty = true;  // only meaningful with an extra field
  bool sawQuote = false;     // a field opened with the quote character
  std::size_t first = 0;
  std::size_t room = 0;      // rows it may write
  std::size_t rows = 0;
  bool overflow = false;     // it had more rows than room
  const char* resume = nullptr;  // where it stopped then
  std::exception_ptr error;
};

// What every data row is parsed against.
struct RowLayout {
  std::size_t ncols = 0;
  bool extraField = false;  // one field more than there are names: row labels or a trailing separator
  std::size_t maxRows = static_cast<std::size_t>(-1);
  char sep = ',';
  char decimal = '.';
  std::string_view source;
};

// Parses the field at q into `out`; a field that is not a number turns the
// column to text (its texts are read in a second pass). Returns the field's
// terminator.
inline __attribute__((always_inline, flatten)) const char* parseNumericField(const Tokenizer& tk, const char* q,
                                                                            char decimal, BuildColumn& col,
                                                                            double& out, Field& f, bool& sawQuote) {
  const char* const e = tk.end();
  if (decimal == '.' && q < e && ((*q >= '0' && *q <= '9') || *q == '-' || *q == '.')) {
    double v;
    const char* end = parseSimpleDecimal(q, e, v);
    if (end && (end == e || tk.isTerm(*end))) {
      out = v;
      return end;
    }
    auto r = finiteFromChars(q, e, v);
    if (r.ec == std::errc() && (r.ptr == e || tk.isTerm(*r.ptr))) {
      out = v;
      return r.ptr;
    }
  }
  const char* t = tk.scanField(q, f);
  sawQuote = sawQuote || f.quoted;
  std::string_view s = f.content;
  if (!f.complex) {
    if (trimBlanks(s).empty() || isNaMarker(s)) {
      out = kNaN;
      return t;
    }
    if (auto v = parseNumber(s, decimal)) {
      out = *v;
      return t;
    }
  }
  col.text = true;
  col.active = false;
  return t;
}

// Parses the rows from p up to stop into the stretch's rows of the storage.
// With `mayGrow` the storage grows when the stretch runs out of room; without
// it the stretch stops and says so.
void parseStretch(const RowLayout& layout, const Tokenizer& tk, const char* p, const char* stop, Stretch& st,
                  RowStorage& storage, bool mayGrow, bool collectNotes, PageReleaser* pages) {
  const char* const e = tk.end();
  const char sep = layout.sep;
  const char decimal = layout.decimal;
  const std::size_t ncols = layout.ncols;
  const bool extraField = layout.extraField;
  const std::size_t lastCol = ncols ? ncols - 1 : 0;
  Field f;
  auto& cs = st.cols;
  std::vector<double*> outs(ncols, nullptr);
  std::size_t* starts = nullptr;
  auto point = [&] {
    for (std::size_t k = 0; k < ncols; ++k) outs[k] = cs[k].active ? storage.values[k].data() + st.first : nullptr;
    starts = storage.starts.data() + st.first;
  };
  point();
  while (st.rows < layout.maxRows) {
    p = tk.skipEmptyLines(p);
    if (p >= stop) break;
    if (st.rows == st.room) {
      if (!mayGrow) {
        st.overflow = true;
        st.resume = p;
        return;
      }
      sizeStorage(storage, cs, st.first + std::max<std::size_t>(16, 2 * st.room));
      st.room = storage.rows - st.first;
      point();
    }
    const std::size_t row = st.rows;
    const char* rowStart = p;
    std::size_t c = 0;
    for (;;) {
      if (c < ncols && cs[c].active) {
        const char* q = p;
        p = parseNumericField(tk, p, decimal, cs[c], outs[c][row], f, st.sawQuote);
        if (extraField && c == lastCol && p != q) st.lastColEmpty = false;
      } else {
        p = tk.scanField(p, f);
        st.sawQuote = st.sawQuote || f.quoted;
        if (extraField && c == lastCol && f.rawEnd != f.rawBegin) st.lastColEmpty = false;
      }
      if (p < e && *p == sep) {
        ++p;
        ++c;
        continue;
      }
      break;
    }
    p = tk.endRow(p);
    const std::size_t nfields = c + 1;
    if (nfields > ncols) {
      // The row is not kept: the next one takes its place.
      std::string note = fmt::format("{}: skipping line {}: expected {} fields, saw {}", layout.source,
                                     tk.lineAt(rowStart), ncols, nfields);
      if (collectNotes)
        st.notes.push_back(std::move(note));
      else
        std::fprintf(stderr, "%s\n", note.c_str());
      continue;
    }
    for (std::size_t k = nfields; k < ncols; ++k)
      if (cs[k].active) outs[k][row] = kNaN;
    starts[row] = static_cast<std::size_t>(rowStart - tk.begin());
    ++st.rows;
    if (pages) pages->releaseUpTo(p);
  }
}

// Where the data is cut into stretches: large files at line ends into one
// stretch per core, others not at all (the data from start to e).
std::vector<const char*> stretchCuts(const char* start, const char* e, char lineEnd, bool oneStretch) {
  std::vector<const char*> cuts{start};
  const std::size_t threads = workerThreads();
  constexpr std::size_t kMinStretchBytes = 8u << 20;
  if (threads > 1 && !oneStretch && static_cast<std::size_t>(e - start) >= 2 * kMinStretchBytes) {
    std::size_t parts = std::min(threads, static_cast<std::size_t>(e - start) / kMinStretchBytes);
    for (std::size_t i = 1; i < parts; ++i) {
      const char* at = start + static_cast<std::size_t>(e - start) * i / parts;
      if (at <= cuts.back()) continue;
      const char* nl = static_cast<const char*>(std::memchr(at, lineEnd, static_cast<std::size_t>(e - at)));
      if (!nl || nl + 1 >= e) break;
      cuts.push_back(nl + 1);
    }
  }
  cuts.push_back(e);
  return cuts;
}

// All rows, as one pass gives them: the parsed numbers in `cols[k].values`.
struct ParsedRows {
  std::vector<BuildColumn> cols;
  RowStarts starts;
  std::size_t rows = 0;
  bool lastColEmpty = true;
};

// Closes the gaps that blank and skipped lines left at the end of each
// stretch's room and merges what the stretches learnt of the columns (a
// column that turned to text anywhere is text).
ParsedRows joinStretches(std::vector<Stretch>& stretches, RowStorage& storage) {
  ParsedRows all;
  all.cols = stretches[0].cols;
  for (const Stretch& st : stretches) {
    all.lastColEmpty = all.lastColEmpty && st.lastColEmpty;
    for (std::size_t k = 0; k < all.cols.size(); ++k)
      if (st.cols[k].text) {
        all.cols[k].text = true;
        all.cols[k].active = false;
      }
  }
  for (const Stretch& st : stretches) {
    if (st.first != all.rows) {
      for (std::size_t k = 0; k < all.cols.size(); ++k)
        if (all.cols[k].active)
          std::memmove(storage.values[k].data() + all.rows, storage.values[k].data() + st.first,
                       st.rows * sizeof(double));
      std::memmove(storage.starts.data() + all.rows, storage.starts.data() + st.first, st.rows * sizeof(std::size_t));
    }
    all.rows += st.rows;
  }
  for (std::size_t k = 0; k < all.cols.size(); ++k) {
    if (all.cols[k].active) {
      NumericData& v = storage.values[k];
      v.resize(all.rows);
      // The room no row took may share a large page with the last rows:
      // handed back, it takes no memory.
      releasePages(v.data() + v.size(), (v.capacity() - v.size()) * sizeof(double));
      all.cols[k].values = std::move(v);
    }
  }
  storage.starts.resize(all.rows);
  all.starts = std::move(storage.starts);
  return all;
}

// Parses the data in stretches, one per core when there are several cuts,
// each into its own rows of one storage. A quoted field may hold a line end,
// so a file with any quoted field is read in one pass after all: the stretch
// in which such a field starts sees it open. So is a file whose rows
// outnumber its line ends (line ends of two styles).
ParsedRows parseRows(const Tokenizer& tok, const RowLayout& layout, std::vector<const char*> cuts,
                     const std::vector<BuildColumn>& cols, char lineEnd, PageReleaser* releaser) {
  const char* const e = tok.end();
  RowStorage storage;
  std::vector<Stretch> stretches;
  if (cuts.size() > 2) {
    stretches = std::vector<Stretch>(cuts.size() - 1);
    const std::vector<std::size_t> rooms = stretchRooms(cuts, lineEnd, releaser != nullptr);
    std::size_t total = 0;
    for (std::size_t i = 0; i < stretches.size(); ++i) {
      stretches[i].cols = cols;
      stretches[i].first = total;
      stretches[i].room = rooms[i];
      total += rooms[i];
    }
    sizeStorage(storage, cols, total);
    parallelFor(stretches.size(), 1, [&](std::size_t first, std::size_t last) {
      for (std::size_t i = first; i < last; ++i) {
        Tokenizer tk = tok;
        // Each stretch hands back its own pages. A page shared with the
        // neighbour may go while the neighbour still reads it: the mapping is
        // read-only and file-backed, so the next read brings it back as it was.
        std::optional<PageReleaser> pages;
        if (releaser) {
          const char* from = releaser->pageStart(cuts[i]);
          pages.emplace(from, static_cast<std::size_t>(e - from),
                        PageReleaser::stepFor(static_cast<std::size_t>(cuts[i + 1] - cuts[i])));
        }
        try {
          parseStretch(layout, tk, cuts[i], cuts[i + 1], stretches[i], storage, false, true,
                       pages ? &*pages : nullptr);
        } catch (...) {
          stretches[i].error = std::current_exception();  // told in file order below
        }
      }
    });
    Stretch& last = stretches.back();
    if (last.overflow && !last.sawQuote && !last.error) {
      // The last stretch had more rows than its guessed room: nothing follows
      // its rows, so it goes on from where it stopped, growing as it needs.
      last.overflow = false;
      std::optional<PageReleaser> pages;
      if (releaser) {
        const char* from = releaser->pageStart(last.resume);
        pages.emplace(from, static_cast<std::size_t>(e - from),
                      PageReleaser::stepFor(static_cast<std::size_t>(e - last.resume)));
      }
      try {
        parseStretch(layout, tok, last.resume, e, last, storage, true, true, pages ? &*pages : nullptr);
      } catch (...) {
        last.error = std::current_exception();
      }
    }
    if (std::none_of(stretches.begin(), stretches.end(),
                     [](const Stretch& st) { return st.sawQuote || st.overflow; })) {
      for (auto& st : stretches) {
        for (const auto& note : st.notes) std::fprintf(stderr, "%s\n", note.c_str());
        if (st.error) std::rethrow_exception(st.error);
      }
      return joinStretches(stretches, storage);
    }
    cuts = {cuts.front(), e};
  }
  // One pass, over the storage of a first attempt if there was one.
  stretches = std::vector<Stretch>(1);
  Stretch& st = stretches[0];
  st.cols = cols;
  st.room = std::min(countedRowBound(cuts[0], e, lineEnd, releaser != nullptr), layout.maxRows);
  sizeStorage(storage, cols, st.room);
  parseStretch(layout, tok, cuts[0], e, st, storage, true, false, releaser);
  return joinStretches(stretches, storage);
}

// The name at each field position and whether the position holds row labels.
struct ColumnPlacement {
  std::vector<std::string> names;
  std::vector<bool> isLabel;
};

// Lines the names up with the field positions and decides which columns are
// kept. An extra field is a trailing separator when it is empty in every row,
// else the row labels before the named fields.
ColumnPlacement placeColumns(const HeaderInfo& h, const CsvReadOptions& opts, bool extraField, bool lastColEmpty,
                             std::vector<BuildColumn>& cols, std::string_view source) {
  const std::size_t ncols = cols.size();
  ColumnPlacement placed{std::vector<std::string>(ncols), std::vector<bool>(ncols, false)};
  if (extraField) {
    if (lastColEmpty) {
      for (std::size_t k = 0; k < h.names.size(); ++k) placed.names[k] = h.names[k];
      cols[ncols - 1].keep = false;
    } else {
      placed.isLabel[0] = true;
      cols[0].keep = false;
      for (std::size_t k = 0; k < h.names.size(); ++k) placed.names[k + 1] = h.names[k];
    }
    if (opts.usecols) {
      checkUsecols(*opts.usecols, h.names, source);
      for (std::size_t k = 0; k < ncols; ++k)
        if (cols[k].keep && !isUsedColumn(opts, placed.names[k])) cols[k].keep = false;
    }
  } else {
    placed.names = h.names;
  }
  if (opts.indexCol.kind == IndexCol::Named) {
    auto it = std::find(placed.names.begin(), placed.names.end(), opts.indexCol.name);
    if (it == placed.names.end())
      throw FileFormatError(fmt::format("{}: Index {} invalid", source, opts.indexCol.name));
    cols[static_cast<std::size_t>(it - placed.names.begin())].keep = false;
  }
  return placed;
}

// Second pass over the kept rows: the values of the kept text columns
// (empty for the other columns).
std::vector<TextData> readTextColumns(const Tokenizer& tok, const std::vector<BuildColumn>& cols,
                                      std::span<const std::size_t> rowStarts, char sep) {
  const std::size_t rows = rowStarts.size();
  std::vector<TextData> texts(cols.size());
  std::size_t lastText = 0;
  bool anyText = false;
  for (std::size_t k = 0; k < cols.size(); ++k)
    if (cols[k].keep && cols[k].text) {
      texts[k].assign(rows, std::nullopt);
      lastText = k;
      anyText = true;
    }
  if (!anyText) return texts;
  const char* const e = tok.end();
  Field f;
  for (std::size_t r = 0; r < rows; ++r) {
    const char* q = tok.begin() + rowStarts[r];
    for (std::size_t k = 0; k <= lastText; ++k) {
      q = tok.scanField(q, f);
      if (cols[k].keep && cols[k].text) {
        std::string v = tok.fieldText(f);
        if (!trimBlanks(v).empty() && !isNaMarker(v)) texts[k][r] = std::move(v);
      }
      if (q < e && *q == sep) {
        ++q;
        continue;
      }
      break;
    }
  }
  return texts;
}

// The table of the kept columns, indexed by row number.
LogTable buildTable(std::vector<BuildColumn>& cols, std::vector<TextData>& texts, const ColumnPlacement& placed,
                    std::size_t rows) {
  LogTable table;
  table.index.resize(rows);
  for (std::size_t r = 0; r < rows; ++r) table.index[r] = static_cast<Nanos>(r);
  for (std::size_t k = 0; k < cols.size(); ++k) {
    if (!cols[k].keep || placed.isLabel[k]) continue;
    if (cols[k].text) {
      table.columns.emplace_back(placed.names[k], std::move(texts[k]));
    } else {
      NumericData v = std::move(cols[k].values);
      if (!cols[k].active) v.assign(rows, kNaN);  // never parsed (not kept in the first pass)
      if (v.capacity() > 2 * v.size() + 1024) v.shrink_to_fit();
      table.columns.emplace_back(placed.names[k], std::move(v));
    }
  }
  return table;
}

LogTable parseContent(std::string_view content, const CsvReadOptions& opts, std::string_view source, bool tolerant,
                      PageReleaser* releaser) {
  const char sep = opts.sep.value_or(',');
  const TextEncoding encoding = opts.encoding.value_or(TextEncoding::Utf8);
  // Field boundaries are ASCII bytes in both encodings, so the raw bytes are
  // tokenized as they are and only the texts that are kept get decoded.
  if (encoding == TextEncoding::Utf8 && content.substr(0, 3) == "\xEF\xBB\xBF") content.remove_prefix(3);
  Tokenizer tok(content, opts, sep, encoding, tolerant, source);
  const HeaderInfo header = readHeader(tok, opts, source);

  RowLayout layout;
  layout.extraField =
      opts.indexCol.kind == IndexCol::Auto && header.haveNames && header.firstRowFields == header.names.size() + 1;
  layout.ncols = header.names.size() + (layout.extraField ? 1 : 0);
  layout.maxRows = opts.nrows.value_or(static_cast<std::size_t>(-1));
  layout.sep = sep;
  layout.decimal = opts.decimal.value_or('.');
  layout.source = source;
  std::vector<BuildColumn> cols = plannedColumns(header, opts, layout.ncols, layout.extraField, source);

  const char* const e = tok.end();
  const char lineEnd = dataLineEnd(header.dataStart, e);
  const auto cuts = stretchCuts(header.dataStart, e, lineEnd, opts.nrows.has_value() || tolerant);
  ParsedRows all = parseRows(tok, layout, cuts, cols, lineEnd, releaser);

  const ColumnPlacement placed = placeColumns(header, opts, layout.extraField, all.lastColEmpty, all.cols, source);
  std::vector<TextData> texts = readTextColumns(tok, all.cols, all.starts, sep);
  RowStarts().swap(all.starts);
  return buildTable(all.cols, texts, placed, all.rows);
}

class FileMapping {
 public:
  explicit FileMapping(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) throw WakeloreError(fmt::format("Cannot open {}: {}", path, std::strerror(errno)));
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
      int err = errno;
      ::close(fd_);
      throw WakeloreError(fmt::format("Cannot read {}: {}", path, std::strerror(err)));
    }
    size_ = static_cast<std::size_t>(st.st_size);
    if (size_ == 0) return;
    // Not populated up front: the line-end count that comes first hands each
    // part back as it goes, and the parse hands back what it has passed, so
    // the file is never mapped whole.
    void* m = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd_, 0);
    if (m == MAP_FAILED) {
      int err = errno;
      ::close(fd_);
      throw WakeloreError(fmt::format("Cannot map {}: {}", path, std::strerror(err)));
    }
    data_ = static_cast<const char*>(m);
    ::madvise(m, size_, MADV_SEQUENTIAL);
  }
  ~FileMapping() {
    if (data_) ::munmap(const_cast<char*>(data_), size_);
    if (fd_ >= 0) ::close(fd_);
  }
  FileMapping(const FileMapping&) = delete;
  FileMapping& operator=(const FileMapping&) = delete;
  std::string_view view() const { return data_ ? std::string_view(data_, size_) : std::string_view(); }

 private:
  int fd_ = -1;
  const char* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace

LogTable parseDelimitedText(std::string_view content, const CsvReadOptions& opts, std::string_view sourceName,
                            bool tolerant) {
  return parseContent(content, opts, sourceName, tolerant, nullptr);
}

LogTable parseDelimitedFile(const std::string& path, const CsvReadOptions& opts, std::string_view sourceName,
                            bool tolerant) {
  FileMapping map(path);
  std::string_view v = map.view();
  PageReleaser releaser(v.data(), v.size());
  return parseContent(v, opts, sourceName, tolerant, v.empty() ? nullptr : &releaser);
}

}  // namespace wakelore
