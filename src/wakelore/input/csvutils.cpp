/*
 * Reads delimited text into a LogTable and normalises the columns of such tables.
 * readCSVAutoFormat sniffs the format to fill options left unset and hands over to readCSV, which
 * parses strictly and repeats tolerantly only after a CsvParseError. applyMapping is a separate
 * step on a finished table: it converts text columns, renames and scales them through a
 * ColumnMapping, and ends in resolveDuplicateNames because renaming can give several columns the
 * same name. Throughout, a missing number is NaN and a missing text is an optional without a
 * value.
 */
#include "wakelore/input/csvutils.h"

#include <algorithm>
#include <chrono>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "wakelore/core/errors.h"
#include "wakelore/core/messages.h"
#include "wakelore/core/numfmt.h"
#include "wakelore/input/handles.h"
#include "wakelore/input/sniff.h"
#include "wakelore/input/parse_context.h"

namespace wakelore {

namespace {

std::string displayName(const FileHandle& handle) {
  auto n = handle.getName();
  return n ? *n : handle.path;
}

// JSON quoting keeps an invisible separator readable in the log: a tab is shown as "\t" in quotes.
std::string jsonChar(char c) { return nlohmann::json(std::string(1, c)).dump(); }

}  // namespace

// Derived types must be tested before their bases: a CsvParseError is also a FileFormatError, so
// the reverse order would report the base name.
std::string errorTypeName(const std::exception& e) {
  if (dynamic_cast<const CsvParseError*>(&e)) return "CsvParseError";
  if (dynamic_cast<const FileTypeNotSupportedException*>(&e)) return "FileTypeNotSupportedException";
  if (dynamic_cast<const FileFormatError*>(&e)) return "FileFormatError";
  if (dynamic_cast<const WakeloreError*>(&e)) return "WakeloreError";
  if (dynamic_cast<const std::invalid_argument*>(&e)) return "ValueError";
  return "Error";
}

// Sniffed values only fill options the caller left unset. A failed detection is logged, not fatal:
// the options stay as given and readCSV falls back to its own handling of a missing separator.
LogTable readCSVAutoFormat(const FileHandle& handle, CsvReadOptions options) {
  try {
    CsvFormat f = detectCsvFormat(*handle.getHandle(options.allowSubprocess));
    message(fmt::format("Detected CSV with sep={}, decimal={}, encoding={}, skipLines={}", jsonChar(f.sep),
                        jsonChar(f.decimal), f.encoding, f.skipLines));
    if (!options.sep) options.sep = f.sep;
    if (!options.decimal) options.decimal = f.decimal;
    if (!options.skiprows) options.skiprows = f.skipLines;
    if (!options.encoding) options.encoding = encodingFromName(f.encoding);
  } catch (const std::exception& e) {
    // Must come first in this handler, so that running out of memory is not logged as a mere
    // detection failure.
    rethrowIfOutOfMemory();
    message(fmt::format("Could not detect the CSV format of {}: {}: {}", displayName(handle), errorTypeName(e),
                        excerpt(e.what())));
  }
  return readCSV(handle, std::move(options));
}

// Takes the options by value because it fills in the separator, and the parse lambda reads that
// same copy by reference on both attempts.
LogTable readCSV(const FileHandle& handle, CsvReadOptions options) {
  const bool verbose = options.verbose;
  const bool renameAscii = options.renameAscii;
  const std::string name = displayName(handle);
  if (!options.sep) {
    try {
      options.sep = detectCsvFormat(*handle.getHandle(options.allowSubprocess)).sep;
    } catch (const WakeloreError&) {
      options.sep = ',';  // nothing to sniff: the parse reports the empty content
    }
  }
  const auto start = std::chrono::steady_clock::now();
  std::optional<std::string> content;  // kept for the retry when it had to be read
  // The bounded route comes first and ignores `tolerant`, since it always replaces undecodable
  // bytes. A directly readable path is parsed from the file, and other handles are read into
  // memory once.
  auto parse = [&](bool tolerant) {
    if (options.maxCols) return readCSVMaxCols(handle, *options.maxCols, options);
    if (handle.isPathReadableDirectly()) return parseDelimitedFile(handle.path, options, name, tolerant);
    if (!content) content = handle.getHandle(options.allowSubprocess)->readAll();
    return parseDelimitedText(*content, options, name, tolerant);
  };
  LogTable table;
  try {
    table = parse(false);
  } catch (const CsvParseError& e) {
    // Only CsvParseError earns a second attempt; other errors, and a failure of the tolerant pass
    // itself, reach the caller.
    message(fmt::format("Parsing again with the tolerant parser after {}: {}", errorTypeName(e), excerpt(e.what())));
    table = parse(true);
  }
  if (verbose) {
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    message(fmt::format("Read {} rows x {} columns in {:.3f} sec", table.rows(), table.cols(), secs));
  }
  if (renameAscii) renameColumnsAscii(table, verbose);
  return table;
}

// Splits each line into at most maxCols fields, the last one taking the rest of the line with its
// separators. Of the options, only sep, encoding and allowSubprocess are consulted. Lines are cut
// before quotes are looked at, so a quoted field cannot span lines, and a blank line still makes a
// row.
LogTable readCSVMaxCols(const FileHandle& handle, std::size_t maxCols, const CsvReadOptions& options) {
  const char sep = options.sep.value_or(',');
  const std::string raw = handle.getHandle(options.allowSubprocess)->readAll();
  const std::string text = decodeToUtf8(raw, options.encoding.value_or(TextEncoding::Utf8), true, displayName(handle));
  if (maxCols == 0) maxCols = 1;

  // Lines end at LF, CR LF or CR; nothing follows the last line end.
  std::vector<std::string_view> lines;
  {
    std::size_t i = 0;
    while (i < text.size()) {
      std::size_t j = text.find_first_of("\r\n", i);
      if (j == std::string::npos) {
        lines.push_back(std::string_view(text).substr(i));
        break;
      }
      lines.push_back(std::string_view(text).substr(i, j - i));
      i = j + 1;
      // CR LF counts as one line end; otherwise each such pair would add an empty row.
      if (text[j] == '\r' && i < text.size() && text[i] == '\n') ++i;
    }
  }
  // Also protects the `lines.size() - 1` below, which would wrap around for empty content.
  if (lines.empty()) throw FileFormatError(fmt::format("{}: Expected header line", displayName(handle)));

  auto header = splitBoundedLine(lines[0], sep, maxCols);
  std::vector<TextData> cols(header.size(), TextData(lines.size() - 1));
  for (std::size_t r = 1; r < lines.size(); ++r) {
    auto fields = splitBoundedLine(lines[r], sep, maxCols);
    // Fields beyond the header's count are ignored, and cells a short row does not reach stay
    // missing.
    for (std::size_t c = 0; c < fields.size() && c < cols.size(); ++c) cols[c][r - 1] = std::move(fields[c]);
  }
  LogTable table;
  table.index.resize(lines.size() - 1);
  for (std::size_t r = 0; r < table.index.size(); ++r) table.index[r] = static_cast<Nanos>(r);
  for (std::size_t c = 0; c < header.size(); ++c)
    table.columns.push_back(columnFromTexts(std::move(header[c]), std::move(cols[c])));
  return table;
}

// With maxFields 3, "a,b,c,d" gives "a", "b" and "c,d". Quotes are interpreted only in the fields
// before the last possible one; that remainder is copied raw. A trailing separator yields a final
// empty field, and maxFields 0 or 1 returns the whole line as one field.
std::vector<std::string> splitBoundedLine(std::string_view line, char sep, std::size_t maxFields) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (out.size() + 1 < maxFields) {
    std::string field;
    // A doubled quote inside quotes stands for one quote. For example, "a,b"x followed by a
    // separator becomes a,bx. Without a closing quote the field runs to the end of the line.
    if (i < line.size() && line[i] == '"') {
      std::size_t j = i + 1;
      while (j < line.size()) {
        if (line[j] != '"') {
          field += line[j++];
        } else if (j + 1 < line.size() && line[j + 1] == '"') {
          field += '"';
          j += 2;
        } else {
          ++j;
          break;
        }
      }
      i = j;  // text between the closing quote and the separator stays in the field
    }
    std::size_t k = line.find(sep, i);
    if (k == std::string_view::npos) {
      field.append(line.substr(std::min(i, line.size())));
      out.push_back(std::move(field));
      return out;
    }
    field.append(line.substr(i, k - i));
    out.push_back(std::move(field));
    i = k + 1;
  }
  out.emplace_back(line.substr(std::min(i, line.size())));
  return out;
}

void renameColumnsAscii(LogTable& table, bool verbose) {
  for (auto& col : table.columns) {
    const std::string& old = col.name;
    if (std::all_of(old.begin(), old.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) continue;
    std::string ascii;
    for (std::size_t i = 0; i < old.size();) {
      if (static_cast<unsigned char>(old[i]) < 0x80) {
        ascii += old[i++];
        continue;
      }
      ascii += '?';
      std::size_t n = utf8SequenceLength(old, i);
      // A byte that starts no valid sequence is skipped alone, so the loop always advances.
      i += n ? n : 1;
    }
    // `old` refers to col.name itself, so the warning has to be issued before the assignment below
    // overwrites it.
    if (verbose) warn("Warning: renaming non-ascii column '{}' to '{}'", excerpt(old), excerpt(ascii));
    col.name = std::move(ascii);
  }
}

ColumnMapping::ColumnMapping(std::initializer_list<ColumnMapEntry> entries) {
  for (const auto& e : entries) add(e);
}

ColumnMapping::ColumnMapping(std::vector<ColumnMapEntry> entries) {
  for (auto& e : entries) add(std::move(e));
}

// Sources are unique regardless of ASCII case: a later entry replaces the earlier one in place, so
// the last one wins but keeps the first one's position.
void ColumnMapping::add(ColumnMapEntry entry) {
  std::string key = asciiLower(entry.source);
  for (auto& e : entries_)
    if (asciiLower(e.source) == key) {
      e = std::move(entry);
      return;
    }
  entries_.push_back(std::move(entry));
}

// Blanks around the looked-up name and ASCII case are ignored, so " LAT " finds "lat". The result
// points into entries_ and should not be held across a later add. Null means no match.
const ColumnMapEntry* ColumnMapping::find(std::string_view columnName) const {
  std::string key = asciiLower(trimSpace(columnName));
  for (const auto& e : entries_)
    if (e.source.size() == key.size() && asciiLower(e.source) == key) return &e;
  return nullptr;
}

namespace {

// Text values as numbers: strict fails on the first value that is not a
// number; otherwise such values become missing.
NumericData textToNumbers(const TextData& values, bool strict, const std::string& column) {
  NumericData out;
  out.reserve(values.size());
  for (std::size_t r = 0; r < values.size(); ++r) {
    const auto& v = values[r];
    // Missing values are set aside before parsing, so they never trigger the strict failure.
    if (!v || trimSpace(*v).empty() || isNaMarker(*v)) {
      out.push_back(kNaN);
      continue;
    }
    auto d = parseNumber(*v, '.');
    if (!d && strict)
      throw FileFormatError(fmt::format(
          "Values in the '{}' column cannot be parsed as numbers, but this column is required; make sure a point "
          "(.) is used as the decimal separator (ValueError: Unable to parse string \"{}\" at position {})",
          column, *v, r));
    out.push_back(d ? *d : kNaN);
  }
  return out;
}

}  // namespace

// Returns false and leaves the column untouched when no value is a number. One number is enough to
// convert: "1", "x" becomes 1, NaN. With zero rows the column becomes numeric. In strict mode the
// first unparsable value throws instead.
bool convertTextColumn(Column& col, const ColumnMapEntry* mapped, std::size_t rows, bool strict) {
  NumericData nums = textToNumbers(col.texts(), strict, col.name);
  if (rows > 0 && std::all_of(nums.begin(), nums.end(), [](double d) { return std::isnan(d); })) return false;
  col = Column(col.name, std::move(nums));
  warn("Warning: converted non-numeric column '{}'/'{}' to numeric", excerpt(col.name), mapped ? mapped->target : "-");
  return true;
}

void applyMapping(LogTable& table, const ColumnMapping& mapping, const ApplyMappingOptions& options,
                  ParseContext* context, const FileHandle* handle) {
  auto record = [&](const std::string& source, const std::string& target, std::optional<double> factor) {
    if (context) context->addColumnNameMapping(source, target, factor, handle);
  };
  std::vector<bool> dropped(table.columns.size(), false);
  for (std::size_t i = 0; i < table.columns.size(); ++i) {
    Column& col = table.columns[i];
    // A copy, because col.name may be overwritten below while the original name is still needed
    // for the record.
    const std::string source = col.name;
    const ColumnMapEntry* m = mapping.find(source);
    // Positions are required: a value that is not a number fails the read.
    const bool required = m ? (m->target == "Lat" || m->target == "Lon") : (source == "Lat" || source == "Lon");
    if (options.dropNonNumeric && col.isText() && !convertTextColumn(col, m, table.rows(), required)) {
      dropped[i] = true;
      warn("Warning: dropped non-numeric column '{}'/'{}' (not convertible)", excerpt(source), m ? m->target : "-");
      continue;
    }
    if (m) {
      if (m->target != source) col.name = m->target;
      // Text columns can still be present here when dropNonNumeric is off; they are renamed but
      // not scaled.
      if (m->factor != 1.0 && col.isNumeric())
        for (double& v : col.numbers()) v *= m->factor;
      record(source, m->target, m->factor);
    } else if (options.trimColumnNames && trimSpace(source).size() != source.size()) {
      col.name = std::string(trimSpace(source));
      record(source, col.name, std::nullopt);
    } else if (options.dropUnmapped) {
      dropped[i] = true;
    } else {
      record(source, source, std::nullopt);
    }
  }
  // Closes the gaps while keeping the column order. The `k != i` test avoids moving a column onto
  // itself, which could empty it.
  std::size_t k = 0;
  for (std::size_t i = 0; i < table.columns.size(); ++i)
    if (!dropped[i]) {
      if (k != i) table.columns[k] = std::move(table.columns[i]);
      ++k;
    }
  table.columns.resize(k);
  // Runs last, on the final names, so two sources mapped to one target end up as a single column.
  resolveDuplicateNames(table);
}

namespace {

// One column from the columns of a group, taking for each row the first
// value present from left to right; text when any of them is text.
Column mergeColumns(const std::string& name, const std::vector<const Column*>& group, std::size_t rows) {
  const bool anyText = std::any_of(group.begin(), group.end(), [](const Column* c) { return c->isText(); });
  if (!anyText) {
    NumericData out(rows, kNaN);
    for (std::size_t r = 0; r < rows; ++r)
      for (const Column* c : group)
        if (!std::isnan(c->numbers()[r])) {
          out[r] = c->numbers()[r];
          break;
        }
    return Column(name, std::move(out));
  }
  TextData out(rows);
  for (std::size_t r = 0; r < rows; ++r)
    for (const Column* c : group) {
      if (c->isText() && c->texts()[r]) {
        out[r] = c->texts()[r];
        break;
      }
      if (c->isNumeric() && !std::isnan(c->numbers()[r])) {
        // In a text result, numbers are written out as text so that both kinds can share one
        // column.
        out[r] = formatShortest(c->numbers()[r]);
        break;
      }
    }
  return Column(name, std::move(out));
}

}  // namespace

// Merged columns move to the end: A, B, A becomes B, A. Within a group, the table's column order
// decides which value takes precedence.
void resolveDuplicateNames(LogTable& table) {
  // The columns of each name, the names in order of first appearance.
  std::unordered_map<std::string, std::size_t> groupOf;
  std::vector<std::vector<const Column*>> groups;
  for (const auto& c : table.columns) {
    auto [it, added] = groupOf.try_emplace(c.name, groups.size());
    if (added) groups.emplace_back();
    groups[it->second].push_back(&c);
  }
  if (groups.size() == table.columns.size()) return;

  std::vector<Column> merged;
  for (const auto& group : groups) {
    if (group.size() < 2) continue;
    const std::string& name = group.front()->name;
    message(fmt::format("Merging duplicate column name: {}", name));
    merged.push_back(mergeColumns(name, group, table.rows()));
  }
  // The groups hold pointers into table.columns, so all merging must be finished before this erase
  // shifts the elements. From here on only the group sizes are used.
  std::erase_if(table.columns, [&](const Column& c) { return groups[groupOf.at(c.name)].size() > 1; });
  for (auto& c : merged) table.columns.push_back(std::move(c));
}

// Looks only at the start and end of the name, ignoring ASCII case: "Longitude" and "GPS_Lat"
// match, and so does "latency".
bool isLatLonColumn(std::string_view name) {
  std::string l = asciiLower(name);
  std::string_view v = l;
  return v.starts_with("lat") || v.starts_with("lon") || v.ends_with("lat") || v.ends_with("lon");
}

}  // namespace wakelore
