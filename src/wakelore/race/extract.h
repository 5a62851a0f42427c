#pragma once
// Race information extraction: from one prepared segment (a table after the
// calculated metrics), the races found from start-clock or gun data, line
// crossings, legs by point of sail and by tack, tacks, gybes, bear-aways and
// turn-ups, mark roundings and training stretches outside races, united with
// the race information the readers parsed.
//
// The table and the parsed record are only read: "RaceEnd" events of the parsed
// record end races and are left out of the result, but the caller's record
// keeps them, so extracting again (the next segment, another writer) gives the
// same races.
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "wakelore/core/json.h"
#include "wakelore/core/logtable.h"
#include "wakelore/race/raceinfo.h"

namespace wakelore {

// The default extraction settings (thresholds of legs, maneuvers and training
// rows). A settings map given by the caller replaces this map as a whole.
Json raceInfoConfig();

enum class ManeuverSign : std::uint8_t {
  NotEqual,  // the angle changes sign across the instant (tacks, gybes)
  Equal,     // the angle keeps its sign (bear-aways, turn-ups)
};

// The candidate instants confirmed by the wind angle 15 s before and after
// (nearest sample within 3 s): both must exist, their signs must agree with
// `sign`, and their absolute values must lie within the bounds that are given.
std::vector<Nanos> filterManeuvers(std::span<const Nanos> candidates, SeriesView windAngle,
                                   std::optional<double> minWa, std::optional<double> maxWa,
                                   std::optional<double> minWaAfter, std::optional<double> maxWaAfter,
                                   ManeuverSign sign);

// Custom tack-change instants from a {"port": rule, "stbd": rule} map, where a
// rule is {"metric", "cross": {"threshold", "direction"}} or {"metric",
// "change": {"from", "to"}}. Returns (changes to port, changes to starboard);
// both empty (with a warning) when a metric is not a column. A rule with
// neither member throws WakeloreError.
std::pair<std::vector<Nanos>, std::vector<Nanos>> getPortStbdTimes(const LogTable& table,
                                                                   const Json& maneuverDetection);

// The race information of one segment united with the parsed record (null:
// none). `config` null uses raceInfoConfig(). Prints progress lines.
RaceInfo extractRaceInfo(const LogTable& table, const Json& parsedRaceInfo = nullptr, const Json& config = nullptr);

}  // namespace wakelore
