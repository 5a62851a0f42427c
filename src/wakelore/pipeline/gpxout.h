#pragma once
// GPX track output: one trkseg per segment, one trkpt (lat, lon, time) per row.
#include <string>
#include <vector>

#include "wakelore/core/logtable.h"
#include "wakelore/race/raceinfo.h"

namespace wakelore {

// The whole document, on one line.
std::string gpxDocument(const std::vector<LogTable>& segments);
void writeGpxSegments(const std::vector<LogTable>& segments, const RaceInfo* raceInfo, const std::string& fileName);

}  // namespace wakelore
