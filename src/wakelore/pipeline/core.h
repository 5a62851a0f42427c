#pragma once
// The read pipeline: input files -> readers -> sanitised, dated, joined and
// merged tables -> prepared segments, with the run's polars, race information
// and parse context.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "wakelore/core/logtable.h"
#include "wakelore/input/handles.h"
#include "wakelore/pipeline/dispatch.h"
#include "wakelore/core/options.h"
#include "wakelore/race/raceinfo.h"

namespace wakelore {

class ParseContext;
struct PolarData;

inline constexpr Nanos kMaxGap = 28800 * kNanosPerSecond;         // 8 hours
inline constexpr Nanos kRaceInfoClipMargin = 14400 * kNanosPerSecond;  // 4 hours

struct ReadFilesResult {
  std::vector<LogTable> segments;
  std::shared_ptr<PolarData> polar;
  RaceInfo raceInfo;
  std::shared_ptr<ParseContext> context;
};

// Inputs filed by type: types in order of first appearance.
using FiledInputs = std::vector<std::pair<std::string, HandleList>>;

FiledInputs getFileTypes(const HandleList& handles);

ReadFilesResult readFiles(const std::vector<std::string>& paths, const ParseOptions& options = {},
                          std::shared_ptr<ParseContext> context = nullptr);
ReadFilesResult readFileHandles(const HandleList& handles, const ParseOptions& options = {},
                                std::shared_ptr<ParseContext> context = nullptr);
ReadFilesResult readFilesPerType(const FiledInputs& filed, const ParseOptions& options = {},
                                 std::shared_ptr<ParseContext> context = nullptr);

// Options for one file group: top level, then `dataFiles` or `raceInfoFiles`,
// then every `perFileType` entry whose key the type ends with.
ParseOptions mergedOptions(const ParseOptions& options, const std::string& fileType, bool raceInfoFiles);

ReadResult readTables(const std::string& fileType, const HandleList& handles, ParseContext& context,
                      const ParseOptions& options);

std::vector<LogTable> joinSegments(std::vector<LogTable> tables);
std::vector<LogTable> mergeDfsGaps(std::vector<LogTable> tables);

LogTable prepare(LogTable table, const PolarData* polar, const ParseOptions& options, ParseContext& context);

// Time stamp text of the pipeline's messages: "2024-05-01 12:00:00+00:00" (fraction when present).
std::string formatPipelineStamp(Nanos t);
// "0 days 02:15:00" (fraction when present).
std::string formatDuration(Nanos d);

}  // namespace wakelore
