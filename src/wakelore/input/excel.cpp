/*
 * Turns the first sheet of an .xlsx or .xls workbook into a LogTable. The leading bytes of the
 * content choose the reader, and both readers fill the same sparse Grid, with date and time cells
 * already written as text. gridToTable then takes the first stored row as the header and makes
 * each column below it numeric or text. readExcel adds the shared clean-up for names, times,
 * column mapping and positions, in that order. Content that cannot be read as a workbook ends in a
 * FileFormatError.
 */
#include "wakelore/input/excel.h"

#include <freexl.h>
#include <unistd.h>
#include <zip.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <variant>

#include <fmt/format.h>

#include "wakelore/core/errors.h"
#include "wakelore/core/time.h"
#include "wakelore/input/xmlstream.h"
#include "wakelore/input/csvgeneric.h"
#include "wakelore/input/csvutils.h"
#include "wakelore/input/handles.h"
#include "wakelore/core/hygiene.h"

namespace wakelore {

namespace {

// A cell: missing, a number or a text.
using Cell = std::variant<std::monostate, double, std::string>;
// Rows by sheet row number (0 based), each a row of cells by column.
using Grid = std::map<std::uint32_t, std::vector<Cell>>;

// These are the row and column limits of an .xlsx sheet (1048576 by 16384). putCell enforces them,
// which also bounds how far a row can be resized.
constexpr std::uint32_t kMaxRows = 1u << 20;
constexpr std::uint32_t kMaxCols = 1u << 14;
// Limit on the unpacked size of one part, not on its compressed size in the archive.
constexpr std::size_t kMaxPartBytes = std::size_t{1} << 30;
constexpr Nanos kNanosPerDay = 86400 * kNanosPerSecond;

std::string displayName(const FileHandle& h) { return h.getName().value_or(h.path); }

// Cells beyond the limits are dropped silently, and a second value for the same position replaces
// the first. A missing value still creates its row, so such a row counts when gridToTable looks
// for the header.
void putCell(Grid& grid, std::uint32_t row, std::uint32_t col, Cell value) {
  if (row >= kMaxRows || col >= kMaxCols) return;
  auto& cells = grid[row];
  if (cells.size() <= col) cells.resize(col + 1);
  cells[col] = std::move(value);
}

// Day number (days since 1899-12-30) -> instant, rounded to whole microseconds.
Nanos dayNumberToNanos(double days) {
  if (!std::isfinite(days) || std::fabs(days) > 3e6) return kNaT;
  // floor keeps the fraction in [0, 1) for negative days too, and 25569 is the day number of
  // 1970-01-01. For 45000.5 the whole part gives 45000 - 25569 = 19431 days and the fraction
  // 43200000000 microseconds: 2023-03-15 12:00. A double near 45000 resolves only about 0.6
  // microseconds, hence the rounding.
  double whole = std::floor(days);
  auto micros = std::llround((days - whole) * 86400e6);
  return (static_cast<Nanos>(whole) - 25569) * kNanosPerDay + micros * 1000;
}

// Hours are not wrapped at 24, so an elapsed time of 1.5 days prints as 36:00:00.000000. Digits
// below a microsecond are cut off.
std::string timeOfDayText(Nanos t) {
  long long us = t / 1000;
  long long secs = us / 1'000'000;
  return fmt::format("{:02}:{:02}:{:02}.{:06}", secs / 3600, (secs / 60) % 60, secs % 60, us % 1'000'000);
}

// Decides how readXlsx stores a numeric cell: None keeps the number, DateTime becomes an ISO text
// and Time a clock text.
enum class DateKind { None, DateTime, Time };

// What a number format shows: built-in ids, or the letters of a custom format
// code outside quoted text, brackets (colours, conditions) and escapes.
DateKind formatKind(int id, const std::string* code) {
  // Built-in ids are settled before the custom code is looked at, as workbooks normally use them
  // without declaring a code.
  if ((id >= 18 && id <= 21) || (id >= 45 && id <= 47)) return DateKind::Time;
  if ((id >= 14 && id <= 17) || id == 22 || (id >= 27 && id <= 36) || (id >= 50 && id <= 58)) return DateKind::DateTime;
  // An id that is neither a built-in date nor declared in the workbook, such as 0 (General), is a
  // plain number.
  if (!code) return DateKind::None;
  // The letter m is not tested because it can mean month or minute; the other letters decide. So
  // "mm:ss" is a Time through its s, and "yyyy-mm" is a DateTime through its y.
  bool date = false, time = false, quoted = false, bracket = false;
  for (std::size_t i = 0; i < code->size(); ++i) {
    char c = (*code)[i];
    if (quoted) {
      quoted = c != '"';
      continue;
    }
    if (bracket) {
      // Only h and s count inside brackets, so the d of a colour such as [Red] does not make a
      // number a date.
      if (c == 'h' || c == 'H' || c == 's' || c == 'S') time = true;  // elapsed [h]:mm
      bracket = c != ']';
      continue;
    }
    // Underscore and star also consume the next character, which only sets a padding width or a
    // fill, so "0_d" stays a plain number.
    if (c == '"') quoted = true;
    else if (c == '[') bracket = true;
    else if (c == '\\' || c == '_' || c == '*') ++i;
    else if (c == 'y' || c == 'Y' || c == 'd' || c == 'D') date = true;
    else if (c == 'h' || c == 'H' || c == 's' || c == 'S') time = true;
  }
  // A date letter wins over a time letter: "yyyy-mm-dd hh:mm" sets both flags and is a DateTime.
  return date ? DateKind::DateTime : time ? DateKind::Time : DateKind::None;
}

// ---------------------------------------------------------------------------
// .xlsx: a ZIP of XML parts.

class ZipParts {
 public:
  // Opens the archive in memory. The 0 passed to libzip leaves the buffer owned by bytes_, so the
  // pointer must come from the member and not from the moved-from argument.
  ZipParts(std::string bytes, std::string name) : bytes_(std::move(bytes)), name_(std::move(name)) {
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* src = zip_source_buffer_create(bytes_.data(), bytes_.size(), 0, &err);
    if (src) {
      zip_ = zip_open_from_source(src, ZIP_RDONLY, &err);
      // A successful open takes over the source; after a failed one it still belongs to the caller
      // and must be freed here.
      if (!zip_) zip_source_free(src);
    }
    // The message is copied before zip_error_fini, which releases the text it points to.
    std::string why = zip_error_strerror(&err);
    zip_error_fini(&err);
    if (!zip_) throw FileFormatError(fmt::format("{}: not a readable spreadsheet: {}", name_, why));
  }
  ~ZipParts() {
    // The archive is only read, so it is discarded rather than closed with a write. Members are
    // destroyed after this body, so bytes_ outlives the archive.
    if (zip_) zip_discard(zip_);
  }
  // A copy would discard the same archive twice.
  ZipParts(const ZipParts&) = delete;
  ZipParts& operator=(const ZipParts&) = delete;

  // Unpacks one part into memory, ignoring case in its name. An absent part gives nullopt, so the
  // caller decides whether it is required; a part that exists but cannot be read throws.
  std::optional<std::string> read(const std::string& part) const {
    zip_int64_t idx = zip_name_locate(zip_, part.c_str(), ZIP_FL_NOCASE);
    if (idx < 0) return std::nullopt;
    zip_file_t* f = zip_fopen_index(zip_, static_cast<zip_uint64_t>(idx), 0);
    if (!f) throw FileFormatError(fmt::format("{}: cannot open {}: {}", name_, part, zip_strerror(zip_)));
    std::string out;
    char buf[65536];
    for (;;) {
      zip_int64_t n = zip_fread(f, buf, sizeof buf);
      if (n < 0) {
        zip_fclose(f);
        throw FileFormatError(fmt::format("{}: cannot read {}", name_, part));
      }
      if (n == 0) break;
      out.append(buf, static_cast<std::size_t>(n));
      // Checked after each chunk, so the text passes the limit by at most one buffer. No guard
      // holds f, so each throw in this loop closes it first.
      if (out.size() > kMaxPartBytes) {
        zip_fclose(f);
        throw FileFormatError(fmt::format("{}: {} is too large", name_, part));
      }
    }
    zip_fclose(f);
    return out;
  }

 private:
  std::string bytes_;  // the archive reads from these bytes until it is closed
  std::string name_;
  zip_t* zip_ = nullptr;
};

// Attribute by local name, with or without a namespace.
std::optional<std::string_view> attr(const char** attrs, std::string_view local) {
  // The list alternates names and values and ends with a null. The result is a view of the
  // parser's text, so callbacks copy what they keep.
  if (!attrs) return std::nullopt;
  for (const char** a = attrs; a[0] && a[1]; a += 2) {
    std::string_view n = a[0];
    // A namespaced name has its URI and local part separated by a newline. The whole local part
    // must match, so "id" finds the relationship id of a sheet but not its "sheetId".
    auto sep = n.rfind('\n');
    if ((sep == std::string_view::npos ? n : n.substr(sep + 1)) == local) return std::string_view(a[1]);
  }
  return std::nullopt;
}

// The entire text must be one integer in range: "12" gives 12, while "", "12.0", " 12" and an
// overflowing number give nullopt.
std::optional<long long> wholeNumber(std::optional<std::string_view> s) {
  if (!s) return std::nullopt;
  long long v = 0;
  auto r = std::from_chars(s->data(), s->data() + s->size(), v);
  if (r.ec != std::errc() || r.ptr != s->data() + s->size()) return std::nullopt;
  return v;
}

// Adapts two callables to the handler interface. Only local names are passed on, so the readers
// work whatever namespace prefix a workbook uses.
template <class Start, class End>
struct LambdaHandler : XmlStreamHandler {
  Start start;
  End end;
  LambdaHandler(Start s, End e) : start(std::move(s)), end(std::move(e)) {}
  void startElement(const QName& n, const char** a) override { start(n.local, a); }
  void endElement(const QName& n, std::string_view text) override { end(n.local, text); }
};

// The callbacks collect their results through captured references. Malformed XML throws after some
// of them may have run, so partly collected results are never used.
template <class Start, class End>
void parsePart(const std::string& xml, const std::string& file, const std::string& part, Start start, End end) {
  LambdaHandler<Start, End> h(std::move(start), std::move(end));
  if (!parseXmlStream(xml, nullptr, h, file))
    throw FileFormatError(fmt::format("{}: the spreadsheet part {} is not well-formed XML", file, part));
}

// The sheet is parsed last because its cells hold only indexes into the shared strings and the
// cell styles, which must be complete by then.
Grid readXlsx(const FileHandle& handle) {
  const std::string name = displayName(handle);
  ZipParts zip(handle.readAll(), name);

  // The first sheet: workbook order, resolved through the workbook's relationships.
  std::string sheetPath = "xl/worksheets/sheet1.xml";
  bool date1904 = false;
  if (auto wb = zip.read("xl/workbook.xml")) {
    std::optional<std::string> rid;
    parsePart(
        *wb, name, "xl/workbook.xml",
        [&](std::string_view local, const char** a) {
          // Only the first sheet with a relationship id counts; later ones find rid already set.
          if (local == "sheet" && !rid) {
            if (auto id = attr(a, "id")) rid = std::string(*id);
          } else if (local == "workbookPr") {
            auto v = attr(a, "date1904");
            date1904 = v && (*v == "1" || *v == "true");
          }
        },
        [](std::string_view, std::string_view) {});
    // If the id or this part is missing, or no relationship matches, sheetPath keeps its default.
    auto rels = zip.read("xl/_rels/workbook.xml.rels");
    if (rid && rels) {
      parsePart(
          *rels, name, "xl/_rels/workbook.xml.rels",
          [&](std::string_view local, const char** a) {
            if (local != "Relationship" || attr(a, "Id") != std::optional<std::string_view>(*rid)) return;
            if (auto target = attr(a, "Target")) {
              std::string t(*target);
              // Archive names have no leading slash, so "/xl/worksheets/a.xml" loses it. Other
              // targets are relative to the workbook's folder: "worksheets/a.xml" becomes
              // "xl/worksheets/a.xml".
              sheetPath = t.starts_with("/") ? t.substr(1) : "xl/" + t;
            }
          },
          [](std::string_view, std::string_view) {});
    }
  }

  // Cells refer to these strings by position, so each si element adds exactly one entry, even an
  // empty one.
  std::vector<std::string> shared;
  if (auto sst = zip.read("xl/sharedStrings.xml")) {
    std::string current;
    int phonetic = 0;
    parsePart(
        *sst, name, "xl/sharedStrings.xml",
        [&](std::string_view local, const char**) {
          if (local == "si") current.clear();
          if (local == "rPh") ++phonetic;
        },
        [&](std::string_view local, std::string_view text) {
          // Rich text splits a string into several t runs, which are joined here: "Wind" and "
          // speed" give "Wind speed". Runs inside rPh are reading aids, not part of the cell's
          // text.
          if (local == "t" && phonetic == 0) current += text;
          if (local == "rPh") --phonetic;
          if (local == "si") shared.push_back(current);
        });
  }

  // Cell styles -> whether they show dates or times.
  std::vector<DateKind> styleKinds;
  if (auto styles = zip.read("xl/styles.xml")) {
    std::map<long long, std::string> codes;
    // xf elements also occur in cellStyleXfs, but a cell's s attribute counts only those within
    // cellXfs. Adding the others would shift every style index.
    bool inCellXfs = false;
    parsePart(
        *styles, name, "xl/styles.xml",
        [&](std::string_view local, const char** a) {
          if (local == "numFmt") {
            auto id = wholeNumber(attr(a, "numFmtId"));
            auto code = attr(a, "formatCode");
            if (id && code) codes[*id] = std::string(*code);
          } else if (local == "cellXfs") {
            inCellXfs = true;
          } else if (local == "xf" && inCellXfs) {
            // A missing or unreadable format id falls back to 0, but the style still gets its
            // entry so that later indexes hold.
            long long id = wholeNumber(attr(a, "numFmtId")).value_or(0);
            auto it = codes.find(id);
            styleKinds.push_back(formatKind(static_cast<int>(id), it == codes.end() ? nullptr : &it->second));
          }
        },
        [&](std::string_view local, std::string_view) {
          if (local == "cellXfs") inCellXfs = false;
        });
  }

  auto sheet = zip.read(sheetPath);
  if (!sheet) throw FileFormatError(fmt::format("{}: the workbook has no worksheet {}", name, sheetPath));
  Grid grid;
  std::uint32_t row = 0, col = 0;
  bool anyRow = false;
  std::string type, value, inlineText;
  std::size_t style = 0;
  parsePart(
      *sheet, name, sheetPath,
      [&](std::string_view local, const char** a) {
        if (local == "row") {
          auto r = wholeNumber(attr(a, "r"));
          // Sheet rows count from 1, the Grid from 0. A row without a usable number follows the
          // previous one: after r="5" (row 4) it becomes row 5, and at the start of the sheet row
          // 0.
          row = (r && *r >= 1 && *r <= kMaxRows) ? static_cast<std::uint32_t>(*r - 1) : (anyRow ? row + 1 : 0);
          anyRow = true;
          col = 0;
        } else if (local == "c") {
          if (auto ref = attr(a, "r")) {
            std::uint32_t c = 0;
            std::size_t i = 0;
            // Column letters are base 26 digits with A as 1: "AB7" gives 1 * 26 + 2 = 28, so
            // column 27. The loop stops once c passes kMaxCols, which prevents overflow, and
            // putCell then drops the cell. Without a reference, col stays where the previous cell
            // left it.
            for (; i < ref->size() && (*ref)[i] >= 'A' && (*ref)[i] <= 'Z' && c <= kMaxCols; ++i)
              c = c * 26 + static_cast<std::uint32_t>((*ref)[i] - 'A' + 1);
            if (i > 0) col = c - 1;
          }
          type = std::string(attr(a, "t").value_or("n"));
          style = static_cast<std::size_t>(std::max(0LL, wholeNumber(attr(a, "s")).value_or(0)));
          // A cell may have no v or t element, and would otherwise inherit the text of the cell
          // before it.
          value.clear();
          inlineText.clear();
        }
      },
      [&](std::string_view local, std::string_view text) {
        if (local == "v") {
          value = text;
        } else if (local == "t") {
          inlineText += text;
        } else if (local == "c") {
          // The cell stays missing for an error value, an empty value, an unparsable number or a
          // shared string index out of range.
          Cell cell;
          if (type == "s") {
            auto idx = wholeNumber(std::string_view(value));
            if (idx && *idx >= 0 && static_cast<std::size_t>(*idx) < shared.size())
              cell = shared[static_cast<std::size_t>(*idx)];
          } else if (type == "inlineStr") {
            cell = inlineText;
          } else if (type == "str" || type == "d") {
            if (!value.empty()) cell = value;
          } else if (type != "e" && !value.empty()) {  // numbers and booleans
            if (auto d = parseNumber(value)) {
              DateKind kind = style < styleKinds.size() ? styleKinds[style] : DateKind::None;
              // The 1904 system starts at 1904-01-01, which is day 1462 when counted from
              // 1899-12-30.
              double days = date1904 ? *d + 1462 : *d;
              if (kind == DateKind::DateTime) {
                Nanos t = dayNumberToNanos(days);
                if (t != kNaT) cell = formatIsoMicros(t);
              } else if (kind == DateKind::Time) {
                // Adding 25569 cancels the subtraction in dayNumberToNanos, so 0.25 becomes
                // 06:00:00.000000. The 1904 shift is left out because this is a duration, not a
                // date.
                Nanos t = dayNumberToNanos(*d + 25569);  // the day fraction (elapsed times may pass 24 h)
                if (t != kNaT) cell = timeOfDayText(t);
              } else {
                cell = *d;
              }
            }
          }
          putCell(grid, row, col, std::move(cell));
          // Moves on so that a following cell without a reference lands in the next column.
          ++col;
        }
      });
  return grid;
}

// ---------------------------------------------------------------------------
// .xls through libfreexl, which reads from a path.

class TempCopy {
 public:
  // Writes the bytes to a new, uniquely named file. The destructor does not run when a constructor
  // throws, so a failed write must close and unlink the file itself.
  explicit TempCopy(const std::string& bytes) {
    char tmpl[] = "/tmp/wakelore-xls-XXXXXX";
    int fd = ::mkstemp(tmpl);
    if (fd < 0) throw WakeloreError("Cannot create a temporary file for the spreadsheet");
    path_ = tmpl;
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n <= 0) {
        ::close(fd);
        ::unlink(path_.c_str());
        throw WakeloreError("Cannot write a temporary file for the spreadsheet");
      }
      // write may accept fewer bytes than asked, so the loop continues from where it stopped.
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }
  ~TempCopy() { ::unlink(path_.c_str()); }
  // A copy would delete the file while the other object still needs it.
  TempCopy(const TempCopy&) = delete;
  TempCopy& operator=(const TempCopy&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

Grid readXls(const FileHandle& handle) {
  const std::string name = displayName(handle);
  // Declared before guard so that it is destroyed after it: the workbook is closed before its
  // temporary file is removed.
  std::unique_ptr<TempCopy> copy;
  std::string path = handle.path;
  if (!handle.isPathReadableDirectly()) {
    copy = std::make_unique<TempCopy>(handle.readAll());
    path = copy->path();
  }
  const void* xls = nullptr;
  int rc = freexl_open(path.c_str(), &xls);
  // Takes the handle before the result is checked, so it is closed on every exit, including the
  // throws below.
  std::unique_ptr<const void, void (*)(const void*)> guard(xls, [](const void* h) {
    if (h) freexl_close(h);
  });
  if (rc != FREEXL_OK || !xls)
    throw FileFormatError(fmt::format("{}: not a readable spreadsheet (error {})", name, rc));
  // Index 0 is the first sheet, the same choice as for .xlsx.
  if (freexl_select_active_worksheet(xls, 0) != FREEXL_OK)
    throw FileFormatError(fmt::format("{}: the workbook has no worksheet", name));
  unsigned int rows = 0;
  unsigned short cols = 0;
  if (freexl_worksheet_dimensions(xls, &rows, &cols) != FREEXL_OK)
    throw FileFormatError(fmt::format("{}: cannot read the worksheet size", name));
  Grid grid;
  for (unsigned int r = 0; r < rows && r < kMaxRows; ++r)
    for (unsigned short c = 0; c < cols; ++c) {
      FreeXL_CellValue v;
      // A cell that cannot be read is left missing rather than failing the whole sheet.
      if (freexl_get_cell_value(xls, r, c, &v) != FREEXL_OK) continue;
      Cell cell;
      switch (v.type) {
        case FREEXL_CELL_INT: cell = static_cast<double>(v.value.int_value); break;
        case FREEXL_CELL_DOUBLE:
          if (std::isfinite(v.value.double_value)) cell = v.value.double_value;  // else an empty cell
          break;
        case FREEXL_CELL_TEXT:
        case FREEXL_CELL_SST_TEXT:
        case FREEXL_CELL_DATE:
        case FREEXL_CELL_DATETIME:
        case FREEXL_CELL_TIME:
          // libfreexl delivers dates and times as text already, so no format lookup is needed
          // here. The text is copied because the handle is closed on return.
          if (v.value.text_value) cell = std::string(v.value.text_value);
          break;
        default: break;
      }
      // Only filled cells are stored, so a fully blank row creates no Grid entry.
      if (!std::holds_alternative<std::monostate>(cell)) putCell(grid, r, c, std::move(cell));
    }
  return grid;
}

// Blank rows above the first stored row are skipped, and an empty grid gives an empty table.
LogTable gridToTable(const Grid& grid) {
  LogTable table;
  if (grid.empty()) return table;
  const std::uint32_t headerRow = grid.begin()->first;
  std::size_t ncols = 0;
  // The widest row sets the column count, so data to the right of the last header cell is kept.
  for (const auto& [r, cells] : grid) ncols = std::max(ncols, cells.size());
  const auto& header = grid.begin()->second;
  const std::uint32_t lastRow = grid.rbegin()->first;
  // Counted by sheet row numbers, so gaps stay as empty rows: with the header in row 2 and the
  // last row 6 there are 4 rows, and sheet row 4 fills slot 1. A header alone gives columns with
  // no rows.
  const std::size_t nrows = lastRow - headerRow;
  table.index.resize(nrows);
  for (std::size_t i = 0; i < nrows; ++i) table.index[i] = static_cast<Nanos>(i);
  for (std::size_t c = 0; c < ncols; ++c) {
    std::string name;
    if (c < header.size()) {
      if (const auto* s = std::get_if<std::string>(&header[c])) name = *s;
      if (const auto* d = std::get_if<double>(&header[c])) {
        char buf[32];
        // Writes the shortest text that reads back as the same number, so a numeric header 10.0 is
        // named "10".
        auto r = std::to_chars(buf, buf + sizeof buf, *d);
        name.assign(buf, r.ptr);
      }
    }
    if (name.empty()) name = fmt::format("Unnamed: {}", c);
    // One text cell below the header makes the whole column text, with its numbers written out, so
    // 12.5 next to "n/a" becomes "12.5". A column without any text is numeric, and its missing
    // cells are NaN.
    bool anyText = false;
    for (auto it = std::next(grid.begin()); it != grid.end() && !anyText; ++it)
      anyText = c < it->second.size() && std::holds_alternative<std::string>(it->second[c]);
    if (anyText) {
      TextData v(nrows);
      for (auto it = std::next(grid.begin()); it != grid.end(); ++it) {
        if (c >= it->second.size()) continue;
        auto& slot = v[it->first - headerRow - 1];
        if (const auto* s = std::get_if<std::string>(&it->second[c])) slot = *s;
        if (const auto* d = std::get_if<double>(&it->second[c])) {
          char buf[32];
          auto r = std::to_chars(buf, buf + sizeof buf, *d);
          slot = std::string(buf, r.ptr);
        }
      }
      table.columns.emplace_back(std::move(name), std::move(v));
    } else {
      NumericData v(nrows, kNaN);
      for (auto it = std::next(grid.begin()); it != grid.end(); ++it)
        if (c < it->second.size())
          if (const auto* d = std::get_if<double>(&it->second[c])) v[it->first - headerRow - 1] = *d;
      table.columns.emplace_back(std::move(name), std::move(v));
    }
  }
  return table;
}

}  // namespace

// The content decides, not the file name. Any ZIP archive goes to readXlsx, which throws if it
// finds no worksheet; input too short for either signature is rejected here.
LogTable readSpreadsheet(const FileHandle& handle) {
  std::string head = handle.getHandle()->readUpTo(8);
  if (head.starts_with("PK")) return gridToTable(readXlsx(handle));
  if (head.starts_with("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1")) return gridToTable(readXls(handle));
  throw FileFormatError(fmt::format("{}: not a spreadsheet workbook", displayName(handle)));
}

LogTable readExcel(const FileHandle& handle, ParseContext* context, const ParseOptions& options) {
  LogTable table = readSpreadsheet(handle);
  // Header cells may repeat, so names are made distinct before the steps below look columns up by
  // name.
  resolveDuplicateNames(table);
  ParseDateTimeArgs args;
  args.context = context;
  args.handle = &handle;
  parseDateTime(table, options, args);
  // gridToTable keeps header text exactly as typed, so surrounding spaces are trimmed here for the
  // mapping.
  applyMapping(table, csvgeneric::colNameMapping(), {.trimColumnNames = true}, context, &handle);
  // Runs last, on the columns as the mapping leaves them.
  geo::sanitizeLatLon(table);
  return table;
}

}  // namespace wakelore
