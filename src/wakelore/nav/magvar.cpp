#include "wakelore/nav/magvar.h"

#include <fmt/format.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <unordered_map>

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

  WmmModel model = loadDefaultWmmModel();
  bool warnedOutOfYears = false;
  std::unordered_map<Cell, double, CellHash> cache;
  NumericData out(table.rows(), kNaN);
  std::optional<Cell> lastCell;  // the cell of the last row looked up, whose value is lastValue
  double lastValue = kNaN;
  for (std::size_t i = 0; i < table.rows(); ++i) {
    const double la = (*lat)[i], lo = (*lon)[i];
    const Nanos t = table.index[i];
    if (std::isnan(la) || std::isnan(lo) || t == kNaT) continue;
    const Cell cell = cellOf(la, lo, t);
    // A track stays in one cell for long stretches: the previous row's value needs no lookup.
    if (lastCell == cell) {
      out[i] = lastValue;
      continue;
    }
    auto [it, added] = cache.try_emplace(cell, 0.0);
    if (added) {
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
      it->second = model.declination(la, lo, 0.0, year);
      message(fmt::format(
          "Adding MagneticVariation = {:+.1f} deg at Lat: {:+.0f} Lon: {:+.0f} on {:04}-{:02}-{:02} (calculated "
          "using WMM2020)",
          it->second, la, lo, y, m, d));
    }
    out[i] = lastValue = std::nearbyint(it->second * 10.0) / 10.0;
    lastCell = cell;
  }
  return out;
}

void addMeanMagneticVariation(LogTable& table) {
  if (auto variation = getMagneticVariation(table)) table.set("MagneticVariation", std::move(*variation));
}

}  // namespace wakelore::geo
