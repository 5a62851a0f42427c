/*
 * Fills a log table with polar targets for each row's wind; missing values are NaN throughout.
 * applyTargets drives the work: it derives the Target columns through applyUD, a look-up in wind
 * speed alone, then prepares the polar once and calls apply2D for PolarBoatSpeed. Where the polar
 * has points on only some sides of a row, apply2D goes back to applyUD with the TWA series to
 * judge whether the angle is plausible. PolarLookup points at those series without owning them, so
 * the PolarData must outlive it.
 */
#include "wakelore/nav/targets.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "wakelore/core/messages.h"
#include "wakelore/input/parse_context.h"

namespace wakelore::polars {

namespace {

constexpr double kDegToRad = std::numbers::pi / 180.0;

// Divides by n, not n - 1. The NaN for an empty list reaches the scale factor in
// preparePolarLookup, which replaces it with 1.
double populationStd(const std::vector<double>& v) {
  if (v.empty()) return kNaN;
  double mean = 0;
  for (double x : v) mean += x;
  mean /= static_cast<double>(v.size());
  double ss = 0;
  for (double x : v) ss += (x - mean) * (x - mean);
  return std::sqrt(ss / static_cast<double>(v.size()));
}

// Records TWS, TWA and the polar's file as the sources of a derived column; the file entry is null
// when the polar has no file handle. An earlier record for the same column is replaced.
void recordOrigin(ParseContext* context, const std::string& column, const PolarData& polar) {
  if (!context) return;
  Json origins = Json::array();
  origins.push_back(Json{{"column", "TWS"}});
  origins.push_back(Json{{"column", "TWA"}});
  origins.push_back(
      Json{{"files", polar.fileHandle ? Json::array({polar.fileHandle->originFileInfo()}) : Json(nullptr)}});
  context->columnOrigins[column] = Json{{"origins", std::move(origins)}};
}

// A column's values, or all missing when the table lacks it (or holds text there).
NumericData valuesOrMissing(const LogTable& table, std::string_view name) {
  if (const NumericData* v = table.numOrNull(name)) return *v;
  return NumericData(table.rows(), kNaN);
}

}  // namespace

// Key 11 between 10 and 12 with values 40 and 44 gives w = 0.5 and so 42. Equal keys would divide
// by zero, hence the early return.
double interpolate(double key, double a, double b, double valueA, double valueB) {
  if (a == b) return kNaN;
  const double w = (key - a) / (b - a);
  return valueA * (1 - w) + valueB * w;
}

double applyUD(double tws, double twa, const TargetSeries* upwind, const TargetSeries* downwind) {
  const bool up = !std::isnan(twa) && std::cos(twa * kDegToRad) >= 0;
  const TargetSeries* s = up ? upwind : downwind;
  if (!s || std::isnan(tws)) return kNaN;
  const auto& keys = s->keys();
  // Finds the first key not below tws, so the keys must be ascending. With keys 6, 8, 10, a tws of
  // 8 gives p = 1 and w = 1, which is the value stored at 8; a tws of 6 gives p = 0 and has no
  // lower neighbour.
  const std::size_t p = static_cast<std::size_t>(std::lower_bound(keys.begin(), keys.end(), tws) - keys.begin());
  if (p == 0 || p >= keys.size()) return kNaN;
  return interpolate(tws, keys[p - 1], keys[p], s->values()[p - 1], s->values()[p]);
}

PolarLookup preparePolarLookup(const std::vector<PolarPoint>& polar, const TargetSeries* upwindTwa,
                               const TargetSeries* downwindTwa) {
  PolarLookup lk;
  lk.upwindTwa = upwindTwa;
  lk.downwindTwa = downwindTwa;
  std::vector<double> tws, twa;
  for (const PolarPoint& p : polar) {
    // Wind speeds and angles of points without a boat speed still count towards the range, gap and
    // scale, although such points are left out of lk.points below.
    if (!std::isnan(p.tws)) tws.push_back(p.tws);
    if (!std::isnan(p.twa)) twa.push_back(p.twa);
  }
  // The ratio of spreads puts wind speed on the scale of angles: a spread of 40 degrees over 5
  // knots gives 8. A single wind speed makes it infinite or NaN, a single angle makes it 0.
  lk.scaleFactor = populationStd(twa) / populationStd(tws);
  if (!std::isfinite(lk.scaleFactor) || lk.scaleFactor <= 0) lk.scaleFactor = 1;
  std::sort(tws.begin(), tws.end());
  if (!tws.empty()) {
    lk.lowTws = tws.front();
    lk.highTws = tws.back();
  }
  // The step into the highest wind speed is left out of the gap.
  for (std::size_t i = 0; i + 2 < tws.size(); ++i) lk.gap = std::max(lk.gap, tws[i + 1] - tws[i]);
  for (std::size_t i = 0; i < polar.size(); ++i) {
    const PolarPoint& p = polar[i];
    // A point with a missing value would only ever yield a missing speed.
    if (std::isnan(p.tws) || std::isnan(p.twa) || std::isnan(p.boatSpeed)) continue;
    lk.points.push_back({p.tws, p.twa, p.boatSpeed, i});
  }
  // apply2D finds its window by binary search on tws and stops at the first point past it, so this
  // order is required.
  std::stable_sort(lk.points.begin(), lk.points.end(),
                   [](const PolarLookup::Point& a, const PolarLookup::Point& b) { return a.tws < b.tws; });
  return lk;
}

double apply2D(double tws, double twa, const PolarLookup& lk) {
  twa = std::fabs(twa);
  // The negated comparisons also catch NaN bounds, so a polar without wind speeds yields missing
  // here.
  if (std::isnan(tws) || std::isnan(twa) || !(tws >= lk.lowTws) || !(tws <= lk.highTws)) return kNaN;
  const double twsLo = tws - 0.9 * lk.gap, twsHi = tws + 0.9 * lk.gap;
  const double twaLo = twa - 40, twaHi = twa + 40;

  struct Nearest {
    const PolarLookup::Point* point = nullptr;
    double distance2 = 0;
  };
  Nearest quadrant[4];
  auto begin = std::lower_bound(lk.points.begin(), lk.points.end(), twsLo,
                                [](const PolarLookup::Point& p, double v) { return p.tws < v; });
  for (auto it = begin; it != lk.points.end() && it->tws <= twsHi; ++it) {
    const PolarLookup::Point& p = *it;
    if (p.twa < twaLo || p.twa > twaHi) continue;
    // Bit 2 means more wind than the row, bit 1 a wider angle; equal values go to the low side.
    // For a row at (10, 45), the point (12, 60) falls in quadrant 3 and (10, 45) itself in
    // quadrant 0.
    const int q = (p.tws > tws ? 2 : 0) + (p.twa > twa ? 1 : 0);
    // With a scale factor of 8, a point 1 knot and 10 degrees away has dt = 24, da = 10 and d2 =
    // 676.
    const double dt = (p.tws - tws) * lk.scaleFactor * 3, da = p.twa - twa;
    const double d2 = dt * dt + da * da;  // squared: same order, and the weight is its inverse
    Nearest& n = quadrant[q];
    if (!n.point || d2 < n.distance2 || (d2 == n.distance2 && p.order < n.point->order)) n = {&p, d2};
  }
  double sum = 0, total = 0;
  int counted = 0;
  for (const Nearest& n : quadrant) {
    if (!n.point) continue;
    // An exact hit has distance 0, so it must return before the inverse is taken.
    if (n.point->twa == twa && n.point->tws == tws) return n.point->boatSpeed;
    const double w = 1.0 / n.distance2;
    if (std::isnan(w)) continue;
    sum += w * n.point->boatSpeed;
    total += w;
    ++counted;
  }
  // Four quadrants surround the row, so the weighted mean is an interpolation and needs no angle
  // check.
  if (counted == 4) return sum / total;
  if (counted < 2) return kNaN;
  // A missing target makes both comparisons false and the estimate stands. With a target of 42, an
  // angle of 36 is dropped and 38 is kept.
  const double target = applyUD(tws, twa, lk.upwindTwa, lk.downwindTwa);
  if (twa <= 90 && twa < target - 5) return kNaN;  // pinching below the upwind target angle
  if (twa > 90 && twa > target + 5) return kNaN;   // running deeper than the downwind target angle
  return sum / total;
}

void applyTargets(LogTable& table, const PolarData& polar, ParseContext* context) {
  const NumericData tws = valuesOrMissing(table, "TWS");
  const NumericData twa = valuesOrMissing(table, "TWA");
  const std::size_t n = table.rows();

  auto addUD = [&](const std::string& column, const TargetSeries* up, const TargetSeries* down, bool absolute) {
    NumericData out(n);
    for (std::size_t i = 0; i < n; ++i) {
      const double v = applyUD(tws[i], twa[i], up, down);
      out[i] = absolute ? std::fabs(v) : v;
    }
    table.set(column, std::move(out));
    recordOrigin(context, column, polar);
  };

  // The union of both maps: a metric known on one side only still gets a column, with missing
  // values on rows of the other side.
  std::set<std::string> metrics;
  for (const auto& [name, s] : polar.upwindModels.entries()) metrics.insert(name);
  for (const auto& [name, s] : polar.downwindModels.entries()) metrics.insert(name);
  for (const std::string& metric : metrics) {
    const std::string column = "Target" + metric;
    if (table.has(column)) continue;
    const TargetSeries* up = polar.upwindModels.find(metric);
    const TargetSeries* down = polar.downwindModels.find(metric);
    message(fmt::format("Adding {} from polar data ({}/{})...", column, up ? "Upwind" : "-", down ? "Downwind" : "-"));
    addUD(column, up, down, metric == "VMG");
  }
  // Runs after the model metrics, so a TargetTWA or TargetVMG made from them takes precedence.
  // Unlike those, the single series are used only when both sides exist.
  if (polar.upwindTwa && polar.downwindTwa && !table.has("TargetTWA")) {
    message("Adding TargetTWA from polar data...");
    addUD("TargetTWA", &*polar.upwindTwa, &*polar.downwindTwa, false);
  }
  if (polar.upwindVmg && polar.downwindVmg && !table.has("TargetVMG")) {
    message("Adding TargetVMG from polar data...");
    addUD("TargetVMG", &*polar.upwindVmg, &*polar.downwindVmg, true);
  }
  if (polar.bspIndexed && !table.has("PolarBoatSpeed") && table.has("TWA")) {
    message("Adding PolarBoatSpeed from polar data...");
    const PolarLookup lk = preparePolarLookup(*polar.bspIndexed, polar.upwindTwa ? &*polar.upwindTwa : nullptr,
                                              polar.downwindTwa ? &*polar.downwindTwa : nullptr);
    // Logs repeat wind values for many rows (instruments update slower than
    // the log rate): look each (TWS, |TWA|) pair up once. The map is bounded.
    struct PairHash {
      std::size_t operator()(const std::pair<std::uint64_t, std::uint64_t>& k) const {
        return std::hash<std::uint64_t>()(k.first * 0x9E3779B97F4A7C15ull ^ k.second);
      }
    };
    // Keyed on bit patterns because NaN never equals itself: as plain doubles, rows with missing
    // wind would never be found again.
    std::unordered_map<std::pair<std::uint64_t, std::uint64_t>, double, PairHash> seen;
    constexpr std::size_t kMaxSeen = 1 << 16;
    NumericData out(n);
    for (std::size_t i = 0; i < n; ++i) {
      const double s = tws[i], a = std::fabs(twa[i]);
      if (i > 0 && std::bit_cast<std::uint64_t>(s) == std::bit_cast<std::uint64_t>(tws[i - 1]) &&
          std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(std::fabs(twa[i - 1]))) {
        out[i] = out[i - 1];
        continue;
      }
      const std::pair<std::uint64_t, std::uint64_t> key{std::bit_cast<std::uint64_t>(s), std::bit_cast<std::uint64_t>(a)};
      if (auto it = seen.find(key); it != seen.end()) {
        out[i] = it->second;
        continue;
      }
      out[i] = apply2D(s, a, lk);
      // Dropping all entries at 65536 only costs repeated look-ups; results stay the same.
      if (seen.size() >= kMaxSeen) seen.clear();
      seen.emplace(key, out[i]);
    }
    table.set("PolarBoatSpeed", std::move(out));
    recordOrigin(context, "PolarBoatSpeed", polar);
  }
}

}  // namespace wakelore::polars
