#include "wakelore/process/command.h"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>

#include "wakelore/core/atomicfile.h"
#include "wakelore/core/buildinfo.h"
#include "wakelore/core/errors.h"
#include "wakelore/core/json.h"
#include "wakelore/core/messages.h"
#include "wakelore/core/outputpaths.h"
#include "wakelore/pipeline/convert.h"
#include "wakelore/pipeline/versioninfo.h"
#include "wakelore/process/instructions.h"
#include "wakelore/process/metadata.h"

namespace wakelore::process {

namespace {

std::string readInstructionsText(const std::string& source) {
  if (source == "-") {
    std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    if (std::cin.bad()) throw WakeloreError("Cannot read process instructions from standard input");
    return text;
  }
  std::ifstream in(source, std::ios::binary);
  if (!in) throw WakeloreError("Cannot read process instructions " + source);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw WakeloreError("Cannot read process instructions " + source);
  return text;
}

Json parseInstructions(const ProcessCommand& command) {
  const std::string where = command.instructions == "-" ? "standard input" : command.instructions;
  const std::string text = readInstructionsText(command.instructions);
  try {
    return parseJsonInput(text);
  } catch (const Json::parse_error& e) {
    throw WakeloreError("Process instructions in " + where + " are not valid JSON: " + e.what());
  } catch (const WakeloreError& e) {
    throw WakeloreError("Process instructions in " + where + " are not valid JSON: " + e.what());
  }
}

// Results stored by another build are never found again.
std::string buildKeySuffix() { return builtFromGit && *gitCommitId ? gitCommitId : "unversioned"; }

void checkOutputs(const ProcessCommand& command) {
  if (command.dataPath) {
    requireWritableFormat(*command.dataFormat);
    requireOutputFileLocation(*command.dataPath);
  }
  if (command.metadataPath) requireOutputFileLocation(*command.metadataPath);
}

void run(const ProcessCommand& command) {
  checkOutputs(command);
  const Json instructions = parseInstructions(command);
  std::optional<FileCacheManager> cache;
  if (command.cacheDir) cache.emplace(*command.cacheDir, std::nullopt, buildKeySuffix());
  ProcessState state = stateFromProcessInstructions(instructions, cache ? &*cache : nullptr);
  const Json boat =
      instructions.contains("boat") && instructions["boat"].is_object() ? instructions["boat"] : Json::object();
  if (command.dataPath) {
    const RaceInfo raceInfo = state.parsedRaceInfo ? *state.parsedRaceInfo : sanitizeRaceInfo(Json::object());
    writeSegments(state.dfs, *command.dataPath, *command.dataFormat, &raceInfo, state.parseContext.get(), &boat,
                  command.output);
  }
  if (command.metadataPath) {
    writeFileAtomic(*command.metadataPath, dumpJson(metadataFromState(state, boat)) + "\n");
    message("Wrote metadata to " + *command.metadataPath);
  }
}

int reportFailure(const ProcessCommand& command, const std::exception& failure) {
  const Json document = errorDocument(failure);
  message(document["stacktrace"].get<std::string>());
  if (command.metadataPath) {
    try {
      writeFileAtomic(*command.metadataPath, dumpJsonIndented(document, 2) + "\n");
      message("Wrote error metadata to " + *command.metadataPath);
    } catch (const std::exception& e) {
      rethrowIfOutOfMemory();
      message(std::string("Could not write error metadata: ") + e.what());
    }
  }
  message("");
  flushMessages();
  print_version_info();
  return 1;
}

}  // namespace

int runProcessCommand(const ProcessCommand& command) {
  try {
    run(command);
    return 0;
  } catch (const std::bad_alloc& e) {
    return reportFailure(command, e);
  } catch (const std::exception& e) {
    return reportFailure(command, e);
  }
}

}  // namespace wakelore::process
