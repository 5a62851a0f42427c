#pragma once
// Start line and course elements: the signed distance of the bow below the
// start line, the instants at which the bow crosses a line, the centre of a
// course element and the passing times of a whole course.
//
// A line runs from its port end (point 1; the pin end of a start line) to its
// starboard end (point 2; the committee boat). The bow is "below" the line
// (positive distance) when it lies to the right of the direction from the port
// end to the starboard end, which is the pre-start side for a boat facing the
// course; negative means over the line.
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "wakelore/core/errors.h"
#include "wakelore/core/json.h"
#include "wakelore/core/logtable.h"
#include "wakelore/nav/geo.h"
#include "wakelore/core/hygiene.h"

namespace wakelore::geo {

// Only bows nearer than this to one of the line ends get a distance (metres).
inline constexpr double kBelowLineLimit = 1000.0;

// A coordinate of line geometry: one number for a fixed point, or one value
// per stamp of the shared time index (a view; the owner keeps the values).
class Coord {
 public:
  Coord(double v) : scalar_(v), isScalar_(true) {}                     // NOLINT: implicit on purpose
  Coord(std::span<const double> values) : values_(values) {}           // NOLINT
  Coord(const std::vector<double>& values) : values_(values) {}        // NOLINT
  Coord(const NumericData& values) : values_(values) {}                // NOLINT
  bool isScalar() const { return isScalar_; }
  std::span<const double> values() const { return values_; }
  operator Values() const { return isScalar_ ? Values(scalar_) : Values(values_); }  // NOLINT
  // The value at instant t on `index` (interpolatedAtTime); a number is itself.
  double at(std::span<const Nanos> index, Nanos t) const;

 private:
  std::span<const double> values_;
  double scalar_ = 0;
  bool isScalar_ = false;
};

// Bow position and line ends, on one time index.
struct LinePositions {
  Coord bowLat, bowLon;
  Coord portLat, portLon;
  Coord stbdLat, stbdLon;
};

// Signed cross-track distance (metres) of the bow from the line through the
// port and starboard ends, positive below the line. With a limit, rows whose
// bow is not strictly nearer than the limit to the nearer end (either end when
// the other is missing) are NaN.
NumericData calculateBelowLine2(Values bowLat, Values bowLon, Values portLat, Values portLon, Values stbdLat,
                                Values stbdLon, std::optional<double> limit = kBelowLineLimit);

// BelowLine of a table from LatBow/LonBow and the line ends Portlat, Portlon,
// Stbdlat, Stbdlon, each end carried forward over missing values (a pinged end
// holds until the next ping); NaN farther than 1000 m from the line ends.
// Nothing when one of the six columns is absent.
std::optional<NumericData> calculateBelowLine(const LogTable& table);

// Instants at which the bow crosses the line in the given direction ("falling":
// from below the line over it onto the course; "rising": back; "cross": both),
// considering only the rows within 1000 m of the line ends, in time order.
// Every array in `line` must have one value per stamp of `index`.
std::vector<Nanos> getLineCrossingTimes(std::span<const Nanos> index, const LinePositions& line,
                                        CrossDirection direction = CrossDirection::Falling);

// The crossings of getLineCrossingTimes that lie between the two ends: a
// crossing where the bow is farther from either end than the ends are from each
// other is beyond the line and dropped. When there are more than 20 crossings
// and a speed series (knots) is given, crossings at less than 2 knots are
// dropped with the message "Skip cross time at {} due to many crossings ({}) and
// low speed ({} kts)".
std::vector<Nanos> getLineCrossingTimesInside(std::span<const Nanos> index, const LinePositions& line,
                                              CrossDirection direction = CrossDirection::Falling,
                                              std::optional<SeriesView> speed = std::nullopt);

// ---------------------------------------------------------------------------
// Course elements

// A course-element coordinate: a number, a text holding a number, or the
// series of a moving mark.
using MarkCoordinate = std::variant<double, std::string, Series>;
struct MarkPoint {
  MarkCoordinate lat;
  MarkCoordinate lon;
};
// type is one of "StartLine", "FinishLine", "Gate", "Mark", "Offset"; for
// lines and gates coord1 is the port end and coord2 the starboard end.
struct CourseElement {
  std::string type;
  MarkPoint coord1;
  std::optional<MarkPoint> coord2;
};

// The failures of the course search ("{} needs 2nd coordinate", "Unsupported
// element: {}", unreadable coordinates); its callers catch them.
class CourseElementError : public WakeloreError {
 public:
  using WakeloreError::WakeloreError;
};

// Reads an element of a race-information course: {"type", "coord1": {"lat",
// "lon"}, "coord2"} with numbers or texts; an absent or null coord2 is none.
CourseElement courseElementFromJson(const Json& element);

// A fixed value or a series of a moving point.
using PointCoordinate = std::variant<double, Series>;
struct ElementCenter {
  PointCoordinate lat;
  PointCoordinate lon;
};

// coord1 for a single mark; otherwise the point halfway along the great circle
// from coord1 towards coord2. Texts are read as numbers; series are aligned
// onto the stamps of coord1's latitude (or of the first series among the
// coordinates when that latitude is fixed).
ElementCenter getElementCenter(const CourseElement& element);

// Passing times of the bow (LatBow, LonBow of `bow`) through the elements in
// order, searching from 30 s before `start`: one per element until the first
// element not passed. Empty when the first passing is later than maxStartTime.
// Throws CourseElementError for an element it cannot form a passing line for.
std::vector<Nanos> getCourseElementTimes(const LogTable& bow, std::span<const CourseElement> elements, Nanos start,
                                         std::optional<Nanos> maxStartTime = std::nullopt);

}  // namespace wakelore::geo
