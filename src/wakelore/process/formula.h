#pragma once
// Formulas of calculated columns: a JSON expression tree evaluated over one
// table. A text node reads the column of that name (all missing when the table
// has none), a number is a constant (true and false count as 1 and 0), and an
// array is a command followed by its argument nodes, e.g.
//   ["*", "BoatSpeed", ["cos", "TWA"]]
// Symbol commands match exactly, named ones in any letter case. Unknown
// commands, wrong argument counts and nodes of other kinds fail with
// "Formula '<node>' not supported"; bad arguments (windows, shifts, gaps that
// are not finite and positive, logic on numbers, ...) fail naming the node.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wakelore/core/json.h"
#include "wakelore/core/logtable.h"
#include "wakelore/process/calcvalue.h"

namespace wakelore::process {

// Formulas deeper than this are refused rather than risking the stack.
inline constexpr int kMaxFormulaDepth = 100;

struct CalcContext {
  std::vector<std::string> accessedColumns;  // every column read by name, in order, with repeats
};

// The value of a formula node over the table: a number or a time series.
CalcValue processCalcNode(const LogTable& table, const Json& node, CalcContext* context = nullptr);
// The same value on the table's stamps, ready to be its column: a number on
// every row, a series where it has a value at a stamp (missing elsewhere).
NumericData calcColumnValues(const LogTable& table, const Json& node, CalcContext* context = nullptr);

// The instant of a date-time text (converted to UTC when it names a zone or
// offset, taken as UTC when it does not); nothing when it is not a full date
// and time.
std::optional<Nanos> instantFromText(std::string_view text);

}  // namespace wakelore::process
