#pragma once
// Standard metric names and calculated metrics: renaming near-miss names to the
// standard spelling, and deriving every metric the data allows that the file
// did not carry (positions and speed over ground from the track, true wind
// from apparent wind, VMG, targets and percentages, magnetic and true
// variants, leeward/windward pairs, boat-shape positions, start-line distance
// and timing, absolute angles). A derived column never replaces one the file
// provided, except VMG (made absolute), V1_LwdPercOfWwd and the "_Abs"
// columns (always recomputed) and the forestay pressure swap. Every derived
// column is recorded with its inputs in the parse context when one is given.
#include <utility>

#include "wakelore/core/logtable.h"
#include "wakelore/nav/geo.h"
#include "wakelore/core/options.h"

namespace wakelore {

class ParseContext;
class FileHandle;
struct PolarData;

namespace geo {

// Renames columns that differ from a standard metric name only in letter case
// or surrounding blanks (when exactly one column matches and the standard name
// is not itself a column).
LogTable mapStandardMetrics(LogTable table, ParseContext* context = nullptr, const FileHandle* handle = nullptr);

// Speed over ground (knots) between each row's position and the previous one's;
// the first row and rows next to a missing position are missing.
NumericData addBoatSpeedFromLatLon(const LogTable& table);
// Course over ground in [0, 360) from the previous row's position; the first
// row is missing, a row that did not move gets 0.
NumericData addHeadingFromLatLon(const LogTable& table);

// (TWA, TWS) from (AWA, AWS) and the boat's speed, and the reverse.
AngleMagnitude calculateTrueWindInternal(double awa, double aws, double speed);
AngleMagnitudeArrays calculateTrueWindInternal(Values awa, Values aws, Values speed);
AngleMagnitude calculateApparentWindInternal(double twa, double tws, double speed);
AngleMagnitudeArrays calculateApparentWindInternal(Values twa, Values tws, Values speed);

// Adds TWA and/or TWS (whichever is missing) from AWA, AWS and SOG (else
// BoatSpeed). Does nothing without those inputs.
void calculateTrueWind(LogTable& table, ParseContext* context = nullptr);

// Runs every derivation step in order and returns the table. `options` is
// read only: the GPS offset implied by a bow, stern or centre position applies
// to this table alone.
LogTable addCalculatedMetrics(LogTable table, const PolarData* polar = nullptr, const ParseOptions* options = nullptr,
                              ParseContext* context = nullptr);

}  // namespace geo
}  // namespace wakelore
