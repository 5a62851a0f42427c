// The twdDetect command: the wind direction estimated from tracks alone,
// written back into each track as CSV.
#include <filesystem>
#include <map>

#include <fmt/format.h>

#include "app/argparse.h"
#include "app/cli.h"
#include "wakelore/core/errors.h"
#include "wakelore/core/messages.h"
#include "wakelore/core/outputpaths.h"
#include "wakelore/pipeline/core.h"
#include "wakelore/pipeline/csvout.h"
#include "wakelore/pipeline/twddetect.h"

namespace wakelore::app {

namespace {

struct Track {
  std::string file;
  std::string output;
  LogTable table;
};

// "log.txt" in the output directory gives "log.txt.csv". Two inputs of the same
// name would write one file twice, so they are refused before anything is read.
std::vector<std::string> outputNames(const std::vector<std::string>& files, const std::string& dir) {
  // Maps each output name to the input that claimed it first.
  std::map<std::string, std::string> byName;
  std::vector<std::string> out;
  for (const auto& f : files) {
    const std::string name = std::filesystem::path(f).filename().string() + ".csv";
    // emplace keeps an existing entry, so `it->second` is the earlier input. a/log.txt and
    // b/log.txt both give log.txt.csv and stop the run, and so does one file listed twice.
    if (auto [it, fresh] = byName.emplace(name, f); !fresh)
      throw WakeloreError(fmt::format("Inputs {} and {} would both be written to {}: rename one of them", it->second,
                                      f, name));
    out.push_back((std::filesystem::path(dir) / name).string());
  }
  return out;
}

// One segment per file; files without the columns or time span the detection needs are skipped.
std::optional<LogTable> readTrack(const std::string& file) {
  ParseOptions options;
  // Only the first segment is used below, so the file must not be split into several.
  options.set("forceSingleSegment", true);
  ReadFilesResult r = readFiles({file}, options);
  if (r.segments.empty()) {
    message(fmt::format("Error: no data in {}, skipping", file));
    return std::nullopt;
  }
  LogTable& t = r.segments.front();
  if (!t.hasNumeric("COG") || !t.hasNumeric("SOG")) {
    message(fmt::format("Error: no COG/SOG in {}, skipping", file));
    return std::nullopt;
  }
  // Two rows with the same stamp span no time, so the row count alone is not enough.
  if (t.rows() < 2 || t.index.back() <= t.index.front()) {
    message(fmt::format("Error: fewer than two time stamps in {}, skipping", file));
    return std::nullopt;
  }
  // `t` is a reference into the local result, so without the move the whole table would be copied.
  return std::move(t);
}

}  // namespace

int WakeloreCli::twdDetect() {
  ArgumentParser p(subProg("twdDetect"), "Apply TWD detection");
  p.positional("file").nargs(Nargs::OneOrMore).help("one or more input files");
  p.option({"-o"}).required().help("output directory");
  p.option({"--initialTwd"}).type(ArgType::Float).help("initial true wind direction in degrees");
  p.option({"--tws"}).type(ArgType::Float).help("true wind speed in knots to write into every row");
  p.option({"--twdMode"}).choices({twd::TWDModeTargetTWA, twd::TWDModeManeuvers}).required().help("TWD inference mode");
  const ParsedArgs a = p.parse(subArgs());
  const std::vector<std::string>& files = a.list("file");
  requireOutputDirectory(a.str("o"));
  const std::vector<std::string> outputs = outputNames(files, a.str("o"));
  // Every output name is checked against the inputs before the first track is read, so a refusal
  // costs no work.
  const InputFiles inputs(files);
  for (const auto& o : outputs) inputs.refuseAsOutput(o);

  // Skipped files leave no entry, so the positions here can differ from those in `files`. Each
  // track therefore carries its own output name.
  std::vector<Track> tracks;
  for (std::size_t i = 0; i < files.size(); ++i)
    if (auto t = readTrack(files[i])) tracks.push_back({files[i], outputs[i], std::move(*t)});
  if (tracks.empty()) throw WakeloreError("No input with COG and SOG to detect the wind direction from");

  twd::TwdDetectOptions options;
  options.mode = a.str("twdMode");
  options.initialTwd = a.optNum("initialTwd");
  options.tws = a.optNum("tws");
  std::vector<LogTable> tables;
  // `tables` follows the order of `tracks`; the results are matched by position below.
  for (const auto& t : tracks) tables.push_back(t.table);
  twd::TwdDetectResult result;
  try {
    result = twd::twdDetect(tables, options);
  } catch (const twd::MissingInitialTWDException& e) {
    // The exception's text is completed with the option that supplies the missing value, and the
    // run ends with status 1 before any track is written.
    message(std::string(e.what()) + " with --initialTwd");
    flushMessages();
    return 1;
  }
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    // Output i belongs to track i. It is moved into a list of one because the writer takes a list
    // of segments.
    std::vector<LogTable> one{std::move(result.outputs[i])};
    writeCsvSegments(one, tracks[i].output);
  }
  return 0;
}

}  // namespace wakelore::app
