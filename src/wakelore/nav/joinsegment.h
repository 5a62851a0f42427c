#pragma once
// Joining a second table's columns onto a segment's time stamps.
#include <optional>

#include "wakelore/core/logtable.h"

namespace wakelore::geo {

// The second table's columns resampled onto the first table's stamps
// (interpolated inside gaps of at most limitSec; no limit when absent; angles
// unwrapped first and folded back after) and put beside the first table's;
// the second table's columns win.
LogTable joinSegment(const LogTable& segment, LogTable second, std::optional<double> limitSec = std::nullopt);

}  // namespace wakelore::geo
