/*
 * Carries out one process run, from the instructions text to the data and metadata files, and
 * turns a standard exception into an error report with exit status 1. Output paths are compared
 * with the inputs as soon as each set of inputs is known: first the instructions file, then the
 * sources it names, and last the actual data file names. One flag travels from these checks to the
 * failure report, so the error document does not overwrite an input.
 */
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
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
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
  // Read outside the try block, so an unreadable file keeps its own message and is not reported as
  // invalid JSON.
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

// Every file the document names as a source, at any depth: the initial
// source and those of appendSegment and joinSegment steps.
void collectSourcePaths(const Json& node, std::vector<std::string>& paths) {
  if (node.is_array()) {
    for (const auto& item : node) collectSourcePaths(item, paths);
    return;
  }
  if (!node.is_object()) return;
  auto files = node.find("files");
  if (files != node.end() && files->is_array())
    for (const auto& file : *files)
      if (file.is_object() && file.contains("path") && file["path"].is_string())
        paths.push_back(file["path"].get<std::string>());
  // Descends into every member, "files" included, so sources nested inside a step are found too.
  // Texts and numbers end the recursion.
  for (const auto& [key, value] : node.items()) collectSourcePaths(value, paths);
}

// dataFormat is read without a test, so a command with a dataPath must also carry a format.
// Running this first reports a bad format or location before any work is done.
void checkOutputs(const ProcessCommand& command) {
  if (command.dataPath) {
    requireWritableFormat(*command.dataFormat);
    requireOutputFileLocation(*command.dataPath);
  }
  if (command.metadataPath) requireOutputFileLocation(*command.metadataPath);
}

// No output replaces a file the run reads, whatever the spelling of its path.
// The error document is not written over an input either: `errorDocumentAllowed`
// turns false when the metadata path is one.
void refuseInputsAsOutputs(const ProcessCommand& command, const InputFiles& inputs, bool& errorDocumentAllowed) {
  // The metadata path is tested before the data path. If both were inputs and the data path threw
  // first, the flag would still be true and the error document would replace an input.
  if (command.metadataPath) {
    try {
      inputs.refuseAsOutput(*command.metadataPath);
    } catch (const WakeloreError&) {
      errorDocumentAllowed = false;
      throw;
    }
  }
  if (command.dataPath) inputs.refuseAsOutput(*command.dataPath);
}

std::vector<std::string> instructionsFile(const ProcessCommand& command) {
  // Standard input has no path that an output could collide with.
  if (command.instructions == "-") return {};
  return {command.instructions};
}

InputFiles sourcesOf(const ProcessCommand& command, const Json& instructions) {
  std::vector<std::string> paths = instructionsFile(command);
  collectSourcePaths(instructions, paths);
  return InputFiles(paths);
}

// The order matters: outputs are checked, then the instructions are read, their sources are
// checked, and only then does processing start. Writing comes last.
void run(const ProcessCommand& command, bool& errorDocumentAllowed) {
  checkOutputs(command);
  // Done before parsing, because a syntax error already leads to an error document, which must not
  // land on the instructions file.
  refuseInputsAsOutputs(command, InputFiles(instructionsFile(command)), errorDocumentAllowed);
  const Json instructions = parseInstructions(command);
  const InputFiles sources = sourcesOf(command, instructions);
  // Repeated now that the sources are known, and still before the costly processing.
  refuseInputsAsOutputs(command, sources, errorDocumentAllowed);
  std::optional<FileCacheManager> cache;
  if (command.cacheDir) cache.emplace(*command.cacheDir, std::nullopt, buildKeySuffix());
  // Without a cache directory the engine gets a null pointer. The cache object lives in this
  // function and so outlasts the call.
  ProcessState state = stateFromProcessInstructions(instructions, cache ? &*cache : nullptr);
  // A missing "boat", or one that is not an object, becomes an empty object, so the later steps
  // can rely on the type.
  const Json boat =
      instructions.contains("boat") && instructions["boat"].is_object() ? instructions["boat"] : Json::object();
  // The file names depend on the resulting segments, so they can be compared with the sources only
  // after processing. All are tested before the first write.
  if (command.dataPath) {
    for (const auto& name : outputFileNames(state.dfs, *command.dataPath, *command.dataFormat))
      sources.refuseAsOutput(name);
    const RaceInfo raceInfo = state.parsedRaceInfo ? *state.parsedRaceInfo : sanitizeRaceInfo(Json::object());
    writeSegments(state.dfs, *command.dataPath, *command.dataFormat, &raceInfo, state.parseContext.get(), &boat,
                  command.output);
  }
  // Written after the data, so a failure while writing the data does not leave a metadata document
  // that reports success.
  if (command.metadataPath) {
    writeFileAtomic(*command.metadataPath, dumpJson(metadataFromState(state, boat)) + "\n");
    message("Wrote metadata to " + *command.metadataPath);
  }
}

// Sends the trace to the messages first, then tries to write the error document to the metadata
// path. A standard exception from that write is normally just reported, so it does not hide the
// original failure or skip the version information.
int reportFailure(const ProcessCommand& command, const std::exception& failure, bool errorDocumentAllowed) {
  const Json document = errorDocument(failure);
  message(document["stacktrace"].get<std::string>());
  if (command.metadataPath && errorDocumentAllowed) {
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
  // Declared outside the try block so that the handlers see the value run() left when it threw. It
  // starts as true because no input has been matched yet.
  bool errorDocumentAllowed = true;
  try {
    run(command, errorDocumentAllowed);
    return 0;
  } catch (const std::bad_alloc& e) {
    return reportFailure(command, e, errorDocumentAllowed);
  } catch (const std::exception& e) {
    return reportFailure(command, e, errorDocumentAllowed);
  }
}

}  // namespace wakelore::process
