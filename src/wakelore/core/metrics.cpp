/*
 * Answers whether a column name belongs to the metric vocabulary and whether it holds a signed
 * angle or a compass bearing. One hand-kept list is the source; a sorted copy is built from it
 * during compilation and serves the membership look-ups, while callers who want the whole list get
 * the original. Compile-time checks tie the lists in the header to this one, so a name added there
 * must also be added here or the build stops.
 */
#include "wakelore/core/metrics.h"

#include <algorithm>

namespace wakelore {

namespace {

// Ordered for human readers, largely ignoring case, so it can't be binary-searched: "AWA" follows
// "AirTemp" here but precedes it byte-wise, since 'W' sorts before 'i'.
constexpr std::string_view kVocabulary[] = {
    "AirTemp", "AirTemperature", "Altitude", "AtmPressure", "AWA", "AWA_Abs", "AWS", "Baro", "BelowLine",
    "BoatSpeed", "BoatSpeed_1", "BoatSpeed_2", "BoatSpeedPercOfPolar", "BoatSpeedPercOfTarget", "BRG",
    "ClewLoad", "COG", "COG_Mag", "COG_True", "Course", "Course_Mag", "CurrentDirection", "CurrentSpeed",
    "D0_Port", "D0_Stbd", "D1_Port", "D1_Stbd", "Date", "DbRakePort", "DbRakeStbd", "Declension", "Deflector",
    "DeflectorPort", "DeflectorStbd", "Depth", "DepthOffset", "DistanceToLine", "DistanceToLineReaching",
    "Downhaul", "DTW", "Event", "ExtCOG", "ExtSOG", "ExtVMC", "Foiling", "Forestay", "ForestayPounds",
    "GpsQuality", "Heading", "Heading_Mag", "Heading_True", "HeadingRaw", "HeartRate", "Heave", "Heel",
    "Heel_1", "Heel_Lwd", "HeelRange", "HeelRate", "Jib", "KeelAngle", "Lat", "Lat_Ini", "LatBow",
    "LatCenter", "LatStern", "Leeway", "LocalDate", "LocalTime", "Log", "Lon", "Lon_Ini", "LonBow",
    "LonCenter", "LonStern", "MagneticDeviation", "MagneticVariation", "Main", "meanWind", "MkLat", "MkLon",
    "OptVMC", "PerformanceCondition", "Pitch", "PolarBoatSpeed", "Portlat", "Portlon", "Pressure", "Rake",
    "RideHeight", "Roll", "ROT", "ROT_1", "Rudder", "Rudder_Lwd", "RudderPort", "RudderRakeAngle",
    "RudderStbd", "RudRakePort", "RudRakeStbd", "RunnerPort", "RunnerStbd", "Sea", "SeaLevelPressure",
    "SeaTemperature", "SecondsSince1970", "SOG", "SOW", "Spinnaker", "Staysail", "Stbdlat", "Stbdlon", "STW",
    "Tab", "tackAngle", "TargetAWA", "TargetBoatSpeed", "TargetForestay", "TargetForestayPounds",
    "TargetHeel", "TargetPitch", "TargetRake", "TargetRideHeight", "TargetRudder", "TargetTrim", "TargetTWA",
    "TargetTWADelta", "TargetVMC", "TargetVMG", "Temperature", "TemperatureSeaActual", "TideHeight",
    "TidePercentage", "Time", "Time_Recorded", "TimeToBurn", "TimeToGun", "TimeToLine", "TimeToLineReaching",
    "Trim", "Trim_1", "TrimRate", "TrimTab", "TWA", "TWA_Abs", "TWAPercOfTarget", "TWD", "TWD_Mag", "TWS",
    "UnderSails", "V0_Port", "V0_Stbd", "V1_LwdPercOfWwd", "V1_Port", "V1_PORT", "V1_Stbd", "V1_STBD", "VMC",
    "VMG", "VMGPercOfTarget", "VsPerf", "VsPerfPercent", "WaterTemp", "WaveHeight", "Yaw",
};

// The vocabulary sorted byte-wise, for look-ups.
constexpr auto kSortedVocabulary = [] {
  // The size comes from the list itself, so adding a name needs no count to be updated.
  std::array<std::string_view, std::size(kVocabulary)> sorted{};
  std::copy(std::begin(kVocabulary), std::end(kVocabulary), sorted.begin());
  std::sort(sorted.begin(), sorted.end());
  return sorted;
}();

// Looking only at neighbours is enough because sorting puts equal names side by side. Names
// differing in case, such as "V1_Port" and "V1_PORT", count as distinct and pass.
static_assert(std::adjacent_find(kSortedVocabulary.begin(), kSortedVocabulary.end()) == kSortedVocabulary.end(),
              "a vocabulary name is listed twice");

// A linear scan, because the header's short lists are not sorted ("TWA" comes before "AWA").
template <std::size_t N>
constexpr bool contains(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Taking a span lets arrays of different lengths share this one check.
constexpr bool allInVocabulary(std::span<const std::string_view> names) {
  for (auto n : names)
    if (!std::binary_search(kSortedVocabulary.begin(), kSortedVocabulary.end(), n)) return false;
  return true;
}
static_assert(allInVocabulary(standardMetricNames) && allInVocabulary(relativeAngleColumnNames) &&
                  allInVocabulary(absoluteAngleColumnNames) && allInVocabulary(auxiliaryColumnNames),
              "a named list holds a name outside the vocabulary");

}  // namespace

// The view points at static storage, so it stays valid for the whole run; its order is that of the
// list, not the sorted copy.
std::span<const std::string_view> metricVocabulary() { return kVocabulary; }

// Only exact names match: "TWA" gives true, "TWA_Abs" false.
bool isRelativeAngleColumn(std::string_view name) { return contains(relativeAngleColumnNames, name); }
bool isAbsoluteAngleColumn(std::string_view name) { return contains(absoluteAngleColumnNames, name); }
// Pattern-formed names count only when listed themselves: "Heel_Lwd" is found, "Trim_Lwd" is not.
bool isVocabularyName(std::string_view name) {
  return std::binary_search(kSortedVocabulary.begin(), kSortedVocabulary.end(), name);
}

}  // namespace wakelore
