#include "wakelore/nav/magvar.h"

#include <fmt/format.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "wakelore/core/columnwork.h"
#include "wakelore/core/messages.h"
#include "wakelore/core/tableops.h"
#include "wakelore/nav/wmm.h"

namespace wakelore::geo {

namespace {

constexpr Nanos kNanosPerDay = 86'400 * kNanosPerSecond;

// One cache entry covers the latitude and longitude rounded to whole degrees
// (halves to even, the sign of a rounded zero kept: -0.3 and 0.3 are different
// cells) and one UTC calendar day.
struct Cell {
  std::uint64_t latBits = 0;
  std::uint64_t lonBits = 0;
  std::int64_t day = 0;
  bool operator==(const Cell&) const = default;
};

struct CellHash {
  std::size_t operator()(const Cell& c) const {
    std::uint64_t h = c.latBits * 0x9E3779B97F4A7C15ULL;
    h ^= c.lonBits + 0x7F4A7C159E3779B9ULL + (h << 6) + (h >> 2);
    h ^= static_cast<std::uint64_t>(c.day) + 0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2);
    return static_cast<std::size_t>(h);
  }
};

std::int64_t dayOf(Nanos t) { return t >= 0 ? t / kNanosPerDay : -((-(t + 1)) / kNanosPerDay) - 1; }

Cell cellOf(double lat, double lon, Nanos t) {
  // nearbyint rounds halves to even in the default rounding mode and keeps -0.
  return {std::bit_cast<std::uint64_t>(std::nearbyint(lat)), std::bit_cast<std::uint64_t>(std::nearbyint(lon)),
          dayOf(t)};
}

std::optional<NumericData> ownVariation(const LogTable& table) {
  const NumericData* own = table.numOrNull("MagneticVariation");
  if (own == nullptr) return std::nullopt;
  NumericData values = *own;
  InterpolateOptions opts;
  opts.direction = LimitDirection::Forward;
  interpolateValues(table.index, values, opts);
  return values;
}

}  // namespace

std::optional<NumericData> getMagneticVariation(const LogTable& table) {
  if (auto own = ownVariation(table)) return own;
  const NumericData* lat = table.numOrNull("Lat");
  const NumericData* lon = table.numOrNull("Lon");
  if (lat == nullptr || lon == nullptr || table.empty()) return std::nullopt;

  const std::size_t n = table.rows();
  const auto cellAt = [&](std::size_t i) -> std::optional<Cell> {
    const double la = (*lat)[i], lo = (*lon)[i];
    const Nanos t = table.index[i];
    if (std::isnan(la) || std::isnan(lo) || t == kNaT) return std::nullopt;
    return cellOf(la, lo, t);
  };

  // The cells in the order the rows first reach them, with that first row, a
  // range of rows per core. A track stays in one cell for long stretches: a
  // row in the cell of the row before it needs no lookup.
  const std::size_t ranges = rangeCount(n, kRowsPerThread);
  std::vector<std::vector<std::pair<Cell, std::size_t>>> reached(ranges);
  parallelRanges(n, ranges, [&](std::size_t k, std::size_t b, std::size_t e) {
    std::unordered_set<Cell, CellHash> seen;
    std::optional<Cell> last;
    for (std::size_t i = b; i < e; ++i) {
      const std::optional<Cell> cell = cellAt(i);
      if (!cell || cell == last) continue;
      last = cell;
      if (seen.insert(*cell).second) reached[k].emplace_back(*cell, i);
    }
  });

  // Each cell's variation, from its first row, found and told in row order.
  WmmModel model = loadDefaultWmmModel();
  bool warnedOutOfYears = false;
  std::unordered_map<Cell, double, CellHash> variation;
  for (const auto& cells : reached) {
    for (const auto& [cell, i] : cells) {
      auto [it, added] = variation.try_emplace(cell, 0.0);
      if (!added) continue;
      const double la = (*lat)[i], lo = (*lon)[i];
      const std::chrono::year_month_day date{std::chrono::sys_days{std::chrono::days{cell.day}}};
      const int y = static_cast<int>(date.year());
      const unsigned m = static_cast<unsigned>(date.month()), d = static_cast<unsigned>(date.day());
      const double year = decimalYearOfDate(y, m, d);
      if (!model.isValidFor(year) && !warnedOutOfYears) {
        warnedOutOfYears = true;
        message(fmt::format(
            "Warning: magnetic variation on {:04}-{:02}-{:02} is extrapolated beyond the years of the magnetic "
            "model {} ({:.1f} to {:.1f}) and may be wrong",
            y, m, d, model.name, model.validFrom(), model.validUntil()));
      }
      const double value = model.declination(la, lo, 0.0, year);
      message(fmt::format(
          "Adding MagneticVariation = {:+.1f} deg at Lat: {:+.0f} Lon: {:+.0f} on {:04}-{:02}-{:02} (calculated "
          "using WMM2020)",
          value, la, lo, y, m, d));
      it->second = std::nearbyint(value * 10.0) / 10.0;
    }
  }

  NumericData out = columnOf(n, [&](std::size_t i) {
    const std::optional<Cell> cell = cellAt(i);
    if (!cell) return kNaN;
    const auto it = variation.find(*cell);  // every row's cell was reached above
    return it != variation.end() ? it->second : kNaN;
  });
  return out;
}

void addMeanMagneticVariation(LogTable& table) {
  if (auto variation = getMagneticVariation(table)) table.set("MagneticVariation", std::move(*variation));
}

}  // namespace wakelore::geo
