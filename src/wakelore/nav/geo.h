#pragma once
// Geodesy and angle primitives on a spherical earth: distances, bearings,
// destination points, cross-track distance, wind-style components, folding and
// unwrapping of angle columns, circular means and boat-shape positions.
//
// Namespace wakelore::geo (these and the table hygiene operations of
// nav/hygiene.h share it). Every primitive has a scalar form and an element-wise
// form over arrays; in the array form each argument is an `Values`: a plain
// number (broadcast) or a span of equal length to the others. NaN propagates.
// Inputs and outputs are degrees and metres; trigonometry runs in radians.
#include <array>
#include <cstddef>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wakelore/core/logtable.h"
#include "wakelore/core/metrics.h"

namespace wakelore::geo {

// Earth radius in metres.
inline constexpr double R = 6372797.560856;

// The angle kinds of the metric vocabulary (defined with the vocabulary).
using wakelore::absoluteAngleColumnNames;
using wakelore::isAbsoluteAngleColumn;
using wakelore::isRelativeAngleColumn;
using wakelore::relativeAngleColumnNames;

// A plain number or an array, for the element-wise forms.
class Values {
 public:
  Values(double v) : scalar_(v), isScalar_(true) {}  // NOLINT: implicit on purpose
  Values(std::span<const double> s) : span_(s) {}     // NOLINT
  Values(const std::vector<double>& v) : span_(v) {}  // NOLINT
  Values(const NumericData& v) : span_(v) {}          // NOLINT
  bool isScalar() const { return isScalar_; }
  std::size_t size() const { return span_.size(); }
  double operator[](std::size_t i) const { return isScalar_ ? scalar_ : span_[i]; }

 private:
  std::span<const double> span_;
  double scalar_ = 0;
  bool isScalar_ = false;
};
// The common length of the array arguments (1 when all are plain numbers);
// throws std::invalid_argument when arrays differ in length.
std::size_t commonLength(std::initializer_list<Values> args);

struct LatLon {
  double lat;
  double lon;
};
struct LatLonArrays {
  NumericData lat;
  NumericData lon;
};
struct AngleMagnitude {
  double angle;
  double magnitude;
};
struct AngleMagnitudeArrays {
  NumericData angle;
  NumericData magnitude;
};
struct XY {
  double x;
  double y;
};
struct XYArrays {
  NumericData x;
  NumericData y;
};

// Great-circle distance in metres.
double haversine_np(double lat1, double lon1, double lat2, double lon2);
NumericData haversine_np(Values lat1, Values lon1, Values lat2, Values lon2);

// Initial bearing from point 1 to point 2, degrees in [-180, 180] (not folded).
double bearing_np(double lat1, double lon1, double lat2, double lon2);
NumericData bearing_np(Values lat1, Values lon1, Values lat2, Values lon2);

// The point reached after d metres along the bearing (negative d: the other way).
// The longitude is not wrapped. A plain d of exactly 0 returns the input position.
LatLon direct_np(double lat, double lon, double d, double bearing);
LatLonArrays direct_np(Values lat, Values lon, Values d, Values bearing);

// Signed cross-track distance (metres) of point 3 from the great circle through
// points 1 and 2: positive to the right of the path from 1 towards 2.
double xte_np(double lat1, double lon1, double lat2, double lon2, double lat3, double lon3);
NumericData xte_np(Values lat1, Values lon1, Values lat2, Values lon2, Values lat3, Values lon3);

// (x, y) = (magnitude * sin angle, magnitude * cos angle).
XY getComponents(double angle, double magnitude);
XYArrays getComponents(Values angle, Values magnitude);
// Inverse of getComponents: angle = atan2(x, y) in degrees, magnitude = hypot(x, y).
AngleMagnitude getAngle(double x, double y);
AngleMagnitudeArrays getAngle(Values x, Values y);

// Folding with a floored remainder: relative angles into [-180, 180) (+180
// becomes -180), absolute angles into [0, 360). NaN stays NaN.
double normalizeRelativeAngle(double a);
double normalizeAbsoluteAngle(double a);
void normalizeRelativeAngle(std::span<double> a);
void normalizeAbsoluteAngle(std::span<double> a);

// Folds every angle column of the table that has a value out of range (a
// relative column outside [-180, 180], an absolute one outside [0, 360]);
// columns in range are left untouched. When verbose, prints
// "Normalizing relative|absolute angle column {} (old min: {} max: {})" first.
void normalizeAngles(LogTable& table, bool verbose = true);

// Removes jumps of more than half a period between consecutive valid values
// (missing values stay missing and are skipped); steps of exactly half a
// period are kept. In place.
void unwrapAngle(std::span<double> values, double period = 360.0);
// Unwraps every absolute, then every relative angle column of the table.
void unwrapAngles(LogTable& table);

// Circular mean of bearings, folded into [0, 360).
// A list of numbers: a missing element makes the result missing.
double getMiddleBetweenBearings(std::span<const double> bearings);
// A time series: missing values are skipped; no valid value gives 0.
double getMiddleBetweenBearings(SeriesView bearings);
// Several time series: one mean over all their valid values together.
double getMiddleBetweenBearings(std::span<const SeriesView> bearings);

// Boat-shape positions: the GPS antenna sits at `gpsOffset` (fraction of
// `boatLength` from the stern); the point at `relativeOffset` is reached along
// the heading (aft of the antenna with a negative distance).
LatLon getBoatShapeCoords(double lat, double lon, double heading, double boatLength, double gpsOffset,
                          double relativeOffset);
LatLonArrays getBoatShapeCoords(Values lat, Values lon, Values heading, double boatLength, double gpsOffset,
                                double relativeOffset);
LatLonArrays getBowCoords(Values lat, Values lon, Values heading, double boatLength, double gpsOffset);
LatLonArrays getCenterCoords(Values lat, Values lon, Values heading, double boatLength, double gpsOffset);
LatLonArrays getSternCoords(Values lat, Values lon, Values heading, double boatLength, double gpsOffset);

// Records a derived column: output name, input names, parameters (name, value).
// The run's parse context provides it (its addCalculatedMetricInfo).
using CalculatedMetricRecorder = std::function<void(const std::string& output, const std::vector<std::string>& inputs,
                                                    const std::vector<std::pair<std::string, double>>& context)>;

// Adds LatStern/LonStern and LatCenter/LonCenter (where either is missing) and
// LatBow/LonBow (when neither exists) from Lat, Lon and the boat's bearing
// (heading, else course, each gap-filled forward over at most 10 rows). Without a
// bearing source, or without Lat and Lon, the table is left unchanged and
// nothing is printed. Returns whether it went ahead (and printed its message).
bool addBoatShapeCoords(LogTable& table, double boatLength, double gpsOffset,
                        const CalculatedMetricRecorder& record = {});

}  // namespace wakelore::geo
