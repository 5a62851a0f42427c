/*
 * Compares a table's heading with its course over ground and picks the most usable heading-like
 * column. dropHeadingIfInvalid averages the signed difference over rows at sailing speed and
 * renames the heading columns when the mean is too large. getBestHeading looks columns up by their
 * standard names, so a heading renamed by the first check is no longer a candidate if it runs
 * afterwards.
 */
#include "wakelore/nav/heading.h"

#include <cmath>
#include <string>

#include <fmt/format.h>

#include "wakelore/core/messages.h"
#include "wakelore/core/tableops.h"
#include "wakelore/input/handles.h"
#include "wakelore/nav/geo.h"

namespace wakelore::geo {

namespace {

// a + b folded into [0, 360), or nothing when b is absent or of the wrong length.
std::optional<NumericData> correctedBearing(const NumericData& a, const std::optional<NumericData>& variation) {
  if (!variation || variation->size() != a.size()) return std::nullopt;
  NumericData out(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) out[i] = normalizeAbsoluteAngle(a[i] + (*variation)[i]);
  return out;
}

}  // namespace

bool dropHeadingIfInvalid(LogTable& table, double limit, const WarningSink& warn,
                          const MagneticVariationProvider& magneticVariation) {
  const NumericData* cog = table.numOrNull("COG");
  const NumericData* cogMag = table.numOrNull("COG_Mag");
  const NumericData* hdg = table.numOrNull("Heading");
  const NumericData* hdgMag = table.numOrNull("Heading_Mag");
  // Must outlive the loop below, because course or heading may point into it.
  std::optional<NumericData> corrected;  // owns a corrected course or heading
  const NumericData* course = nullptr;
  const NumericData* heading = nullptr;
  auto variation = [&]() -> std::optional<NumericData> {
    if (!magneticVariation) return std::nullopt;
    return magneticVariation(table);
  };
  // Pairs with the same reference come first, since their difference needs no variation; the
  // provider is called only for a mixed pair.
  if (cog && hdg) {
    course = cog, heading = hdg;
  } else if (cogMag && hdgMag) {
    course = cogMag, heading = hdgMag;
  } else if (cog && hdgMag) {
    corrected = correctedBearing(*hdgMag, variation());
    if (!corrected) return false;
    course = cog, heading = &*corrected;
  } else if (cogMag && hdg) {
    corrected = correctedBearing(*cogMag, variation());
    if (!corrected) return false;
    course = &*corrected, heading = hdg;
  } else {
    return false;
  }
  const NumericData* sog = table.numOrNull("SOG");
  if (!sog) return false;
  double sum = 0;
  std::size_t count = 0;
  for (std::size_t i = 0; i < table.rows(); ++i) {
    // Written as a negated range so that a missing speed fails it and the row is skipped.
    if (!((*sog)[i] > 2 && (*sog)[i] < 100)) continue;
    // Folding handles north: course 5 and heading 355 differ by -350, which folds to 10.
    double d = normalizeRelativeAngle((*course)[i] - (*heading)[i]);
    if (std::isnan(d)) continue;
    sum += d;
    ++count;
  }
  if (count == 0) return false;
  const double mean = sum / static_cast<double>(count);
  // The mean keeps its sign, so errors of +20 and -20 cancel and only a steady offset counts. A
  // mean of exactly the limit passes.
  if (!(std::abs(mean) > limit)) return false;
  if (warn)
    warn(fmt::format("Heading appears invalid ({:.1f} deg off COG - should be less than {:.1f} deg), renaming", mean,
                     limit));
  // Both columns are renamed whichever one was compared; the values stay in the table under the
  // new names.
  table.rename("Heading", "Heading_Invalid");
  table.rename("Heading_Mag", "Heading_Mag_Invalid");
  return true;
}

bool dropHeadingIfInvalid(LogTable& table, double limit, FileParseContext* context,
                          const MagneticVariationProvider& magneticVariation) {
  WarningSink sink;
  if (context) sink = [context](const std::string& text) { context->addWarning(text); };
  return dropHeadingIfInvalid(table, limit, sink, magneticVariation);
}

std::optional<BestHeading> getBestHeading(const LogTable& table) {
  const NumericData* variation = table.numOrNull("MagneticVariation");
  struct Candidate {
    const char* name;
    bool magnetic;
  };
  static constexpr Candidate kCandidates[] = {{"Heading_True", false}, {"Heading", false}, {"Heading_Mag", true},
                                              {"COG_True", false},     {"COG", false},     {"COG_Mag", true}};
  // The first pass favours coverage, the second priority. With 100 rows, 60 valid in Heading_True
  // and 90 in COG, COG wins; with 70 in COG neither exceeds 75, and the second pass takes
  // Heading_True.
  for (double share : {0.75, 0.0}) {
    const double needed = static_cast<double>(table.rows()) * share;
    for (const Candidate& c : kCandidates) {
      const NumericData* col = table.numOrNull(c.name);
      if (!col) continue;
      NumericData values;
      if (c.magnetic) {
        if (!variation) continue;
        values.resize(col->size());
        for (std::size_t i = 0; i < values.size(); ++i) values[i] = (*col)[i] + (*variation)[i];
      }
      // Counts the corrected sum, so a magnetic row is valid only when both heading and variation
      // are present.
      const std::size_t valid = countValid(c.magnetic ? values : *col);
      // The strict comparison rejects a column without valid values in the second pass, so an
      // empty table ends in nullopt.
      if (!(static_cast<double>(valid) > needed)) continue;
      if (c.magnetic)
        normalizeAbsoluteAngle(values);
      else
        values = *col;
      return BestHeading{c.name, std::move(values)};
    }
  }
  return std::nullopt;
}

}  // namespace wakelore::geo
