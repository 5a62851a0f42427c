#include "wakelore/pipeline/bravoout.h"

#include <chrono>

#include <fmt/format.h>

#include "wakelore/core/messages.h"
#include "wakelore/formats/bravo.h"
#include "wakelore/pipeline/csvout.h"
#include "wakelore/pipeline/jsonout.h"

namespace wakelore {

std::vector<std::string> bravoFileNames(const std::vector<LogTable>& segments, const std::string& outName) {
  // Numbered, never named: the names stand for the segments' positions only.
  const LogTable unnamed;
  std::vector<std::string> names;
  for (std::size_t i = 0; i < segments.size(); ++i)
    names.push_back(segmentFileName(outName, unnamed, i, segments.size(), false));
  return names;
}

void writeBravoSegments(const std::vector<LogTable>& segments, const RaceInfo* raceInfo, const std::string& outName) {
  const auto names = bravoFileNames(segments, outName);
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const auto started = std::chrono::steady_clock::now();
    message(fmt::format("Output #{} metrics: {}", i + 1, joinedNames(segments[i])));
    // The log holds no race information; the extraction still reports what it finds.
    segmentRaceInfo(segments[i], raceInfo, nullptr);
    assertNoDupeColumns(segments[i]);
    bravojjl::writeBravo(names[i], segments[i]);
    message(fmt::format("Wrote {} records to {} in {:.3f} sec", segments[i].rows(), names[i], elapsed(started)));
  }
}

}  // namespace wakelore
