#pragma once
// The heading checks: whether a table's heading agrees with its course over
// ground, and which heading-like column is the best one to use.
#include <functional>
#include <optional>
#include <string>

#include "wakelore/core/logtable.h"

namespace wakelore {
class FileParseContext;
}

namespace wakelore::geo {

// Magnetic variation (east positive, degrees) on the table's stamps, or nothing.
// The magnetic-model unit provides it (getMagneticVariation).
using MagneticVariationProvider = std::function<std::optional<NumericData>(const LogTable&)>;
// Receives a warning (a parse context's addWarning records and prints it).
using WarningSink = std::function<void(const std::string&)>;

// Renames Heading -> Heading_Invalid and Heading_Mag -> Heading_Mag_Invalid when
// the mean of (course - heading), folded into [-180, 180), over the rows with
// 2 < SOG < 100 is more than `limit` degrees off, and reports the warning
// "Heading appears invalid ({:.1f} deg off COG - should be less than {:.1f} deg), renaming".
// Mixed magnetic/true pairs need the variation provider; without one (or when it
// gives nothing) such a table is left unchanged. Returns whether it renamed.
bool dropHeadingIfInvalid(LogTable& table, double limit = 10.0, const WarningSink& warn = {},
                          const MagneticVariationProvider& magneticVariation = {});
// Convenience: warnings go to the file's context (addWarning).
bool dropHeadingIfInvalid(LogTable& table, double limit, FileParseContext* context,
                          const MagneticVariationProvider& magneticVariation = {});

// The best heading-like series on the table's stamps: the first of Heading_True,
// Heading, Heading_Mag + MagneticVariation, COG_True, COG, COG_Mag +
// MagneticVariation with more than 75 % valid values, else the first with any.
struct BestHeading {
  std::string source;  // the column the values come from ("Heading_Mag" for the corrected pair)
  NumericData values;  // one per row, the corrected pairs folded into [0, 360)
};
std::optional<BestHeading> getBestHeading(const LogTable& table);

}  // namespace wakelore::geo
