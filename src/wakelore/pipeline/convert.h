#pragma once
// The convert operation: read every input, then write the segments in one format.
#include <optional>
#include <string>
#include <vector>

#include "wakelore/pipeline/core.h"
#include "wakelore/core/options.h"

namespace wakelore {

inline const std::vector<std::string> supported_out_formats = {"hdf5", "csv", "json", "jsonl", "bravo", "gpx",
                                                               "bincols", "html"};

// Throws WakeloreError unless this build can write `format`: "Unsupported
// outFormat: {}", "Output format {} is not supported by this build", or, for
// hdf5, the reason the HDF5 library cannot be loaded.
void requireWritableFormat(const std::string& format);

// The files the writer of `format` will write: one per segment for the
// formats that split, else the output name itself.
std::vector<std::string> outputFileNames(const std::vector<LogTable>& segments, const std::string& outName,
                                         const std::string& format);

// Writes the segments in `format` ("Unsupported outFormat: {}" for others).
void writeSegments(std::vector<LogTable>& segments, const std::string& outName, const std::string& format,
                   const RaceInfo* raceInfo, ParseContext* context, const Json* boat, const OutputOptions& options);

// Reads the inputs and writes their segments to `outName` in the output format.
// Before reading, fails when the format cannot be written, the output's folder
// does not exist or the output is one of the inputs; before writing, when a
// file the writer would write (out.1.csv, ...) is one of the inputs.
ReadFilesResult convert(const std::vector<std::string>& paths, const std::optional<std::string>& outName,
                        const ParseOptions& parseOptions, const OutputOptions& outputOptions);

}  // namespace wakelore
