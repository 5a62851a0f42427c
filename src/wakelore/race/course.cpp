/*
 * Works out when boats passed the elements of a race course and what kind of leg they sailed
 * between them. A JSON request is parsed, then getCourseData loads mark and boat tables, takes or
 * searches the start time, collects passing times per boat and element, and fixes moving marks at
 * one moment. Only then are lines oriented, because that step and the JSON output need plain
 * numeric coordinates. The element lists of request, geometry and response run in parallel and are
 * matched by index, so they must keep the same order and length.
 */
#include "wakelore/race/course.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>

#include "wakelore/core/errors.h"
#include "wakelore/core/messages.h"
#include "wakelore/core/numfmt.h"
#include "wakelore/core/tableops.h"
#include "wakelore/nav/calculated.h"
#include "wakelore/nav/geo.h"
#include "wakelore/core/hygiene.h"
#include "wakelore/race/raceinfo.h"

namespace wakelore::course {
namespace {

// How far ahead of the found closest approach the search for element times begins.
constexpr Nanos kStartLeadIn = 300 * kNanosPerSecond;

// Resolves the three forms of a coordinate at time t: a number is returned as it is, a series is
// interpolated, and a text is parsed.
double coordinateAt(const geo::MarkCoordinate& c, Nanos t) {
  if (const double* d = std::get_if<double>(&c)) return *d;
  if (const Series* s = std::get_if<Series>(&c)) return geo::interpolatedAtTime(s->view(), t);
  const std::string& text = std::get<std::string>(c);
  double v = kNaN;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be a number: "12.5N" fails because parsing stops at the N. The finite
  // check is needed because from_chars also accepts "inf" and "nan".
  if (ec != std::errc() || p != text.data() + text.size() || !std::isfinite(v))
    throw geo::CourseElementError("Invalid course coordinate: " + text);
  return v;
}

geo::MarkPoint pointAt(const geo::MarkPoint& p, Nanos t) { return {coordinateAt(p.lat, t), coordinateAt(p.lon, t)}; }

// Meant for coordinates that no longer depend on time, since a series would be interpolated at
// stamp 0. Callers pass points through pointAt first.
double number(const geo::MarkCoordinate& c) { return coordinateAt(c, 0); }

// The centre of an element whose coordinates are numbers.
geo::LatLon fixedCenter(const geo::CourseElement& e) {
  // std::get throws if the centre is still a series, so the element's coordinates must have been
  // fixed at one time before.
  const geo::ElementCenter c = geo::getElementCenter(e);
  return {std::get<double>(c.lat), std::get<double>(c.lon)};
}

Json timeOrNull(const std::optional<Nanos>& t) { return t ? Json(formatRaceInfoTime(*t)) : Json(nullptr); }

Json pointJson(const geo::MarkPoint& p) {
  return Json{{"lat", valueToJson(number(p.lat))}, {"lon", valueToJson(number(p.lon))}};
}

// Start of the race: the first time at which the 75 % quantile of the boats'
// bow distances to the start line centre is smallest, when that is within the
// line's length. Failures are printed and end the search.
std::optional<Nanos> searchStartTime(const std::vector<PreparedBoat>& boats, const geo::CourseElement& startLine,
                                     CourseResponse& response) {
  try {
    const geo::ElementCenter center = geo::getElementCenter(startLine);
    std::vector<Nanos> stamps;
    NumericData centerLat, centerLon;
    // A moving line brings its own stamps as the time grid. With a fixed line the first boat's
    // stamps serve as the grid and the centre is repeated for each of them.
    if (const Series* s = std::get_if<Series>(&center.lat)) {
      stamps = s->index;
      centerLat = s->values;
      centerLon = std::get<Series>(center.lon).values;
    } else {
      if (boats.empty()) throw WakeloreError("no boats");
      stamps = boats.front().table.index;
      centerLat.assign(stamps.size(), std::get<double>(center.lat));
      centerLon.assign(stamps.size(), std::get<double>(center.lon));
    }
    // This also holds for an empty grid, so a first boat without samples ends the search here.
    if (std::all_of(centerLat.begin(), centerLat.end(), [](double v) { return std::isnan(v); })) {
      message("Unable to find start line center");
      return std::nullopt;
    }
    std::vector<NumericData> distances;
    for (const auto& boat : boats) {
      NumericData d;
      if (boat.table.hasNumeric("LatBow") && boat.table.hasNumeric("LonBow") && !boat.table.empty()) {
        const NumericData lat = geo::reindexAlign(boat.table.series("LatBow"), stamps);
        const NumericData lon = geo::reindexAlign(boat.table.series("LonBow"), stamps);
        d = geo::haversine_np(lat, lon, centerLat, centerLon);
      }
      // A boat without a single distance is left out. The loop below needs a value from every
      // remaining boat, so keeping this one would rule out all stamps.
      if (countValid(d) == 0) {
        message("Could not determine boat distance to start line for " + boat.key.value_or("None"));
        continue;
      }
      distances.push_back(std::move(d));
    }
    std::optional<std::size_t> best;
    double bestDistance = kNaN;
    NumericData row(distances.size());
    for (std::size_t i = 0; i < stamps.size() && !distances.empty(); ++i) {
      bool complete = true;
      for (std::size_t b = 0; b < distances.size(); ++b) {
        row[b] = distances[b][i];
        complete = complete && !std::isnan(row[b]);
      }
      if (!complete) continue;
      const double q = quantile(row, 0.75);
      // The strict comparison keeps the earliest stamp when several are equally close.
      if (!best || q < bestDistance) {
        best = i;
        bestDistance = q;
      }
    }
    if (!best) return std::nullopt;
    const Nanos t = stamps[*best];
    // The line's ends are taken at the found time, since its marks may move and its length with
    // them.
    const geo::MarkPoint end1 = pointAt(startLine.coord1, t);
    if (!startLine.coord2) throw geo::CourseElementError(startLine.type + " needs 2nd coordinate");
    const geo::MarkPoint end2 = pointAt(*startLine.coord2, t);
    const double length = geo::haversine_np(number(end1.lat), number(end1.lon), number(end2.lat), number(end2.lon));
    const std::string where = formatRaceInfoTime(t) + " -- " + formatShortest(bestDistance) + " m";
    if (bestDistance < length) {
      message("Found minimum distance of most boats to start line at " + where);
      response.suggestedStartTime = t;
      // The response suggests the closest approach itself, while the caller gets a time 300
      // seconds earlier, so that element times are searched from before the boats gathered at the
      // line.
      return t - kStartLeadIn;
    }
    message("Minimum distance of most boats to start line at " + where +
            " -- is greater than start line length, skipping");
  } catch (const std::exception& e) {
    rethrowIfOutOfMemory();
    // Errors end as a message and an empty result, which getCourseData turns into its own error.
    message(std::string("Could not search for the start time: ") + e.what());
  }
  return std::nullopt;
}

// Orients a line so that coord1 lies on the left of the direction of travel,
// judged from the neighbouring element.
void orientLine(std::vector<ElementResult>& elements, std::size_t i) {
  ElementResult& e = elements[i];
  try {
    const double lat1 = number(e.element.coord1.lat), lon1 = number(e.element.coord1.lon);
    const double lat2 = number(e.element.coord2->lat), lon2 = number(e.element.coord2->lon);
    // With coord1 on the left, the line's bearing minus 90 is the direction of travel. A line from
    // west to east has bearing 90 and gives 0: travel north differs by 0 and keeps the ends,
    // travel south differs by 180 and swaps them.
    const double lineBearing = geo::normalizeAbsoluteAngle(geo::bearing_np(lat1, lon1, lat2, lon2) - 90);
    // From the third element on, travel is judged from the element before. The first two look at
    // the element after, whose bearing to this one is then turned by 180 to point forward.
    const bool before = i >= 2;
    const std::size_t ref = before ? i - 1 : i + 1;
    // A course too short to have that neighbour ends in the handler below, and the line keeps the
    // order it was given.
    if (ref >= elements.size()) throw WakeloreError("no element after " + e.element.type);
    const geo::LatLon from = fixedCenter(elements[ref].element);
    const geo::LatLon to = fixedCenter(e.element);
    double travel = geo::bearing_np(from.lat, from.lon, to.lat, to.lon);
    if (!before) travel += 180;
    const double diff = geo::normalizeRelativeAngle(lineBearing - travel);
    if (std::abs(diff) > 90) {
      message("Element line reversal detected " + e.element.type + " " + std::to_string(i));
      std::swap(e.element.coord1, *e.element.coord2);
    }
  } catch (const std::exception& ex) {
    rethrowIfOutOfMemory();
    message(std::string("Could not determine line reversal ") + ex.what());
  }
}

}  // namespace

LegThresholds LegThresholds::fromConfig(const Json& config) {
  LegThresholds t;
  if (!config.is_object()) return t;
  auto read = [&](const char* key, double& v) {
    // A missing or non-numeric member leaves the default threshold in place.
    if (config.contains(key) && config[key].is_number()) v = config[key].get<double>();
  };
  read("upwindMinTWA", t.upwindMin);
  read("upwindMaxTWA", t.upwindMax);
  read("reachMinTWA", t.reachMin);
  read("reachMaxTWA", t.reachMax);
  read("downwindMinTWA", t.downwindMin);
  read("downwindMaxTWA", t.downwindMax);
  return t;
}

// Names a leg from the median and the 20 % and 80 % quantiles of its absolute wind angles. The
// median decides first, and the quantiles are a fallback when it lies in no band. If all three are
// NaN, every comparison fails and the leg has no type.
std::optional<std::string> classifyLeg(std::span<const double> twaAbs, const LegThresholds& th) {
  const double m = median(twaAbs), q20 = quantile(twaAbs, 0.2), q80 = quantile(twaAbs, 0.8);
  if (th.upwindMin <= m && m <= th.upwindMax) return "Upwind";
  if (th.downwindMin <= m && m <= th.downwindMax) return "Downwind";
  // This must come before the reach test, so that a leg mixing both extremes is not called a
  // reach. With upwindMax 60 and downwindMin 120, a median of 90 with quantiles 50 and 130 gives
  // no type.
  if (q20 <= th.upwindMax && q80 >= th.downwindMin) return std::nullopt;
  if (th.reachMin <= m && m <= th.reachMax) return "Reach";
  // At most one of the two remaining tests can hold here, because both together returned above.
  if (q20 <= th.upwindMax) return "Upwind";
  if (q80 >= th.downwindMin) return "Downwind";
  return std::nullopt;
}

CourseRequest courseRequestFromJson(const Json& request) {
  if (!request.is_object()) throw WakeloreError("Course request must be an object");
  CourseRequest out;
  auto time = [&](const char* key) -> std::optional<Nanos> {
    if (!request.contains(key) || request[key].is_null()) return std::nullopt;
    return raceInfoTime(request[key]);
  };
  out.startTime = time("startTime");
  out.minTime = time("minTime");
  out.maxTime = time("maxTime");
  out.maxStartTime = time("maxStartTime");
  const Json* elements = nullptr;
  if (request.contains("course") && request["course"].is_object() && request["course"].contains("elements"))
    elements = &request["course"]["elements"];
  if (elements && !elements->is_array()) throw WakeloreError("Course elements must be a list");
  if (elements)
    for (const Json& e : *elements) {
      RequestElement r;
      // The element is kept as received, so that toJson can return members this code does not
      // know.
      r.members = e;
      Json plain = e;
      for (const char* c : {"coord1", "coord2"}) {
        if (!e.is_object() || !e.contains(c) || !e[c].is_object() || !e[c].contains("source")) continue;
        (std::string(c) == "coord1" ? r.coord1Source : r.coord2Source) = e[c]["source"];
        // A coordinate given by a source gets a NaN placeholder, so the element can be parsed now;
        // prepareCourse puts the loaded series in its place.
        plain[c] = Json{{"lat", kNaN}, {"lon", kNaN}};
      }
      r.element = geo::courseElementFromJson(plain);
      out.elements.push_back(std::move(r));
    }
  if (request.contains("boats") && request["boats"].is_array())
    for (const Json& b : request["boats"]) {
      if (!b.is_object()) throw WakeloreError("require data for boat");
      RequestBoat boat;
      if (b.contains("key") && b["key"].is_string()) boat.key = b["key"].get<std::string>();
      if (b.contains("source")) boat.source = b["source"];
      if (b.contains("boatLength") && b["boatLength"].is_number()) boat.boatLength = b["boatLength"].get<double>();
      if (b.contains("gpsOffset") && b["gpsOffset"].is_number()) boat.gpsOffset = b["gpsOffset"].get<double>();
      out.boats.push_back(std::move(boat));
    }
  if (request.contains("raceInfoConfig")) out.thresholds = LegThresholds::fromConfig(request["raceInfoConfig"]);
  return out;
}

// Replaces coordinate sources with series of positions. A failure in loading either coordinate, a
// missing loader included, drops the whole element and moves later ones up, so this has to run
// before anything refers to elements by index.
void prepareCourse(std::vector<RequestElement>& elements, const SourceLoader& loader) {
  std::erase_if(elements, [&](RequestElement& e) {
    for (int which : {1, 2}) {
      std::optional<Json>& source = which == 1 ? e.coord1Source : e.coord2Source;
      if (!source) continue;
      try {
        if (!loader) throw WakeloreError("no source reader");
        LogTable t = loader(*source);
        if (t.hasNumeric("Lat") && t.hasNumeric("Lon")) {
          geo::MarkPoint p{Series{t.index, t.num("Lat")}, Series{t.index, t.num("Lon")}};
          if (which == 1)
            e.element.coord1 = std::move(p);
          else
            e.element.coord2 = std::move(p);
          // An empty source marks the coordinate as resolved. A table without numeric Lat and Lon
          // keeps both its source and its placeholder.
          source.reset();
        }
      } catch (const std::exception& ex) {
        rethrowIfOutOfMemory();
        message("Could not download mark source, skipping: " + dumpJson(*source));
        message(ex.what());
        return true;
      }
    }
    return false;
  });
}

// Gives each boat a table, in the order of the request. Unlike a failed mark, a boat that cannot
// be loaded stops the whole call with an exception. A source takes precedence over a ready table,
// and only loaded tables get calculated metrics here.
std::vector<PreparedBoat> prepareBoats(const std::vector<RequestBoat>& boats, std::optional<Nanos> minTime,
                                       std::optional<Nanos> maxTime, const SourceLoader& loader) {
  std::vector<PreparedBoat> out;
  for (const auto& b : boats) {
    PreparedBoat p{b.key, {}};
    if (b.source) {
      if (!loader) throw WakeloreError("No source reader for boat " + b.key.value_or("None"));
      ParseOptions options;
      options.set("boatLength", b.boatLength ? Json(*b.boatLength) : Json(nullptr));
      options.set("gpsOffset", b.gpsOffset ? Json(*b.gpsOffset) : Json(nullptr));
      p.table = geo::addCalculatedMetrics(loader(*b.source), nullptr, &options);
    } else if (b.table) {
      p.table = *b.table;
    } else {
      throw WakeloreError("require data for boat");
    }
    // Cutting comes after the metrics, so these are computed from the full table, including
    // samples outside the time limits.
    if (minTime || maxTime) p.table = sliceTime(p.table, minTime, maxTime);
    out.push_back(std::move(p));
  }
  return out;
}

CourseResponse getCourseData(CourseRequest request, const SourceLoader& loader) {
  CourseResponse response;
  prepareCourse(request.elements, loader);
  std::vector<geo::CourseElement> elements;
  for (const auto& e : request.elements) {
    elements.push_back(e.element);
    // One response entry per element, in the same order, because boat times are added by index
    // below.
    response.elements.push_back({e.members, e.element, {}, {}, {}, {}, 0});
  }
  const std::vector<PreparedBoat> boats = prepareBoats(request.boats, request.minTime, request.maxTime, loader);

  std::optional<Nanos> start = request.startTime;
  // The search runs only without a given start time and takes the first element as the start line.
  if (!start) {
    if (elements.empty()) throw WakeloreError("Need start line to find start time");
    start = searchStartTime(boats, elements.front(), response);
    if (!start) throw WakeloreError("Unable to find course start time, not provided");
  }

  for (const auto& boat : boats) {
    BoatResult r{boat.key, {}, {}, {}, {}};
    r.elementTimes = geo::getCourseElementTimes(boat.table, elements, *start, request.maxStartTime);
    // A boat may have fewer times than there are elements; the later elements then get no time
    // from it.
    for (std::size_t i = 0; i < r.elementTimes.size(); ++i) response.elements[i].boatTimes.push_back(r.elementTimes[i]);
    const NumericData* twaAbs = boat.table.numOrNull("TWA_Abs");
    auto classify = [&](Nanos from, Nanos to) -> std::optional<std::string> {
      // Without a TWA_Abs column the legs are still listed, but without a type.
      if (!twaAbs) return std::nullopt;
      auto [b, e] = timeRangePositions(boat.table.index, from, to);
      return classifyLeg(std::span<const double>(*twaAbs).subspan(b, e - b), request.thresholds);
    };
    for (std::size_t i = 1; i < r.elementTimes.size(); ++i) {
      // An Offset element has a passing time but ends no leg, so the next leg starts where the
      // last one ended. Times 100, 400, 420 (Offset) and 900 give the legs 100 to 400 and 400 to
      // 900.
      if (elements[i].type == "Offset") continue;
      const Nanos legStart = r.legs.empty() ? r.elementTimes.front() : r.legs.back().endTime;
      r.legs.push_back({legStart, r.elementTimes[i], classify(legStart, r.elementTimes[i])});
    }
    if (!r.elementTimes.empty()) r.startTime = r.elementTimes.front();
    // This is the last element the boat has a time for, which need not be the last of the course.
    if (r.elementTimes.size() >= 2) r.endTime = r.elementTimes.back();
    response.boats.push_back(std::move(r));
  }

  Nanos running = *start;
  for (auto& e : response.elements) {
    std::vector<Nanos> sorted = e.boatTimes;
    std::sort(sorted.begin(), sorted.end());
    if (!sorted.empty()) {
      e.firstBoatTime = sorted.front();
      e.lastBoatTime = sorted.back();
      // With an even count this is the upper of the two middle times: 10, 20, 30, 40 gives 30.
      e.medianBoatTime = sorted[sorted.size() / 2];
      running = sorted.front();
    }
    // Marks are placed where they were when the first boat passed. An element without times takes
    // over the moment of the element before it, or the start time if there is none.
    e.coordTime = running;
    e.element.coord1 = pointAt(e.element.coord1, running);
    if (e.element.coord2) e.element.coord2 = pointAt(*e.element.coord2, running);
    message("Course element " + e.element.type + ": first " + timeOrNull(e.firstBoatTime).dump() + ", last " +
            timeOrNull(e.lastBoatTime).dump() + ", median " + timeOrNull(e.medianBoatTime).dump() + ", " +
            std::to_string(e.boatTimes.size()) + " boat(s)");
  }

  // This needs a loop of its own: orientLine may read the following element, whose coordinates
  // must already be numbers.
  for (std::size_t i = 0; i < response.elements.size(); ++i)
    if (response.elements[i].element.coord2) orientLine(response.elements, i);
  return response;
}

Json CourseResponse::toJson() const {
  Json out = Json::object();
  Json jb = Json::array();
  for (const auto& b : boats) {
    Json legs = Json::array();
    for (const auto& l : b.legs)
      legs.push_back(Json{{"startTime", formatRaceInfoTime(l.startTime)},
                          {"endTime", formatRaceInfoTime(l.endTime)},
                          {"segmentType", l.segmentType ? Json(*l.segmentType) : Json(nullptr)}});
    Json times = Json::array();
    for (Nanos t : b.elementTimes) times.push_back(formatRaceInfoTime(t));
    jb.push_back(Json{{"key", b.key ? Json(*b.key) : Json(nullptr)},
                      {"legs", std::move(legs)},
                      {"elementTimes", std::move(times)},
                      {"startTime", timeOrNull(b.startTime)},
                      {"endTime", timeOrNull(b.endTime)}});
  }
  out["boats"] = std::move(jb);
  Json je = Json::array();
  for (const auto& e : elements) {
    // Starting from the received members keeps unknown ones, while the computed values below
    // overwrite those of the same name.
    Json j = e.members.is_object() ? e.members : Json::object();
    j["type"] = e.element.type;
    j["coord1"] = pointJson(e.element.coord1);
    if (e.element.coord2) j["coord2"] = pointJson(*e.element.coord2);
    Json times = Json::array();
    for (Nanos t : e.boatTimes) times.push_back(formatRaceInfoTime(t));
    j["boatTimes"] = std::move(times);
    j["firstBoatTime"] = timeOrNull(e.firstBoatTime);
    j["lastBoatTime"] = timeOrNull(e.lastBoatTime);
    j["medianBoatTime"] = timeOrNull(e.medianBoatTime);
    j["coordTime"] = formatRaceInfoTime(e.coordTime);
    je.push_back(std::move(j));
  }
  out["elements"] = std::move(je);
  // Present only when the start time was searched for and found, not when the request gave one.
  if (suggestedStartTime) out["suggestedStartTime"] = formatRaceInfoTime(*suggestedStartTime);
  return out;
}

}  // namespace wakelore::course
