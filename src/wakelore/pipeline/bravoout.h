#pragma once
// Bravo text output: one log (with its ".xml" variable description) per segment.
#include <string>
#include <vector>

#include "wakelore/core/logtable.h"
#include "wakelore/race/raceinfo.h"

namespace wakelore {

// The log files written for the segments: the output name itself for one
// segment, "{stem}.{n}.{ext}" for several (the segments' names are not used).
std::vector<std::string> bravoFileNames(const std::vector<LogTable>& segments, const std::string& outName);

void writeBravoSegments(const std::vector<LogTable>& segments, const RaceInfo* raceInfo, const std::string& outName);

}  // namespace wakelore
