/*
 * Applies the column and time steps of process instructions to the segments of a state. Each
 * state-level function takes the state by value, changes its tables one after the other and
 * returns it, while the parse context behind its pointer is shared by all segments and collects or
 * loses column origins as columns come and go. Calculated columns go through
 * applyCalculatedMetric, which picks the linear, fixed or formula path and then finishes angle
 * columns. Malformed steps throw a WakeloreError quoting the JSON; an unknown metric type or a
 * missing linear input only gives a warning.
 */
#include "wakelore/process/nodes.h"

#include <fmt/format.h>

#include <cmath>
#include <string>
#include <vector>

#include "wakelore/core/errors.h"
#include "wakelore/core/messages.h"
#include "wakelore/core/tableops.h"
#include "wakelore/input/csvparse.h"
#include "wakelore/nav/calculated.h"
#include "wakelore/nav/geo.h"
#include "wakelore/pipeline/context.h"
#include "wakelore/process/formula.h"
#include "wakelore/process/windows.h"

namespace wakelore::process {

namespace {

// Far beyond any clock error, and still a whole number of nanoseconds in 64 bits.
constexpr double kLongestTimeOffsetSec = 9.0e9;

std::string text(const Json& value) { return excerpt(dumpJson(value)); }

std::string textMember(const Json& object, const char* name, const std::string& fallback) {
  // Absent and null count as the same and take the fallback. A value of another type fails instead
  // of being converted.
  if (!object.contains(name) || object[name].is_null()) return fallback;
  if (!object[name].is_string()) throw WakeloreError(std::string(name) + " must be a text: " + text(object[name]));
  return object[name].get<std::string>();
}

std::string requiredText(const Json& object, const char* name) {
  // With "" as the fallback, an absent, null or empty member all end in the same error.
  std::string value = textMember(object, name, "");
  if (value.empty()) throw WakeloreError(std::string("calculateColumn needs ") + name + ": " + text(object));
  return value;
}

// The fallback must be finite itself: the error text reads object[name], which exists only when
// the value came from the object.
double finiteMember(const Json& object, const char* name, double fallback) {
  const double v = numberMember(object, name, fallback).value();
  // numberMember lets the texts "inf" and "nan" through, because std::stod reads them, so they
  // have to be stopped here.
  if (!std::isfinite(v)) throw WakeloreError(std::string(name) + " must be finite: " + text(object[name]));
  return v;
}

// A text that is no number becomes NaN, so one bad cell does not fail the whole column.
double numberFromText(const std::string& s) { return parseNumber(s).value_or(kNaN); }

// ---- calculated columns ------------------------------------------------------------

void recordOrigins(ParseContext* context, const std::string& output, const std::vector<std::string>& columns,
                   const Json* formula = nullptr) {
  if (!context) return;
  Json origins = Json::array();
  std::vector<std::string> seen;
  for (const auto& c : columns) {
    // Repeated columns are recorded once, in the order first met: A, B, A gives A, B.
    if (std::find(seen.begin(), seen.end(), c) != seen.end()) continue;
    seen.push_back(c);
    origins.push_back(Json{{"column", c}});
  }
  Json record = Json::object();
  if (formula) record["formula"] = *formula;
  record["origins"] = std::move(origins);
  // The record is kept per output name, so a later segment or step writing the same column
  // replaces it.
  context->columnOrigins[output] = std::move(record);
}

void shiftTimeIndex(LogTable& table, const Json& metric) {
  const double offset = finiteMember(metric, "offset", 0);
  // This check has to precede the conversion: 9.0e9 s is 9.0e18 ns, just under the signed 64-bit
  // limit of about 9.22e18. The sum with each stamp can still overflow and is tested separately
  // below.
  if (std::abs(offset) > kLongestTimeOffsetSec) throw WakeloreError("Time index offset out of range: " + text(metric));
  message(fmt::format("Adding time index offset {}", offset));
  const Nanos shift = secondsToNanos(offset);
  for (Nanos& t : table.index)
    if (__builtin_add_overflow(t, shift, &t))
      throw WakeloreError("Time index offset moves stamps out of range: " + text(metric));
}

// Returns whether the output column was written.
bool applyLinear(LogTable& table, const Json& metric, const std::string& output, ParseContext* context) {
  const std::string input = requiredText(metric, "inputMetricName");
  // Only an input and output of the same name move the index itself. That path reads just the
  // offset, and returning false keeps the caller from treating the output as a written column.
  if ((input == "Time" && output == "Time") || (input == "index" && output == "index")) {
    shiftTimeIndex(table, metric);
    recordOrigins(context, output, {input});
    return false;
  }
  const int pos = table.find(input);
  if (pos < 0) {
    message(fmt::format("Warning: inputMetricName {} not in data, skipping", input));
    return false;
  }
  const double factor = finiteMember(metric, "factor", 1);
  const double offset = finiteMember(metric, "offset", 0);
  const double windowSec = finiteMember(metric, "rollingMeanSec", 0);
  // This is a separate copy, with text cells parsed to numbers, so the output may carry the
  // input's name and replace it.
  NumericData values = numbersOf(table.columns[static_cast<std::size_t>(pos)], numberFromText);
  if (windowSec > 0)
    values = applyMovingWindowSeries(SeriesView{table.index, values}, input, windowNanos(windowSec, "rollingMeanSec"));
  message(fmt::format("Adding calculated {} = {} * {} + {}", output, input, factor, offset));
  // Smoothing has already happened, so it works in the input's unit. With factor 2 and offset 1 a
  // value of 3 becomes 7; NaN stays NaN.
  for (double& v : values) v = v * factor + offset;
  table.set(output, std::move(values));
  recordOrigins(context, output, {input});
  return true;
}

void applyFixed(LogTable& table, const Json& metric, const std::string& output) {
  // The constant is read from "offset"; without one the column is filled with 0.
  const double value = finiteMember(metric, "offset", 0);
  message(fmt::format("Adding calculated {} = {}", output, value));
  table.set(output, NumericData(table.rows(), value));
}

void applyFormula(LogTable& table, const Json& metric, const std::string& output, ParseContext* context) {
  if (!metric.contains("formula") || metric["formula"].is_null())
    throw WakeloreError("calculateColumn of type formula needs a formula: " + text(metric));
  const Json& formula = metric["formula"];
  message("Adding calculated " + output + " = " + text(formula));
  CalcContext read;
  // The columns the formula reads are collected only when there is a context to record them in.
  NumericData values = calcColumnValues(table, formula, context ? &read : nullptr);
  table.set(output, std::move(values));
  recordOrigins(context, output, read.accessedColumns, &formula);
}

// Relative angles gain their absolute value beside them; absolute angles are folded.
void finishAngleColumn(LogTable& table, const std::string& output) {
  NumericData* values = table.numOrNull(output);
  if (!values) return;
  if (geo::isRelativeAngleColumn(output)) {
    // The magnitudes are complete before table.set, since adding a column may move the one
    // `values` points to. A value of -30 gives 30 in the "_Abs" column.
    NumericData magnitude(values->size());
    for (std::size_t i = 0; i < magnitude.size(); ++i) magnitude[i] = std::abs((*values)[i]);
    table.set(output + "_Abs", std::move(magnitude));
  } else if (geo::isAbsoluteAngleColumn(output)) {
    // The folding works in place on the column just written, so no second column appears.
    geo::normalizeAbsoluteAngle(*values);
  }
}

// ---- column removal ----------------------------------------------------------------

std::vector<std::string> columnList(const Json& step, const char* kind) {
  // `kind` only names the step in the error text. An absent list fails here, so a step that allows
  // one must return before calling.
  if (!step.is_object() || !step.contains("columns") || !step["columns"].is_array())
    throw WakeloreError(std::string(kind) + " needs a list of columns: " + text(step));
  std::vector<std::string> names;
  for (const auto& c : step["columns"]) {
    if (!c.is_string()) throw WakeloreError(std::string(kind) + " column names must be texts: " + text(c));
    names.push_back(c.get<std::string>());
  }
  return names;
}

void dropColumns(LogTable& table, const std::vector<std::string>& names, ParseContext* context) {
  for (const auto& name : names) {
    table.drop(name);
    // The origin goes with the column, so the context does not describe a column that was removed.
    // Erasing a name it does not hold does nothing.
    if (context) context->columnOrigins.erase(name);
  }
}

void dropEmptyRows(LogTable& table) {
  RowMask keep = rowsAllMissing(table);
  // rowsAllMissing marks the rows to lose, while the filter takes the rows to keep, hence the
  // inversion.
  for (auto& k : keep) k = !k;
  filterRowsInPlace(table, keep);
}

std::optional<Nanos> trimBound(const Json& step, const char* name) {
  // No value means that this side of the range stays open.
  if (!step.contains(name) || step[name].is_null()) return std::nullopt;
  const Json& v = step[name];
  // Only texts are read as times; a number fails with the same message as an unreadable text.
  std::optional<Nanos> t = v.is_string() ? instantFromText(v.get_ref<const std::string&>()) : std::nullopt;
  if (!t) throw WakeloreError(std::string("trimSegment ") + name + " is not a date and time: " + text(v));
  return t;
}

}  // namespace

std::optional<double> numberMember(const Json& object, const char* name, std::optional<double> fallback) {
  if (!object.contains(name) || object[name].is_null()) return fallback;
  const Json& v = object[name];
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    try {
      std::size_t used = 0;
      double d = std::stod(v.get<std::string>(), &used);
      // std::stod stops at the first character it cannot use, so the whole length must have been
      // read: "12abc" uses 2 of 5 characters and falls through to the error below. Exceptions from
      // stod end there too, so the message names the member.
      if (used == v.get_ref<const std::string&>().size()) return d;
    } catch (const std::exception&) {
    }
  }
  throw WakeloreError(std::string(name) + " must be a number: " + text(v));
}

LogTable& applyCalculatedMetric(LogTable& table, const Json& metric, ParseContext* context) {
  if (!metric.is_object()) throw WakeloreError("calculateColumn needs an object: " + text(metric));
  const std::string output = requiredText(metric, "outputMetricName");
  const std::string type = textMember(metric, "type", "linear");
  bool written = true;
  if (type == "linear") {
    written = applyLinear(table, metric, output, context);
  } else if (type == "fixed") {
    applyFixed(table, metric, output);
  } else if (type == "formula") {
    applyFormula(table, metric, output, context);
  } else {
    // An unknown type leaves the table as it was and lets the following steps run.
    message(fmt::format("Warning: calculatedMetric type {} not supported, skipping", type));
    return table;
  }
  // Skipped after an index shift or a missing input, where no output column was written.
  if (written) finishAngleColumn(table, output);
  return table;
}

ProcessState applyCalculatedMetricState(ProcessState state, const Json& metric) {
  for (auto& t : state.dfs) applyCalculatedMetric(t, metric, state.parseContext.get());
  return state;
}

ProcessState applyDeleteColumnStep(ProcessState state, const Json& step) {
  if (step.is_object() && (!step.contains("columns") || step["columns"].is_null())) return state;
  const std::vector<std::string> names = columnList(step, "deleteColumns");
  for (auto& t : state.dfs) {
    std::vector<std::string> present;
    for (const auto& n : names)
      if (t.has(n)) present.push_back(n);
    // A segment with none of the listed columns is left alone entirely, including rows that were
    // already without values.
    if (present.empty()) continue;
    dropColumns(t, present, state.parseContext.get());
    dropEmptyRows(t);
  }
  return state;
}

ProcessState applyKeepColumnStep(ProcessState state, const Json& step) {
  const std::vector<std::string> names = columnList(step, "keepColumns");
  for (auto& t : state.dfs) {
    // The names are gathered first because dropping changes t.columns, which must not happen while
    // the loop walks it. Listed names the table lacks are ignored.
    std::vector<std::string> others;
    for (const auto& c : t.columns)
      if (std::find(names.begin(), names.end(), c.name) == names.end()) others.push_back(c.name);
    dropColumns(t, others, state.parseContext.get());
    dropEmptyRows(t);
  }
  return state;
}

ProcessState addDerivedColumnsStep(ProcessState state, const ParseOptions& options) {
  for (auto& t : state.dfs) {
    // Without a parse context only this part is skipped; the calculated metrics are still added.
    if (state.parseContext) augmentTableConcatenated(*state.parseContext, t, &options);
    t = geo::addCalculatedMetrics(std::move(t), state.polarData.get(), &options, state.parseContext.get());
  }
  return state;
}

LogTable applyTrimSegment(const LogTable& table, const Json& step) {
  if (!step.is_object() && !step.is_null()) throw WakeloreError("trimSegment needs an object: " + text(step));
  // A null step trims nothing and gives back a copy.
  if (step.is_null()) return table;
  return sliceTime(table, trimBound(step, "from"), trimBound(step, "to"));
}

ProcessState applyTrimSegmentState(ProcessState state, const Json& step) {
  for (auto& t : state.dfs) t = applyTrimSegment(t, step);
  return state;
}

}  // namespace wakelore::process
