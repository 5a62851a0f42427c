#pragma once
// Delimited-text sniffing: separator, decimal mark, leading lines to skip and
// text encoding of a file's first lines; and the search for a table's time
// columns. Shared by type detection and every delimited-text reader.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "wakelore/core/logtable.h"

namespace wakelore {

class InputStream;

// ---- text helpers

// Strict UTF-8 (no overlong forms, surrogates or code points above U+10FFFF;
// a sequence cut at the end is invalid).
bool isValidUtf8(std::string_view bytes);
// Every byte as the code point of the same value, encoded as UTF-8.
std::string latin1ToUtf8(std::string_view bytes);
// The bytes as UTF-8 text: unchanged when valid, else read as Latin-1.
// `encoding` receives "utf8" or "latin1" when given.
std::string decodeText(std::string_view bytes, std::string* encoding = nullptr);
// Splits at LF; each piece keeps everything but the LF (so a CR stays), and
// the text after the last LF is the last piece (empty after a final LF).
std::vector<std::string_view> splitAtLf(std::string_view text);
// Splits after each `lineEnd` character, keeping it; no empty piece after a
// final line end.
std::vector<std::string_view> splitLinesKeepEnds(std::string_view text, char lineEnd = '\n');
// The character that ends the lines of a text: LF (also for CR LF), or CR
// when the text holds CRs and no LF (old spreadsheet exports end lines so).
char lineEndOf(std::string_view text);
std::string_view trimSpace(std::string_view s);
std::string asciiLower(std::string_view s);

// ---- sniffing

inline constexpr std::string_view kDefaultCsvSeparators = ";,\t";

// The candidate that occurs most often over all lines (the earlier candidate
// on a tie; the first candidate when none occurs).
char detectCsvSep(std::span<const std::string_view> lines, std::string_view candidates = kDefaultCsvSeparators);
char detectCsvSep(std::string_view text, std::string_view candidates = kDefaultCsvSeparators);
// "," when some line has more commas than points and at least 0.3 commas per field; else ".".
char detectCsvDecimal(std::span<const std::string_view> lines, char sep);
// Leading lines before the first line whose field count is near the most common count.
std::size_t detectCsvSkipLines(std::span<const std::string_view> lines, char sep);

struct CsvFormat {
  char sep = ',';
  char decimal = '.';
  std::size_t skipLines = 0;
  std::string encoding = "utf8";  // "utf8" or "latin1"
};

struct CsvFormatOptions {
  std::optional<char> sep;
  std::string_view candidates = kDefaultCsvSeparators;
  std::optional<std::size_t> skipLines;
  std::optional<char> decimal;
};

inline constexpr std::size_t kSniffLines = 20;

// Sniffs over the first 20 lines (each with its line end). Throws
// WakeloreError("Expected lines") when there is none.
CsvFormat detectCsvFormat(std::span<const std::string_view> byteLines, const CsvFormatOptions& options = {});
// Reads the first 20 lines (of any line end style) from the stream and sniffs them.
CsvFormat detectCsvFormat(InputStream& stream, const CsvFormatOptions& options = {});

// ---- time columns

struct TimeColumns {
  std::optional<std::string> format;  // "seconds", "milliseconds", "datetime", "string", "excel"
  std::vector<std::string> columns;   // the time column(s), date first when there are two
};

// Finds the columns that hold a row's time (first rule that matches wins):
// SecondsSince1970, ISODateTimeUTC, a numeric column of plausible epoch
// seconds or milliseconds, date and time name pairs, a date-time name, a
// numeric column of plausible spreadsheet day numbers, a date or time name.
TimeColumns detectTimeColumns(const LogTable& table, const std::optional<std::vector<std::string>>& include = {},
                              const std::optional<std::vector<std::string>>& exclude = {});

}  // namespace wakelore
