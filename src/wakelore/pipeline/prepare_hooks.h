#pragma once
// The points where the read pipeline calls units that arrive in later steps.
// Each is a plain function whose body forwards to its unit once that unit
// exists; until then it does the neutral thing said here.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "wakelore/core/logtable.h"
#include "wakelore/input/handles.h"
#include "wakelore/core/hygiene.h"
#include "wakelore/core/options.h"
#include "wakelore/race/raceinfo.h"

namespace wakelore {

class ParseContext;
struct PolarData;

// Standard metric names, with the renames recorded in the context.
void mapStandardMetricsHook(LogTable& table, ParseContext& context);
// Calculated metrics of preparation (neutral: none added).
void addCalculatedMetricsHook(LogTable& table, const PolarData* polar, const ParseOptions& options,
                              ParseContext& context);
// Polar targets given as delimited text (neutral: fails as unsupported).
std::shared_ptr<PolarData> readTargetsCsvStringHook(const std::string& text);
// Merges polar data read from another file (neutral: the later one wins).
std::shared_ptr<PolarData> mergePolarDataHook(std::shared_ptr<PolarData> first, std::shared_ptr<PolarData> second);
// Expedition event logs against the sail ranges (neutral: fails as unsupported).
RaceInfo readEventsTxtHook(FileHandle& handle, const ParseOptions& options,
                           const std::vector<geo::TimeRange>& sailRanges);
// Processing steps before preparation: the runner the processing unit
// installs, or (neutral) a failure when steps are given.
using ProcessStepsRunner = void (*)(std::vector<LogTable>& tables, RaceInfo& raceInfo,
                                    std::shared_ptr<PolarData>& polar, const nlohmann::ordered_json& steps,
                                    ParseContext& context);
void setProcessStepsRunner(ProcessStepsRunner runner);
void applyProcessStepsHook(std::vector<LogTable>& tables, RaceInfo& raceInfo, std::shared_ptr<PolarData>& polar,
                           const ParseOptions& options, ParseContext& context);
// A stored HDF5 segment (neutral: fails as unsupported).
std::optional<LogTable> readStoredSegmentHook(FileHandle& handle);

}  // namespace wakelore
