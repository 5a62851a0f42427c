/*
 * Builds formula values and brings series onto common time stamps. A value without an index is a
 * plain number; a series either owns its values or borrows a table column, and it is copied only
 * when it must change or move to other stamps. Aligned series end up sharing one index object, so
 * their values can be paired by position.
 */
#include "wakelore/process/calcvalue.h"

#include "wakelore/core/tableops.h"

namespace wakelore::process {

CalcValue CalcValue::constant(double v, bool boolean) {
  CalcValue out;
  out.number = v;
  out.boolean = boolean;
  return out;
}

CalcValue CalcValue::series(SharedIndex index, NumericData values, bool boolean) {
  CalcValue out;
  out.index = std::move(index);
  out.values = std::move(values);
  out.boolean = boolean;
  return out;
}

// The span does not own its data, so the table must outlive this value or the call to owned() that
// copies it.
CalcValue CalcValue::column(SharedIndex index, std::span<const double> values, std::string name) {
  CalcValue out;
  out.index = std::move(index);
  out.borrowed = values;
  out.isBorrowed = true;
  out.name = std::move(name);
  return out;
}

NumericData& CalcValue::owned() {
  if (isBorrowed) {
    values.assign(borrowed.begin(), borrowed.end());
    borrowed = {};
    isBorrowed = false;
  }
  return values;
}

// The number 2 on three stamps becomes 2, 2, 2 and keeps its boolean flag.
CalcValue asSeries(CalcValue v, const SharedIndex& index) {
  if (!v.isNumber()) return v;
  return CalcValue::series(index, NumericData(index->size(), v.number), v.boolean);
}

CalcValue placedOn(CalcValue v, const SharedIndex& index) {
  if (v.isNumber()) return asSeries(std::move(v), index);
  // Comparing pointers first avoids walking the stamps. Equal lists need no copy, so a borrowed
  // column stays borrowed and merely takes over the shared index.
  if (v.index == index || *v.index == *index) {
    v.index = index;
    return v;
  }
  // data() has to be read while isBorrowed still holds, since the flag decides which buffer it
  // returns.
  v.values = placeOnIndex(*v.index, v.data(), *index);
  v.isBorrowed = false;
  v.borrowed = {};
  v.index = index;
  return v;
}

// The first pass only finds out whether the indexes differ, so matching series skip the union.
// Stamps {1, 2} and {2, 3} give {1, 2, 3}; plain numbers are left alone.
void alignSeries(std::span<CalcValue* const> values) {
  SharedIndex common;
  bool differ = false;
  for (CalcValue* v : values) {
    if (v->isNumber()) continue;
    if (!common)
      common = v->index;
    else if (v->index != common && *v->index != *common)
      differ = true;
  }
  if (!common) return;
  if (differ) {
    std::vector<Nanos> all;
    for (CalcValue* v : values)
      if (!v->isNumber()) all = all.empty() ? *v->index : unionIndex(all, *v->index);
    common = std::make_shared<const std::vector<Nanos>>(std::move(all));
  }
  for (CalcValue* v : values)
    if (!v->isNumber()) *v = placedOn(std::move(*v), common);
}

}  // namespace wakelore::process
