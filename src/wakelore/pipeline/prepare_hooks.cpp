/*
 * Forwards calls of the read pipeline to the navigation, Expedition and HDF units. Processing
 * steps take another way: they run through a function pointer that setProcessStepsRunner must
 * install before applyProcessStepsHook meets a non-empty list.
 */
#include "wakelore/pipeline/prepare_hooks.h"

#include "wakelore/core/errors.h"
#include "wakelore/formats/expedition.h"
#include "wakelore/nav/calculated.h"
#include "wakelore/nav/polars.h"
#include "wakelore/pipeline/dispatch.h"
#include "wakelore/pipeline/hdf.h"

namespace wakelore {

// The table is moved into the call and the result assigned back, so the caller's variable holds
// the mapped table afterwards.
void mapStandardMetricsHook(LogTable& table, ParseContext& context) {
  table = geo::mapStandardMetrics(std::move(table), &context);
}

void addCalculatedMetricsHook(LogTable& table, const PolarData* polar, const ParseOptions& options,
                              ParseContext& context) {
  table = geo::addCalculatedMetrics(std::move(table), polar, &options, &context);
}

std::shared_ptr<PolarData> readTargetsCsvStringHook(const std::string& text) {
  return std::make_shared<PolarData>(polars::readCSVString(text));
}

// Either side may be null and is then passed on as a null pointer; with both null there is nothing
// to merge and the result is null.
std::shared_ptr<PolarData> mergePolarDataHook(std::shared_ptr<PolarData> first, std::shared_ptr<PolarData> second) {
  if (!first && !second) return nullptr;
  return std::make_shared<PolarData>(polars::mergePolarData(first.get(), second.get()));
}

RaceInfo readEventsTxtHook(FileHandle& handle, const ParseOptions& options,
                           const std::vector<geo::TimeRange>& sailRanges) {
  return expedition::readEventsTxt(handle, options, sailRanges);
}

namespace {
ProcessStepsRunner processStepsRunner = nullptr;
}  // namespace

void setProcessStepsRunner(ProcessStepsRunner runner) { processStepsRunner = runner; }

void applyProcessStepsHook(std::vector<LogTable>& tables, RaceInfo& raceInfo, std::shared_ptr<PolarData>& polar,
                           const ParseOptions& options, ParseContext& context) {
  if (!options.has("processSteps")) return;
  const auto& steps = options.values["processSteps"];
  // An empty list returns before the runner is needed. The array test matters because empty() is
  // also true for null, which must reach the error below.
  if (steps.is_array() && steps.empty()) return;
  if (!steps.is_array()) throw WakeloreError("processSteps must be a list of steps");
  if (!processStepsRunner) throw WakeloreError("Processing steps are not supported by this build");
  processStepsRunner(tables, raceInfo, polar, steps, context);
}

std::optional<LogTable> readStoredSegmentHook(FileHandle& handle) { return readStoredSegment(handle); }

}  // namespace wakelore
