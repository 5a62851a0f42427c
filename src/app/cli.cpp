/*
 * Runs the command-line tool: it picks a sub-command from the first argument, calls the matching
 * member function and turns whatever is thrown into a message and an exit status. A small
 * top-level parser sees only the command name; the sub-commands shown here build their own parser
 * and read the rest through subArgs. They may therefore throw freely, since run is the one place
 * that reports errors.
 */
#include "app/cli.h"

#include <cstdio>
#include <string_view>

#include "app/argparse.h"
#include "wakelore/core/atomicfile.h"
#include "wakelore/core/errors.h"
#include "wakelore/core/json.h"
#include "wakelore/core/messages.h"
#include "wakelore/core/outputpaths.h"
#include "wakelore/input/handles.h"
#include "wakelore/pipeline/versioninfo.h"

namespace wakelore::app {

namespace {

// One table entry drives the usage text, the accepted choices and the dispatch in run, so a new
// command needs only a row here and its member function.
struct Command {
  const char* name;
  const char* description;
  int (WakeloreCli::*operation)();
};

// In the order the usage text lists them.
const Command kCommands[] = {
    {"convert", "Convert log files", &WakeloreCli::convert},
    {"scrape", "Scrape event data", &WakeloreCli::scrape},
    {"kmlSplit", "Split data from KML folders", &WakeloreCli::kmlSplit},
    {"mapping", "Print file column mappings", &WakeloreCli::mapping},
    {"twdDetect", "Apply TWD detection", &WakeloreCli::twdDetect},
    {"getFileTypes", "Print file types", &WakeloreCli::getFileTypes},
    {"process", "Process files and metadata", &WakeloreCli::process},
    {"version", "Show version information", &WakeloreCli::version},
};

std::string topLevelUsage(const std::string& prog) {
  std::string usage = prog + " <command> [<args>]\n\n    Supported commands:\n";
  for (const auto& c : kCommands) {
    std::string name = c.name;
    // Pads names to a common column; a name of 16 or more characters would be cut or touch its
    // description.
    name.resize(16, ' ');
    usage += "    " + name + c.description + "\n";
  }
  usage.pop_back();  // the usage prefix adds the final line break
  return usage;
}

constexpr const char* kOutOfMemory = "Out of memory: the data needs more memory than this machine has";

// The flush brings a failed write, such as a full disk, to light here, where it can still become
// an error and a nonzero exit status.
void writeStdout(std::string_view text) {
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
    throw WakeloreError("cannot write to standard output");
}

}  // namespace

std::string WakeloreCli::progName() const {
  // The fallback name also covers a start path that ends in a slash, which leaves no base name.
  if (argv_.empty() || argv_[0].empty()) return "wakelore-cli";
  const std::string& start = argv_[0];
  auto slash = start.find_last_of('/');
  std::string base = slash == std::string::npos ? start : start.substr(slash + 1);
  return base.empty() ? "wakelore-cli" : base;
}

std::string WakeloreCli::subProg(const std::string& command) const { return progName() + " " + command; }

std::vector<std::string> WakeloreCli::subArgs() const {
  // The first two entries are the program and the command, so a sub-command's arguments start at
  // index 2.
  if (argv_.size() <= 2) return {};
  return {argv_.begin() + 2, argv_.end()};
}

int WakeloreCli::run() {
  try {
    // Closed before any error is written, so its counts come first.
    WarningScope warnings;
    const std::string prog = progName();
    ArgumentParser top(prog, "Boat log file utility", topLevelUsage(prog));
    std::vector<std::string> names;
    for (const auto& c : kCommands) names.emplace_back(c.name);
    top.positional("command").choices(names).help("Subcommand to run");
    std::vector<std::string> first;
    // Only the command is passed on, so "--help" in first place shows the general help, while a
    // later one reaches the sub-command's parser.
    if (argv_.size() > 1) first.push_back(argv_[1]);
    // str returns a reference into the temporary result of parse, so the name has to be copied.
    const std::string command = top.parse(first).str("command");
    for (const auto& c : kCommands)
      if (command == c.name) return (this->*c.operation)();
    throw WakeloreError("unknown command " + command);
  } catch (const UsageError& e) {
    flushMessages();
    // Requested help is regular output with status 0; usage errors go to standard error with
    // status 2.
    std::fputs(e.text().c_str(), e.status() == 0 ? stdout : stderr);
    return e.status();
  } catch (const WakeloreError& e) {
    flushMessages();
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  } catch (const std::bad_alloc& e) {
    flushMessages();
    // An OutOfMemoryError brings its own text; a plain std::bad_alloc gets the general one.
    const bool named = dynamic_cast<const OutOfMemoryError*>(&e) != nullptr;
    std::fprintf(stderr, "%s\n", named ? e.what() : kOutOfMemory);
    return 1;
  } catch (const std::length_error&) {
    flushMessages();
    // A container asked to grow past its maximum size throws std::length_error, reported here as
    // lack of memory. The handler must stand before the one for std::exception, its base class.
    std::fprintf(stderr, "%s\n", kOutOfMemory);
    return 1;
  } catch (const std::exception& e) {
    flushMessages();
    std::fprintf(stderr, "Unexpected error: %s\n", e.what());
    return 1;
  } catch (...) {
    flushMessages();
    std::fprintf(stderr, "Unexpected error\n");
    return 1;
  }
}


int WakeloreCli::version() {
  ArgumentParser parser(subProg("version"), "Show version information");
  // The result is dropped; the call is there to answer -h and to refuse stray arguments.
  parser.parse(subArgs());
  print_version_info();
  return 0;
}

int WakeloreCli::getFileTypes() {
  ArgumentParser parser(subProg("getFileTypes"), "Print file types");
  parser.positional("file").nargs(Nargs::OneOrMore).help("input files");
  parser.option({"-o"}).defaultValue("-").help("output to file, or '-' for stdout (default)");
  parser.option({"--outFormat"}).choices({"text", "json"}).defaultValue("text").help("output format");
  const ParsedArgs args = parser.parse(subArgs());

  // Every file is opened and detected before anything is written, so an
  // unreadable path leaves no output behind. The listing may be standard
  // output, so what detection remarks on the way goes to standard error.
  const auto& paths = args.list("file");
  // Both references point into args, which must stay alive while they are used.
  const std::string& target = args.str("o");
  // The output target is checked before the detection loop, so a refused target costs no detection
  // work.
  if (target != "-") {
    requireOutputFileLocation(target);
    InputFiles(paths).refuseAsOutput(target);
  }
  const bool json = args.str("outFormat") == "json";
  std::string out;
  Json listing = Json::array();
  MessagesToStderr remarksAside;
  for (const auto& path : paths) {
    DataFileHandle handle(path);
    if (json)
      listing.push_back(Json{{"filePath", path}, {"fileType", handle.fileType}, {"fileSize", handle.fileSize}});
    else
      out += handle.fileType + "\n";
  }
  // JSON output is one array with an object for each file, in argument order; text output is one
  // type per line, without the path.
  if (json) out = dumpJson(listing) + "\n";

  if (target == "-")
    writeStdout(out);
  else
    writeFileAtomic(target, out);
  return 0;
}

}  // namespace wakelore::app
