#pragma once
// True wind direction from tracks alone. Straight stretches of course over
// ground are found in each track; the pause between two stretches is a
// maneuver whose bisector points into the wind (a tack) or away from it (a
// gybe). From a starting direction given by the user every maneuver that fits
// updates the estimate; the tracks are then given the estimated direction and
// the wind metrics that follow from it. Several tracks of the same water are
// analysed together and share their maneuvers.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "wakelore/core/errors.h"
#include "wakelore/core/hygiene.h"
#include "wakelore/core/logtable.h"

namespace wakelore::twd {

inline constexpr const char* TWDModeTargetTWA = "TargetTWA";
inline constexpr const char* TWDModeManeuvers = "Maneuvers";
inline constexpr const char* TWDModeFixed = "Fixed";

// Seconds unless marked otherwise.
inline constexpr double smoothWindowSize = 5, cogChangeStep = 10, cogStraightStep = 40, maxCogChange = 20 /* deg */,
                        minSog = 3 /* kn */, maxGapSize = 10, testStartPad = 20, testEndPad = 10,
                        maxManeuverDuration = 60, previousManeuverLimit = 600, nextManeuverLimit = 600,
                        twdRollingMean = 20;

struct Maneuver {
  Nanos time = 0;
  std::size_t input = 0;          // which track it was found in
  double maneuverAngle = kNaN;    // degrees turned, 0 to 180
  double maneuverHeading = kNaN;  // bisector of the courses before and after, [0, 360)
  double twd = kNaN;              // once accepted: the wind direction it indicates
  std::string type;               // once accepted: "Tack" or "Gybe"
};

// No starting direction was given: carries up to two suggested ones.
class MissingInitialTWDException : public WakeloreError {
 public:
  MissingInitialTWDException(const std::string& message, std::vector<double> suggestions)
      : WakeloreError(message), suggestedInitialTWDs(std::move(suggestions)) {}
  std::vector<double> suggestedInitialTWDs;
};

struct TwdDetectOptions {
  std::string mode = TWDModeTargetTWA;
  std::optional<double> initialTwd, maxWindShift, tws;
  std::optional<Nanos> startTime, endTime;  // default: the earliest first and latest last stamp
};

struct TwdDetectResult {
  std::vector<LogTable> outputs;  // one per input, in order, with TWD and the metrics derived from it
  Series twd;                     // the combined direction on all inputs' stamps, at most 1 Hz
};

// Every table needs COG and SOG and at least two time stamps spanning some time
// (WakeloreError otherwise).
TwdDetectResult twdDetect(const std::vector<LogTable>& tables, const TwdDetectOptions& options);

// The steps, for tests: straight stretches (already shifted by the pads) and
// the maneuver candidates between them of one track.
struct TrackManeuvers {
  std::vector<geo::TimeRange> stretches;
  std::vector<Maneuver> candidates;
};
TrackManeuvers findManeuvers(const LogTable& table, std::size_t input, Nanos start, Nanos end);
// The two suggested starting directions of maneuver headings (none without maneuvers).
std::vector<double> suggestInitialTwds(const std::vector<Maneuver>& maneuvers);

}  // namespace wakelore::twd
