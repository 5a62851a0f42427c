#pragma once
// The delimited-text table parser behind every CSV-like reader.
//
// The whole content is parsed before any column type is decided: a column is
// numeric when every non-missing value in it parses as a number with the chosen
// decimal mark, otherwise it holds text. Numbers are parsed straight from the
// bytes; text values are only materialised (in a second pass over the kept row
// offsets) for the columns that turned out to be text.
//
// The result is a LogTable indexed by row number (0, 1, 2, ...): readers then
// date it. Row labels (see IndexCol) are not kept.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wakelore/core/errors.h"
#include "wakelore/core/logtable.h"

namespace wakelore {

enum class TextEncoding { Utf8, Latin1 };

// "utf8"/"utf-8" or "latin1"/"latin-1"/"iso-8859-1" (any case); nothing otherwise.
std::optional<TextEncoding> encodingFromName(std::string_view name);
const char* encodingName(TextEncoding e);

// What the first data rows' field count means when it is one more than the header's.
struct IndexCol {
  enum Kind {
    Auto,   // the first field of each row is a row label, unless the extra field is
            // only a trailing separator (the last field is empty in every row), in
            // which case that empty field is ignored
    Never,  // never: rows with more fields than the header are dropped
    Named,  // the column `name` labels the rows and is removed from the columns
  } kind = Auto;
  std::string name;
};

struct CsvReadOptions {
  // Absent options are filled by the reading operations (sniffed or defaulted).
  std::optional<char> sep;                 // field separator (default ",")
  std::optional<char> decimal;             // "." (default) or ","
  std::optional<TextEncoding> encoding;    // default UTF-8
  std::optional<std::size_t> skiprows;     // leading lines to skip (raw lines)
  bool header = true;                      // false: the file has no header row
  std::optional<std::vector<std::string>> names;   // column names to use
  std::optional<std::vector<std::string>> usecols; // columns to keep, in file order
  IndexCol indexCol;
  char quotechar = '"';                    // '\0': no quoting
  bool skipinitialspace = false;           // drop blanks after separators
  std::optional<char> comment;             // rest of the line after it is ignored
  std::optional<std::size_t> nrows;        // at most this many data rows (0: header only)

  // Consumed by readCSV itself.
  bool allowSubprocess = false;
  bool verbose = true;
  bool renameAscii = true;
  std::optional<std::size_t> maxCols;
};

// A strict-pass failure (unterminated quote, undecodable bytes); the tolerant
// pass accepts what this rejects.
class CsvParseError : public FileFormatError {
 public:
  using FileFormatError::FileFormatError;
};

// The bytes as UTF-8 text in the given encoding (a UTF-8 byte-order mark is
// removed). Bytes that are not valid UTF-8 fail with CsvParseError naming
// `sourceName` and the line, or, with replaceInvalid, each becomes U+FFFD.
std::string decodeToUtf8(std::string_view bytes, TextEncoding encoding, bool replaceInvalid,
                         std::string_view sourceName);
// Length of the valid UTF-8 sequence starting at s[i], or 0 when none starts there.
std::size_t utf8SequenceLength(std::string_view s, std::size_t i);

// The NA markers that read as missing, besides the empty field.
bool isNaMarker(std::string_view field);

// Parses one number with the given decimal mark: optional surrounding blanks, an
// optional sign, digits with at most one decimal mark, an optional exponent,
// "inf"/"nan" spellings. A value that is not finite ("inf", "NaN", "1e999")
// is a missing reading: NaN. Nothing for anything else.
std::optional<double> parseNumber(std::string_view text, char decimal = '.');

// Parses delimited text held in memory. `sourceName` names the input in messages.
// strict (tolerant == false): an unterminated quoted field or bytes that are not
// valid in the encoding fail with CsvParseError. tolerant: an unterminated quote
// runs to the end of the content, undecodable bytes become U+FFFD.
// Rows with more fields than there are columns are dropped with a warning on
// standard error; shorter rows are padded with missing values.
LogTable parseDelimitedText(std::string_view content, const CsvReadOptions& opts, std::string_view sourceName,
                            bool tolerant = false);

// The same over a file read by mapping it into memory (pages already parsed are
// handed back to the system while parsing, so the file adds little to peak memory).
LogTable parseDelimitedFile(const std::string& path, const CsvReadOptions& opts, std::string_view sourceName,
                            bool tolerant = false);

// Makes repeated names unique in order: a name seen before (in the header or
// made here) gets the first suffix ".1", ".2", ... that is not taken yet.
// Names that come later are not reserved: "x,x,x.1" gives x, x.1, x.1.1.
void makeNamesUnique(std::vector<std::string>& names);

// Decides each column's type: numeric when every non-missing value parses as a
// number (with `decimal`), else text. Used by readers that split lines themselves.
Column columnFromTexts(std::string name, TextData values, char decimal = '.');

}  // namespace wakelore
