#pragma once
// Reading JSON Lines logs: one {"t": seconds since 1970, "r": {metric: value}}
// object per line; all files of a group feed one table.
#include <vector>

#include "wakelore/core/logtable.h"
#include "wakelore/input/handles.h"
#include "wakelore/core/options.h"

namespace wakelore {

class ParseContext;

namespace jsonl {

// With `outputRate` (milliseconds, default 500) above 0 each metric is binned
// into intervals of that length from midnight of the first day (median per
// bin, labelled by the bin start) and the table holds every bin from each
// metric's first reading to its last, bins without readings missing; otherwise
// each metric is only sanitised and the table holds the union of the time stamps.
LogTable readJsonl(const std::vector<FileHandlePtr>& handles, ParseContext* context, const ParseOptions& options);

}  // namespace jsonl
}  // namespace wakelore
