#pragma once
// CSV output and the precision rules shared by the text writers.
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "wakelore/core/logtable.h"
#include "wakelore/core/options.h"

namespace wakelore {

// Seconds since 1970 with microsecond resolution (whole seconds + micros / 1e6).
double convertToSeconds(Nanos t);

// Number of decimals for a column under a precision ("fixed", "auto", "native", or N).
int csvColumnDecimals(const std::string& name, const Column* column, const std::string& precision);

// Fails with "Cannot output duplicate columns: {}" when a name repeats.
void assertNoDupeColumns(const LogTable& t);

// Output file name of segment `index` (from 0) among `count`: "{stem}.{name or n}.{ext}".
std::string segmentFileName(const std::string& outName, const LogTable& segment, std::size_t index,
                            std::size_t count, bool nameAttributeCounts);

// Writes one CSV file (via a temporary file renamed into place).
void writeCsvSegment(LogTable& segment, const std::string& outName, std::size_t index, std::size_t count,
                     const OutputOptions& options);
void writeCsvSegments(std::vector<LogTable>& segments, const std::string& outName, const OutputOptions& options = {});

// A copy with every numeric column rounded to its decimals (halves to even); unchanged for "native".
LogTable roundTable(const LogTable& t, const std::string& precision);
// What roundTable does, cell by cell without the copy: the scale of each
// column (10 to the power of its decimals; NaN for text columns and for
// "native", which are left as they are) and a value rounded at its scale.
std::vector<double> roundingScales(const LogTable& t, const std::string& precision);
inline double roundedAt(double value, double scale) {
  return !std::isnan(scale) && std::isfinite(value) ? std::nearbyint(value * scale) / scale : value;
}

}  // namespace wakelore
