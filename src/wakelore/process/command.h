#pragma once
// The work of the `process` command: read an instructions document, run it
// (with the result cache when a directory is given), write the data and the
// metadata document, or the error document when anything fails.
#include <optional>
#include <string>

#include "wakelore/core/options.h"

namespace wakelore::process {

struct ProcessCommand {
  std::string instructions = "-";            // a file, or "-" for standard input
  std::optional<std::string> dataPath;
  std::optional<std::string> dataFormat;
  std::optional<std::string> metadataPath;
  std::optional<std::string> cacheDir;
  OutputOptions output;
};

// Returns the exit status: 0, or 1 after a failure (reported as the command
// reports it: trace, error document, version information).
int runProcessCommand(const ProcessCommand& command);

}  // namespace wakelore::process
