#include "wakelore/pipeline/prepare_hooks.h"

#include "wakelore/core/errors.h"
#include "wakelore/pipeline/dispatch.h"

namespace wakelore {

void mapStandardMetricsHook(LogTable&) {}

void addCalculatedMetricsHook(LogTable&, const PolarData*, const ParseOptions&, ParseContext&) {}

std::shared_ptr<PolarData> readTargetsCsvStringHook(const std::string&) {
  throw FileTypeNotSupportedException("Polar targets (targetsCsvString) are not supported by this build");
}

std::shared_ptr<PolarData> mergePolarDataHook(std::shared_ptr<PolarData> first, std::shared_ptr<PolarData> second) {
  return second ? second : first;
}

RaceInfo readEventsTxtHook(FileHandle& handle, const ParseOptions&, const std::vector<geo::TimeRange>&) {
  throwUnsupported(handle.fileType, HandleList{std::shared_ptr<FileHandle>(&handle, [](FileHandle*) {})});
}

void applyProcessStepsHook(std::vector<LogTable>&, RaceInfo&, std::shared_ptr<PolarData>&, const ParseOptions& options,
                           ParseContext&) {
  if (options.has("processSteps") && options.values["processSteps"].is_array() &&
      !options.values["processSteps"].empty())
    throw WakeloreError("Processing steps are not supported by this build");
}

std::optional<LogTable> readStoredSegmentHook(FileHandle& handle) {
  throwUnsupported(handle.fileType, HandleList{std::shared_ptr<FileHandle>(&handle, [](FileHandle*) {})});
}

}  // namespace wakelore
