/*
 * Works on time-indexed tables and plain columns of doubles: gap filling, joining and stacking,
 * look-ups by time, sliding windows, statistics and row selection. Missing entries are NaN in
 * numeric columns and empty optionals in text columns, and the results keep to that. The table
 * functions mostly compute row positions first and then move each column by them, while the window
 * functions turn time or row extents into bounds for one shared sliding pass. Look-ups, merges and
 * time windows walk or bisect the index and so rely on ascending stamps; just the join checks this
 * itself. Large columns are split over threads for interpolation, quantiles and extremes.
 */
#include "wakelore/core/tableops.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include "wakelore/core/parallel.h"

namespace wakelore {

namespace {

// Marks "no such row": the largest size_t, which no row position can reach.
constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// Linear interpolation between (ta, a) and (tb, b) at t; ta < t < tb.
inline double lerpAt(double a, double b, double dt, double span) { return span > 0 ? a + (b - a) * dt / span : a; }

// An absent limit means any distance passes. The limit itself is included, so a limit of 2 admits
// rows one and two steps away.
bool withinLimit(const std::optional<std::size_t>& limit, std::size_t distance) { return !limit || distance <= *limit; }

// Equal neighbouring stamps pass, since is_sorted objects just to a decrease; the join depends on
// repeats being allowed.
void requireAscending(std::span<const Nanos> index, const char* what) {
  if (!std::is_sorted(index.begin(), index.end()))
    throw std::invalid_argument(std::string(what) + ": the time index is not in ascending order");
}

// Copies the listed rows in the order given, repeats included. Positions are not checked here, so
// the caller must have checked them against the size of `src`.
template <typename Vector>
Vector gather(const Vector& src, std::span<const std::size_t> rows) {
  Vector out;
  out.reserve(rows.size());
  for (std::size_t r : rows) out.push_back(src[r]);
  return out;
}

Column gatherColumn(const Column& c, std::span<const std::size_t> rows) {
  if (c.isText()) return Column(c.name, gather(c.texts(), rows));
  return Column(c.name, gather(c.numbers(), rows));
}

std::string shortestText(double v) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

}  // namespace

// ---------------------------------------------------------------------------
// Interpolation and filling

void interpolateValues(std::span<const Nanos> index, std::span<double> v, const InterpolateOptions& opts) {
  // Fills NaN runs in place. Direction says from which side a run may be entered, area whether
  // runs between valid values or those at the ends are filled, and limit how many rows from the
  // valid value the filling may reach.
  const std::size_t n = v.size();
  if (opts.byTime && index.size() != n) throw std::invalid_argument("interpolation: index and values differ in length");
  const bool fwd = opts.direction != LimitDirection::Backward;
  const bool bwd = opts.direction != LimitDirection::Forward;
  const bool fillEnds = opts.area != LimitArea::Inside;
  const bool fillInside = opts.area != LimitArea::Outside;

  std::size_t first = 0;
  while (first < n && std::isnan(v[first])) ++first;
  // Without a single valid value there is nothing to fill from, and the column stays NaN.
  if (first == n) return;

  // The leading run has no value before it, so it copies the first valid one backward. The
  // distance counts from that value: with first = 5 and a limit of 2, rows 3 and 4 are filled and
  // rows 0 to 2 stay NaN.
  if (bwd && fillEnds)
    for (std::size_t i = 0; i < first; ++i)
      if (withinLimit(opts.limit, first - i)) v[i] = v[first];

  std::size_t p = first;
  while (true) {
    // At the top of each round p is a valid row, and q becomes the next valid one. Filled rows lie
    // strictly between the two, so a filled value never serves as an anchor.
    std::size_t q = p + 1;
    while (q < n && std::isnan(v[q])) ++q;
    if (q == n) {  // trailing run after the last valid value
      if (fwd && fillEnds)
        for (std::size_t i = p + 1; i < n; ++i) {
          // The distance from p grows with i, so the first row beyond the limit ends the run.
          if (!withinLimit(opts.limit, i - p)) break;
          v[i] = v[p];
        }
      return;
    }
    if (q > p + 1 && fillInside) {
      const double a = v[p], b = v[q];
      // With byTime, uneven stamps weigh in: between 0 at stamp 0 and 10 at stamp 100, a row at
      // stamp 20 gets 2. By rows, the same lone missing row gets 5. Where both ends carry the same
      // stamp the span is 0, and lerpAt returns the left value instead of dividing by it.
      const double span = opts.byTime ? static_cast<double>(index[q] - index[p]) : static_cast<double>(q - p);
      for (std::size_t i = p + 1; i < q; ++i) {
        // The limit picks which rows are filled, not the line they lie on. With both directions
        // and a limit of 1, a gap of three rows gets its first and last row, each on the line
        // between a and b, and keeps NaN in the middle.
        bool ok = (fwd && withinLimit(opts.limit, i - p)) || (bwd && withinLimit(opts.limit, q - i));
        if (!ok) continue;
        const double dt = opts.byTime ? static_cast<double>(index[i] - index[p]) : static_cast<double>(i - p);
        v[i] = lerpAt(a, b, dt, span);
      }
    }
    p = q;
  }
}

void interpolateColumns(std::span<const Nanos> index, std::span<const std::span<double>> columns,
                        const InterpolateOptions& opts) {
  // Columns are independent: each is filled whole on one thread, so the
  // result is the one of a loop over them. Short logs stay on this thread.
  auto fill = [&](std::size_t b, std::size_t e) {
    for (std::size_t k = b; k < e; ++k) interpolateValues(index, columns[k], opts);
  };
  // The first column's length stands for all of them, as columns of one table are equally long.
  if (columns.empty() || columns.front().size() < kRowsPerThread)
    fill(0, columns.size());
  else
    parallelFor(columns.size(), 1, fill);
}

void interpolateTable(LogTable& table, const InterpolateOptions& opts) {
  // The spans point into the table's own storage, so the filling happens in place; text columns
  // are passed over.
  std::vector<std::span<double>> columns;
  for (auto& c : table.columns)
    if (c.isNumeric()) columns.emplace_back(c.numbers());
  interpolateColumns(table.index, columns, opts);
}

namespace {
template <typename T, typename IsMissing>
void forwardFillImpl(std::span<T> values, std::optional<std::size_t> limit, IsMissing isMissing) {
  // `last` is the latest row that was valid on input. A filled row does not move it, so the limit
  // counts from the real value: {5, NaN, NaN} with a limit of 1 becomes {5, 5, NaN}. Rows before
  // the first valid one stay missing.
  std::size_t last = kNone;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (!isMissing(values[i])) {
      last = i;
    } else if (last != kNone && withinLimit(limit, i - last)) {
      values[i] = values[last];
    }
  }
}
}  // namespace

void forwardFill(std::span<double> values, std::optional<std::size_t> limit) {
  forwardFillImpl(values, limit, [](double x) { return std::isnan(x); });
}

void forwardFill(Column& column, std::optional<std::size_t> limit) {
  if (column.isNumeric()) {
    forwardFill(std::span<double>(column.numbers()), limit);
  } else {
    // A text entry is missing when the optional is empty; an empty string is a value and is
    // carried forward like any other.
    forwardFillImpl(std::span<std::optional<std::string>>(column.texts()), limit,
                    [](const std::optional<std::string>& s) { return !s.has_value(); });
  }
}

void forwardFillTable(LogTable& table, std::optional<std::size_t> limit) {
  for (auto& c : table.columns) forwardFill(c, limit);
}

// ---------------------------------------------------------------------------
// Joining and stacking

LogTable joinOuter(std::span<const LogTable* const> tables) {
  LogTable out;
  if (tables.empty()) return out;
  // The index kind and attributes come from the first table; those of the others are not merged.
  out.indexKind = tables[0]->indexKind;
  out.attrs = tables[0]->attrs;
  const std::size_t k = tables.size();
  std::size_t total = 0;
  for (const LogTable* t : tables) {
    requireAscending(t->index, "join");
    total += t->rows();
  }
  // k-way merge: the j-th occurrence of a stamp in each table lands on the same row.
  std::vector<std::size_t> cursor(k, 0);
  // rowOf[j][r] is the output row for row r of table j. It is worked out once from the stamps and
  // then used for every column of that table.
  std::vector<std::vector<std::size_t>> rowOf(k);
  for (std::size_t j = 0; j < k; ++j) rowOf[j].resize(tables[j]->rows());
  // The sum of all row counts is the upper bound, reached when no two tables share a stamp.
  out.index.reserve(total);
  while (true) {
    // Each round finds the smallest stamp under the cursors, opens one row for it and moves each
    // cursor standing on it by one. Stamps {1, 1, 2} and {1, 2} give rows 1, 1, 2: the second
    // table fills rows 0 and 2 and is missing in row 1. `any` is needed because no stamp value
    // could mark "none yet".
    bool any = false;
    Nanos s = 0;
    for (std::size_t j = 0; j < k; ++j)
      if (cursor[j] < tables[j]->rows()) {
        Nanos v = tables[j]->index[cursor[j]];
        if (!any || v < s) s = v;
        any = true;
      }
    if (!any) break;
    const std::size_t row = out.index.size();
    out.index.push_back(s);
    for (std::size_t j = 0; j < k; ++j)
      if (cursor[j] < tables[j]->rows() && tables[j]->index[cursor[j]] == s) rowOf[j][cursor[j]++] = row;
  }
  const std::size_t n = out.index.size();
  for (std::size_t j = 0; j < k; ++j) {
    for (const Column& c : tables[j]->columns) {
      if (c.isText()) {
        // Starts with every row missing, so rows where this table has no stamp need no further
        // step.
        TextData d(n);
        const auto& src = c.texts();
        for (std::size_t r = 0; r < src.size(); ++r) d[rowOf[j][r]] = src[r];
        out.columns.emplace_back(c.name, std::move(d));
      } else {
        NumericData d(n, kNaN);
        const auto& src = c.numbers();
        for (std::size_t r = 0; r < src.size(); ++r) d[rowOf[j][r]] = src[r];
        out.columns.emplace_back(c.name, std::move(d));
      }
    }
  }
  return out;
}

LogTable joinOuter(const LogTable& a, const LogTable& b) {
  const LogTable* both[] = {&a, &b};
  return joinOuter(both);
}

LogTable stackRows(std::span<const LogTable* const> tables) {
  LogTable out;
  if (tables.empty()) return out;
  out.indexKind = tables[0]->indexKind;
  out.attrs = tables[0]->attrs;
  // United columns keyed by (name, occurrence within its table).
  struct United {
    std::string name;
    bool text = false;
  };
  // `where` maps a key to its place in `united`, and target[j][ci] gives that place for column ci
  // of table j. Output columns therefore stand in the order in which they were first met.
  std::vector<United> united;
  std::map<std::pair<std::string, std::size_t>, std::size_t> where;
  std::vector<std::vector<std::size_t>> target(tables.size());
  std::size_t total = 0;
  for (std::size_t j = 0; j < tables.size(); ++j) {
    std::map<std::string, std::size_t, std::less<>> seen;
    for (const Column& c : tables[j]->columns) {
      // The count tells apart columns of the same name within one table. Two columns "x" get the
      // keys (x, 0) and (x, 1), and a later table with a single "x" continues the first of them.
      auto key = std::make_pair(c.name, seen[c.name]++);
      auto [it, inserted] = where.emplace(key, united.size());
      if (inserted) united.push_back({c.name, false});
      // One text contributor makes the whole united column text. The type is thus known only after
      // all tables have been seen, which is why the data is copied in a second pass.
      united[it->second].text |= c.isText();
      target[j].push_back(it->second);
    }
    total += tables[j]->rows();
  }
  out.index.reserve(total);
  // Rows are appended table by table without sorting, so the new index ascends only if the tables
  // follow each other in time.
  for (const LogTable* t : tables) out.index.insert(out.index.end(), t->index.begin(), t->index.end());
  for (std::size_t u = 0; u < united.size(); ++u) {
    if (united[u].text) {
      TextData d(total);
      // `offset` is the first output row of table j. It moves on even when that table lacks the
      // column, which leaves its rows missing.
      std::size_t offset = 0;
      for (std::size_t j = 0; j < tables.size(); ++j) {
        for (std::size_t ci = 0; ci < target[j].size(); ++ci) {
          if (target[j][ci] != u) continue;
          const Column& c = tables[j]->columns[ci];
          if (c.isText()) {
            std::copy(c.texts().begin(), c.texts().end(), d.begin() + static_cast<std::ptrdiff_t>(offset));
          } else {
            // Numbers in a column that became text are written as text; NaN is skipped so that it
            // stays a missing entry rather than the word for it.
            const auto& src = c.numbers();
            for (std::size_t r = 0; r < src.size(); ++r)
              if (!std::isnan(src[r])) d[offset + r] = shortestText(src[r]);
          }
        }
        offset += tables[j]->rows();
      }
      out.columns.emplace_back(united[u].name, std::move(d));
    } else {
      NumericData d(total, kNaN);
      std::size_t offset = 0;
      for (std::size_t j = 0; j < tables.size(); ++j) {
        for (std::size_t ci = 0; ci < target[j].size(); ++ci)
          if (target[j][ci] == u) {
            // numbers() fits here because no contributor to this united column is text.
            const auto& src = tables[j]->columns[ci].numbers();
            std::copy(src.begin(), src.end(), d.begin() + static_cast<std::ptrdiff_t>(offset));
          }
        offset += tables[j]->rows();
      }
      out.columns.emplace_back(united[u].name, std::move(d));
    }
  }
  return out;
}

namespace {
// For each stamp of newIndex (ascending), the row of `index` with that stamp, or kNone.
std::vector<std::size_t> exactPositions(std::span<const Nanos> index, std::span<const Nanos> newIndex) {
  // j stays on the matching row after a hit, so a stamp repeated in newIndex finds the same row
  // again. A stamp repeated in `index` gives its first row: index {1, 1, 3} with newIndex {1, 1,
  // 3} yields 0, 0, 2.
  std::vector<std::size_t> pos(newIndex.size(), kNone);
  std::size_t j = 0;
  for (std::size_t i = 0; i < newIndex.size(); ++i) {
    // The walk only moves forward, so a smaller stamp than the previous one would be missed
    // without starting over. The result stays right for any order of newIndex, at the price of a
    // new walk for each step down.
    if (i > 0 && newIndex[i] < newIndex[i - 1]) j = 0;  // not ascending: restart the walk
    while (j < index.size() && index[j] < newIndex[i]) ++j;
    if (j < index.size() && index[j] == newIndex[i]) pos[i] = j;
  }
  return pos;
}
}  // namespace

NumericData placeOnIndex(std::span<const Nanos> index, std::span<const double> values,
                         std::span<const Nanos> newIndex) {
  // `values` must be as long as `index`, as the positions found in one are used to read the other.
  auto pos = exactPositions(index, newIndex);
  NumericData out(newIndex.size(), kNaN);
  for (std::size_t i = 0; i < pos.size(); ++i)
    if (pos[i] != kNone) out[i] = values[pos[i]];
  return out;
}

LogTable placeOnIndex(const LogTable& table, std::span<const Nanos> newIndex) {
  // The positions are found once for all columns. Stamps of newIndex that the table lacks become
  // rows with every column missing, and table rows whose stamp is not asked for are dropped.
  auto pos = exactPositions(table.index, newIndex);
  LogTable out;
  out.index.assign(newIndex.begin(), newIndex.end());
  out.indexKind = table.indexKind;
  out.attrs = table.attrs;
  for (const Column& c : table.columns) {
    if (c.isText()) {
      TextData d(pos.size());
      for (std::size_t i = 0; i < pos.size(); ++i)
        if (pos[i] != kNone) d[i] = c.texts()[pos[i]];
      out.columns.emplace_back(c.name, std::move(d));
    } else {
      NumericData d(pos.size(), kNaN);
      for (std::size_t i = 0; i < pos.size(); ++i)
        if (pos[i] != kNone) d[i] = c.numbers()[pos[i]];
      out.columns.emplace_back(c.name, std::move(d));
    }
  }
  return out;
}

std::vector<Nanos> unionIndex(std::span<const Nanos> a, std::span<const Nanos> b) {
  std::vector<Nanos> out;
  out.reserve(a.size() + b.size());
  std::size_t i = 0, j = 0;
  // Comparing with the last stamp written removes repeats within either input as well as between
  // them, provided both ascend: {1, 2, 2} and {2, 3} give {1, 2, 3}.
  auto push = [&](Nanos v) {
    if (out.empty() || out.back() != v) out.push_back(v);
  };
  while (i < a.size() || j < b.size()) {
    if (j == b.size() || (i < a.size() && a[i] <= b[j]))
      push(a[i++]);
    else
      push(b[j++]);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Look-ups

std::ptrdiff_t asofPosition(std::span<const Nanos> index, Nanos t) {
  // upper_bound finds the first stamp after t, and the row before it is the last one at or before
  // t. With {10, 20, 20}, t = 20 gives row 2 and t = 5 gives -1.
  auto it = std::upper_bound(index.begin(), index.end(), t);
  return (it - index.begin()) - 1;
}

double asofValue(SeriesView series, Nanos t) {
  // A missing value at the row found does not end the search; it goes back until a valid one turns
  // up, however old that is.
  for (std::ptrdiff_t p = asofPosition(series.index, t); p >= 0; --p)
    if (!std::isnan(series.values[static_cast<std::size_t>(p)])) return series.values[static_cast<std::size_t>(p)];
  return kNaN;
}

namespace {
// |a - b| without overflow, saturated.
std::uint64_t absDiff(Nanos a, Nanos b) {
  return a >= b ? static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b)
                : static_cast<std::uint64_t>(b) - static_cast<std::uint64_t>(a);
}
}  // namespace

std::ptrdiff_t nearestPosition(std::span<const Nanos> index, Nanos t, Nanos tolerance) {
  // `next` is the first row at or after t, so the nearest stamp is either there or one row
  // earlier.
  const auto next = static_cast<std::size_t>(std::lower_bound(index.begin(), index.end(), t) - index.begin());
  return nearestPositionBeside(index, next, t, tolerance);
}

// For callers that already know where t falls: `next` must be the position lower_bound would give,
// as only that row and the one before it are compared.
std::ptrdiff_t nearestPositionBeside(std::span<const Nanos> index, std::size_t next, Nanos t, Nanos tolerance) {
  if (index.empty()) return -1;
  std::size_t best;
  if (next == index.size()) {
    best = next - 1;
  } else if (next == 0) {
    best = 0;
  } else {
    // A tie goes to the later row: for stamps 10 and 20, t = 15 picks 20.
    best = absDiff(index[next], t) <= absDiff(t, index[next - 1]) ? next : next - 1;
  }
  // The tolerance is inclusive. A negative one matches nothing, and it must be caught before the
  // cast, which would turn it into a huge unsigned number.
  if (tolerance < 0 || absDiff(index[best], t) > static_cast<std::uint64_t>(tolerance)) return -1;
  return static_cast<std::ptrdiff_t>(best);
}

std::vector<std::ptrdiff_t> asofPositions(std::span<const Nanos> index, std::span<const Nanos> targets) {
  std::vector<std::ptrdiff_t> out;
  out.reserve(targets.size());
  for (Nanos t : targets) out.push_back(asofPosition(index, t));
  return out;
}

// ---------------------------------------------------------------------------
// Windows

namespace {

// A compensated (Kahan) sum.
struct KahanSum {
  double value = 0, comp = 0;
  void add(double x) {
    // `comp` is the rounding error of the last addition, taken off the next value. Adding 1 to
    // 1e16 leaves the value unchanged and comp = -1; the next 1 is then added as 2, which does
    // register.
    const double y = x - comp;
    const double t = value + y;
    comp = (t - value) - y;
    value = t;
  }
};

// Sum, mean and variance over a sliding multiset of values.
class RunningMoments {
 public:
  void add(double x) {
    ++n_;
    sum_.add(x);
    // Welford's update: m2_ takes the product of the deviations from the mean before and after x,
    // so mean_ must change between the two uses.
    double delta = x - mean_;
    mean_ += delta / static_cast<double>(n_);
    m2_ += delta * (x - mean_);
  }
  void remove(double x) {
    // Undoes add(). From {1, 3} with mean_ 2 and m2_ 2, removing 3 gives delta 1, mean_ 1 and m2_
    // 2 - 1 * (3 - 1) = 0. The value must have been added before.
    --n_;
    if (n_ == 0) {
      // An empty window starts afresh, which also drops the rounding error gathered so far.
      sum_ = KahanSum{};
      mean_ = m2_ = 0;
      return;
    }
    sum_.add(-x);
    double delta = x - mean_;
    mean_ -= delta / static_cast<double>(n_);
    m2_ -= delta * (x - mean_);
  }
  std::size_t count() const { return n_; }
  double sum() const { return sum_.value; }
  // Taken from the compensated sum; mean_ serves the variance alone. The window must hold a value,
  // which windowStat checks.
  double mean() const { return sum_.value / static_cast<double>(n_); }
  // Repeated removals can leave m2_ slightly below zero, and the square root taken later would
  // then be NaN, hence the floor at 0.
  double variance() const { return n_ < 2 ? kNaN : std::max(0.0, m2_) / static_cast<double>(n_ - 1); }

 private:
  std::size_t n_ = 0;
  KahanSum sum_;
  double mean_ = 0, m2_ = 0;
};

// Median of a sliding multiset: the lower half and the upper half.
class RunningMedian {
 public:
  // Between calls no value in lo_ exceeds one in hi_, and lo_ holds as many values as hi_ or one
  // more. The median is then the top of lo_, or the mean of the two middle values when the sizes
  // match.
  void add(double x) {
    if (lo_.empty() || x <= *lo_.rbegin())
      lo_.insert(x);
    else
      hi_.insert(x);
    balance();
  }
  void remove(double x) {
    // The same comparison as in add() finds the half that holds a copy of x, also after balancing
    // moved values. Erasing by iterator takes out one copy; erasing by value would drop every
    // equal one.
    if (!lo_.empty() && x <= *lo_.rbegin())
      lo_.erase(lo_.find(x));
    else
      hi_.erase(hi_.find(x));
    balance();
  }
  double median() const {
    if (lo_.empty()) return kNaN;
    if (lo_.size() > hi_.size()) return *lo_.rbegin();
    return (*lo_.rbegin() + *hi_.begin()) / 2;
  }

 private:
  void balance() {
    while (lo_.size() > hi_.size() + 1) {
      auto it = std::prev(lo_.end());
      hi_.insert(*it);
      lo_.erase(it);
    }
    while (hi_.size() > lo_.size()) {
      auto it = hi_.begin();
      lo_.insert(*it);
      hi_.erase(it);
    }
  }
  std::multiset<double> lo_, hi_;
};

}  // namespace

NumericData windowStat(std::span<const double> values, std::span<const std::size_t> begin,
                       std::span<const std::size_t> end, WindowStat stat, std::size_t minPeriods) {
  const std::size_t n = begin.size();
  // Each row enters the window once and leaves it once over the whole call, so the cost does not
  // grow with the window's width. That is why neither the begins nor the ends may decrease.
  if (end.size() != n) throw std::invalid_argument("window bounds differ in length");
  NumericData out(n, kNaN);
  std::size_t lo = 0, hi = 0;  // rows [lo, hi) are in the window
  RunningMoments moments;
  RunningMedian med;
  // The front is the current extreme, and each later entry takes over when those before it have
  // left. For Max over {3, 1, 2}, row 2 drives out row 1, leaving rows 0 and 2; once row 0 leaves,
  // the maximum is 2.
  std::deque<std::size_t> extremes;  // valid rows, values monotonic (max: decreasing)
  const bool wantMax = stat == WindowStat::Max;
  auto dominated = [&](double older, double newer) { return wantMax ? older <= newer : older >= newer; };
  std::size_t validCount = 0;
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t b = std::min(begin[i], values.size()), e = std::min(end[i], values.size());
    if (b < lo || e < hi) throw std::invalid_argument("window bounds must not decrease");
    if (e < b) e = b;
    // Rows enter before others leave, even those that the new begin already excludes. Going from
    // [0, 2) to [3, 5), rows 2, 3 and 4 are added and then 0, 1 and 2 removed, so each removal
    // finds a value that was added.
    for (; hi < e; ++hi) {
      if (hi < lo) continue;
      double x = values[hi];
      if (std::isnan(x)) continue;
      ++validCount;
      switch (stat) {
        case WindowStat::Max:
        case WindowStat::Min:
          while (!extremes.empty() && dominated(values[extremes.back()], x)) extremes.pop_back();
          extremes.push_back(hi);
          break;
        case WindowStat::Median: med.add(x); break;
        default: moments.add(x);
      }
    }
    if (hi < b) hi = b;
    for (; lo < b; ++lo) {
      if (lo >= hi) continue;
      double x = values[lo];
      if (std::isnan(x)) continue;
      --validCount;
      switch (stat) {
        case WindowStat::Max:
        case WindowStat::Min:
          // The leaving row may have been dropped earlier by a later value that beat or equalled
          // it, so it is popped only if it is still at the front.
          if (!extremes.empty() && extremes.front() == lo) extremes.pop_front();
          break;
        case WindowStat::Median: med.remove(x); break;
        default: moments.remove(x);
      }
    }
    // Too few valid values leave NaN in the output, for Count as well. With minPeriods 0 an empty
    // window gives 0 for Count and Sum and NaN for the others.
    if (validCount < minPeriods) continue;
    switch (stat) {
      case WindowStat::Count: out[i] = static_cast<double>(validCount); break;
      case WindowStat::Sum: out[i] = validCount ? moments.sum() : 0.0; break;
      case WindowStat::Mean: out[i] = validCount ? moments.mean() : kNaN; break;
      case WindowStat::Std: out[i] = std::sqrt(moments.variance()); break;
      case WindowStat::Max:
      case WindowStat::Min: out[i] = extremes.empty() ? kNaN : values[extremes.front()]; break;
      case WindowStat::Median: out[i] = med.median(); break;
    }
  }
  return out;
}

NumericData rollingTime(SeriesView series, Nanos window, WindowStat stat, WindowAlign align, std::size_t minPeriods) {
  const auto& idx = series.index;
  const std::size_t n = idx.size();
  if (series.values.size() != n) throw std::invalid_argument("rolling window: index and values differ in length");
  std::vector<std::size_t> b(n), e(n);
  // Boundaries compared in 128 bits so that extreme stamps cannot overflow.
  using Wide = __int128;
  // Both bounds only move forward over the rows, which needs an ascending index.
  std::size_t lo = 0, hi = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // Everything is doubled so that half a window needs no division. The lower edge is excluded
    // and the upper included: at stamp 10 with window 5, trailing takes stamps 6 to 10, and
    // otherwise 15 < 2 * stamp <= 25 takes 8 to 12.
    const Wide t2 = Wide(idx[i]) * 2;
    const Wide lower2 = align == WindowAlign::Trailing ? t2 - Wide(window) * 2 : t2 - Wide(window);
    const Wide upper2 = align == WindowAlign::Trailing ? t2 : t2 + Wide(window);
    while (lo < n && Wide(idx[lo]) * 2 <= lower2) ++lo;
    if (hi < lo) hi = lo;
    while (hi < n && Wide(idx[hi]) * 2 <= upper2) ++hi;
    b[i] = lo;
    e[i] = std::max(lo, hi);
  }
  return windowStat(series.values, b, e, stat, minPeriods);
}

NumericData rollingRows(std::span<const double> values, std::size_t before, std::size_t after, WindowStat stat,
                        std::size_t minPeriods) {
  const std::size_t n = values.size();
  std::vector<std::size_t> b(n), e(n);
  for (std::size_t i = 0; i < n; ++i) {
    // The window runs from i - before to i + after, both included, cut off at the ends. The test
    // keeps the unsigned difference from wrapping, and capping `after` at n keeps the sum from
    // overflowing. With five rows and one on each side, row 0 gets [0, 2) and row 4 gets [3, 5).
    b[i] = i >= before ? i - before : 0;
    e[i] = std::min(n, i + std::min(after, n) + 1);
  }
  return windowStat(values, b, e, stat, minPeriods);
}

// ---------------------------------------------------------------------------
// Statistics

namespace {

// The valid ones of the n values at(0) .. at(n - 1).
template <class At>
std::vector<double> validValues(std::size_t n, At at) {
  std::vector<double> v;
  v.reserve(n);
  for (std::size_t i = 0; i < n; ++i)
    if (const double x = at(i); !std::isnan(x)) v.push_back(x);
  return v;
}

// The rank of the quantile q among n values, and what lies between ranks.
struct QuantileRanks {
  std::size_t lo = 0, hi = 0;
  double t = 0;
};

// n must be at least 1. For n = 4, q = 0.5 gives position 1.5, thus ranks 1 and 2 with t = 0.5; q
// = 1 gives position 3, where hi is held at the last rank and equals lo.
QuantileRanks quantileRanks(std::size_t n, double q) {
  q = std::clamp(q, 0.0, 1.0);
  const double pos = q * static_cast<double>(n - 1);
  QuantileRanks r;
  r.lo = static_cast<std::size_t>(std::floor(pos));
  r.hi = std::min(r.lo + 1, n - 1);
  r.t = pos - static_cast<double>(r.lo);
  return r;
}

// a and b the values of ranks lo and hi.
double interpolateRanks(const QuantileRanks& r, double a, double b) {
  if (r.hi == r.lo) return a;
  // Interpolate from the nearer end, which keeps the result monotonic in q.
  return r.t < 0.5 ? a + (b - a) * r.t : b - (b - a) * (1 - r.t);
}

// Ranks lo and hi of the values in v (v is reordered).
std::pair<double, double> valuesAtRanks(std::vector<double>& v, std::size_t lo, std::size_t hi) {
  // After nth_element nothing behind position lo is smaller than v[lo], so the next rank is the
  // minimum of what follows and no full sort is needed. This works because hi is either lo or lo +
  // 1.
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(lo), v.end());
  const double a = v[lo];
  const double b = hi == lo ? a : *std::min_element(v.begin() + static_cast<std::ptrdiff_t>(lo) + 1, v.end());
  return {a, b};
}

template <class At>
double quantileOfAll(std::size_t n, At at, double q) {
  std::vector<double> v = validValues(n, at);
  if (v.empty() || std::isnan(q)) return kNaN;
  const QuantileRanks r = quantileRanks(v.size(), q);
  const auto [a, b] = valuesAtRanks(v, r.lo, r.hi);
  return interpolateRanks(r, a, b);
}

// Valid values and zeros of each sign, counted a range per core.
struct ValueCounts {
  std::size_t valid = 0, zeros = 0, negativeZeros = 0;
};

// The values in a bracket [low, high]: how many lie below it and how many
// equal either end (ties at the quantile are common: a log at a fixed rate
// has one step between rows), and the others within it, in order.
struct Band {
  std::size_t below = 0, atLow = 0, atHigh = 0;
  std::vector<double> inner;
};

// The quantile of a long column without sorting a copy of all of it: a
// sample of the values brackets the ranks wanted, the values within the
// bracket are gathered on all cores, and only they are put in order. The
// result is that of quantileOfAll; where a zero of either sign could come out
// (which of 0 and -0 depends on the order the values meet), or the bracket
// misses the ranks, quantileOfAll gives it.
template <class At>
std::optional<double> quantileByBand(std::size_t n, At at, double q) {
  const ValueCounts counts = reduceRanges(
      n, kRowsPerThread, ValueCounts{},
      [&](std::size_t b, std::size_t e) {
        ValueCounts c;
        for (std::size_t i = b; i < e; ++i) {
          const double x = at(i);
          c.valid += !std::isnan(x);
          // Both signs of zero compare equal to 0; signbit tells them apart, for the check made
          // before the result is returned.
          if (x == 0) ++(std::signbit(x) ? c.negativeZeros : c.zeros);
        }
        return c;
      },
      [](ValueCounts a, const ValueCounts& c) {
        a.valid += c.valid, a.zeros += c.zeros, a.negativeZeros += c.negativeZeros;
        return a;
      });
  if (counts.valid == 0 || std::isnan(q)) return kNaN;
  const QuantileRanks r = quantileRanks(counts.valid, q);

  constexpr std::size_t kSample = 8192, kMargin = 400;  // about 4.5 standard errors of the sampled rank
  std::vector<double> sample;
  sample.reserve(kSample);
  // Rows are taken at even spacing over the column. A mostly missing column leaves too small a
  // sample to place the bracket, and the caller then falls back on the full method.
  for (std::size_t j = 0; j < kSample; ++j)
    if (const double x = at(j * n / kSample); !std::isnan(x)) sample.push_back(x);
  if (sample.size() < kSample / 2) return std::nullopt;
  std::sort(sample.begin(), sample.end());
  const double share = static_cast<double>(r.lo) / static_cast<double>(counts.valid);
  const auto sampled = static_cast<std::size_t>(share * static_cast<double>(sample.size()));
  // Near either end the bracket reaches it, as the sample may miss the extremes.
  constexpr double kInfinity = std::numeric_limits<double>::infinity();
  // The bracket reaches kMargin sample places to either side. With a full sample and sampled =
  // 4095 it runs from sample[3695] to sample[4495], roughly a tenth of the values.
  const double low = sampled > kMargin ? sample[sampled - kMargin] : -kInfinity;
  const double high = sampled + kMargin < sample.size() ? sample[sampled + kMargin] : kInfinity;

  Band band = reduceRanges(
      n, kRowsPerThread, Band{},
      [&](std::size_t b, std::size_t e) {
        // A NaN fails all four comparisons and is not counted, nor is a value above high. If low
        // equals high, the ties all count as atLow and atHigh stays 0, so none is counted twice.
        Band part;
        for (std::size_t i = b; i < e; ++i) {
          const double x = at(i);
          if (x < low)
            ++part.below;
          else if (x == low)
            ++part.atLow;
          else if (x < high)
            part.inner.push_back(x);
          else if (x == high)
            ++part.atHigh;
        }
        return part;
      },
      [](Band all, Band part) {
        all.below += part.below, all.atLow += part.atLow, all.atHigh += part.atHigh;
        all.inner.insert(all.inner.end(), part.inner.begin(), part.inner.end());
        return all;
      });
  // Ranks from the bracket's start: the ties at low, the inner values, the ties at high.
  if (band.below > r.lo || r.hi - band.below >= band.atLow + band.inner.size() + band.atHigh) return std::nullopt;
  // With below = 100, atLow = 5 and 20 inner values, rank 103 becomes 3, a tie at low, while rank
  // 110 becomes 10 and is inner value 5 in sorted order.
  const std::size_t ka = r.lo - band.below, kb = r.hi - band.below;
  std::vector<double>& inner = band.inner;
  const auto inInner = [&](std::size_t k) { return k >= band.atLow && k - band.atLow < inner.size(); };
  // Both start as high, which stands when the rank lies past the inner values among the ties at
  // the upper end.
  double a = high, b = high;
  if (ka < band.atLow) {
    a = low;
  } else if (inInner(ka)) {
    // This also leaves the larger inner values behind position ka - atLow, which the search for b
    // below depends on.
    std::nth_element(inner.begin(), inner.begin() + static_cast<std::ptrdiff_t>(ka - band.atLow), inner.end());
    a = inner[ka - band.atLow];
  }
  if (kb == ka) {
    b = a;
  } else if (kb < band.atLow) {
    b = low;
  } else if (inInner(kb)) {
    // The least of the values after rank ka: all inner ones when ka is a tie at low.
    const std::ptrdiff_t from = inInner(ka) ? static_cast<std::ptrdiff_t>(ka - band.atLow) + 1 : 0;
    b = *std::min_element(inner.begin() + from, inner.end());
  }
  // With both signs present, which zero comes out depends on the order of the values, so
  // quantileOfAll has to decide.
  if (counts.zeros && counts.negativeZeros && (a == 0 || b == 0)) return std::nullopt;
  return interpolateRanks(r, a, b);
}

// The quantile of the n values at(0) .. at(n - 1), made on the fly or read.
template <class At>
double quantileOf(std::size_t n, At at, double q) {
  // Short columns and single-threaded runs skip the sampling. An empty result means the bracket
  // method gave up; a NaN is an answer and is returned as it is.
  if (n >= 4 * kRowsPerThread && workerThreads() > 1)
    if (const std::optional<double> v = quantileByBand(n, at, q)) return *v;
  return quantileOfAll(n, at, q);
}

}  // namespace

double quantile(std::span<const double> values, double q) {
  return quantileOf(values.size(), [values](std::size_t i) { return values[i]; }, q);
}

double median(std::span<const double> values) { return quantile(values, 0.5); }

double medianStepSeconds(std::span<const Nanos> index) {
  if (index.size() < 2) return kNaN;
  // The steps are computed as they are read, without an array of differences. As a median, the
  // result is hardly moved by a few gaps: steps of 1, 1 and 8 seconds give 1.
  return quantileOf(
      index.size() - 1, [index](std::size_t i) { return nanosToSeconds(index[i + 1] - index[i]); }, 0.5);
}

std::size_t countValid(std::span<const double> values) {
  std::size_t n = 0;
  for (double x : values) n += !std::isnan(x);
  return n;
}

double nanSum(std::span<const double> values) {
  // The compensated sum alone: RunningMoments' running mean and variance
  // cost a division per value, which made sums of long columns five times
  // slower, and the sum does not depend on them.
  KahanSum sum;
  // Without any valid value the sum is 0, whereas nanMean gives NaN.
  for (double x : values)
    if (!std::isnan(x)) sum.add(x);
  return sum.value;
}

double nanMean(std::span<const double> values) {
  std::size_t n = countValid(values);
  return n ? nanSum(values) / static_cast<double>(n) : kNaN;
}

double nanStd(std::span<const double> values) {
  std::size_t n = countValid(values);
  if (n < 2) return kNaN;
  // A second pass around the finished mean, divided by n - 1: {1, 3} has mean 2 and squares
  // summing to 2, so the result is the square root of 2.
  double mean = nanMean(values), ss = 0;
  for (double x : values)
    if (!std::isnan(x)) ss += (x - mean) * (x - mean);
  return std::sqrt(ss / static_cast<double>(n - 1));
}

namespace {

// The first value of `values` that no later one beats (`beats(x, m)`), NaN
// left out, a range per core: joined in range order, the result is the
// serial one, down to which of 0 and -0 comes first.
template <class Beats>
double nanExtreme(std::span<const double> values, Beats beats) {
  // A NaN m means "none yet", so a range of nothing but NaN adds nothing when the ranges are
  // joined. `beats` is strict, and of equal values the earlier one stays.
  const auto pick = [&](double m, double x) { return !std::isnan(x) && (std::isnan(m) || beats(x, m)) ? x : m; };
  return reduceRanges(
      values.size(), kRowsPerThread, kNaN,
      [&](std::size_t b, std::size_t e) {
        double m = kNaN;
        for (std::size_t i = b; i < e; ++i) m = pick(m, values[i]);
        return m;
      },
      pick);
}

}  // namespace

double nanMin(std::span<const double> values) { return nanExtreme(values, std::less<double>()); }

double nanMax(std::span<const double> values) { return nanExtreme(values, std::greater<double>()); }

// ---------------------------------------------------------------------------
// Masks and slices

namespace {
void requireRows(const LogTable& t, std::size_t n, const char* what) {
  if (n != t.rows()) throw std::invalid_argument(std::string(what) + ": the mask has the wrong length");
}
}  // namespace

LogTable takeRows(const LogTable& table, std::span<const std::size_t> rows) {
  // All positions are checked before anything is copied, as gather() does not check them. Rows may
  // repeat or come in any order, and the result follows that order.
  for (std::size_t r : rows)
    if (r >= table.rows()) throw std::out_of_range("row position out of range");
  LogTable out;
  out.index = gather(table.index, rows);
  out.indexKind = table.indexKind;
  out.attrs = table.attrs;
  out.columns.reserve(table.cols());
  for (const Column& c : table.columns) out.columns.push_back(gatherColumn(c, rows));
  return out;
}

LogTable filterRows(const LogTable& table, std::span<const std::uint8_t> mask) {
  requireRows(table, mask.size(), "filter");
  std::vector<std::size_t> rows;
  for (std::size_t i = 0; i < mask.size(); ++i)
    if (mask[i]) rows.push_back(i);
  return takeRows(table, rows);
}

namespace {
template <typename Vector>
void compact(Vector& v, std::span<const std::uint8_t> mask) {
  // w never runs ahead of i, so no entry is overwritten before it is read: mask {0, 1, 1} moves
  // entry 1 to 0 and entry 2 to 1, then cuts the size to 2. Skipping w == i avoids moving a string
  // onto itself.
  std::size_t w = 0;
  for (std::size_t i = 0; i < v.size(); ++i)
    if (mask[i]) {
      if (w != i) v[w] = std::move(v[i]);
      ++w;
    }
  v.resize(w);
}
}  // namespace

std::size_t filterRowsInPlace(LogTable& table, std::span<const std::uint8_t> mask) {
  // The length is checked before the first change, so a wrong mask leaves the table as it was.
  requireRows(table, mask.size(), "filter");
  const std::size_t before = table.rows();
  compact(table.index, mask);
  for (Column& c : table.columns) {
    if (c.isText())
      compact(c.texts(), mask);
    else
      compact(c.numbers(), mask);
  }
  return before - table.rows();
}

LogTable sliceRows(const LogTable& table, std::size_t begin, std::size_t end) {
  // `end` is clamped first and `begin` to it, so out-of-range or reversed bounds give fewer rows
  // or none: with five rows, (3, 100) takes rows 3 and 4, and (7, 9) takes nothing.
  end = std::min(end, table.rows());
  begin = std::min(begin, end);
  LogTable out;
  out.indexKind = table.indexKind;
  out.attrs = table.attrs;
  auto b = static_cast<std::ptrdiff_t>(begin), e = static_cast<std::ptrdiff_t>(end);
  out.index.assign(table.index.begin() + b, table.index.begin() + e);
  for (const Column& c : table.columns) {
    if (c.isText())
      out.columns.emplace_back(c.name, TextData(c.texts().begin() + b, c.texts().begin() + e));
    else
      out.columns.emplace_back(c.name, NumericData(c.numbers().begin() + b, c.numbers().begin() + e));
  }
  return out;
}

std::pair<std::size_t, std::size_t> timeRangePositions(std::span<const Nanos> index, std::optional<Nanos> from,
                                                       std::optional<Nanos> to) {
  // Both times are included, with all rows sharing them: for {10, 20, 20, 30}, from 20 to 20 gives
  // [1, 3). If `from` lies after `to`, the maximum turns the reversed range into an empty one.
  std::size_t b = from ? static_cast<std::size_t>(std::lower_bound(index.begin(), index.end(), *from) - index.begin()) : 0;
  std::size_t e =
      to ? static_cast<std::size_t>(std::upper_bound(index.begin(), index.end(), *to) - index.begin()) : index.size();
  return {b, std::max(b, e)};
}

LogTable sliceTime(const LogTable& table, std::optional<Nanos> from, std::optional<Nanos> to) {
  auto [b, e] = timeRangePositions(table.index, from, to);
  return sliceRows(table, b, e);
}

RowMask rowsAllMissing(const LogTable& table) {
  // Each row counts as missing until some column shows a value, so a table without columns has
  // every row marked. An empty string counts as a value.
  RowMask all(table.rows(), 1);
  for (const Column& c : table.columns) {
    if (c.isText()) {
      for (std::size_t i = 0; i < all.size(); ++i)
        if (c.texts()[i]) all[i] = 0;
    } else {
      for (std::size_t i = 0; i < all.size(); ++i)
        if (!std::isnan(c.numbers()[i])) all[i] = 0;
    }
  }
  return all;
}

}  // namespace wakelore
