#pragma once
// Delimited-text reading for every CSV-like reader: the read with format
// sniffing and a tolerant retry, ASCII column names, and the mapping of a
// reader's source columns onto the metric vocabulary.
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wakelore/core/logtable.h"
#include "wakelore/input/csvparse.h"

namespace wakelore {

class FileHandle;
class ParseContext;

// Reads the handle's content with the format (separator, decimal mark,
// leading lines, encoding) sniffed from its first lines; options the caller
// set win over the sniffed ones. Prints what was detected.
LogTable readCSVAutoFormat(const FileHandle& handle, CsvReadOptions options = {});

// Reads the handle's content as a table (separator sniffed when not given).
// A strict parse failure is retried once with the tolerant parser.
LogTable readCSV(const FileHandle& handle, CsvReadOptions options = {});

// Splits every line into at most `maxCols` fields (splitBoundedLine), for files
// whose last column is free text. Uses options.sep (default ",") and
// options.encoding (default UTF-8; undecodable bytes become U+FFFD). Short rows
// are padded.
LogTable readCSVMaxCols(const FileHandle& handle, std::size_t maxCols, const CsvReadOptions& options = {});

// Splits one line at `sep` into at most `maxFields` fields (at least one). A
// field that starts with a double quote runs to its closing quote, separators
// inside included, and loses its quotes ("" inside stands for one quote), as in
// the CSV reader. The last field allowed keeps the rest of the line as written,
// quotes and separators included.
std::vector<std::string> splitBoundedLine(std::string_view line, char sep, std::size_t maxFields);

// Replaces every non-ASCII character (code point) of the column names by "?".
void renameColumnsAscii(LogTable& table, bool verbose = true);

// A reader's source-name mapping: each entry maps a source column name
// (matched case-insensitively against the trimmed column name) to a metric and
// a factor that converts it to canonical units.
struct ColumnMapEntry {
  std::string source;
  std::string target;
  double factor = 1.0;
};

class ColumnMapping {
 public:
  ColumnMapping() = default;
  ColumnMapping(std::initializer_list<ColumnMapEntry> entries);
  explicit ColumnMapping(std::vector<ColumnMapEntry> entries);

  // Adds or replaces the entry for this source name.
  void add(ColumnMapEntry entry);
  // The entry for a column name (lower-cased and trimmed before the look-up), or nullptr.
  const ColumnMapEntry* find(std::string_view columnName) const;
  const std::vector<ColumnMapEntry>& entries() const { return entries_; }

 private:
  std::vector<ColumnMapEntry> entries_;
};

struct ApplyMappingOptions {
  bool dropUnmapped = false;
  bool dropNonNumeric = true;
  bool trimColumnNames = false;
};

// Makes a text column numeric: values that are not numbers become missing, and
// "Warning: converted non-numeric column '{source}'/'{target or -}' to numeric"
// is printed. With `strict`, one value that is not a number fails the read
// instead. When the table has rows and no value converts, the column is left as
// it is and false is returned (a real text column, which the caller drops or keeps).
bool convertTextColumn(Column& col, const ColumnMapEntry* mapped, std::size_t rows, bool strict);

// Renames mapped columns to their metric, scales them, makes text columns
// numeric (a required Lat/Lon column that is not numeric fails the read), drops
// what the options say and merges columns that end up with the same name.
// With a context, every kept column's origin (source name, factor, file) is recorded.
void applyMapping(LogTable& table, const ColumnMapping& mapping, const ApplyMappingOptions& options = {},
                  ParseContext* context = nullptr, const FileHandle* handle = nullptr);

// Merges every group of same-named columns into one (the first non-missing
// value of each row, left to right), appended at the end of the table. Groups
// are appended in the order of their first column.
void resolveDuplicateNames(LogTable& table);

// Whether the lower-case name starts or ends with "lat" or "lon".
bool isLatLonColumn(std::string_view name);

// The class name shown for an error in messages.
std::string errorTypeName(const std::exception& e);

}  // namespace wakelore
