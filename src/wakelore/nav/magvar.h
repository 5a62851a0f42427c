#pragma once
// Magnetic variation of a table: the log's own MagneticVariation column when it
// has one, else the World Magnetic Model at every row with a position,
// evaluated once per one-degree cell and UTC day.
#include <optional>

#include "wakelore/core/logtable.h"

namespace wakelore::geo {

// Variation (degrees, east positive) on the table's stamps, or nothing.
//  - A MagneticVariation column is returned gap-filled forward in time
//    (linear between valid values, the last value held after them, leading
//    gaps kept); nothing is computed.
//  - Without Lat or Lon, or without rows: nothing.
//  - Otherwise the coefficient file (wmmCoefficientFile) is loaded, a missing
//    or bad file being an error, and every row with a position gets the
//    declination of its cell and day, rounded to one decimal. One message per
//    new cell and day.
// Fits MagneticVariationProvider (nav/heading.h).
std::optional<NumericData> getMagneticVariation(const LogTable& table);

// Stores getMagneticVariation's result as the column MagneticVariation
// (replacing one of that name); leaves the table unchanged when it gives nothing.
void addMeanMagneticVariation(LogTable& table);

}  // namespace wakelore::geo
