#include "wakelore/pipeline/convert.h"

#include "wakelore/core/errors.h"
#include "wakelore/core/messages.h"
#include "wakelore/core/numfmt.h"
#include "wakelore/pipeline/context.h"
#include "wakelore/pipeline/csvout.h"
#include "wakelore/pipeline/gpxout.h"
#include "wakelore/pipeline/hdf.h"
#include "wakelore/pipeline/jsonout.h"

namespace wakelore {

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
  bool known = std::find(supported_out_formats.begin(), supported_out_formats.end(), format) !=
               supported_out_formats.end();
  if (known) throw WakeloreError("Output format " + format + " is not supported by this build");
  throw WakeloreError("Unsupported outFormat: " + format);
}

ReadFilesResult convert(const std::vector<std::string>& paths, const std::optional<std::string>& outName,
                        const ParseOptions& parseOptions, const OutputOptions& outputOptions) {
  ReadFilesResult r = readFiles(paths, parseOptions);
  if (r.context->utcoffset) message("Input timestamps @ " + std::to_string(*r.context->utcoffset) + " min UTC offset");
  if (auto shift = parseOptions.opt<double>("timeAdjustSeconds")) {
    message("Shifting data & race info by " + formatShortest(*shift) + " seconds");
    timeShiftRaceInfo(r.raceInfo, *shift);
    Nanos d = secondsToNanos(*shift);
    for (auto& s : r.segments)
      for (auto& t : s.index) t += d;
  }
  if (outputOptions.format.empty()) {
    for (std::size_t i = 0; i < r.segments.size(); ++i) {
      std::string names;
      for (std::size_t c = 0; c < r.segments[i].cols(); ++c) names += (c ? ", " : "") + r.segments[i].columns[c].name;
      message("Output #" + std::to_string(i + 1) + " metrics: " + names);
    }
  } else if (outName) {
    writeSegments(r.segments, *outName, outputOptions.format, &r.raceInfo, r.context.get(), nullptr, outputOptions);
  }
  return r;
}

}  // namespace wakelore
