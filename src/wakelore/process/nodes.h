#pragma once
// The column steps of process instructions: calculated columns (linear,
// fixed and formula), deleting and keeping columns, the standard derived
// metrics, and trimming segments to a time range.
#include <optional>

#include "wakelore/core/json.h"
#include "wakelore/core/logtable.h"
#include "wakelore/core/options.h"
#include "wakelore/input/parse_context.h"
#include "wakelore/process/state.h"

namespace wakelore::process {

// A member read as a number (a number, or a text that is one entirely);
// `fallback` when absent or null. Fails naming the member otherwise.
std::optional<double> numberMember(const Json& object, const char* name, std::optional<double> fallback);

// Writes the column a calculated metric object describes into the table
// (replacing one of the same name) and records its origin in the context.
LogTable& applyCalculatedMetric(LogTable& table, const Json& metric, ParseContext* context = nullptr);
ProcessState applyCalculatedMetricState(ProcessState state, const Json& metric);

// {"columns": [...]}: removes the listed columns (an absent list removes
// nothing), then the rows left without any value.
ProcessState applyDeleteColumnStep(ProcessState state, const Json& step);
// {"columns": [...]} (required): keeps only the listed columns, then drops the
// rows left without any value.
ProcessState applyKeepColumnStep(ProcessState state, const Json& step);

// Start-line ends and time to gun from the context's events, then every
// calculated metric the data allows, with the boat options in `options`.
ProcessState addDerivedColumnsStep(ProcessState state, const ParseOptions& options);

// {"from": time, "to": time}, both optional and inclusive. Segments that
// become empty stay.
LogTable applyTrimSegment(const LogTable& table, const Json& step);
ProcessState applyTrimSegmentState(ProcessState state, const Json& step);

}  // namespace wakelore::process
