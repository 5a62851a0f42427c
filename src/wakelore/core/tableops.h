#pragma once
// General operations on LogTables and their time series, each written once and
// used by the readers, the pipeline and the calculations.
//
// Preconditions, unless an operation says otherwise: the time index is unique,
// ascending and free of missing stamps (what sanitizeDf establishes). All time
// arithmetic is done in int64 nanoseconds; seconds appear only as interpolation
// weights. Every operation is O(n) or O(n log n) and works column by column.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "wakelore/core/logtable.h"

namespace wakelore {

// ---------------------------------------------------------------------------
// Interpolation and filling

// Which missing values an interpolation may fill.
enum class LimitArea : std::uint8_t {
  None,     // any
  Inside,   // only those with valid values on both sides
  Outside,  // only those before the first or after the last valid value
};

// Which neighbour a missing value counts its `limit` from, and which ends are filled:
// Forward fills after a valid value (leading missing values stay missing),
// Backward fills before one (trailing missing values stay missing), Both does both.
enum class LimitDirection : std::uint8_t { Forward, Backward, Both };

struct InterpolateOptions {
  // At most this many consecutive missing values after the previous valid value
  // (Forward) or before the next one (Backward) are filled; Both fills a value
  // that is within the limit of either side. No limit when absent.
  std::optional<std::size_t> limit;
  LimitDirection direction = LimitDirection::Both;
  LimitArea area = LimitArea::None;
  // Weights from the time stamps (true) or from the row positions (false).
  bool byTime = true;
};

// Fills missing values in place: between two valid values a and b at times ta and
// tb, the value at t becomes a + (b - a) * (t - ta) / (tb - ta); before the first
// or after the last valid value, the nearest valid value is repeated. A column
// without a valid value stays missing. `index` must have one stamp per value
// (only read when opts.byTime).
void interpolateValues(std::span<const Nanos> index, std::span<double> values, const InterpolateOptions& opts = {});
// The same on each of `columns` (all of the index's length), a column per
// core on long logs.
void interpolateColumns(std::span<const Nanos> index, std::span<const std::span<double>> columns,
                        const InterpolateOptions& opts = {});
// The same on every numeric column of the table (text columns are left alone).
void interpolateTable(LogTable& table, const InterpolateOptions& opts = {});

// Carries the last valid value forward over at most `limit` consecutive missing
// values (all of them when absent). Text columns are filled the same way.
void forwardFill(std::span<double> values, std::optional<std::size_t> limit = std::nullopt);
void forwardFill(Column& column, std::optional<std::size_t> limit = std::nullopt);
void forwardFillTable(LogTable& table, std::optional<std::size_t> limit = std::nullopt);

// ---------------------------------------------------------------------------
// Joining and stacking

// Puts the tables side by side over the sorted union of their time stamps; a
// table without a row at a stamp contributes missing values there. Columns keep
// their order (first table's first); names may repeat (sanitizeDf resolves that,
// the later table winning). The result takes the first table's index kind and
// attributes. Each table must have an ascending index (else
// std::invalid_argument); repeated stamps are matched in order of occurrence.
LogTable joinOuter(std::span<const LogTable* const> tables);
LogTable joinOuter(const LogTable& a, const LogTable& b);

// Stacks the rows of the tables in order. Columns are united by name in order of
// first appearance; a table without a column contributes missing values. A name
// that is numeric in one table and text in another becomes a text column (numbers
// written in their shortest round-trip form). The index is not sorted; the result
// takes the first table's index kind and attributes.
LogTable stackRows(std::span<const LogTable* const> tables);

// The values of one column placed on `newIndex` (ascending): exact stamp matches
// carry the value, others are missing. The source index must be ascending and unique.
NumericData placeOnIndex(std::span<const Nanos> index, std::span<const double> values, std::span<const Nanos> newIndex);
// The whole table placed on `newIndex` (text columns too); attributes kept.
LogTable placeOnIndex(const LogTable& table, std::span<const Nanos> newIndex);

// Sorted union of ascending stamp lists (duplicates across lists appear once).
std::vector<Nanos> unionIndex(std::span<const Nanos> a, std::span<const Nanos> b);

// ---------------------------------------------------------------------------
// Look-ups on an ascending index

// Position of the last stamp at or before t, or -1.
std::ptrdiff_t asofPosition(std::span<const Nanos> index, Nanos t);
// The last valid value at or before t (missing values are skipped), or NaN.
double asofValue(SeriesView series, Nanos t);
// Position of the stamp nearest to t within `tolerance` (inclusive), or -1.
// Exactly halfway between two stamps the later one wins.
std::ptrdiff_t nearestPosition(std::span<const Nanos> index, Nanos t, Nanos tolerance);
// The same, given `next`, the position of the first stamp at or after t.
std::ptrdiff_t nearestPositionBeside(std::span<const Nanos> index, std::size_t next, Nanos t, Nanos tolerance);
// For every target stamp (ascending or not), the as-of position in `index` (-1 before the first).
std::vector<std::ptrdiff_t> asofPositions(std::span<const Nanos> index, std::span<const Nanos> targets);

// ---------------------------------------------------------------------------
// Windows and statistics

enum class WindowStat : std::uint8_t { Mean, Sum, Std, Max, Min, Median, Count };

// Statistic over the non-missing values of the rows [begin[i], end[i]) for every
// row i; `begin` and `end` must be non-decreasing. The result is missing where
// fewer than `minPeriods` values are valid (Std: also with fewer than two; it
// uses the divisor n - 1). Sum and Count give 0 for an empty window when
// minPeriods is 0.
NumericData windowStat(std::span<const double> values, std::span<const std::size_t> begin,
                       std::span<const std::size_t> end, WindowStat stat, std::size_t minPeriods = 1);

enum class WindowAlign : std::uint8_t {
  Trailing,  // rows with time in (t - w, t]
  Centered,  // rows with time in (t - w/2, t + w/2]
};
// Time-window statistic of a series over its own (ascending) stamps.
NumericData rollingTime(SeriesView series, Nanos window, WindowStat stat, WindowAlign align = WindowAlign::Trailing,
                        std::size_t minPeriods = 1);
// Row-window statistic: the window of row i holds rows i - before .. i + after
// (clipped at the ends).
NumericData rollingRows(std::span<const double> values, std::size_t before, std::size_t after, WindowStat stat,
                        std::size_t minPeriods = 1);

// Linear quantile (q in [0, 1]) of the valid values: between order statistics
// the value is interpolated by position. NaN when there is no valid value.
double quantile(std::span<const double> values, double q);
double median(std::span<const double> values);
// The median of the steps between consecutive stamps, in seconds, without a
// copy of them all; NaN for fewer than two stamps.
double medianStepSeconds(std::span<const Nanos> index);
// Mean, sum, sample standard deviation, minimum and maximum of the valid values
// (NaN without valid values, 0 for the sum; std needs two values).
double nanMean(std::span<const double> values);
double nanSum(std::span<const double> values);
double nanStd(std::span<const double> values);
double nanMin(std::span<const double> values);
double nanMax(std::span<const double> values);
std::size_t countValid(std::span<const double> values);

// ---------------------------------------------------------------------------
// Masks and slices

using RowMask = std::vector<std::uint8_t>;  // 1 = keep

// A column as numbers: a numeric column as it is, a text column read cell by
// cell with `parse` (missing cells stay missing).
template <class Parse>
NumericData numbersOf(const Column& column, Parse parse) {
  if (column.isNumeric()) return column.numbers();
  NumericData out;
  out.reserve(column.size());
  for (const auto& v : column.texts()) out.push_back(v ? parse(*v) : kNaN);
  return out;
}

// A new table of the rows whose mask entry is non-zero (attributes kept).
LogTable filterRows(const LogTable& table, std::span<const std::uint8_t> mask);
// Removes the rows whose mask entry is zero; returns the number removed.
std::size_t filterRowsInPlace(LogTable& table, std::span<const std::uint8_t> mask);
// A new table of the given rows, in the given order (attributes kept).
LogTable takeRows(const LogTable& table, std::span<const std::size_t> rows);
// Rows [begin, end) (clipped to the table).
LogTable sliceRows(const LogTable& table, std::size_t begin, std::size_t end);
// Rows with stamps in [from, to], both inclusive; an absent bound leaves that side open.
LogTable sliceTime(const LogTable& table, std::optional<Nanos> from, std::optional<Nanos> to);
// Row positions [begin, end) of the stamps in [from, to] of an ascending index.
std::pair<std::size_t, std::size_t> timeRangePositions(std::span<const Nanos> index, std::optional<Nanos> from,
                                                       std::optional<Nanos> to);
// Mask of the rows where every column (numeric and text) is missing.
RowMask rowsAllMissing(const LogTable& table);

}  // namespace wakelore
