#pragma once
// GeoRacing race tracking: every boat (actor) of a race as its own table, from
// binary minute-block files ("binary.georacing", dated by their file name) or
// from the JSON position export ("json.georacing").
#include <string>
#include <string_view>
#include <vector>

#include "wakelore/core/logtable.h"
#include "wakelore/core/options.h"
#include "wakelore/input/handles.h"

namespace wakelore {

class ParseContext;

namespace georacing {

// Reads binary position files named "<year>_<month>_<day>..." (UTC date).
// Fails on an undated name, a block of another version or a block whose size
// cannot hold its own headers; an actor that cannot be read is reported and skipped.
std::vector<LogTable> readBinaryHandles(const std::vector<FileHandlePtr>& handles, ParseContext* context = nullptr,
                                        const ParseOptions& options = {});

// Reads JSON position exports: [{"time": ..., "positions": [{"id", "lt", "lg"}, ...]}, ...].
std::vector<LogTable> readJsonHandles(const std::vector<FileHandlePtr>& handles, ParseContext* context = nullptr,
                                      const ParseOptions& options = {});

// Midnight (UTC) of the date the file name starts with; throws WakeloreError
// "Georacing: require date in positions.bin filename (error: ...)".
Nanos dateFromFileName(std::string_view fileName);

}  // namespace georacing
}  // namespace wakelore
