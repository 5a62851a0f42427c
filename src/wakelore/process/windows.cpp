/*
 * Smooths and integrates time series. The smoothing functions share one path: copy the values,
 * unwrap them if the column name marks an angle, run the rolling statistic, then fold the means
 * back into the angle's range. The integrals add trapezoids between neighbouring samples and
 * differ in how they treat gaps and missing values.
 */
#include "wakelore/process/windows.h"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <string>

#include "wakelore/core/errors.h"
#include "wakelore/core/hygiene.h"
#include "wakelore/core/tableops.h"
#include "wakelore/nav/geo.h"

namespace wakelore::process {

namespace {

// Longer than any span of stamps, and still far from overflowing when a
// window boundary is computed.
constexpr double kLongestWindowNanos = 4.0e18;

constexpr std::array<std::string_view, 8> kPositionColumns = {"Lat",    "Lon",    "LatCenter", "LonCenter",
                                                              "LatBow", "LonBow", "LatStern",  "LonStern"};

bool isPositionColumn(std::string_view name) {
  for (auto p : kPositionColumns)
    if (p == name) return true;
  return false;
}

bool isAngleColumn(std::string_view name) {
  return geo::isAbsoluteAngleColumn(name) || geo::isRelativeAngleColumn(name);
}

// The values to average: angles unwrapped so that neighbours differ by less than half a turn.
NumericData windowInput(SeriesView series, std::string_view name) {
  // Unwrapping works in place, so it needs a copy to leave the caller's series unchanged.
  NumericData values(series.values.begin(), series.values.end());
  if (isAngleColumn(name)) geo::unwrapAngle(values);
  return values;
}

void foldAngles(std::span<double> values, std::string_view name) {
  if (geo::isAbsoluteAngleColumn(name))
    geo::normalizeAbsoluteAngle(values);
  else if (geo::isRelativeAngleColumn(name))
    geo::normalizeRelativeAngle(values);
}

}  // namespace

Nanos windowNanos(double seconds, std::string_view what) {
  const double nanos = seconds * 1e9;
  // The negated comparison also refuses NaN, which a plain nanos < 1 would let through.
  if (!std::isfinite(seconds) || !(nanos >= 1))
    throw WakeloreError(fmt::format("{} must be a finite, positive number of seconds, not {}", what, seconds));
  // The limit is applied before the cast, because converting a double beyond the integer's range
  // is undefined. For example, 1e10 seconds are 1e19 ns and become 4e18.
  return nanos >= kLongestWindowNanos ? static_cast<Nanos>(kLongestWindowNanos) : static_cast<Nanos>(nanos);
}

NumericData applyMovingWindowSeries(SeriesView series, std::string_view name, Nanos window) {
  NumericData values = windowInput(series, name);
  NumericData mean = rollingTime(SeriesView{series.index, values}, window, WindowStat::Mean);
  // Headings 350 and 10 are unwrapped to 350 and 370, their mean is 360, and folding makes it 0.
  foldAngles(mean, name);
  return mean;
}

LogTable& applyMovingWindow(LogTable& table, Nanos window, bool includeStdDev) {
  std::vector<Column> deviations;
  for (auto& column : table.columns) {
    if (column.isText() || isPositionColumn(column.name)) continue;
    // Both statistics read this copy, so replacing the column's numbers below cannot affect them.
    NumericData values = windowInput(SeriesView{table.index, column.numbers()}, column.name);
    const SeriesView input{table.index, values};
    // Deviations wait in their own list, since adding columns during the loop could invalidate its
    // iterators and would smooth the new columns too. They are spreads, not directions, and so are
    // not folded.
    if (includeStdDev) deviations.emplace_back(column.name + "_StdDev", rollingTime(input, window, WindowStat::Std));
    NumericData mean = rollingTime(input, window, WindowStat::Mean);
    foldAngles(mean, column.name);
    column.numbers() = std::move(mean);
  }
  for (auto& d : deviations) table.set(d.name, std::move(d.numbers()));
  return table;
}

NumericData integrateRolling(SeriesView series, std::optional<Nanos> maxGapSize) {
  const std::size_t n = series.size();
  NumericData out(n, 0.0);
  double sum = 0;
  for (std::size_t i = 1; i < n; ++i) {
    const double a = series.values[i - 1], b = series.values[i];
    const Nanos gap = series.index[i] - series.index[i - 1];
    // A skipped interval adds nothing but still gets the sum so far. Values 2, 4, NaN, 6 at
    // one-second steps give 0, 3, 3, 3.
    if (!std::isnan(a) && !std::isnan(b) && (!maxGapSize || gap <= *maxGapSize))
      sum += (a + b) / 2 * nanosToSeconds(gap);
    out[i] = sum;
  }
  return out;
}

double integrate(SeriesView series) {
  // Fewer than two samples leave the sum at 0.
  double sum = 0;
  for (std::size_t i = 1; i < series.size(); ++i)
    sum += (series.values[i - 1] + series.values[i]) / 2 * nanosToSeconds(series.index[i] - series.index[i - 1]);
  return sum;
}

double integrateChunked(SeriesView series, Nanos maxGapSize, std::optional<Nanos> minChunkSize) {
  double sum = 0;
  for (const auto& range : geo::getChunkRanges(series.index, maxGapSize, minChunkSize)) {
    const auto [begin, end] = timeRangePositions(series.index, range.start, range.end);
    // Index and values are cut at the same positions, so the gaps between chunks add nothing.
    sum += integrate(SeriesView{series.index.subspan(begin, end - begin), series.values.subspan(begin, end - begin)});
  }
  return sum;
}

}  // namespace wakelore::process
