// The process command: options -> ProcessCommand, the checks of what to write, the run.
#include "app/argparse.h"
#include "app/cli.h"
#include "wakelore/core/messages.h"
#include "wakelore/process/command.h"
#include "wakelore/process/instructions.h"

namespace wakelore::app {

int WakeloreCli::process() {
  ArgumentParser p(subProg("process"), "Process files and metadata");
  p.option({"-i"}).defaultValue("-").help("read process instructions from file, or '-' for stdin (default)");
  p.option({"-d"}).help("data output path");
  p.option({"--outFormat"}).choices({"json", "csv", "hdf5", "jsonl", "bravo"}).help("data output format");
  p.option({"-m"}).help("metadata output path");
  p.option({"--cacheDir"}).help("cache directory");
  p.option({"--outPrecision"}).choices({"fixed", "auto", "native"}).defaultValue("fixed");
  const ParsedArgs a = p.parse(subArgs());

  process::ProcessCommand command;
  command.instructions = a.str("i");
  command.dataPath = a.optStr("d");
  command.dataFormat = a.optStr("outFormat");
  command.metadataPath = a.optStr("m");
  command.cacheDir = a.optStr("cacheDir");
  command.output.precision = a.str("outPrecision");
  // The format is set only when given; otherwise the default of the output options stays.
  if (command.dataFormat) command.output.format = *command.dataFormat;
  // At least one output is needed. The checks come before the steps are installed and the run
  // starts, so a wrong call ends with status 1 and writes nothing.
  if (!command.dataPath && !command.metadataPath) {
    message("Need to specify -d and/or -m");
    return 1;
  }
  // Data needs an explicit format, as the type is not taken from the file name here. With -m alone
  // no format is asked for, and --outFormat without -d is accepted.
  if (command.dataPath && !command.dataFormat) {
    message("Need to specify --outFormat with -d");
    return 1;
  }
  process::installProcessSteps();
  return process::runProcessCommand(command);
}

}  // namespace wakelore::app
