#pragma once
// Reading the program's own JSON data format back: a list of segment objects
// (or one object) with "columns", "index" (seconds since 1970, UTC) and
// "values", optionally "raceInfo".
#include <optional>
#include <utility>
#include <vector>

#include "wakelore/core/json.h"
#include "wakelore/core/logtable.h"
#include "wakelore/race/raceinfo.h"

namespace wakelore {

class FileHandle;
class ParseContext;

namespace jsonQuorl {

struct LoadedSegment {
  LogTable table;
  std::optional<RaceInfo> raceInfo;
};

// One segment object; throws WakeloreError naming the missing key.
LoadedSegment loadDf(const Json& object);

struct ReadResult {
  std::vector<LogTable> tables;
  RaceInfo raceInfo;
};

ReadResult readJson(FileHandle& handle, ParseContext* context = nullptr);

}  // namespace jsonQuorl
}  // namespace wakelore
