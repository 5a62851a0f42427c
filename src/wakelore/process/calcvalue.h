#pragma once
// The values a formula works with: a plain number or a time series (numbers or
// true/false values) on a shared list of time stamps, and the element-wise
// operations between them. Series meet by time stamp: two series on different
// stamps are first placed on the union of both, missing where a side has no
// value.
#include <cmath>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "wakelore/core/logtable.h"

namespace wakelore::process {

using SharedIndex = std::shared_ptr<const std::vector<Nanos>>;

struct CalcValue {
  SharedIndex index;   // null: a plain number
  NumericData values;  // the series' own values (unless borrowed)
  // A table column read without a copy: the values until something changes them.
  std::span<const double> borrowed;
  bool isBorrowed = false;
  double number = 0;     // the plain number
  bool boolean = false;  // true/false values, held as 1 and 0
  std::string name;      // the column a series was read from, while unchanged

  bool isNumber() const { return !index; }
  std::span<const double> data() const { return isBorrowed ? borrowed : std::span<const double>(values); }
  SeriesView view() const { return {*index, data()}; }
  // The values to change in place (a borrowed column is copied first).
  NumericData& owned();

  static CalcValue constant(double v, bool boolean = false);
  static CalcValue series(SharedIndex index, NumericData values, bool boolean = false);
  static CalcValue column(SharedIndex index, std::span<const double> values, std::string name);
};

// The series of a value: a number repeated on `index`, a series as it is.
CalcValue asSeries(CalcValue v, const SharedIndex& index);
// The value on exactly these stamps (exact matches; missing elsewhere).
CalcValue placedOn(CalcValue v, const SharedIndex& index);
// Puts every series among the values on one index (the union of theirs when they differ).
void alignSeries(std::span<CalcValue* const> values);

// f applied to every value (the result is a number for a number).
template <class F>
CalcValue mapValues(CalcValue x, F f, bool boolean = false) {
  if (x.isNumber()) return CalcValue::constant(f(x.number), boolean);
  if (x.isBorrowed) {
    const std::span<const double> in = x.borrowed;
    NumericData out(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) out[i] = f(in[i]);
    x.values = std::move(out);
    x.isBorrowed = false;
  } else {
    for (double& v : x.values) v = f(v);
  }
  x.boolean = boolean;
  x.name.clear();
  return x;
}

// f applied pairwise, series matched by time stamp, numbers broadcast.
template <class F>
CalcValue combineValues(CalcValue a, CalcValue b, F f, bool boolean = false) {
  if (a.isNumber() && b.isNumber()) return CalcValue::constant(f(a.number, b.number), boolean);
  if (a.isNumber()) {
    const double n = a.number;
    return mapValues(
        std::move(b), [&](double v) { return f(n, v); }, boolean);
  }
  if (b.isNumber()) {
    const double n = b.number;
    return mapValues(
        std::move(a), [&](double v) { return f(v, n); }, boolean);
  }
  CalcValue* both[] = {&a, &b};
  alignSeries(both);
  // The result goes into a buffer one side owns, or a new one when both are borrowed.
  const std::span<const double> left = a.data(), right = b.data();
  const std::size_t n = left.size();
  CalcValue& out = !a.isBorrowed ? a : !b.isBorrowed ? b : a;
  NumericData fresh;
  double* dst = nullptr;
  if (out.isBorrowed) {
    fresh.resize(n);
    dst = fresh.data();
  } else {
    dst = out.values.data();
  }
  for (std::size_t i = 0; i < n; ++i) dst[i] = f(left[i], right[i]);
  if (out.isBorrowed) {
    out.values = std::move(fresh);
    out.isBorrowed = false;
  }
  out.boolean = boolean;
  out.name.clear();
  return std::move(out);
}

}  // namespace wakelore::process
