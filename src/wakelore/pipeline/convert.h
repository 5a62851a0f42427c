#pragma once
// The convert operation: read every input, then write the segments in one format.
#include <optional>
#include <string>
#include <vector>

#include "wakelore/pipeline/core.h"
#include "wakelore/core/options.h"

namespace wakelore {

inline const std::vector<std::string> supported_out_formats = {"hdf5", "csv", "json", "jsonl", "bravo", "gpx",
                                                               "bincols"};

// Writes the segments in `format` ("Unsupported outFormat: {}" for others).
void writeSegments(std::vector<LogTable>& segments, const std::string& outName, const std::string& format,
                   const RaceInfo* raceInfo, ParseContext* context, const Json* boat, const OutputOptions& options);

ReadFilesResult convert(const std::vector<std::string>& paths, const std::optional<std::string>& outName,
                        const ParseOptions& parseOptions, const OutputOptions& outputOptions);

}  // namespace wakelore
