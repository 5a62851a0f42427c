#include "wakelore/input/polarmatrix.h"

#include <cmath>

#include "wakelore/input/csvparse.h"
#include "wakelore/input/sniff.h"

namespace wakelore {

namespace {

constexpr std::size_t kMaxTitleLines = 2;
constexpr double kMaxWindSpeed = 100;  // knots; a header beyond it is no polar

struct Line {
  std::string_view text;  // without its line end
  std::size_t number;     // 1-based
  bool ended;             // followed by a line end
};

// Lines ending in CR, LF or CRLF.
std::vector<Line> splitLines(std::string_view text) {
  std::vector<Line> out;
  std::size_t start = 0, number = 1;
  while (start < text.size()) {
    std::size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) {
      out.push_back({text.substr(start), number, false});
      break;
    }
    out.push_back({text.substr(start, end - start), number++, true});
    start = end + (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n' ? 2 : 1);
  }
  return out;
}

// Tab, semicolon or comma when the header holds one (in that order); runs of
// blanks otherwise.
char separatorOf(std::string_view header) {
  for (char c : {'\t', ';', ','})
    if (header.find(c) != std::string_view::npos) return c;
  return ' ';
}

std::string_view unquote(std::string_view cell) {
  cell = trimSpace(cell);
  if (cell.size() >= 2 && cell.front() == '"' && cell.back() == '"') cell = trimSpace(cell.substr(1, cell.size() - 2));
  return cell;
}

// Cells of one line, trimmed, trailing empty cells dropped (trailing separators
// are common). Blank-separated lines treat any run of blanks or tabs as one.
std::vector<std::string_view> cellsOf(std::string_view line, char sep) {
  std::vector<std::string_view> cells;
  if (sep == ' ') {
    std::size_t i = 0;
    while (i < line.size()) {
      i = line.find_first_not_of(" \t", i);
      if (i == std::string_view::npos) break;
      std::size_t j = line.find_first_of(" \t", i);
      if (j == std::string_view::npos) j = line.size();
      cells.push_back(unquote(line.substr(i, j - i)));
      i = j;
    }
    return cells;
  }
  std::size_t i = 0;
  while (true) {
    std::size_t j = line.find(sep, i);
    cells.push_back(unquote(line.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i)));
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  while (!cells.empty() && cells.back().empty()) cells.pop_back();
  return cells;
}

// A finite number; a comma may be the decimal mark unless it separates cells.
std::optional<double> cellNumber(std::string_view cell, char sep) {
  std::optional<double> v = parseNumber(cell, '.');
  if (!v && sep != ',') v = parseNumber(cell, ',');
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return v;
}

bool isCornerCell(std::string_view cell) {
  const std::string lower = asciiLower(cell);
  return lower == "twa\\tws" || lower == "twa/tws" || lower == "twa";
}

std::optional<std::vector<double>> headerSpeeds(std::string_view line, char sep) {
  std::vector<std::string_view> cells = cellsOf(line, sep);
  if (cells.size() < 2 || !isCornerCell(cells.front())) return std::nullopt;
  std::vector<double> tws;
  for (std::size_t i = 1; i < cells.size(); ++i) {
    std::optional<double> v = cellNumber(cells[i], sep);
    if (!v || *v < 0 || *v > kMaxWindSpeed) return std::nullopt;
    tws.push_back(*v);
  }
  return tws;
}

bool isHeaderLine(std::string_view line) { return headerSpeeds(line, separatorOf(line)).has_value(); }

// An angle from 0 to 180 followed by at most `width` boat speeds (empty cells
// are missing speeds, at least one is given).
std::optional<PolarMatrixRow> dataRow(const Line& line, char sep, std::size_t width) {
  std::vector<std::string_view> cells = cellsOf(line.text, sep);
  if (cells.size() < 2 || cells.size() > width + 1) return std::nullopt;
  std::optional<double> twa = cellNumber(cells.front(), sep);
  if (!twa || *twa < 0 || *twa > 180) return std::nullopt;
  PolarMatrixRow row{*twa, std::vector<double>(width, std::nan("")), line.number};
  bool any = false;
  for (std::size_t i = 1; i < cells.size(); ++i) {
    if (cells[i].empty()) continue;
    std::optional<double> v = cellNumber(cells[i], sep);
    if (!v || *v < 0) return std::nullopt;
    row.speeds[i - 1] = *v;
    any = true;
  }
  if (!any) return std::nullopt;
  return row;
}

bool isBlank(const Line& l) { return trimSpace(l.text).empty(); }

// Index of the header line: the first non-blank line, or one after at most two titles.
std::optional<std::size_t> findHeader(const std::vector<Line>& lines) {
  std::size_t titles = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (isBlank(lines[i])) continue;
    if (isHeaderLine(lines[i].text)) return i;
    if (++titles > kMaxTitleLines) break;
  }
  return std::nullopt;
}

}  // namespace

std::optional<PolarMatrix> scanPolarMatrix(std::string_view text, bool lastLineMayBeCut) {
  const std::vector<Line> lines = splitLines(text);
  const std::optional<std::size_t> headerAt = findHeader(lines);
  if (!headerAt) return std::nullopt;
  const Line& header = lines[*headerAt];
  const char sep = separatorOf(header.text);
  PolarMatrix m;
  m.tws = *headerSpeeds(header.text, sep);
  m.headerLine = header.number;
  for (std::size_t i = *headerAt + 1; i < lines.size(); ++i) {
    if (isBlank(lines[i])) continue;
    std::optional<PolarMatrixRow> row = dataRow(lines[i], sep, m.tws.size());
    if (row) {
      m.rows.push_back(std::move(*row));
      continue;
    }
    if (!(lastLineMayBeCut && !lines[i].ended)) m.restLine = lines[i].number;
    break;
  }
  if (m.rows.empty()) return std::nullopt;
  return m;
}

bool looksLikePolarMatrix(std::string_view header) {
  const std::optional<PolarMatrix> m = scanPolarMatrix(header, true);
  if (!m) return false;
  if (m->restLine == 0) return true;
  // Text after the table passes only as the title and header of a further table.
  const std::vector<Line> lines = splitLines(header);
  std::size_t seen = 0;
  for (std::size_t i = m->restLine - 1; i < lines.size(); ++i) {
    if (isBlank(lines[i])) continue;
    if (isHeaderLine(lines[i].text)) return true;
    if (++seen > kMaxTitleLines) return false;
    if (!lines[i].ended) return true;  // cut off before a header could show
  }
  return true;
}

}  // namespace wakelore
