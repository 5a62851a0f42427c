#pragma once
// Readers of NMEA 0183 text logs: plain sentence logs, NKE logs (recorded
// seconds before each sentence), Signal K server logs (milliseconds;tag;sentence)
// and SailGrib logs (ISO time stamp before each sentence). Each reads through
// the file handles, so compressed and archived inputs work alike.
#include <vector>

#include <nlohmann/json.hpp>

#include "wakelore/core/logtable.h"
#include "wakelore/input/handles.h"
#include "wakelore/input/source_registry.h"
#include "wakelore/core/options.h"
#include "wakelore/race/raceinfo.h"

namespace wakelore {

struct NmeaReadResult {
  std::vector<LogTable> tables;
  RaceInfo raceInfo = RaceInfo::object();  // races, events and marks found in the logs
};

NmeaReadResult readTSVs(const std::vector<FileHandlePtr>& handles, ParseContext* context, const ParseOptions& options);
LogTable readNKE(const FileHandlePtr& handle, ParseContext* context, const ParseOptions& options);
NmeaReadResult readSkserver(const std::vector<FileHandlePtr>& handles, ParseContext* context,
                            const ParseOptions& options);
NmeaReadResult readSailgrib(const std::vector<FileHandlePtr>& handles, ParseContext* context,
                            const ParseOptions& options);

}  // namespace wakelore
