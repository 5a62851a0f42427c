#pragma once
// Course geometry: when each boat passed each element of a race course, the
// legs between elements labelled upwind, downwind or reach from the boat's
// wind angles, per-element first/last/median passing times, moving marks fixed
// at their passing time and lines oriented so that their first end lies on the
// left of the direction of travel. Without a start time, the moment most boats
// were closest to the start line is searched for.
//
// Data sources of boats and moving marks are read through a loader the caller
// supplies (the processing engine's source reader), so this unit does not
// depend on it.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "wakelore/core/json.h"
#include "wakelore/core/logtable.h"
#include "wakelore/nav/startline.h"

namespace wakelore::course {

// Reads a source description into its single table; throws on failure.
using SourceLoader = std::function<LogTable(const Json& source)>;

struct RequestElement {
  Json members = Json::object();  // the element's own members (type, name, ...), echoed in the response
  geo::CourseElement element;     // coordinates: numbers, or series of a moving mark
  std::optional<Json> coord1Source, coord2Source;  // read instead of coordinates when given
};

struct RequestBoat {
  std::optional<std::string> key;
  std::optional<Json> source;  // read with the loader, then given calculated metrics
  std::optional<double> boatLength, gpsOffset;
  std::optional<LogTable> table;  // the boat's data given directly
};

struct LegThresholds {
  double upwindMin = 20, upwindMax = 70;
  double reachMin = 70, reachMax = 120;
  double downwindMin = 120, downwindMax = 170;
  // From the keys upwindMinTWA ... downwindMaxTWA of a race-info config.
  static LegThresholds fromConfig(const Json& config);
};

struct CourseRequest {
  std::optional<Nanos> startTime, minTime, maxTime, maxStartTime;
  std::vector<RequestElement> elements;
  std::vector<RequestBoat> boats;
  LegThresholds thresholds;
};

struct Leg {
  Nanos startTime = 0, endTime = 0;
  std::optional<std::string> segmentType;  // "Upwind", "Downwind", "Reach" or none
};

struct BoatResult {
  std::optional<std::string> key;
  std::vector<Leg> legs;
  std::vector<Nanos> elementTimes;
  std::optional<Nanos> startTime, endTime;
};

struct ElementResult {
  Json members = Json::object();
  geo::CourseElement element;  // coordinates fixed at coordTime
  std::vector<Nanos> boatTimes;
  std::optional<Nanos> firstBoatTime, lastBoatTime, medianBoatTime;
  Nanos coordTime = 0;
};

struct CourseResponse {
  std::vector<BoatResult> boats;
  std::vector<ElementResult> elements;
  std::optional<Nanos> suggestedStartTime;
  // Times as race-info time texts; coordinates as numbers.
  Json toJson() const;
};

// Reads a request document: times as race-info time texts, `course.elements`
// with coordinates {lat, lon} or {source}, `boats` with key/source/boatLength/gpsOffset.
CourseRequest courseRequestFromJson(const Json& request);

// Resolves sourced coordinates with the loader; elements whose source cannot be
// read are removed (with a message).
void prepareCourse(std::vector<RequestElement>& elements, const SourceLoader& loader);

struct PreparedBoat {
  std::optional<std::string> key;
  LogTable table;
};
// Each boat's table (sourced boats get calculated metrics with their boat
// length and GPS offset), cut to [minTime, maxTime].
std::vector<PreparedBoat> prepareBoats(const std::vector<RequestBoat>& boats, std::optional<Nanos> minTime,
                                       std::optional<Nanos> maxTime, const SourceLoader& loader = {});

// The leg label for the TWA_Abs values of a leg (missing values skipped).
std::optional<std::string> classifyLeg(std::span<const double> twaAbs, const LegThresholds& thresholds);

CourseResponse getCourseData(CourseRequest request, const SourceLoader& loader = {});

}  // namespace wakelore::course
