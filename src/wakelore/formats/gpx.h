#pragma once
// GPX tracks ("xml.gpx"): track and route points become table rows, waypoints
// and route points become marks. Vendor extensions carry wind, boat and body data.
#include <string_view>
#include <vector>

#include "wakelore/core/logtable.h"
#include "wakelore/formats/xmltracks.h"
#include "wakelore/core/options.h"

namespace wakelore {

class FileHandle;
class ParseContext;

// Element of an extension namespace -> canonical metric, value as written.
struct XmlTagMapping {
  std::string_view tag;
  std::string_view metric;
};

inline constexpr XmlTagMapping EXP_TAG_MAPPING[] = {
    {"twd", "TWD"}, {"tws", "TWS"},     {"twa", "TWA"},     {"targtwa", "TargetTWA"}, {"bsp", "BoatSpeed"},
    {"brg", "Bearing"}, {"rng", "Range"}, {"awa", "AWA"},   {"aws", "AWS"},           {"airtemp", "AirTemp"},
};
inline constexpr XmlTagMapping NOVASAIL_TAG_MAPPING[] = {
    {"magneticheading", "Heading_Mag"}, {"rollangle", "Heel"}, {"pitchangle", "Trim"}};
inline constexpr XmlTagMapping GPXDATA_TAG_MAPPING[] = {
    {"temp", "Temperature"}, {"seaLevelPressure", "SeaLevelPressure"}, {"altitude", "Altitude"},
    {"distance", "Log"},     {"speed", "SOG"}};
inline constexpr XmlTagMapping TRACKPOINT_EXT_TAG_MAPPING[] = {{"hr", "HeartRate"}};

struct GpxReadResult {
  LogTable table;                 // empty when the file holds only waypoints
  std::vector<TrackMark> marks;   // waypoints and route points
  RaceInfo raceInfo;              // the marks as sanitised race information
};

// Reads a GPX file. Fails when it holds no usable track point, route point or waypoint.
GpxReadResult readGpx(FileHandle& handle, ParseContext* context = nullptr, const ParseOptions& options = {});

// Adds `xmlns:<prefix>="<uri>"` to the root start tag of `doc` unless that tag
// declares the prefix already; returns whether it was added.
bool addRootNamespace(std::string& doc, std::string_view prefix, std::string_view uri);

}  // namespace wakelore
