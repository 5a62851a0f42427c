/*
 * Resamples the second table on the union of both tables' stamps before cutting it back to the
 * segment's own, so samples that fall between two segment rows still shape the interpolated
 * values.
 */
#include "wakelore/nav/joinsegment.h"

#include <cmath>

#include "wakelore/core/errors.h"
#include "wakelore/core/hygiene.h"
#include "wakelore/core/tableops.h"
#include "wakelore/nav/geo.h"

namespace wakelore::geo {

LogTable joinSegment(const LogTable& segment, LogTable second, std::optional<double> limitSec) {
  if (limitSec && !(*limitSec >= 0)) throw WakeloreError("limitSec must be a number of seconds of at least 0");
  unwrapAngles(second);
  const std::vector<Nanos> all = unionIndex(segment.index, second.index);
  LogTable placed = placeOnIndex(second, all);
  std::optional<std::size_t> limit;
  // Fewer than two stamps have no interval, and nothing to fill between.
  if (limitSec && all.size() >= 2) {
    // Seconds become whole median steps: 10 s at a 4 s median gives 2 rows. The cap at the row
    // count comes before the cast, because converting an infinite or huge double to an integer is
    // undefined.
    const double steps = std::floor(*limitSec / medianStepSeconds(all));
    limit = steps >= static_cast<double>(all.size()) ? all.size() : static_cast<std::size_t>(steps);
  }
  if (limit != std::size_t{0}) {
    InterpolateOptions opts;
    opts.limit = limit;
    opts.direction = LimitDirection::Both;
    opts.area = LimitArea::Inside;
    interpolateTable(placed, opts);
  }
  LogTable onFirst = placeOnIndex(placed, segment.index);
  normalizeAngles(onFirst, false);
  LogTable out = segment;
  for (const auto& c : onFirst.columns) out.drop(c.name);
  for (auto& c : onFirst.columns) out.columns.push_back(std::move(c));
  sanitizeDf(out);
  return out;
}

}  // namespace wakelore::geo
