/*
 * Finds when a boat's bow crosses a line and, from that, when it passes the elements of a course.
 * calculateBelowLine2 gives the bow's cross-track distance per row, getLineCrossingTimes looks for
 * its passages through zero, and getLineCrossingTimesInside keeps those between the line's ends.
 * getCourseElementTimes turns each course element into such a line and walks through them in
 * order, each search starting after the previous passage. Coordinates may be numbers, text or time
 * series; text is parsed first, and series are aligned to common stamps before they are combined.
 */
#include "wakelore/nav/startline.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "wakelore/core/messages.h"
#include "wakelore/core/numfmt.h"
#include "wakelore/core/tableops.h"

namespace wakelore::geo {

namespace {

constexpr double kMarkLineLength = 1000.0;  // metres from a mark outward
// The search for the first element begins this long before the given start, so a slightly early
// crossing is still found.
constexpr Nanos kSearchLead = 30 * kNanosPerSecond;
// Keeps a repeated crossing just after a passage from being taken as the passage of the next
// element.
constexpr Nanos kSearchAfterPassing = 10 * kNanosPerSecond;
constexpr std::size_t kManyCrossings = 20;
constexpr double kLowSpeed = 2.0;  // knots

// A coordinate resolved onto the bow's stamps: a number, or one value per stamp.
struct Track {
  bool isScalar = true;
  double scalar = kNaN;
  NumericData values;
  // Reads `scalar` or `values` according to isScalar; the other member holds no usable value.
  Coord coord() const { return isScalar ? Coord(scalar) : Coord(values); }
  static Track of(double v) { return Track{true, v, {}}; }
  // The result of an element-wise primitive; a number when every input was one.
  static Track of(NumericData v, bool allScalar) {
    // The primitives return an array even for plain numbers, so its first element is the result;
    // an empty array becomes NaN.
    if (allScalar) return of(v.empty() ? kNaN : v[0]);
    return Track{false, kNaN, std::move(v)};
  }
};

// Accepts surrounding blanks and one leading plus sign, which from_chars itself would refuse: "
// +54.5 " gives 54.5. The number must use up the remaining text and be finite, so "54.5N", "inf"
// and empty text throw CourseElementError.
double parseCoordinateText(const std::string& text) {
  std::string_view s = text;
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  double v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || ptr != s.data() + s.size() || !std::isfinite(v))
    throw CourseElementError(fmt::format("Invalid coordinate: '{}'", text));
  return v;
}

// Afterwards a coordinate is either a number or a series; the text form is gone, which lets
// valuesOf and onBow handle just two cases.
PointCoordinate resolve(const MarkCoordinate& c) {
  if (const auto* d = std::get_if<double>(&c)) return *d;
  if (const auto* s = std::get_if<std::string>(&c)) return parseCoordinateText(*s);
  return std::get<Series>(c);
}

// Drops the stamps, so series that are combined through this must already share one index.
Values valuesOf(const PointCoordinate& c) {
  if (const auto* d = std::get_if<double>(&c)) return Values(*d);
  return Values(std::get<Series>(c).values);
}

// A number stays a number; a series is aligned to the bow's stamps, giving one value per bow row.
Track onBow(const PointCoordinate& c, std::span<const Nanos> bowIndex) {
  if (const auto* d = std::get_if<double>(&c)) return Track::of(*d);
  return Track::of(reindexAlign(std::get<Series>(c).view(), bowIndex), false);
}

// Text is put in quotes and a series is reduced to its length, which keeps error messages short.
std::string describeCoordinate(const MarkCoordinate& c) {
  if (const auto* d = std::get_if<double>(&c)) return formatShortest(*d);
  if (const auto* s = std::get_if<std::string>(&c)) return "'" + *s + "'";
  return fmt::format("<series of {} values>", std::get<Series>(c).size());
}

std::string describePoint(const MarkPoint& p) {
  return fmt::format("{{'lat': {}, 'lon': {}}}", describeCoordinate(p.lat), describeCoordinate(p.lon));
}

// Gives text such as {'type': 'Mark', 'coord1': {'lat': 54.5, 'lon': 10.2}}; doubled braces in the
// format strings stand for single ones.
std::string describeElement(const CourseElement& e) {
  std::string out = fmt::format("{{'type': '{}', 'coord1': {}", e.type, describePoint(e.coord1));
  if (e.coord2) out += ", 'coord2': " + describePoint(*e.coord2);
  return out + "}";
}

// Bearing from the centre of `from` to the mark, on the bow's stamps.
Track bearingFromCenter(const CourseElement& from, const Track& markLat, const Track& markLon,
                        std::span<const Nanos> bowIndex) {
  const ElementCenter c = getElementCenter(from);
  const Track lat = onBow(c.lat, bowIndex), lon = onBow(c.lon, bowIndex);
  // A single moving coordinate is enough to make the bearing a series; only four numbers give a
  // number.
  const bool allScalar = lat.isScalar && lon.isScalar && markLat.isScalar && markLon.isScalar;
  return Track::of(bearing_np(lat.coord(), lon.coord(), markLat.coord(), markLon.coord()), allScalar);
}

// One circular mean of two bearings; over every row when either moves.
Track meanBearing(const Track& a, const Track& b, std::span<const Nanos> bowIndex) {
  if (a.isScalar && b.isScalar) {
    const double pair[] = {a.scalar, b.scalar};
    return Track::of(getMiddleBetweenBearings(std::span<const double>(pair)));
  }
  // A fixed bearing is repeated for each bow row so that it weighs as much in the mean as the
  // moving one.
  auto rows = [&](const Track& t) { return t.isScalar ? NumericData(bowIndex.size(), t.scalar) : t.values; };
  const NumericData va = rows(a), vb = rows(b);
  const SeriesView views[] = {{bowIndex, va}, {bowIndex, vb}};
  // The result is one number even for moving marks, so the direction of a mark's line does not
  // turn with time.
  return Track::of(getMiddleBetweenBearings(std::span<const SeriesView>(views)));
}

}  // namespace

// A number holds for any time. A series is interpolated and must have one value per stamp of
// `index`; an empty one gives NaN.
double Coord::at(std::span<const Nanos> index, Nanos t) const {
  if (isScalar_) return scalar_;
  if (values_.empty()) return kNaN;
  return interpolatedAtTime(SeriesView{index, values_}, t);
}

// Numbers are used for each row alongside the series. With a limit, rows whose nearer line end is
// not closer than the limit stay NaN, which keeps distant passages of the extended line out of the
// result.
NumericData calculateBelowLine2(Values bowLat, Values bowLon, Values portLat, Values portLon, Values stbdLat,
                                Values stbdLon, std::optional<double> limit) {
  const std::size_t n = commonLength({bowLat, bowLon, portLat, portLon, stbdLat, stbdLon});
  NumericData out(n, kNaN);
  for (std::size_t i = 0; i < n; ++i) {
    if (limit) {
      const double toStbd = haversine_np(bowLat[i], bowLon[i], stbdLat[i], stbdLon[i]);
      const double toPort = haversine_np(bowLat[i], bowLon[i], portLat[i], portLon[i]);
      // One unknown distance does not hide the other: with NaN to starboard and 50 to port, 50
      // counts.
      const double nearer = std::isnan(toStbd) ? toPort : std::isnan(toPort) ? toStbd : std::min(toStbd, toPort);
      // Written as a negated comparison so that a NaN distance, with both ends unknown, is skipped
      // as well.
      if (!(nearer < *limit)) continue;
    }
    out[i] = xte_np(portLat[i], portLon[i], stbdLat[i], stbdLon[i], bowLat[i], bowLon[i]);
  }
  return out;
}

// Returns nullopt unless the bow and both line ends have their columns.
std::optional<NumericData> calculateBelowLine(const LogTable& table) {
  const NumericData* latBow = table.numOrNull("LatBow");
  const NumericData* lonBow = table.numOrNull("LonBow");
  const NumericData* ends[] = {table.numOrNull("Portlat"), table.numOrNull("Portlon"), table.numOrNull("Stbdlat"),
                               table.numOrNull("Stbdlon")};
  if (!latBow || !lonBow || std::find(std::begin(ends), std::end(ends), nullptr) != std::end(ends))
    return std::nullopt;
  // The ends are filled in copies, leaving the table as it is. Rows before an end's first known
  // position remain NaN.
  NumericData filled[4];
  for (int k = 0; k < 4; ++k) {
    filled[k] = *ends[k];
    forwardFill(std::span<double>(filled[k]));
  }
  return calculateBelowLine2(*latBow, *lonBow, filled[0], filled[1], filled[2], filled[3], kBelowLineLimit);
}

std::vector<Nanos> getLineCrossingTimes(std::span<const Nanos> index, const LinePositions& line,
                                        CrossDirection direction) {
  NumericData below = calculateBelowLine2(line.bowLat, line.bowLon, line.portLat, line.portLon, line.stbdLat,
                                          line.stbdLon, kBelowLineLimit);
  // If the positions are numbers only, the distance is a single value and is repeated for each
  // stamp. A length mismatch involving a series is an error, as rows and stamps could not be
  // paired.
  if (below.size() != index.size()) {
    const bool allScalar = line.bowLat.isScalar() && line.bowLon.isScalar() && line.portLat.isScalar() &&
                           line.portLon.isScalar() && line.stbdLat.isScalar() && line.stbdLon.isScalar();
    if (!allScalar) throw std::invalid_argument("line crossings: positions and time index differ in length");
    below.assign(index.size(), below.empty() ? kNaN : below[0]);
  }
  return cross(SeriesView{index, below}, 0.0, direction);
}

std::vector<Nanos> getLineCrossingTimesInside(std::span<const Nanos> index, const LinePositions& line,
                                              CrossDirection direction, std::optional<SeriesView> speed) {
  const std::vector<Nanos> times = getLineCrossingTimes(index, line, direction);
  // Only the ends matter for the line's length; the bow may move while the length stays a single
  // number.
  const bool endsFixed =
      line.portLat.isScalar() && line.portLon.isScalar() && line.stbdLat.isScalar() && line.stbdLon.isScalar();
  const Track length =
      Track::of(haversine_np(line.portLat, line.portLon, line.stbdLat, line.stbdLon), endsFixed);
  // Decided once, on the unfiltered count: 20 slow crossings are kept, while of 21 those below 2
  // knots are dropped.
  const bool filterSlow = speed && times.size() > kManyCrossings;
  std::vector<Nanos> kept;
  for (Nanos t : times) {
    if (filterSlow) {
      const double s = speed->size() ? interpolatedAtTime(*speed, t) : kNaN;
      // An unknown speed is NaN and compares false, so the crossing is not dropped for low speed.
      if (s < kLowSpeed) {
        message(fmt::format("Skip cross time at {} due to many crossings ({}) and low speed ({} kts)",
                            formatStamp(t, IndexKind::Instant), times.size(), formatShortest(s)));
        continue;
      }
    }
    const double bowLat = line.bowLat.at(index, t), bowLon = line.bowLon.at(index, t);
    const double portLat = line.portLat.at(index, t), portLon = line.portLon.at(index, t);
    const double stbdLat = line.stbdLat.at(index, t), stbdLon = line.stbdLon.at(index, t);
    const double lineLength = length.coord().at(index, t);
    const double toPort = haversine_np(bowLat, bowLon, portLat, portLon);
    const double toStbd = haversine_np(bowLat, bowLon, stbdLat, stbdLon);
    // On a 100 m line, a bow 30 m outside the port end is 130 m from the starboard end and is
    // rejected, although it crossed the extended line.
    if (toPort > lineLength || toStbd > lineLength) continue;  // beyond an end of the line
    kept.push_back(t);
  }
  return kept;
}

// ---------------------------------------------------------------------------
// Course elements

CourseElement courseElementFromJson(const Json& element) {
  // Builds the error from the whole element, so a bad nested coordinate is reported with its
  // context.
  auto invalid = [&]() { return CourseElementError("Invalid course element: " + dumpJson(element)); };
  auto coordinate = [&](const Json& v) -> MarkCoordinate {
    if (v.is_number()) return v.get<double>();
    // Text is kept unparsed here; an invalid number in it surfaces only when the coordinate is
    // resolved.
    if (v.is_string()) return v.get<std::string>();
    throw invalid();
  };
  auto point = [&](const Json& p) -> MarkPoint {
    if (!p.is_object() || !p.contains("lat") || !p.contains("lon")) throw invalid();
    return MarkPoint{coordinate(p["lat"]), coordinate(p["lon"])};
  };
  if (!element.is_object() || !element.contains("type") || !element["type"].is_string() ||
      !element.contains("coord1"))
    throw invalid();
  // The type is taken as it is. getCourseElementTimes rejects unsupported ones and checks that
  // lines have a second coordinate.
  CourseElement out{element["type"].get<std::string>(), point(element["coord1"]), std::nullopt};
  if (element.contains("coord2") && !element["coord2"].is_null()) out.coord2 = point(element["coord2"]);
  return out;
}

// The centre of a single point is the point itself; that of a line is halfway along it. The result
// is a pair of numbers, or holds series when a coordinate moves.
ElementCenter getElementCenter(const CourseElement& element) {
  ElementCenter c1{resolve(element.coord1.lat), resolve(element.coord1.lon)};
  std::optional<ElementCenter> c2;
  if (element.coord2) c2 = ElementCenter{resolve(element.coord2->lat), resolve(element.coord2->lon)};

  // Moving coordinates are put onto one set of stamps: those of coord1's latitude.
  std::vector<PointCoordinate*> all = {&c1.lat, &c1.lon};
  if (c2) all.insert(all.end(), {&c2->lat, &c2->lon});
  // Picks the first moving coordinate in the order coord1 lat, coord1 lon, coord2 lat, coord2 lon,
  // so the stamps come from coord2 when coord1 is fixed.
  const Series* reference = nullptr;
  for (PointCoordinate* c : all)
    if (!reference) reference = std::get_if<Series>(c);
  if (!reference) {
    if (!c2) return c1;
    const double lat1 = std::get<double>(c1.lat), lon1 = std::get<double>(c1.lon);
    const double lat2 = std::get<double>(c2->lat), lon2 = std::get<double>(c2->lon);
    // Goes half the distance along the bearing instead of averaging degrees, which would put the
    // middle of longitudes 179 and -179 at 0.
    const LatLon mid =
        direct_np(lat1, lon1, haversine_np(lat1, lon1, lat2, lon2) / 2.0, bearing_np(lat1, lon1, lat2, lon2));
    return {mid.lat, mid.lon};
  }
  const std::vector<Nanos> stamps = reference->index;
  for (PointCoordinate* c : all) {
    auto* s = std::get_if<Series>(c);
    if (!s || s->index == stamps) continue;
    // The values must be realigned before the index is replaced, because the view pairs them with
    // their old stamps.
    s->values = reindexAlign(s->view(), stamps);
    s->index = stamps;
  }
  if (!c2) return c1;
  NumericData half = haversine_np(valuesOf(c1.lat), valuesOf(c1.lon), valuesOf(c2->lat), valuesOf(c2->lon));
  for (double& d : half) d /= 2.0;
  const NumericData bearing = bearing_np(valuesOf(c1.lat), valuesOf(c1.lon), valuesOf(c2->lat), valuesOf(c2->lon));
  LatLonArrays mid = direct_np(valuesOf(c1.lat), valuesOf(c1.lon), half, bearing);
  return {Series{stamps, std::move(mid.lat)}, Series{stamps, std::move(mid.lon)}};
}

// Entry i of the result is the passage of elements[i]. The result is shorter than the course when
// an element was not passed, and empty when the start came too late.
std::vector<Nanos> getCourseElementTimes(const LogTable& bow, std::span<const CourseElement> elements, Nanos start,
                                         std::optional<Nanos> maxStartTime) {
  const NumericData* latBow = bow.numOrNull("LatBow");
  const NumericData* lonBow = bow.numOrNull("LonBow");
  if (!latBow || !lonBow) throw CourseElementError("Course element times need the columns LatBow and LonBow");
  const std::span<const Nanos> index = bow.index;
  const std::size_t count = elements.size();
  std::vector<Nanos> passed;
  Nanos searchFrom = start - kSearchLead;
  for (std::size_t i = 0; i < count; ++i) {
    const CourseElement& el = elements[i];
    Track lat1, lon1, lat2, lon2;
    if (el.type == "StartLine" || el.type == "FinishLine" || el.type == "Gate") {
      if (!el.coord2) throw CourseElementError(fmt::format("{} needs 2nd coordinate", el.type));
      lat1 = onBow(resolve(el.coord1.lat), index);
      lon1 = onBow(resolve(el.coord1.lon), index);
      lat2 = onBow(resolve(el.coord2->lat), index);
      lon2 = onBow(resolve(el.coord2->lon), index);
    } else if (el.type == "Mark" || el.type == "Offset") {
      lat1 = onBow(resolve(el.coord1.lat), index);
      lon1 = onBow(resolve(el.coord1.lon), index);
      // A Mark in first place keeps this bearing, so its line runs due north.
      Track bearing = Track::of(0.0);
      if (el.type == "Mark") {
        // Outward from the course: away from both neighbours, or onward past the last mark.
        if (i > 0) bearing = bearingFromCenter(elements[i - 1], lat1, lon1, index);
        // Both bearings point from a neighbour to the mark, so their mean points away from both: 0
        // from the previous and 90 from the next give 45.
        if (i > 0 && i + 1 < count)
          bearing = meanBearing(bearing, bearingFromCenter(elements[i + 1], lat1, lon1, index), index);
      } else {
        // To the right of the approach from the preceding element (the last one for a first offset).
        bearing = bearingFromCenter(elements[i > 0 ? i - 1 : count - 1], lat1, lon1, index);
        // Only one of these two steps has an effect, since `values` is empty for a scalar bearing.
        if (bearing.isScalar) bearing.scalar += 90.0;
        for (double& b : bearing.values) b += 90.0;
      }
      const bool allScalar = lat1.isScalar && lon1.isScalar && bearing.isScalar;
      // A single mark becomes a line from the mark to a point kMarkLineLength outward, so it can
      // be tested for crossings like a gate.
      LatLonArrays far = direct_np(lat1.coord(), lon1.coord(), kMarkLineLength, bearing.coord());
      lat2 = Track::of(std::move(far.lat), allScalar);
      lon2 = Track::of(std::move(far.lon), allScalar);
    } else {
      throw CourseElementError("Unsupported element: " + describeElement(el));
    }
    // coord1 takes the port place and coord2 the starboard one. Crossings in either direction
    // count, so the order of the ends does not matter here.
    const LinePositions line{*latBow, *lonBow, lat1.coord(), lon1.coord(), lat2.coord(), lon2.coord()};
    const std::vector<Nanos> crossings = getLineCrossingTimesInside(index, line, CrossDirection::Cross);
    // The binary search relies on ascending crossing times and finds the first one at or after
    // searchFrom.
    auto it = std::lower_bound(crossings.begin(), crossings.end(), searchFrom);
    // Later elements are not examined once one is missed, so their types and coordinates go
    // unchecked as well.
    if (it == crossings.end()) break;
    // The limit applies to the first element only, and a crossing exactly at maxStartTime is still
    // accepted.
    if (i == 0 && maxStartTime && *it > *maxStartTime) return {};
    passed.push_back(*it);
    searchFrom = *it + kSearchAfterPassing;
  }
  return passed;
}

}  // namespace wakelore::geo
