#pragma once
// Process instructions: loading sources (files, inline bytes, time series in
// the program's own JSON data format), filtering them, and applying steps to
// a ProcessState. The same engine serves `process` and convert's processing
// steps.
#include <optional>
#include <string>

#include "wakelore/core/json.h"
#include "wakelore/core/options.h"
#include "wakelore/pipeline/dispatch.h"
#include "wakelore/process/cache.h"
#include "wakelore/process/state.h"

namespace wakelore::process {

// boatLength and gpsOffset of the boat object, when present and not null.
ParseOptions getBoatKwArgs(const Json& boat);
// A copy without boatLength and gpsOffset.
ParseOptions stripParseKwArgs(const ParseOptions& options);

// Reads handles through the whole pipeline, without calculated metrics and
// without forcing one segment.
ProcessState getStateFromHandles(const HandleList& handles, const ParseOptions& options);

// Fails with "Unsupported process step source: {}" for an object of no known kind.
ProcessState getSource(const Json& source, const ParseOptions& boatOptions = {},
                       AbstractCacheManager* cache = nullptr);
ProcessState applySourceFilter(ProcessState state, const Json& filter);

ProcessState applyProcessStep(ProcessState state, const Json& step, const ParseOptions& boatOptions = {},
                              AbstractCacheManager* cache = nullptr);
// Steps left to right; a failing step's message is preceded by its position and kind.
ProcessState applyProcessSteps(ProcessState state, const Json& steps, const ParseOptions& boatOptions = {},
                               AbstractCacheManager* cache = nullptr);

// The second table's columns resampled onto the first table's stamps
// (interpolated inside gaps of at most limitSec; no limit when absent) and put
// beside the first table's; the second table's columns win.
LogTable joinSegment(const LogTable& segment, LogTable second, std::optional<double> limitSec = std::nullopt);

// Runs a whole instructions document; fails with "Need source or steps"
// when it has neither.
ProcessState stateFromProcessInstructions(const Json& instructions, AbstractCacheManager* cache = nullptr);

// Lets the read pipeline run the `processSteps` option with this engine.
void installProcessSteps();

}  // namespace wakelore::process
