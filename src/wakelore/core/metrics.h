#pragma once
// The canonical metric vocabulary: the names every reader maps its columns to
// and every later stage looks metrics up by, their angle kinds and the unit
// factors the name mappings use. Names are case-sensitive.
//
// Units: speeds in knots, angles and bearings in degrees, positions in decimal
// degrees (north and east positive), times-to-event in seconds, distances to
// the start line in metres, ratios in percent (100 = on target).
#include <array>
#include <span>
#include <string_view>
#include <utility>

namespace wakelore {

// Factors of the name mappings: stored value = source value * factor.
inline constexpr double kMetresPerSecondToKnots = 1.9438444924406046;
inline constexpr double kKilometresPerHourToKnots = 0.5399568034557235;
inline constexpr double kMetresToNauticalMiles = 0.0005399568034557236;
inline constexpr double kNauticalMilesToMetres = 1852.0;
inline constexpr double kDaysToSeconds = 86400.0;
inline constexpr double kFractionToPercent = 100.0;
inline constexpr double kDegreesE7ToDegrees = 1e-07;

// The core set, in the order the standard-name step tries them.
inline constexpr std::array<std::string_view, 22> standardMetricNames = {
    "Lat",  "Lon",      "BoatSpeed", "SOG",  "Heading", "COG",     "AWA",     "AWS",
    "TWA",  "TWS",      "TWD",       "VMG",  "Heel",    "Rudder",  "Trim",    "Forestay",
    "Rake", "Foiling",  "Portlat",   "Portlon", "Stbdlat", "Stbdlon"};

// Angles measured from the bow or the vertical, signed, port negative;
// normalised into [-180, 180).
inline constexpr std::array<std::string_view, 6> relativeAngleColumnNames = {"TWA",    "AWA",  "Heel",
                                                                             "Rudder", "Trim", "TrimTab"};

// Bearings from north, clockwise; normalised into [0, 360).
inline constexpr std::array<std::string_view, 8> absoluteAngleColumnNames = {
    "Heading", "Heading_Mag", "Heading_True", "COG", "COG_True", "COG_Mag", "TWD", "CurrentDirection"};

// Columns some readers carry for time or labels until the table is indexed.
inline constexpr std::array<std::string_view, 7> auxiliaryColumnNames = {
    "Time", "Date", "LocalDate", "LocalTime", "Time_Recorded", "SecondsSince1970", "Event"};

// Positions as (latitude, longitude) column pairs, decimal degrees.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 8> positionColumnPairs = {{
    {"Lat", "Lon"},
    {"LatBow", "LonBow"},
    {"LatCenter", "LonCenter"},
    {"LatStern", "LonStern"},
    {"Lat_Ini", "Lon_Ini"},
    {"MkLat", "MkLon"},
    {"Portlat", "Portlon"},
    {"Stbdlat", "Stbdlon"},
}};

// Every name a name mapping, decoder or calculation produces, besides the
// pattern-formed ones (_Port/_Stbd, _Lwd/_Wwd, NMEA source suffixes).
std::span<const std::string_view> metricVocabulary();

bool isRelativeAngleColumn(std::string_view name);
bool isAbsoluteAngleColumn(std::string_view name);
bool isVocabularyName(std::string_view name);

}  // namespace wakelore
