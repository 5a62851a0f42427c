/*
 * Does the spherical-earth and angle arithmetic, from single points up to whole table columns.
 * Array forms take their length from commonLength and apply the same scalar kernel to each
 * element, so a formula is changed in one place. The table functions build on these: folding and
 * unwrapping edit angle columns in place, while addBoatShapeCoords prepares a bearing and sends it
 * through getBoatShapeCoords and direct_np to get new position columns. No state is kept between
 * calls. Missing values travel as NaN, and several comparisons are written so that NaN takes the
 * intended branch.
 */
#include "wakelore/nav/geo.h"

#include <cmath>
#include <numbers>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "wakelore/core/messages.h"
#include "wakelore/core/columnwork.h"
#include "wakelore/core/numfmt.h"
#include "wakelore/core/parallel.h"
#include "wakelore/core/tableops.h"

namespace wakelore::geo {

namespace {

constexpr double kRad = std::numbers::pi / 180.0;
constexpr double kDeg = 180.0 / std::numbers::pi;

// Floored remainder in [0, m): the sign of the divisor, and never m itself (a
// tiny negative input would otherwise round up to m).
double floorMod(double a, double m) {
  // fmod keeps the sign of a, so negative remainders are shifted up: for -10 and 360 it gives -10,
  // then 350. NaN fails both comparisons and comes out as NaN.
  double r = std::fmod(a, m);
  if (r < 0) r += m;
  if (r >= m) r = 0;
  return r + 0.0;  // no negative zero
}

// Long logs are computed on all cores (kRowsPerThread); the kernels are pure functions.
template <typename F>
NumericData elementwise(std::initializer_list<Values> args, F f) {
  return columnOf(commonLength(args), f);
}

// Two results per element, as two arrays.
template <typename F>
std::pair<NumericData, NumericData> elementwisePair(std::initializer_list<Values> args, F f) {
  return columnPairOf(commonLength(args), f);
}

}  // namespace

std::size_t commonLength(std::initializer_list<Values> args) {
  std::size_t n = 0;
  bool anyArray = false;
  for (const Values& v : args) {
    // A plain number reports size() 0, so it must be skipped before the length check. Arrays are
    // not broadcast: one of length 1 beside one of length 5 throws, and an empty array makes the
    // common length 0.
    if (v.isScalar()) continue;
    if (anyArray && v.size() != n) throw std::invalid_argument("arrays of different lengths");
    n = v.size();
    anyArray = true;
  }
  return anyArray ? n : 1;
}

double haversine_np(double lat1, double lon1, double lat2, double lon2) {
  const double p1 = lat1 * kRad, p2 = lat2 * kRad;
  const double sdp = std::sin((p2 - p1) / 2), sdl = std::sin((lon2 - lon1) * kRad / 2);
  // In the clamp below, a has to stay the first argument of std::min. With a NaN the comparison is
  // false and the first argument is returned, so a missing position gives a missing distance;
  // swapped, it would give half the earth's circumference.
  const double a = sdp * sdp + std::cos(p1) * std::cos(p2) * sdl * sdl;
  // Rounding can push a just past 1 for nearly antipodal points.
  return R * 2 * std::asin(std::sqrt(std::min(a, 1.0)));
}

NumericData haversine_np(Values lat1, Values lon1, Values lat2, Values lon2) {
  return elementwise({lat1, lon1, lat2, lon2}, [&](std::size_t i) { return haversine_np(lat1[i], lon1[i], lat2[i], lon2[i]); });
}

double bearing_np(double lat1, double lon1, double lat2, double lon2) {
  const double p1 = lat1 * kRad, p2 = lat2 * kRad, dl = (lon2 - lon1) * kRad;
  // y is the eastward part and x the northward part, so atan2(y, x) counts clockwise from north.
  // From (0, 0) to (0, 1) gives 90, and to (0, -1) gives -90. Callers that need [0, 360) must fold
  // the result.
  const double y = std::sin(dl) * std::cos(p2);
  const double x = std::cos(p1) * std::sin(p2) - std::sin(p1) * std::cos(p2) * std::cos(dl);
  return std::atan2(y, x) * kDeg;
}

NumericData bearing_np(Values lat1, Values lon1, Values lat2, Values lon2) {
  return elementwise({lat1, lon1, lat2, lon2}, [&](std::size_t i) { return bearing_np(lat1[i], lon1[i], lat2[i], lon2[i]); });
}

namespace {
// delta is the distance as an angle at the earth's centre. The longitude step uses the new
// latitude p2, so p2 has to be computed first. A negative d flips the sign of sin(delta), which
// leads the opposite way along the same great circle.
LatLon directPoint(double lat, double lon, double d, double bearing) {
  const double delta = d / R, theta = bearing * kRad, p1 = lat * kRad;
  const double p2 = std::asin(std::sin(p1) * std::cos(delta) + std::cos(p1) * std::sin(delta) * std::cos(theta));
  const double l2 = lon * kRad + std::atan2(std::sin(theta) * std::sin(delta) * std::cos(p1),
                                            std::cos(delta) - std::sin(p1) * std::sin(p2));
  return {p2 * kDeg, l2 * kDeg};
}
}  // namespace

LatLon direct_np(double lat, double lon, double d, double bearing) {
  // Besides saving work, this returns the position bit for bit and keeps it even when the bearing
  // is NaN.
  if (d == 0) return {lat, lon};
  return directPoint(lat, lon, d, bearing);
}

LatLonArrays direct_np(Values lat, Values lon, Values d, Values bearing) {
  const std::size_t n = commonLength({lat, lon, d, bearing});
  LatLonArrays out{NumericData(n), NumericData(n)};
  // Only a plain zero takes the shortcut. A zero inside an array of distances goes through
  // directPoint, where a NaN bearing makes that point NaN. The bearing's length is still checked
  // either way.
  const bool unchanged = d.isScalar() && d[0] == 0;
  for (std::size_t i = 0; i < n; ++i) {
    LatLon p = unchanged ? LatLon{lat[i], lon[i]} : directPoint(lat[i], lon[i], d[i], bearing[i]);
    out.lat[i] = p.lat;
    out.lon[i] = p.lon;
  }
  return out;
}

double xte_np(double lat1, double lon1, double lat2, double lon2, double lat3, double lon3) {
  const double d13 = haversine_np(lat1, lon1, lat3, lon3) / R;
  const double t12 = bearing_np(lat1, lon1, lat2, lon2) * kRad;
  const double t13 = bearing_np(lat1, lon1, lat3, lon3) * kRad;
  // The bearings need no folding because sine has period 360 degrees: a difference of 350 acts
  // like -10. With a path from (0, 0) to (1, 0) and point 3 at (0, 1), t12 is 0 and t13 is 90,
  // giving about +111226 m, to the right.
  return std::asin(std::sin(d13) * std::sin(t13 - t12)) * R;
}

NumericData xte_np(Values lat1, Values lon1, Values lat2, Values lon2, Values lat3, Values lon3) {
  return elementwise({lat1, lon1, lat2, lon2, lat3, lon3},
                     [&](std::size_t i) { return xte_np(lat1[i], lon1[i], lat2[i], lon2[i], lat3[i], lon3[i]); });
}

XY getComponents(double angle, double magnitude) {
  return {magnitude * std::sin(angle * kRad), magnitude * std::cos(angle * kRad)};
}

XYArrays getComponents(Values angle, Values magnitude) {
  auto [x, y] = elementwisePair({angle, magnitude}, [&](std::size_t i) {
    XY c = getComponents(angle[i], magnitude[i]);
    return std::pair{c.x, c.y};
  });
  return {std::move(x), std::move(y)};
}

// x comes first in atan2, so the angle is measured from the y axis towards x: (1, 0) gives 90. A
// zero vector gives angle 0. The magnitude is never negative, so components made from angle 30 and
// magnitude -5 come back as -150 and 5.
AngleMagnitude getAngle(double x, double y) { return {std::atan2(x, y) * kDeg, std::sqrt(x * x + y * y)}; }

AngleMagnitudeArrays getAngle(Values x, Values y) {
  auto [angle, magnitude] = elementwisePair({x, y}, [&](std::size_t i) {
    AngleMagnitude a = getAngle(x[i], y[i]);
    return std::pair{a.angle, a.magnitude};
  });
  return {std::move(angle), std::move(magnitude)};
}

// The shift by 180 moves the fold point to the back: 190 becomes 370, then 10, then -170.
double normalizeRelativeAngle(double a) { return floorMod(a + 180.0, 360.0) - 180.0; }
double normalizeAbsoluteAngle(double a) { return floorMod(a, 360.0); }

void normalizeRelativeAngle(std::span<double> a) {
  for (double& x : a) x = normalizeRelativeAngle(x);
}

void normalizeAbsoluteAngle(std::span<double> a) {
  for (double& x : a) x = normalizeAbsoluteAngle(x);
}

namespace {
// Shared by both angle kinds; the caller supplies the names, the accepted range and the fold.
// Names the table lacks as numeric columns are passed over.
template <std::size_t N>
void foldColumns(LogTable& table, const std::array<std::string_view, N>& names, double lo, double hi, const char* kind,
                 void (*fold)(std::span<double>), bool verbose) {
  for (std::string_view name : names) {
    NumericData* col = table.numOrNull(name);
    if (!col) continue;
    const double mn = nanMin(*col), mx = nanMax(*col);
    // Negated so that NaN extremes also skip the column. Both limits count as in range: a relative
    // column whose largest value is 180 keeps it, but if another row holds 190 the whole column is
    // folded and that 180 becomes -180.
    if (!(mx > hi || mn < lo)) continue;
    if (verbose)
      message(fmt::format("Normalizing {} angle column {} (old min: {} max: {})", kind, name, formatShortest(mn),
                          formatShortest(mx)));
    fold(*col);
  }
}
}  // namespace

void normalizeAngles(LogTable& table, bool verbose) {
  // The type of the fold parameter selects the in-place span overload here, not the scalar one.
  foldColumns(table, relativeAngleColumnNames, -180.0, 180.0, "relative", &normalizeRelativeAngle, verbose);
  foldColumns(table, absoluteAngleColumnNames, 0.0, 360.0, "absolute", &normalizeAbsoluteAngle, verbose);
}

// Adds a running correction to each value. For 350 then 10, dd is -340 and the shortest step is
// 20, so the correction grows by 360 and the second value becomes 370. Later values keep that
// correction.
void unwrapAngle(std::span<double> values, double period) {
  const double half = period / 2;
  double correction = 0, previous = 0;
  bool havePrevious = false;
  for (double& x : values) {
    // previous is left alone here, so the value after a gap is compared with the last valid one
    // before it.
    if (std::isnan(x)) continue;
    const double input = x;
    if (havePrevious) {
      const double dd = input - previous;
      // Negated so that a NaN difference, such as infinity minus infinity, enters the branch and
      // is stopped by the isfinite test.
      if (!(std::abs(dd) < half)) {
        double step = floorMod(dd + half, period) - half;
        // The floored remainder turns a step of +180 into -180. Restoring the sign makes step
        // equal dd, so the correction does not change.
        if (step == -half && dd > 0) step = half;
        // An infinite input yields a NaN step; adding it would turn every later value into NaN.
        if (std::isfinite(step)) correction += step - dd;
      }
    }
    // Holds the raw input, not the corrected x, because the correction already contains all
    // earlier jumps.
    previous = input;
    havePrevious = true;
    x = input + correction;
  }
}

void unwrapAngles(LogTable& table) {
  for (std::string_view name : absoluteAngleColumnNames)
    if (NumericData* col = table.numOrNull(name)) unwrapAngle(*col);
  for (std::string_view name : relativeAngleColumnNames)
    if (NumericData* col = table.numOrNull(name)) unwrapAngle(*col);
}

namespace {
// Sums bearings as unit vectors, so the wrap at north does not distort the mean: 340 and 40 give
// 10, where a plain average gives 190.
struct BearingSums {
  double x = 0, y = 0;
  void add(std::span<const double> bearings, bool skipMissing) {
    // A long series' sines and cosines on all cores, a chunk at a time; the
    // sums stay in row order, so the mean is the one of a plain loop.
    constexpr std::size_t kChunk = 16 * kRowsPerThread;
    for (std::size_t from = 0; from < bearings.size(); from += kChunk) {
      const auto part = bearings.subspan(from, std::min(kChunk, bearings.size() - from));
      // A short series, or a short last chunk, is summed directly without temporary arrays.
      if (part.size() < 2 * kRowsPerThread) {
        addInOrder(part, skipMissing);
        continue;
      }
      const auto [sines, cosines] = columnPairOf(
          part.size(), [&](std::size_t i) { return std::pair{std::sin(part[i] * kRad), std::cos(part[i] * kRad)}; });
      for (std::size_t i = 0; i < part.size(); ++i) {
        // One NaN would spoil both sums. With skipMissing false that is the wanted result: the
        // mean becomes missing.
        if (skipMissing && std::isnan(part[i])) continue;
        x += sines[i];
        y += cosines[i];
      }
    }
  }
  void addInOrder(std::span<const double> bearings, bool skipMissing) {
    for (double b : bearings) {
      if (skipMissing && std::isnan(b)) continue;
      x += std::sin(b * kRad);
      y += std::cos(b * kRad);
    }
  }
  // With nothing added this is atan2(0, 0), hence 0, which callers cannot tell from a true north
  // mean.
  double mean() const { return normalizeAbsoluteAngle(std::atan2(x, y) * kDeg); }
};
}  // namespace

double getMiddleBetweenBearings(std::span<const double> bearings) {
  BearingSums s;
  s.add(bearings, false);
  return s.mean();
}

double getMiddleBetweenBearings(SeriesView bearings) {
  BearingSums s;
  s.add(bearings.values, true);
  return s.mean();
}

double getMiddleBetweenBearings(std::span<const SeriesView> bearings) {
  BearingSums s;
  // All series share one sum, so a longer series weighs more than a short one; this is not a mean
  // of means.
  for (const SeriesView& b : bearings) s.add(b.values, true);
  return s.mean();
}

LatLon getBoatShapeCoords(double lat, double lon, double heading, double boatLength, double gpsOffset,
                          double relativeOffset) {
  if (gpsOffset == relativeOffset) return {lat, lon};
  // With a length of 12 and the antenna at 0.25, the bow (1.0) lies 9 m ahead and the stern (0.0)
  // at -3 m, which is 3 m aft.
  return direct_np(lat, lon, (relativeOffset - gpsOffset) * boatLength, heading);
}

LatLonArrays getBoatShapeCoords(Values lat, Values lon, Values heading, double boatLength, double gpsOffset,
                                double relativeOffset) {
  // The plain 0.0 selects the copying path of direct_np, so rows without a heading keep their
  // position.
  if (gpsOffset == relativeOffset) return direct_np(lat, lon, 0.0, heading);
  return direct_np(lat, lon, (relativeOffset - gpsOffset) * boatLength, heading);
}

LatLonArrays getBowCoords(Values lat, Values lon, Values heading, double boatLength, double gpsOffset) {
  return getBoatShapeCoords(lat, lon, heading, boatLength, gpsOffset, 1.0);
}
LatLonArrays getCenterCoords(Values lat, Values lon, Values heading, double boatLength, double gpsOffset) {
  return getBoatShapeCoords(lat, lon, heading, boatLength, gpsOffset, 0.5);
}
LatLonArrays getSternCoords(Values lat, Values lon, Values heading, double boatLength, double gpsOffset) {
  return getBoatShapeCoords(lat, lon, heading, boatLength, gpsOffset, 0.0);
}

bool addBoatShapeCoords(LogTable& table, double boatLength, double gpsOffset, const CalculatedMetricRecorder& record) {
  const char* headingName = table.hasNumeric("Heading_True") ? "Heading_True"
                            : table.hasNumeric("Heading")    ? "Heading"
                                                             : nullptr;
  const char* courseName = table.hasNumeric("COG_True") ? "COG_True" : table.hasNumeric("COG") ? "COG" : nullptr;
  if (!headingName && !courseName) return false;
  if (!table.hasNumeric("Lat") || !table.hasNumeric("Lon")) return false;

  // Short gaps are bridged so that a dropped sample does not lose the bow position.
  const InterpolateOptions gapFill{.limit = 10, .direction = LimitDirection::Forward};
  // Fills a copy, so the table's own heading and course columns keep their gaps.
  auto filled = [&](const char* name) {
    NumericData v = table.num(name);
    interpolateValues(table.index, v, gapFill);
    return v;
  };
  NumericData bearing;
  if (headingName) {
    bearing = filled(headingName);
    if (courseName) {
      NumericData course = filled(courseName);
      // Course stands in row by row where the heading is still missing after gap filling. Rows
      // lacking both stay NaN and so do their positions, unless the point coincides with the
      // antenna.
      for (std::size_t i = 0; i < bearing.size(); ++i)
        if (std::isnan(bearing[i])) bearing[i] = course[i];
    }
  } else {
    bearing = filled(courseName);
  }
  const std::string bearingName = headingName ? headingName : courseName;

  message(fmt::format("Adding boat shape coordinates with boatLength={} gpsOffset={}", formatShortest(boatLength),
                      formatShortest(gpsOffset)));
  // Copies, so the inputs stay valid while write adds columns to the same table.
  const NumericData lat = table.num("Lat"), lon = table.num("Lon");
  auto write = [&](const char* latName, const char* lonName, double relativeOffset) {
    LatLonArrays p = getBoatShapeCoords(lat, lon, bearing, boatLength, gpsOffset, relativeOffset);
    table.set(latName, std::move(p.lat));
    table.set(lonName, std::move(p.lon));
    // An empty recorder, the default, tests false; calling it would throw std::bad_function_call.
    if (record)
      for (const char* name : {latName, lonName})
        record(name, {"Lat", "Lon", bearingName}, {{"boatLength", boatLength}, {"gpsOffset", gpsOffset}});
  };
  if (!table.has("LatStern") || !table.has("LonStern")) write("LatStern", "LonStern", 0.0);
  if (!table.has("LatCenter") || !table.has("LonCenter")) write("LatCenter", "LonCenter", 0.5);
  if (!table.has("LatBow") && !table.has("LonBow")) write("LatBow", "LonBow", 1.0);
  // Also true when all the position columns already existed and nothing was written.
  return true;
}

}  // namespace wakelore::geo
