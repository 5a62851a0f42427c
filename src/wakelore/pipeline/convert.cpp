/*
 * Turns input files into one output: `convert` checks the output side, reads the inputs through
 * `readFiles`, shifts the times if asked, and passes the segments to the writer that
 * `writeSegments` picks. The checks come in two rounds, because the names of per-segment files
 * depend on the segments and are known only after reading. `outputFileNames` has to agree with the
 * writers on those names, since the second round compares them with the inputs. With an empty
 * format nothing is written, and the column names of each segment are printed instead.
 */
#include "wakelore/pipeline/convert.h"

#include <algorithm>

#include "wakelore/core/errors.h"
#include "wakelore/core/messages.h"
#include "wakelore/core/numfmt.h"
#include "wakelore/core/outputpaths.h"
#include "wakelore/pipeline/bincols.h"
#include "wakelore/pipeline/bravoout.h"
#include "wakelore/pipeline/context.h"
#include "wakelore/pipeline/csvout.h"
#include "wakelore/pipeline/gpxout.h"
#include "wakelore/pipeline/htmlreport.h"
#include "wakelore/pipeline/h5runtime.h"
#include "wakelore/pipeline/hdf.h"
#include "wakelore/pipeline/jsonout.h"

namespace wakelore {

void requireWritableFormat(const std::string& format) {
  static const std::vector<std::string> written = {"csv", "hdf5", "json", "jsonl", "gpx", "bravo", "bincols", "html"};
  if (std::find(written.begin(), written.end(), format) == written.end()) {
    // Tells a listed format without a writer from a mistyped name. The two lists hold the same
    // eight names, so this message appears only once they differ.
    bool known = std::find(supported_out_formats.begin(), supported_out_formats.end(), format) !=
                 supported_out_formats.end();
    if (known) throw WakeloreError("Output format " + format + " is not supported by this build");
    throw WakeloreError("Unsupported outFormat: " + format);
  }
  if (format == "hdf5") hdf5Library();  // throws with the reason when the library cannot be loaded
}

std::vector<std::string> outputFileNames(const std::vector<LogTable>& segments, const std::string& outName,
                                         const std::string& format) {
  if (format == "bravo") {
    std::vector<std::string> names;
    // Each log has a companion whose name is the whole log name plus .xml, so both have to be
    // listed.
    for (const auto& log : bravoFileNames(segments, outName)) {
      names.push_back(log);
      names.push_back(log + ".xml");
    }
    return names;
  }
  // The other formats use the output name as given, even when there are no segments. The three
  // that split give an empty list then.
  if (format != "csv" && format != "jsonl" && format != "html") return {outName};
  std::vector<std::string> names;
  for (std::size_t i = 0; i < segments.size(); ++i)
    names.push_back(segmentFileName(outName, segments[i], i, segments.size(), format == "csv"));
  return names;
}

void writeSegments(std::vector<LogTable>& segments, const std::string& outName, const std::string& format,
                   const RaceInfo* raceInfo, ParseContext* context, const Json* boat,
                   const OutputOptions& options) {
  if (format == "csv") {
    writeCsvSegments(segments, outName, options);
    return;
  }
  if (format == "hdf5") {
    writeHdfSegments(segments, raceInfo, outName, context, boat);
    return;
  }
  if (format == "json") {
    writeJsonSegments(segments, raceInfo, outName, context, {}, boat, options);
    return;
  }
  if (format == "jsonl") {
    writeJsonLinesSegments(segments, outName, options);
    return;
  }
  if (format == "gpx") {
    writeGpxSegments(segments, raceInfo, outName);
    return;
  }
  if (format == "bravo") {
    writeBravoSegments(segments, raceInfo, outName);
    return;
  }
  if (format == "bincols") {
    // This format takes a single table, so just the first segment is passed on; without segments
    // the writer is not called.
    if (!segments.empty()) writeDfBinaryCols(&segments.front(), outName, raceInfo);
    return;
  }
  if (format == "html") {
    writeHtmlSegments(segments, raceInfo, outName, context, boat);
    return;
  }
  // Reached when no branch above matched: an unknown name throws inside this call, a listed one
  // goes on to the next line.
  requireWritableFormat(format);
  throw WakeloreError("Unsupported outFormat: " + format);  // a format listed as written but without a writer
}

ReadFilesResult convert(const std::vector<std::string>& paths, const std::optional<std::string>& outName,
                        const ParseOptions& parseOptions, const OutputOptions& outputOptions) {
  // Whatever can stop the output is checked before the inputs are read.
  const bool writes = outName && !outputOptions.format.empty();
  const InputFiles inputs(paths);
  if (writes) {
    requireWritableFormat(outputOptions.format);
    if (outputOptions.format == "bincols") {
      requireBinColsLocation(*outName);
    } else {
      requireOutputFileLocation(*outName);
      inputs.refuseAsOutput(*outName);
    }
  }
  ReadFilesResult r = readFiles(paths, parseOptions);
  if (r.context->utcoffset) message("Input timestamps @ " + std::to_string(*r.context->utcoffset) + " min UTC offset");
  if (auto shift = parseOptions.opt<double>("timeAdjustSeconds")) {
    message("Shifting data & race info by " + formatShortest(*shift) + " seconds");
    // Race info and rows have to move by the same amount, or guns and events would no longer line
    // up with the data.
    timeShiftRaceInfo(r.raceInfo, *shift);
    Nanos d = secondsToNanos(*shift);
    for (auto& s : r.segments)
      for (auto& t : s.index) t += d;
  }
  // A format without an output name takes neither branch: the inputs are read and returned, and no
  // file is written.
  if (outputOptions.format.empty()) {
    for (std::size_t i = 0; i < r.segments.size(); ++i) {
      std::string names;
      for (std::size_t c = 0; c < r.segments[i].cols(); ++c) names += (c ? ", " : "") + r.segments[i].columns[c].name;
      message("Output #" + std::to_string(i + 1) + " metrics: " + names);
    }
  } else if (outName) {
    // All names are compared with the inputs before the first write, so a refusal on the third
    // segment does not leave two files behind.
    for (const auto& name : outputFileNames(r.segments, *outName, outputOptions.format)) inputs.refuseAsOutput(name);
    writeSegments(r.segments, *outName, outputOptions.format, &r.raceInfo, r.context.get(), nullptr, outputOptions);
  }
  return r;
}

}  // namespace wakelore
