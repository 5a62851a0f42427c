#pragma once
// Targets for the current wind: per row, the upwind or downwind target of
// every metric the polar record holds (interpolated linearly in TWS), and the
// polar boat speed interpolated in TWS and TWA from the polar points.
#include <vector>

#include "wakelore/core/logtable.h"
#include "wakelore/nav/polars.h"

namespace wakelore {

class ParseContext;

namespace polars {

// A*(1-w) + B*w with w = (key-a)/(b-a); missing when a == b.
double interpolate(double key, double a, double b, double valueA, double valueB);

// The target at (tws, twa): the upwind series when cos(twa) >= 0, else the
// downwind one (a missing twa counts as downwind). Missing when that series
// is absent or tws is not strictly above its lowest key and at most its
// highest (no extrapolation).
double applyUD(double tws, double twa, const TargetSeries* upwind, const TargetSeries* downwind);

// The polar prepared for the two-dimensional look-up: usable points sorted by
// TWS (each with its position in the polar, which breaks distance ties), the
// TWS scale factor, the lowest and highest TWS, the largest TWS gap and the
// TWA target series that bound where the polar applies.
struct PolarLookup {
  struct Point {
    double tws, twa, boatSpeed;
    std::size_t order;
  };
  std::vector<Point> points;
  double scaleFactor = 1;
  double lowTws = kNaN;
  double highTws = kNaN;
  double gap = 0;
  const TargetSeries* upwindTwa = nullptr;
  const TargetSeries* downwindTwa = nullptr;
};

// Points with a missing value are left out. A scale factor that is not a
// finite number (a polar of one wind speed or one angle) becomes 1.
PolarLookup preparePolarLookup(const std::vector<PolarPoint>& polar, const TargetSeries* upwindTwa,
                               const TargetSeries* downwindTwa);

// Polar boat speed at (tws, |twa|) by inverse-distance-squared weighting of the
// nearest point of each of the four surrounding quadrants; missing outside the
// polar's wind range, with fewer than two quadrants, or (with two or three)
// when the row sails well outside the target angle.
double apply2D(double tws, double twa, const PolarLookup& lookup);

// Adds "Target<metric>" for every metric of the model maps, TargetTWA and
// TargetVMG from the single series, and PolarBoatSpeed; existing columns are
// kept. Missing TWS/TWA columns count as missing values. With a context, each
// added column's origin is recorded.
void applyTargets(LogTable& table, const PolarData& polar, ParseContext* context = nullptr);

}  // namespace polars
}  // namespace wakelore
