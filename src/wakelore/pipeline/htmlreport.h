#pragma once
// A race report to look at: one self-contained HTML file per segment (inline
// SVG and CSS, nothing fetched), with the track coloured by speed and the
// marks, start line, tacks and gybes on it; boat speed, TWA, TWS and heel on
// one time axis with the races and legs shaded; the achieved speeds against
// TWA per wind band; and a summary. Curves are thinned to a few thousand
// points (the extremes of each bin kept), so a day at 10 Hz stays light.
#include <string>
#include <vector>

#include "wakelore/core/json.h"
#include "wakelore/core/logtable.h"
#include "wakelore/race/raceinfo.h"

namespace wakelore {

class ParseContext;

// The report of one segment as HTML text; `raceInfo` is the segment's own.
std::string htmlReport(const LogTable& segment, const RaceInfo& raceInfo, const ParseContext* context,
                       const std::string& title);

// Writes one report per segment (named like the CSV output's files).
void writeHtmlSegments(std::vector<LogTable>& segments, const RaceInfo* raceInfo, const std::string& outName,
                       const ParseContext* context, const Json* boat);

// Row positions to draw a series with at most about `maxPoints` points: per
// bin, the first valid row and the rows of its smallest and largest value,
// in row order.
std::vector<std::size_t> thinnedRows(std::span<const double> values, std::size_t maxPoints);

}  // namespace wakelore
