#pragma once
// LogTable: the time-indexed, columnar table every reader returns and every
// calculation works on. The index holds int64 nanoseconds since 1970-01-01 UTC
// (or, before a table is dated, offsets from the start of an unknown day).
// Numeric columns hold doubles with NaN for missing values; a few columns hold text.
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "wakelore/core/memtune.h"

namespace wakelore {

using Nanos = std::int64_t;
// A missing time stamp.
inline constexpr Nanos kNaT = std::numeric_limits<Nanos>::min();
inline constexpr Nanos kNanosPerSecond = 1'000'000'000;
inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

inline constexpr Nanos secondsToNanos(double s) { return static_cast<Nanos>(std::llround(s * 1e9)); }
inline constexpr double nanosToSeconds(Nanos n) { return static_cast<double>(n) / 1e9; }

enum class IndexKind : std::uint8_t {
  Instant,    // UTC instants
  TimeOfDay,  // offsets from the start of a day not yet known
};

// Whether growing a column on this thread zeroes the new elements (see
// `WithoutZeroing`).
inline bool& columnZeroing() {
  thread_local bool on = true;
  return on;
}

// The storage of numeric columns: a plain heap array whose elements are
// zeroed when made, as in any vector, except inside a `WithoutZeroing` scope.
// A reader that fills rows out of order sizes its columns there first, so
// that pages are touched only as rows are written. Large buffers made inside
// a `ColumnsInOneMapping` scope are laid out in a mapping of their own.
template <class T>
struct ColumnAllocator {
  using value_type = T;
  ColumnAllocator() = default;
  template <class U>
  ColumnAllocator(const ColumnAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    if (n <= kMaxOwnMappingElements && n * sizeof(T) >= kOwnMappingMinBytes)
      if (void* own = detail::ownMappingFor(n * sizeof(T))) return static_cast<T*>(own);
    return std::allocator<T>{}.allocate(n);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (n <= kMaxOwnMappingElements && n * sizeof(T) >= kOwnMappingMinBytes && detail::releaseOwnMapping(p)) return;
    std::allocator<T>{}.deallocate(p, n);
  }
  static constexpr std::size_t kMaxOwnMappingElements = std::size_t(-1) / 2 / sizeof(T);  // no overflow in n * sizeof(T)
  template <class U>
  void construct(U* p) noexcept {
    if (columnZeroing())
      ::new (static_cast<void*>(p)) U();
    else
      ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  template <class U>
  bool operator==(const ColumnAllocator<U>&) const noexcept { return true; }
};

using NumericData = std::vector<double, ColumnAllocator<double>>;

// Inside this scope, on this thread, growing a NumericData leaves the new
// elements unset: the caller writes every one of them before reading it.
class WithoutZeroing {
 public:
  WithoutZeroing() : before_(columnZeroing()) { columnZeroing() = false; }
  ~WithoutZeroing() { columnZeroing() = before_; }
  WithoutZeroing(const WithoutZeroing&) = delete;
  WithoutZeroing& operator=(const WithoutZeroing&) = delete;

 private:
  bool before_;
};

using TextData = std::vector<std::optional<std::string>>;

class Column {
 public:
  Column() = default;
  Column(std::string name, NumericData values) : name(std::move(name)), data_(std::move(values)) {}
  Column(std::string name, TextData values) : name(std::move(name)), data_(std::move(values)) {}

  std::string name;

  bool isText() const { return std::holds_alternative<TextData>(data_); }
  bool isNumeric() const { return !isText(); }
  std::size_t size() const { return isText() ? texts().size() : numbers().size(); }

  NumericData& numbers() { return std::get<NumericData>(data_); }
  const NumericData& numbers() const { return std::get<NumericData>(data_); }
  TextData& texts() { return std::get<TextData>(data_); }
  const TextData& texts() const { return std::get<TextData>(data_); }

  bool operator==(const Column&) const = default;

 private:
  std::variant<NumericData, TextData> data_;
};

// Attributes that travel with a table through every operation.
struct TableAttributes {
  std::string name;  // segment name used in output file names
  bool avoidJoin = false;
  bool avoidMerge = false;
  std::optional<std::string> actorId;
  std::optional<std::string> uuid;
  bool operator==(const TableAttributes&) const = default;
};

// A read-only view of one column with the shared index.
struct SeriesView {
  std::span<const Nanos> index;
  std::span<const double> values;
  std::size_t size() const { return index.size(); }
};

// An owned time series (results of alignment and similar operations).
struct Series {
  std::vector<Nanos> index;
  NumericData values;
  SeriesView view() const { return {index, values}; }
  std::size_t size() const { return index.size(); }
  bool operator==(const Series&) const = default;
};

class LogTable {
 public:
  std::vector<Nanos> index;
  IndexKind indexKind = IndexKind::Instant;
  std::vector<Column> columns;  // in order; names may repeat until sanitised
  TableAttributes attrs;

  std::size_t rows() const { return index.size(); }
  std::size_t cols() const { return columns.size(); }
  bool empty() const { return index.empty(); }

  // Position of the last column with this name, or -1.
  int find(std::string_view name) const;
  bool has(std::string_view name) const { return find(name) >= 0; }
  bool hasNumeric(std::string_view name) const;
  std::vector<std::string> columnNames() const;

  // Numeric column by name; throws std::out_of_range when absent or text.
  NumericData& num(std::string_view name);
  const NumericData& num(std::string_view name) const;
  // Numeric column by name, or nullptr.
  NumericData* numOrNull(std::string_view name);
  const NumericData* numOrNull(std::string_view name) const;
  // Text column by name, or nullptr.
  const TextData* textOrNull(std::string_view name) const;

  SeriesView series(std::string_view name) const { return {index, num(name)}; }

  // Replaces the column of that name (keeping its position) or appends it.
  // The values must have one entry per row.
  NumericData& set(std::string_view name, NumericData values);
  TextData& setText(std::string_view name, TextData values);
  // Removes every column of that name; returns whether one existed.
  bool drop(std::string_view name);
  // Renames every column named `from`; returns whether one existed.
  bool rename(std::string_view from, std::string_view to);

  bool operator==(const LogTable&) const = default;
};

}  // namespace wakelore
