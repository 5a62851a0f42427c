#pragma once
// Moving-window means over time and running integrals of time series: the
// numeric work behind calculated columns, formulas and the segment join.
// Windows are trailing: at stamp t they cover the samples after t - W and at
// or before t, and average (or add) the valid values among them.
#include <optional>
#include <string_view>

#include "wakelore/core/logtable.h"

namespace wakelore::process {

// Seconds as a window length: whole nanoseconds, truncated. Throws
// WakeloreError naming `what` unless the seconds are finite and the window is
// at least one nanosecond long.
Nanos windowNanos(double seconds, std::string_view what);

// Moving mean of one column over `window`. Angle columns (by `name`) are
// unwrapped first and the means folded back into their range (absolute angles
// into [0, 360), relative ones into [-180, 180)), so that a window across north
// or dead downwind does not average to the opposite direction.
NumericData applyMovingWindowSeries(SeriesView series, std::string_view name, Nanos window);

// Every numeric column except the position columns replaced by its moving mean
// (changed in place, returned). With includeStdDev, each such column gains a
// companion named column + "_StdDev": the moving sample standard deviation
// (divisor n - 1, missing below two valid values), on unwrapped angles.
LogTable& applyMovingWindow(LogTable& table, Nanos window, bool includeStdDev = false);

// Running trapezoid integral (value x seconds). Each interval between two
// consecutive samples counts when both values are valid and, with a maximum
// gap, the interval is not longer than it; the sum carries across the rest.
NumericData integrateRolling(SeriesView series, std::optional<Nanos> maxGapSize);

// Trapezoid integral over the whole series (missing values make it missing).
double integrate(SeriesView series);
// Sum of `integrate` over the continuous chunks (split at gaps longer than
// maxGapSize, chunks shorter than minChunkSize left out).
double integrateChunked(SeriesView series, Nanos maxGapSize, std::optional<Nanos> minChunkSize = std::nullopt);

}  // namespace wakelore::process
