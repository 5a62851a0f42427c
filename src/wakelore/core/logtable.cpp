/*
 * Finds, adds, replaces, removes and renames the named columns of a table. Single-column lookups
 * go through find, and the accessors add the check for numbers or text. Both setters demand one
 * value per index entry before they touch a column. Don't keep a returned pointer or reference
 * across a call that adds, replaces or drops columns.
 */
#include "wakelore/core/logtable.h"

#include <stdexcept>

namespace wakelore {

// Searches from the back, so the last of several equal names wins: looking for a in a, b, a gives
// 2.
int LogTable::find(std::string_view name) const {
  for (int i = static_cast<int>(columns.size()) - 1; i >= 0; --i)
    if (columns[static_cast<std::size_t>(i)].name == name) return i;
  return -1;
}

bool LogTable::hasNumeric(std::string_view name) const {
  int i = find(name);
  return i >= 0 && columns[static_cast<std::size_t>(i)].isNumeric();
}

std::vector<std::string> LogTable::columnNames() const {
  std::vector<std::string> names;
  names.reserve(columns.size());
  for (const auto& c : columns) names.push_back(c.name);
  return names;
}

// Only the column chosen by find counts: a later text column hides an earlier numeric one of the
// same name.
NumericData* LogTable::numOrNull(std::string_view name) {
  int i = find(name);
  if (i < 0 || columns[static_cast<std::size_t>(i)].isText()) return nullptr;
  return &columns[static_cast<std::size_t>(i)].numbers();
}

const NumericData* LogTable::numOrNull(std::string_view name) const {
  // The non-const overload only reads, and the result goes back out as const.
  return const_cast<LogTable*>(this)->numOrNull(name);
}

const TextData* LogTable::textOrNull(std::string_view name) const {
  int i = find(name);
  if (i < 0 || !columns[static_cast<std::size_t>(i)].isText()) return nullptr;
  return &columns[static_cast<std::size_t>(i)].texts();
}

NumericData& LogTable::num(std::string_view name) {
  NumericData* p = numOrNull(name);
  if (!p) throw std::out_of_range("no numeric column " + std::string(name));
  return *p;
}

const NumericData& LogTable::num(std::string_view name) const { return const_cast<LogTable*>(this)->num(name); }

// A replaced column keeps its position, even if it held text before; a new name goes to the end. A
// wrong length throws with the table unchanged.
NumericData& LogTable::set(std::string_view name, NumericData values) {
  if (values.size() != index.size()) throw std::invalid_argument("column " + std::string(name) + " has the wrong length");
  int i = find(name);
  if (i >= 0) {
    columns[static_cast<std::size_t>(i)] = Column(std::string(name), std::move(values));
    return columns[static_cast<std::size_t>(i)].numbers();
  }
  columns.emplace_back(std::string(name), std::move(values));
  return columns.back().numbers();
}

TextData& LogTable::setText(std::string_view name, TextData values) {
  if (values.size() != index.size()) throw std::invalid_argument("column " + std::string(name) + " has the wrong length");
  int i = find(name);
  if (i >= 0) {
    columns[static_cast<std::size_t>(i)] = Column(std::string(name), std::move(values));
    return columns[static_cast<std::size_t>(i)].texts();
  }
  columns.emplace_back(std::string(name), std::move(values));
  return columns.back().texts();
}

// Removes every column of that name, not just the one find would return.
bool LogTable::drop(std::string_view name) {
  auto before = columns.size();
  std::erase_if(columns, [&](const Column& c) { return c.name == name; });
  return columns.size() != before;
}

// Doesn't check whether the new name is already taken; if it is, find picks the later column.
bool LogTable::rename(std::string_view from, std::string_view to) {
  bool any = false;
  for (auto& c : columns)
    if (c.name == from) {
      c.name = std::string(to);
      any = true;
    }
  return any;
}

}  // namespace wakelore
