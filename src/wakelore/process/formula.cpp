/*
 * Evaluates a JSON expression tree against one table by recursive descent. evaluate picks by node
 * type: texts become columns, numbers and booleans become constants, and arrays go to
 * evaluateCommand, which finds the entry in kCommands, evaluates the arguments and runs the
 * handler on a Call. Handlers move values out of the Call, so each argument can be used up once.
 * Series read from the table share one index pointer that does not own the stamps, so the two
 * public entry points must detach or convert the result before handing it out.
 */
#include "wakelore/process/formula.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <numbers>
#include <string_view>

#include "wakelore/core/errors.h"
#include "wakelore/core/hygiene.h"
#include "wakelore/core/messages.h"
#include "wakelore/core/tableops.h"
#include "wakelore/core/time.h"
#include "wakelore/input/csvparse.h"
#include "wakelore/nav/calculated.h"
#include "wakelore/nav/geo.h"
#include "wakelore/process/windows.h"

namespace wakelore::process {

namespace {

constexpr double kDeg = 180.0 / std::numbers::pi;
constexpr double kRad = std::numbers::pi / 180.0;
constexpr double kDefaultIntegrateGapSec = 10;
// shiftSeconds works on stamps up to about 285 years apart.
constexpr double kLongestShiftSec = 9.0e9;

// State of one walk over one formula; it lives on the stack of the entry point and must not
// outlast the table it refers to.
struct Evaluation {
  const LogTable& table;
  SharedIndex index;  // the table's stamps, shared by every series read from it
  // Null when the caller does not want the list of columns read.
  CalcContext* context;
  // Number of commands open on the current path. A throw leaves it raised, which does no harm
  // because the whole Evaluation is dropped with it.
  int depth = 0;
};

struct Call {
  Evaluation& ev;
  const Json& node;  // the whole command array, for messages
  // Empty for Raw commands, which read the node instead. Handlers move from the entries, so
  // anything needed twice has to be copied first.
  std::vector<CalcValue> args;
};

using Run = CalcValue (*)(Call&);
// The order in which arguments are evaluated, not where they end up: args[i] is argument i for
// Forward and Reversed alike. Raw skips evaluation.
enum class ArgOrder { Forward, Reversed, Raw };

// The bounds are checked before run is called, so handlers index args up to minArgs without
// looking at its size; only optional arguments need a size test.
struct Command {
  std::string_view name;
  int minArgs;
  int maxArgs;  // -1: no upper bound
  Run run;
  ArgOrder order = ArgOrder::Forward;
};

std::string nodeText(const Json& node) { return excerpt(dumpJson(node)); }

[[noreturn]] void notSupported(const Json& node) {
  throw WakeloreError("Formula '" + nodeText(node) + "' not supported");
}

[[noreturn]] void badArgument(const Call& c, const std::string& what) {
  throw WakeloreError("Formula '" + nodeText(c.node) + "': " + what);
}

// ---- arguments ---------------------------------------------------------------------

double numberArg(const Call& c, std::size_t i, const char* what) {
  const CalcValue& v = c.args[i];
  if (!v.isNumber()) badArgument(c, std::string(what) + " must be a number, not a series");
  // NaN and both infinities stop here, so callers can compare, truncate and cast the result
  // without testing again.
  if (!std::isfinite(v.number)) badArgument(c, std::string(what) + " must be finite");
  return v.number;
}

Nanos windowArg(const Call& c, std::size_t i, const char* what) {
  return windowNanos(numberArg(c, i, what), "Formula '" + nodeText(c.node) + "': " + what);
}

double positiveArg(const Call& c, std::size_t i, const char* what) {
  const double v = numberArg(c, i, what);
  if (!(v > 0)) badArgument(c, std::string(what) + " must be positive");
  return v;
}

// A number stands for a constant series on the table's stamps.
CalcValue seriesArg(Call& c, std::size_t i) { return asSeries(std::move(c.args[i]), c.ev.index); }

// The flag decides, not the values: ["&", 1, 1] is refused although both numbers are 1, while
// ["&", true, true] passes.
void requireBoolean(const Call& c, const CalcValue& v) {
  if (!v.boolean) badArgument(c, "logical operators need true/false values");
}

// Gives x new values while keeping its index, so there must be one value per stamp. The borrowed
// view, the boolean flag and the name described the old values and would be wrong for the new
// ones. Callers fill a separate buffer first, since they are still reading x.data() while
// computing.
CalcValue withValues(CalcValue x, NumericData values) {
  x.values = std::move(values);
  x.isBorrowed = false;
  x.borrowed = {};
  x.boolean = false;
  x.name.clear();
  return x;
}

// ---- element-wise ------------------------------------------------------------------

CalcValue plus(Call& c) { return combineValues(std::move(c.args[0]), std::move(c.args[1]), std::plus<>()); }
CalcValue times(Call& c) { return combineValues(std::move(c.args[0]), std::move(c.args[1]), std::multiplies<>()); }
CalcValue divide(Call& c) { return combineValues(std::move(c.args[0]), std::move(c.args[1]), std::divides<>()); }
// One argument negates, two subtract: ["-", 5] gives -5 and ["-", 5, 2] gives 3.
CalcValue minus(Call& c) {
  if (c.args.size() == 1) return mapValues(std::move(c.args[0]), std::negate<>());
  return combineValues(std::move(c.args[0]), std::move(c.args[1]), std::minus<>());
}

// Results are 1 and 0, and the trailing true marks them as truth values so that logical operators
// and filter accept them. By the comparison itself a NaN operand yields 0, except for !=, where it
// yields 1.
template <class Compare>
CalcValue compare(Call& c) {
  return combineValues(
      std::move(c.args[0]), std::move(c.args[1]), [](double a, double b) { return Compare()(a, b) ? 1.0 : 0.0; }, true);
}

// Both flags are checked before either argument is moved away. The lambda tests for exactly 1, so
// NaN counts as false.
CalcValue logicalAnd(Call& c) {
  requireBoolean(c, c.args[0]);
  requireBoolean(c, c.args[1]);
  return combineValues(
      std::move(c.args[0]), std::move(c.args[1]), [](double a, double b) { return a == 1 && b == 1 ? 1.0 : 0.0; },
      true);
}
CalcValue logicalOr(Call& c) {
  requireBoolean(c, c.args[0]);
  requireBoolean(c, c.args[1]);
  return combineValues(
      std::move(c.args[0]), std::move(c.args[1]), [](double a, double b) { return a == 1 || b == 1 ? 1.0 : 0.0; },
      true);
}
// Whatever is not exactly 1 turns into 1 in the lambda, NaN included, so the negation of a missing
// value is true.
CalcValue logicalNot(Call& c) {
  requireBoolean(c, c.args[0]);
  return mapValues(
      std::move(c.args[0]), [](double a) { return a == 1 ? 0.0 : 1.0; }, true);
}

CalcValue absolute(Call& c) {
  return mapValues(std::move(c.args[0]), [](double a) { return std::abs(a); });
}
// Angles are in degrees, hence the factor: 90 becomes pi / 2 and gives 1.
CalcValue sine(Call& c) {
  return mapValues(std::move(c.args[0]), [](double a) { return std::sin(a * kRad); });
}
CalcValue cosine(Call& c) {
  return mapValues(std::move(c.args[0]), [](double a) { return std::cos(a * kRad); });
}

// Floored remainder: the result takes the sign of the divisor.
double flooredRemainder(double a, double b) {
  double r = std::fmod(a, b);
  // fmod follows the sign of the dividend, so a result of the other sign is moved by one divisor:
  // -30 mod 360 gives -30 + 360 = 330. The test for zero matters with negative divisors, where 720
  // mod -360 would otherwise come out as -360 instead of 0.
  if (r != 0 && ((r < 0) != (b < 0))) r += b;
  return r;
}
CalcValue modulo(Call& c) { return combineValues(std::move(c.args[0]), std::move(c.args[1]), flooredRemainder); }

// fmin and fmax take the valid side where one side is missing.
CalcValue minimum(Call& c) {
  return combineValues(std::move(c.args[0]), std::move(c.args[1]), [](double a, double b) { return std::fmin(a, b); });
}
CalcValue maximum(Call& c) {
  return combineValues(std::move(c.args[0]), std::move(c.args[1]), [](double a, double b) { return std::fmax(a, b); });
}

// Arguments (cosine part, sine part); the sine part is evaluated first.
CalcValue arctan2(Call& c) {
  // std::atan2 wants the sine part first, so the lambda swaps its parameters: a cosine part of 0
  // with a sine part of 1 gives 90 degrees.
  return combineValues(std::move(c.args[0]), std::move(c.args[1]),
                       [](double x, double y) { return std::atan2(y, x) * kDeg; });
}

// ---- tacks -------------------------------------------------------------------------

// x on the table's stamps where AWA lies strictly between lo and hi, missing elsewhere.
CalcValue onTack(const Evaluation& ev, CalcValue x, double lo, double hi) {
  // Placement comes first so that row i of x and row i of AWA mean the same stamp.
  x = placedOn(std::move(x), ev.index);
  // Read straight from the table and not through readColumn, so this use of AWA does not show up
  // in accessedColumns.
  const NumericData* awa = ev.table.numOrNull("AWA");
  NumericData& values = x.owned();
  // The range test is negated so that a NaN angle, which fails both comparisons, also blanks the
  // row. Without an AWA column every row is blanked.
  for (std::size_t i = 0; i < values.size(); ++i)
    if (!awa || !((*awa)[i] > lo && (*awa)[i] < hi)) values[i] = kNaN;
  x.boolean = false;
  x.name.clear();
  return x;
}
// Port is the negative side. Angles within 10 degrees of either side of the bow or the stern
// belong to neither tack: at an AWA of -5 or 175 both filters give missing.
CalcValue onPort(const Evaluation& ev, CalcValue x) { return onTack(ev, std::move(x), -170, -10); }
CalcValue onStarboard(const Evaluation& ev, CalcValue x) { return onTack(ev, std::move(x), 10, 170); }

// The fallback may be a number or a series and is used just where x is NaN.
CalcValue coalesceValues(const Call& c, CalcValue x, CalcValue fallback) {
  if (x.isNumber()) badArgument(c, "the first argument of coalesce must be a series");
  return combineValues(std::move(x), std::move(fallback), [](double a, double b) { return std::isnan(a) ? b : a; });
}

CalcValue filterPort(Call& c) { return onPort(c.ev, std::move(c.args[0])); }
CalcValue filterStarboard(Call& c) { return onStarboard(c.ev, std::move(c.args[0])); }
CalcValue coalesce(Call& c) { return coalesceValues(c, std::move(c.args[0]), std::move(c.args[1])); }
// The two ranges do not overlap, so at most one side has a value in a row: an AWA of -45 takes the
// first argument, 45 the second, and 5 leaves the row missing.
CalcValue selectPortStarboard(Call& c) {
  return coalesceValues(c, onPort(c.ev, std::move(c.args[0])), onStarboard(c.ev, std::move(c.args[1])));
}

// ---- rows and time -----------------------------------------------------------------

// Central differences by row, one-sided at both ends.
CalcValue gradient(Call& c) {
  CalcValue x = seriesArg(c, 0);
  const std::span<const double> v = x.data();
  const std::size_t n = v.size();
  // The one-sided ends below read v[1] and v[n - 2], which exist only from two rows on.
  if (n < 2) badArgument(c, "gradient needs at least two rows");
  NumericData out(n);
  // For the rows 1, 4, 9 the ends give 4 - 1 = 3 and 9 - 4 = 5, and the middle gives (9 - 1) / 2 =
  // 4. The spacing of the stamps plays no part.
  out[0] = v[1] - v[0];
  out[n - 1] = v[n - 1] - v[n - 2];
  for (std::size_t i = 1; i + 1 < n; ++i) out[i] = (v[i + 1] - v[i - 1]) / 2;
  return withValues(std::move(x), std::move(out));
}

// A number has no neighbouring rows to be continuous with and passes unchanged. The work is done
// in place on owned values, so the column in the table keeps its angles.
CalcValue unwrapped(CalcValue x, double period) {
  if (x.isNumber()) return x;
  geo::unwrapAngle(x.owned(), period);
  x.name.clear();
  return x;
}
CalcValue makeContinuous(Call& c) { return unwrapped(std::move(c.args[0]), 360); }
CalcValue unwrap(Call& c) {
  const double period = c.args.size() > 1 ? positiveArg(c, 1, "the period") : 360;
  return unwrapped(std::move(c.args[0]), period);
}

// Row i takes row i - n.
CalcValue shiftRows(Call& c) {
  const double n = numberArg(c, 1, "the number of rows");
  // NaN and infinity have been refused by numberArg, so this test only has to catch fractions such
  // as 1.5.
  if (n != std::trunc(n)) badArgument(c, "the number of rows must be a whole number");
  CalcValue x = seriesArg(c, 0);
  const std::span<const double> in = x.data();
  const auto rows = static_cast<double>(in.size());
  NumericData out(in.size(), kNaN);
  // Compared as doubles before the cast, because a huge n would not fit into ptrdiff_t. A shift by
  // the full length or more leaves every row missing.
  if (std::abs(n) < rows) {
    const auto k = static_cast<std::ptrdiff_t>(n);
    const auto count = static_cast<std::ptrdiff_t>(out.size());
    // The bounds keep both i and i - k inside the data. With 5 rows, k = 2 fills rows 2 to 4 from
    // 0 to 2, and k = -2 fills rows 0 to 2 from 2 to 4.
    for (std::ptrdiff_t i = std::max<std::ptrdiff_t>(0, k); i < std::min(count, count + k); ++i)
      out[static_cast<std::size_t>(i)] = in[static_cast<std::size_t>(i - k)];
  }
  return withValues(std::move(x), std::move(out));
}

// Negative shifts and zero are allowed; the limit applies to the magnitude.
double shiftSecondsArg(const Call& c) {
  const double s = numberArg(c, 1, "the shift in seconds");
  if (std::abs(s) > kLongestShiftSec) badArgument(c, "the shift in seconds is out of range");
  return s;
}
// A constant is the same at every time, so it needs no shift. For a series the moved values are
// computed on a line of their own, before x is moved into withValues.
CalcValue shiftedBySeconds(CalcValue x, double seconds) {
  if (x.isNumber()) return x;
  NumericData moved = geo::shiftSeconds(x.view(), seconds);
  return withValues(std::move(x), std::move(moved));
}
CalcValue shiftSec(Call& c) { return shiftedBySeconds(std::move(c.args[0]), shiftSecondsArg(c)); }
// The first argument is copied into the shift because the original is still needed as the left
// side of the difference. A number minus its unchanged copy gives 0.
CalcValue deltaSec(Call& c) {
  const double s = shiftSecondsArg(c);
  CalcValue moved = shiftedBySeconds(c.args[0], s);
  return combineValues(std::move(c.args[0]), std::move(moved), std::minus<>());
}

CalcValue deltaPerSec(Call& c) {
  CalcValue x = seriesArg(c, 0);
  // A reference into x's index, so x may be moved only after the loop.
  const auto& t = *x.index;
  const std::span<const double> v = x.data();
  // Row 0 has no predecessor and stays missing. A rise from 10 to 16 over 2 seconds gives 3. The
  // stamps have to be strictly ascending for the division to make sense.
  NumericData out(v.size(), kNaN);
  for (std::size_t i = 1; i < out.size(); ++i) out[i] = (v[i] - v[i - 1]) / nanosToSeconds(t[i] - t[i - 1]);
  return withValues(std::move(x), std::move(out));
}

// The name of the series goes along with its values, unlike in rollingSum, so it must not be
// cleared before the call. Series that went through withValues have an empty one.
CalcValue rollingMean(Call& c) {
  const Nanos window = windowArg(c, 1, "the window");
  CalcValue x = seriesArg(c, 0);
  NumericData mean = applyMovingWindowSeries(x.view(), x.name, window);
  return withValues(std::move(x), std::move(mean));
}
CalcValue rollingSum(Call& c) {
  const Nanos window = windowArg(c, 1, "the window");
  CalcValue x = seriesArg(c, 0);
  NumericData sum = rollingTime(x.view(), window, WindowStat::Sum);
  return withValues(std::move(x), std::move(sum));
}

// Without a second argument the largest gap is kDefaultIntegrateGapSec, 10 seconds.
CalcValue integrateNode(Call& c) {
  const Nanos gap =
      c.args.size() > 1 ? windowArg(c, 1, "the maximum gap") : windowNanos(kDefaultIntegrateGapSec, "the maximum gap");
  CalcValue x = seriesArg(c, 0);
  NumericData sum = integrateRolling(x.view(), gap);
  return withValues(std::move(x), std::move(sum));
}

// ---- selection and placement -------------------------------------------------------

CalcValue filter(Call& c) {
  CalcValue& condition = c.args[1];
  requireBoolean(c, condition);
  // A constant condition keeps everything or nothing: true returns the whole series, false a
  // series without rows that has its own empty index.
  if (condition.isNumber()) {
    CalcValue x = seriesArg(c, 0);
    return condition.number == 1 ? x : CalcValue::series(std::make_shared<const std::vector<Nanos>>(), {});
  }
  // A number is spread over the stamps of the condition, which need not be those of the table, for
  // example when the condition was itself filtered.
  CalcValue x = c.args[0].isNumber() ? asSeries(std::move(c.args[0]), condition.index) : std::move(c.args[0]);
  CalcValue* both[] = {&x, &condition};
  // After this, row i of the condition, of x and of the index belong together. The spans are taken
  // afterwards because alignment may replace the storage they would point to.
  alignSeries(both);
  const std::span<const double> keep = condition.data(), in = x.data();
  std::vector<Nanos> stamps;
  NumericData values;
  for (std::size_t i = 0; i < keep.size(); ++i) {
    // NaN is not 1, so a row whose condition is missing is dropped as well.
    if (keep[i] != 1) continue;
    stamps.push_back((*x.index)[i]);
    values.push_back(in[i]);
  }
  return CalcValue::series(std::make_shared<const std::vector<Nanos>>(std::move(stamps)), std::move(values));
}

Nanos seriesTime(const Call& c, const Json& text) {
  // Checked first because get_ref on another type throws the JSON library's own error, which would
  // not name the formula.
  if (!text.is_string()) badArgument(c, "series times must be date-time texts, not " + nodeText(text));
  auto t = instantFromText(text.get_ref<const std::string&>());
  if (!t) badArgument(c, "'" + excerpt(text.get<std::string>()) + "' is not a date and time");
  return *t;
}

// ["series", time, value, time, value, ...]: the points, in time order.
CalcValue seriesPoints(Call& c) {
  // Works on the node because the command is Raw: evaluated as usual, the time texts would be
  // looked up as column names. The command name is not counted.
  const std::size_t argc = c.node.size() - 1;
  if (argc % 2 != 0) badArgument(c, "series needs pairs of time and value");
  std::vector<std::pair<Nanos, double>> points;
  for (std::size_t i = 1; i < c.node.size(); i += 2) {
    const Json& value = c.node[i + 1];
    if (!value.is_number()) badArgument(c, "series values must be numbers, not " + nodeText(value));
    points.emplace_back(seriesTime(c, c.node[i]), value.get<double>());
  }
  // Points may be written in any order. Sorting puts equal times next to each other, so comparing
  // with the last stamp is enough to find duplicates.
  std::stable_sort(points.begin(), points.end(), [](auto& a, auto& b) { return a.first < b.first; });
  std::vector<Nanos> stamps;
  NumericData values;
  for (const auto& [t, v] : points) {
    if (!stamps.empty() && stamps.back() == t) badArgument(c, "series has two values at one time");
    stamps.push_back(t);
    values.push_back(v);
  }
  return CalcValue::series(std::make_shared<const std::vector<Nanos>>(std::move(stamps)), std::move(values));
}

CalcValue interpolatedOnTable(const Evaluation& ev, CalcValue x) {
  if (x.isNumber()) return x;
  NumericData values = geo::reindexAlign(x.view(), *ev.index, LimitArea::Inside);
  CalcValue out = CalcValue::series(ev.index, std::move(values));
  return out;
}
CalcValue interpolated(Call& c) { return interpolatedOnTable(c.ev, std::move(c.args[0])); }
// Unwrapping has to come before interpolation: halfway between 350 and 10 lies 180 if taken
// literally, but 350 and 370 meet at 360, which normalising then folds back to a bearing.
CalcValue interpolatedBearing(Call& c) {
  CalcValue x = interpolatedOnTable(c.ev, unwrapped(std::move(c.args[0]), 360));
  return mapValues(std::move(x), [](double a) { return geo::normalizeAbsoluteAngle(a); });
}

// ---- wind --------------------------------------------------------------------------

geo::Values valuesOf(const CalcValue& v) { return v.isNumber() ? geo::Values(v.number) : geo::Values(v.data()); }

// (angle, speed, boat speed) -> the other wind's angle or speed.
template <bool kTrue, bool kAngle>
CalcValue wind(Call& c) {
  // Series arguments must share their stamps before the calculation, which pairs them row by row.
  CalcValue* all[] = {&c.args[0], &c.args[1], &c.args[2]};
  alignSeries(all);
  auto r = kTrue ? geo::calculateTrueWindInternal(valuesOf(c.args[0]), valuesOf(c.args[1]), valuesOf(c.args[2]))
                 : geo::calculateApparentWindInternal(valuesOf(c.args[0]), valuesOf(c.args[1]), valuesOf(c.args[2]));
  // Both the angle and the speed are calculated each time; the template flag picks the one to
  // return.
  NumericData& out = kAngle ? r.angle : r.magnitude;
  // The result takes the stamps of the first argument that is a series. With three plain numbers
  // there is none, and the single element becomes a constant.
  for (CalcValue* v : all)
    if (!v->isNumber()) return withValues(std::move(*v), std::move(out));
  return CalcValue::constant(out.at(0));
}

// ---- the table ---------------------------------------------------------------------

const Command kCommands[] = {
    {"+", 2, 2, plus},
    {"-", 1, 2, minus},
    {"*", 2, 2, times},
    {"/", 2, 2, divide},
    {"<", 2, 2, compare<std::less<>>},
    {"<=", 2, 2, compare<std::less_equal<>>},
    {">", 2, 2, compare<std::greater<>>},
    {">=", 2, 2, compare<std::greater_equal<>>},
    {"==", 2, 2, compare<std::equal_to<>>},
    {"!=", 2, 2, compare<std::not_equal_to<>>},
    {"&", 2, 2, logicalAnd},
    {"|", 2, 2, logicalOr},
    {"!", 1, 1, logicalNot},
    {"abs", 1, 1, absolute},
    {"mod", 2, 2, modulo},
    {"min", 2, 2, minimum},
    {"max", 2, 2, maximum},
    {"filterport", 1, 1, filterPort},
    {"filterstbd", 1, 1, filterStarboard},
    {"coalesce", 2, 2, coalesce},
    {"selectportstbd", 2, 2, selectPortStarboard},
    {"gradient", 1, 1, gradient},
    {"makeabsoluteanglecontinuous", 1, 1, makeContinuous},
    {"unwrap", 1, 2, unwrap},
    {"shift", 2, 2, shiftRows},
    {"shiftsec", 2, 2, shiftSec},
    {"deltasec", 2, 2, deltaSec},
    {"deltapersec", 1, 1, deltaPerSec},
    {"rollingmean", 2, 2, rollingMean},
    {"rollingsum", 2, 2, rollingSum},
    {"filter", 2, 2, filter},
    {"series", 4, -1, seriesPoints, ArgOrder::Raw},
    {"interpolated", 1, 1, interpolated},
    {"interpolatedbearing", 1, 1, interpolatedBearing},
    {"sin", 1, 1, sine},
    {"cos", 1, 1, cosine},
    {"arctan2", 2, 2, arctan2, ArgOrder::Reversed},
    {"twa", 3, 3, wind<true, true>},
    {"tws", 3, 3, wind<true, false>},
    {"awa", 3, 3, wind<false, true>},
    {"aws", 3, 3, wind<false, false>},
    {"integrate", 1, 2, integrateNode},
};

// Symbols have no letters, so lower-casing matches them exactly and named commands in any case.
const Command* findCommand(const std::string& name) {
  std::string lower = name;
  // Taking unsigned char matters: tolower is undefined for negative char values, which bytes
  // outside ASCII can be.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
  for (const auto& command : kCommands)
    if (command.name == lower) return &command;
  return nullptr;
}

// ---- the walk ----------------------------------------------------------------------

// The table's stamps without a copy; only for use while the table is evaluated.
SharedIndex borrowIndex(const LogTable& table) { return SharedIndex(SharedIndex(), &table.index); }

// Text that is no number becomes a missing value instead of failing the formula.
double numberFromText(const std::string& text) { return parseNumber(text).value_or(kNaN); }

CalcValue readColumn(Evaluation& ev, const std::string& name) {
  // Recorded before the lookup, so names the table does not have are listed too.
  if (ev.context) ev.context->accessedColumns.push_back(name);
  const int pos = ev.table.find(name);
  if (pos < 0) return CalcValue::series(ev.index, NumericData(ev.index->size(), kNaN));
  const Column& column = ev.table.columns[static_cast<std::size_t>(pos)];
  if (column.isNumeric()) return CalcValue::column(ev.index, column.numbers(), name);
  CalcValue v = CalcValue::series(ev.index, numbersOf(column, numberFromText));
  v.name = name;
  return v;
}

// Declared ahead because arguments are evaluated by the same function that leads here through
// evaluateCommand.
CalcValue evaluate(Evaluation& ev, const Json& node);

std::vector<CalcValue> evaluateArgs(Evaluation& ev, const Json& node, ArgOrder order) {
  const std::size_t argc = node.size() - 1;
  std::vector<CalcValue> args(argc);
  for (std::size_t k = 0; k < argc; ++k) {
    // Reversed fills the last slot first: with two arguments, k = 0 evaluates argument 1 and then
    // k = 1 argument 0. The difference shows in the order of accessedColumns. The + 1 below skips
    // the command name.
    const std::size_t i = order == ArgOrder::Reversed ? argc - 1 - k : k;
    args[i] = evaluate(ev, node[i + 1]);
  }
  return args;
}

CalcValue evaluateCommand(Evaluation& ev, const Json& node) {
  // The test for an empty array has to come first, since node[0] does not exist there and
  // evaluateArgs subtracts 1 from the size.
  if (node.empty() || !node[0].is_string()) notSupported(node);
  const Command* command = findCommand(node[0].get<std::string>());
  const auto argc = static_cast<long>(node.size()) - 1;
  if (!command || argc < command->minArgs || (command->maxArgs >= 0 && argc > command->maxArgs)) notSupported(node);
  // With a limit of 100, the 100th nested command still runs and the 101st is refused, before its
  // arguments are evaluated. Columns and constants do not count as levels.
  if (ev.depth >= kMaxFormulaDepth)
    throw WakeloreError("Formula nested deeper than " + std::to_string(kMaxFormulaDepth) + " levels: '" +
                        nodeText(node) + "'");
  // Paired with the decrement after run, so commands side by side do not add up; only nesting
  // does.
  ++ev.depth;
  Call call{ev, node, {}};
  if (command->order != ArgOrder::Raw) call.args = evaluateArgs(ev, node, command->order);
  CalcValue out = command->run(call);
  --ev.depth;
  return out;
}

CalcValue evaluate(Evaluation& ev, const Json& node) {
  switch (node.type()) {
    case Json::value_t::string:
      return readColumn(ev, node.get_ref<const std::string&>());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return CalcValue::constant(node.get<double>());
    case Json::value_t::boolean:
      // Carries the boolean flag, so a literal true can stand in filter and the logical operators
      // where the number 1 cannot.
      return CalcValue::constant(node.get<bool>() ? 1 : 0, true);
    case Json::value_t::array:
      return evaluateCommand(ev, node);
    default:
      notSupported(node);
  }
}

}  // namespace

std::optional<Nanos> instantFromText(std::string_view text) {
  auto parsed = parseDateTimeText(text);
  // A time of day alone is refused, and kNaT is turned into an empty result so that callers have
  // one failure to test for.
  if (!parsed || !parsed->hasDate || parsed->value == kNaT) return std::nullopt;
  return parsed->value;  // UTC, or a wall-clock time that is taken as UTC
}

CalcValue processCalcNode(const LogTable& table, const Json& node, CalcContext* context) {
  Evaluation ev{table, borrowIndex(table), context};
  CalcValue v = evaluate(ev, node);
  // The result outlives the evaluation: it may not refer to the table.
  if (v.isNumber()) return v;
  // Makes the values the result's own, in case they still view a column of the table.
  v.owned();
  // The shared index only points into the table and keeps nothing alive, so it is swapped for a
  // real copy. Series with stamps of their own, such as those from filter, keep them.
  if (v.index == ev.index) v.index = std::make_shared<const std::vector<Nanos>>(table.index);
  return v;
}

NumericData calcColumnValues(const LogTable& table, const Json& node, CalcContext* context) {
  Evaluation ev{table, borrowIndex(table), context};
  CalcValue v = evaluate(ev, node);
  if (v.isNumber()) return NumericData(table.rows(), v.number);
  // The pointer test settles the common case without comparing stamps. With equal stamps the
  // values are already one per row and can be moved out; the index is not returned, so it needs no
  // copy here.
  if (v.index == ev.index || *v.index == table.index) return std::move(v.owned());
  // Reached by series on other stamps, for example a filtered one with fewer rows than the table.
  return placeOnIndex(*v.index, v.data(), table.index);
}

}  // namespace wakelore::process
