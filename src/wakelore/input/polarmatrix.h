#pragma once
// Polar tables written by weather-routing programs: a header whose first cell
// is "TWA\TWS", "TWA/TWS" or "TWA" followed by the wind speeds, then one row
// per true wind angle holding the boat speeds. Cells are separated by tabs,
// semicolons, commas or runs of blanks; lines end in CR, LF or CRLF. Some
// files hold several such tables, each under its own title.
//
// The same scanner serves the file-type detection (on the first bytes of a
// file) and the polar reader (on the whole file), so both agree on what a
// table is.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wakelore {

struct PolarMatrixRow {
  double twa = 0;
  std::vector<double> speeds;  // one per wind speed; NaN for an empty cell
  std::size_t line = 0;        // 1-based line number, for messages
};

struct PolarMatrix {
  std::vector<double> tws;  // the header's wind speeds, in file order
  std::vector<PolarMatrixRow> rows;
  std::size_t headerLine = 0;  // 1-based
  // 1-based line of the first non-blank line after the first table, or 0 when
  // the table runs to the end of the text.
  std::size_t restLine = 0;
};

// The first table of the text, or nothing when the text does not open (after at
// most two title lines) with a polar matrix header followed by at least one
// row. A row that is not an angle followed by numbers ends the table. With
// `lastLineMayBeCut`, a last line without a line end that does not read as a
// row is taken as cut off by a size limit rather than as the table's end.
std::optional<PolarMatrix> scanPolarMatrix(std::string_view text, bool lastLineMayBeCut = false);

// True when the first bytes of a file hold a polar matrix whose table is not
// ended by other text within them (a later table's title and header may follow).
bool looksLikePolarMatrix(std::string_view header);

}  // namespace wakelore
