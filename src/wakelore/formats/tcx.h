#pragma once
// Training Center TCX activities ("xml.tcx"): one row per track point.
#include "wakelore/core/logtable.h"
#include "wakelore/core/options.h"

namespace wakelore {

class FileHandle;
class ParseContext;

// Reads a TCX file. Fails when it holds no track point with a time, or when a
// track point's time cannot be read.
LogTable readTcx(FileHandle& handle, ParseContext* context = nullptr, const ParseOptions& options = {});

}  // namespace wakelore
