#include "wakelore/core/hygiene.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "wakelore/core/messages.h"
#include "wakelore/core/metrics.h"
#include "wakelore/core/time.h"

namespace wakelore::geo {

namespace {

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

bool isValidValue(double x) { return !std::isnan(x); }
bool isValidValue(const std::optional<std::string>& s) { return s.has_value(); }
bool isValidValue(Nanos t) { return t != kNaT; }

// Keeps the last column of every name. Returns the number dropped.
std::size_t dropDuplicateColumns(LogTable& t) {
  std::unordered_map<std::string_view, std::size_t> lastOf;
  for (std::size_t i = 0; i < t.columns.size(); ++i) lastOf[t.columns[i].name] = i;
  if (lastOf.size() == t.columns.size()) return 0;
  std::vector<Column> kept;
  kept.reserve(lastOf.size());
  for (std::size_t i = 0; i < t.columns.size(); ++i)
    if (lastOf[t.columns[i].name] == i) kept.push_back(std::move(t.columns[i]));
  std::size_t dropped = t.columns.size() - kept.size();
  t.columns = std::move(kept);
  return dropped;
}

// Row positions ordered by stamp, stable (rows of equal stamps keep their order).
// Least-significant-digit radix sort on the stamps: O(n), skipping digits that
// are the same for every row.
std::vector<std::size_t> stableOrder(std::span<const Nanos> index) {
  const std::size_t n = index.size();
  struct Item {
    std::uint64_t key;
    std::size_t row;
  };
  // Uninitialised buffers: every element is written before it is read.
  auto a = std::make_unique_for_overwrite<Item[]>(n);
  auto b = std::make_unique_for_overwrite<Item[]>(n);
  // Flipping the top bit sends the smallest signed value to 0 and keeps -1 right below the image
  // of 0, so comparing unsigned digits gives the signed order.
  for (std::size_t i = 0; i < n; ++i)
    a[i] = {static_cast<std::uint64_t>(index[i]) ^ (std::uint64_t{1} << 63), i};  // signed order as unsigned
  constexpr int kBits = 16;
  constexpr std::size_t kBuckets = std::size_t{1} << kBits;
  std::vector<std::size_t> count(kBuckets);
  // Four passes of 16 bits, lowest digit first. Each pass keeps the order of equal digits, so the
  // order found by the lower digits survives within each higher one.
  for (int shift = 0; shift < 64; shift += kBits) {
    std::fill(count.begin(), count.end(), 0);
    for (std::size_t i = 0; i < n; ++i) ++count[(a[i].key >> shift) & (kBuckets - 1)];
    if (std::find(count.begin(), count.end(), n) != count.end()) continue;  // one digit value: nothing to do
    std::size_t sum = 0;
    // Turns the counts into each bucket's first position: 2, 0, 3 becomes 0, 2, 2.
    for (auto& c : count) sum += std::exchange(c, sum);
    // Rows have to be placed in ascending order of i; this is what keeps rows of equal stamps in
    // their old order.
    for (std::size_t i = 0; i < n; ++i) b[count[(a[i].key >> shift) & (kBuckets - 1)]++] = a[i];
    a.swap(b);
  }
  b.reset();
  std::vector<std::size_t> order;
  order.reserve(n);
  for (std::size_t i = 0; i < n; ++i) order.push_back(a[i].row);
  return order;
}

// Reorders v so that v[k] becomes the old v[order[k]]. The loads are
// independent of each other (a gather, not a walk along the permutation's
// cycles), so the memory system can serve many at once; the result goes
// through a scratch buffer reused for every column, so the column keeps its
// storage and no fresh memory is touched per column.
template <typename Vec>
void permuteInPlace(Vec& v, std::span<const std::size_t> order, Vec& scratch) {
  constexpr std::size_t kAhead = 16;
  const std::size_t n = order.size();
  scratch.resize(n);
  for (std::size_t k = 0; k < n; ++k) {
    if (k + kAhead < n) __builtin_prefetch(&v[order[k + kAhead]]);
    scratch[k] = std::move(v[order[k]]);
  }
  std::move(scratch.begin(), scratch.end(), v.begin());
}

// After permuting, group g holds the rows groupStart[g] .. groupStart[g+1]) and
// keeps each column's last valid value; the groups move to the front.
template <typename Vec>
void mergeGroupsInPlace(Vec& v, std::span<const std::size_t> groupStart) {
  const std::size_t groups = groupStart.size() - 1;
  for (std::size_t g = 0; g < groups; ++g) {
    std::size_t b = groupStart[g], e = groupStart[g + 1];
    // If no row of the group has a valid value, its last row is taken and the result stays
    // missing.
    std::size_t pick = e - 1;
    for (std::size_t k = e; k-- > b;)
      if (isValidValue(v[k])) {
        pick = k;
        break;
      }
    // Each group has at least one row, so g is not beyond the group's start and the write cannot
    // hit a value still to be read. With starts 0, 1, 3 and values 5, 7, NaN the result is 5, 7.
    // The test avoids moving a value onto itself.
    if (pick != g) v[g] = std::move(v[pick]);
  }
  v.resize(groups);
}

// Puts every column (and the index) in the given row order, then merges the groups.
// Rows before groupStart.front() (missing stamps) disappear.
void applyGroups(LogTable& t, std::span<const std::size_t> order, std::span<const std::size_t> groupStart) {
  const bool identity = std::is_sorted(order.begin(), order.end());
  std::vector<Nanos> indexScratch;
  NumericData numberScratch;
  TextData textScratch;
  auto apply = [&](auto& v, auto& scratch) {
    if (!identity) permuteInPlace(v, order, scratch);
    mergeGroupsInPlace(v, groupStart);
  };
  apply(t.index, indexScratch);
  for (Column& c : t.columns) {
    if (c.isText())
      apply(c.texts(), textScratch);
    else
      apply(c.numbers(), numberScratch);
  }
}

// Tests for the state that needs no repair. kNaT sorts below the other stamps, so only the first
// entry is checked for it: a later one already fails the comparison.
bool strictlyAscending(std::span<const Nanos> index) {
  if (index.empty()) return true;
  if (index[0] == kNaT) return false;
  for (std::size_t i = 1; i < index.size(); ++i)
    if (index[i] <= index[i - 1]) return false;
  return true;
}

// Brings the rows to strictly ascending stamps without missing ones and returns whether it had to
// change anything. Sorting and merging happen together in applyGroups: equal stamps form a group
// there, and without repeats each row is a group of its own.
bool sanitizeRows(LogTable& t, bool silent) {
  if (strictlyAscending(t.index)) return false;
  const std::size_t n = t.rows();
  const bool sorted = std::is_sorted(t.index.begin(), t.index.end());
  std::vector<std::size_t> order;
  if (sorted) {
    order.resize(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
  } else {
    order = stableOrder(t.index);
  }
  const auto stampAt = [&](std::size_t k) { return t.index[order[k]]; };

  // Rows that repeat an earlier row's stamp (missing stamps count as equal).
  std::vector<std::uint8_t> repeated(n, 0);
  std::size_t repeats = 0;
  for (std::size_t k = 1; k < n; ++k)
    if (stampAt(k) == stampAt(k - 1)) {
      repeated[order[k]] = 1;
      ++repeats;
    }

  // Missing stamps sort first; they are dropped (and counted) below.
  std::size_t firstValid = 0;
  while (firstValid < n && stampAt(firstValid) == kNaT) ++firstValid;
  const std::size_t missing = firstValid;

  if (repeats > 0) {
    // For sorted stamps NaT, 10, 10, 20 the first valid row is 1, and the starts are 1, 3 and the
    // end 4: the two 10s merge, and the NaT row lies before the first start and goes.
    std::vector<std::size_t> groupStart;
    for (std::size_t k = firstValid; k < n; ++k)
      if (k == firstValid || stampAt(k) != stampAt(k - 1)) groupStart.push_back(k);
    groupStart.push_back(n);
    if (!silent) {
      // The text must be put together before applyGroups, which overwrites the index the stamps
      // are read from. The row count reported is the number that disappear, so rows without a
      // stamp are included.
      std::string times;
      std::size_t shown = 0;
      for (std::size_t r = 0; r < n && shown < 10; ++r)
        if (repeated[r]) {
          if (shown++) times += ", ";
          times += formatStamp(t.index[r], t.indexKind);
        }
      message(fmt::format(
          "Picking last non-null column values for {} duplicated index value rows of {} rows total (first 10 "
          "duplicated times: {})",
          n - (groupStart.size() - 1), n, times));
    }
    applyGroups(t, order, groupStart);
    return true;
  }

  // Unique stamps: sort (missing stamps last), then drop the missing ones.
  if (!silent) message("Sorting non-monotonic data");
  std::vector<std::size_t> groupStart(n - missing + 1);
  std::iota(groupStart.begin(), groupStart.end(), missing);
  applyGroups(t, order, groupStart);
  if (missing > 0 && !silent) message(fmt::format("From {} rows dropping {} NA index value(s)", n, missing));
  return true;
}

// On overflow the sum stops at the end of the range. The low end is kNaT + 1, so that a clamped
// stamp does not turn into a missing one.
Nanos saturatingAdd(Nanos a, Nanos b) {
  Nanos r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<Nanos>::max() : kNaT + 1;
  return r;
}

}  // namespace

std::string formatStamp(Nanos t, IndexKind kind) {
  if (t == kNaT) return "NaT";
  if (kind == IndexKind::Instant) return formatIsoMicros(t);
  // A duration: whole days (floored), then the time of day; the fraction only when present.
  constexpr Nanos kDay = 86400 * kNanosPerSecond;
  const Nanos days = floorDiv(t, kDay), rest = floorMod(t, kDay);
  Nanos secs = rest / kNanosPerSecond, frac = rest % kNanosPerSecond;
  std::string out = fmt::format("{} days {}{:02}:{:02}:{:02}", days, days < 0 ? "+" : "", secs / 3600,
                                (secs / 60) % 60, secs % 60);
  if (frac != 0) out += frac % 1000 == 0 ? fmt::format(".{:06}", frac / 1000) : fmt::format(".{:09}", frac);
  return out;
}

bool sanitizeDf(LogTable& table, bool silent) {
  bool changed = false;
  const std::size_t before = table.cols();
  if (std::size_t dropped = dropDuplicateColumns(table)) {
    if (!silent) message(fmt::format("From {} columns dropping {} duplicate columns", before, dropped));
    changed = true;
  }
  // The length check has to come before the rows are touched, because permuting and merging index
  // every column by the table's row count.
  for (const Column& c : table.columns)
    if (c.size() != table.rows())
      throw std::invalid_argument("column " + c.name + " does not have one value per row");
  // sanitizeRows stands first so that it runs even when columns were already dropped; the other
  // way round || would skip it.
  return sanitizeRows(table, silent) || changed;
}

bool sanitizeDf(Series& series, bool silent) {
  if (series.values.size() != series.index.size())
    throw std::invalid_argument("series index and values differ in length");
  if (strictlyAscending(series.index)) return false;
  LogTable t;
  t.index = std::move(series.index);
  t.columns.emplace_back(std::string(), std::move(series.values));
  sanitizeRows(t, silent);
  series.index = std::move(t.index);
  series.values = std::move(t.columns[0].numbers());
  return true;
}

// Drops rows that sit exactly at latitude 0 and longitude 0; one zero alone is a possible position
// and stays. A missing value compares unequal to 0, so such rows are kept too. Returns whether
// rows were dropped.
bool sanitizeLatLon(LogTable& table) {
  const NumericData* lat = table.numOrNull("Lat");
  const NumericData* lon = table.numOrNull("Lon");
  if (!lat || !lon) return false;
  RowMask keep(table.rows());
  bool any = false;
  for (std::size_t i = 0; i < keep.size(); ++i) {
    keep[i] = !((*lat)[i] == 0.0 && (*lon)[i] == 0.0);
    any |= !keep[i];
  }
  if (!any) return false;
  filterRowsInPlace(table, keep);
  return true;
}

std::size_t blankPositionsOffTheGlobe(LogTable& table, std::string_view source) {
  // A fix with a valid checksum may still carry garbage; a distance log built
  // on it would jump by thousands of miles.
  auto offGlobe = [](double v, double limit) { return !std::isnan(v) && !(std::fabs(v) <= limit); };
  std::size_t blanked = 0;
  for (const auto& [latName, lonName] : positionColumnPairs) {
    NumericData* lat = table.numOrNull(latName);
    NumericData* lon = table.numOrNull(lonName);
    if (!lat && !lon) continue;
    for (std::size_t i = 0; i < table.rows(); ++i) {
      // Both halves go together when one is out of range: latitude 95 blanks its longitude as
      // well, while exactly 90 stays. Infinite values count as out of range, missing ones do not.
      if (!(lat && offGlobe((*lat)[i], 90.0)) && !(lon && offGlobe((*lon)[i], 180.0))) continue;
      if (lat) (*lat)[i] = kNaN;
      if (lon) (*lon)[i] = kNaN;
      ++blanked;
    }
  }
  if (blanked)
    message(fmt::format("Warning: {} position(s) out of range in {} (latitude beyond +/-90 or longitude beyond "
                        "+/-180) set missing",
                        blanked, source));
  return blanked;
}

// ---------------------------------------------------------------------------
// Alignment

namespace {

// Values of a series at the reference stamps, visited in ascending order
// (refOrder, or the reference's own order when it is empty), interpolated from
// the series' valid values.
void alignSorted(SeriesView in, std::span<const Nanos> ref, std::span<const std::size_t> refOrder, LimitArea area,
                 NumericData& out) {
  const std::size_t n = in.index.size();
  const auto& idx = in.index;
  const auto& v = in.values;
  // `j` is the first input row at or after t, `lastValid` the last valid one before it,
  // `nextValid` the first valid one from `j` on. As the stamps are visited in ascending order, all
  // three only move forward, which keeps the pass linear.
  std::size_t j = 0, lastValid = kNone, nextValid = 0;
  bool nextKnown = false;
  const bool identity = refOrder.empty();
  for (std::size_t k = 0; k < ref.size(); ++k) {
    const std::size_t r = identity ? k : refOrder[k];
    const Nanos t = ref[r];
    while (j < n && idx[j] < t) {
      if (isValidValue(v[j])) lastValid = j;
      ++j;
    }
    if (j < n && idx[j] == t && isValidValue(v[j])) {
      out[r] = v[j];
      continue;
    }
    // The search resumes only once `j` has passed the known position, so a long gap of missing
    // values is scanned once rather than for every reference stamp.
    if (!nextKnown || nextValid < j) {
      nextValid = std::max(nextValid, j);
      while (nextValid < n && !isValidValue(v[nextValid])) ++nextValid;
      nextKnown = true;
    }
    const bool hasPrev = lastValid != kNone, hasNext = nextValid < n;
    if (hasPrev && hasNext) {
      const double a = v[lastValid], b = v[nextValid];
      // The previous stamp is before t and the next at or after it, so the divisor is positive. 10
      // at stamp 0 and 20 at stamp 4 give 12.5 at stamp 1.
      out[r] = a + (b - a) * static_cast<double>(t - idx[lastValid]) / static_cast<double>(idx[nextValid] - idx[lastValid]);
    } else if (area == LimitArea::Inside) {
      out[r] = kNaN;
    } else if (hasPrev) {
      out[r] = v[lastValid];
    } else if (hasNext) {
      out[r] = v[nextValid];
    } else {
      out[r] = kNaN;
    }
  }
}

// The positions of the reference in ascending order of stamps; empty when it is already ascending.
std::vector<std::size_t> ascendingOrder(std::span<const Nanos> ref) {
  std::vector<std::size_t> order;
  if (std::is_sorted(ref.begin(), ref.end())) return order;
  order.resize(ref.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return ref[a] < ref[b]; });
  return order;
}

void requireSeries(SeriesView s) {
  if (s.index.size() != s.values.size()) throw std::invalid_argument("series index and values differ in length");
}

}  // namespace

// The result follows the order of `reference` even when that is unsorted: the visiting order
// decides only how the input is walked, and each value is stored at its own place.
NumericData reindexAlign(SeriesView input, std::span<const Nanos> reference, LimitArea area) {
  requireSeries(input);
  NumericData out(reference.size(), kNaN);
  auto order = ascendingOrder(reference);
  alignSorted(input, reference, order, area, out);
  return out;
}

LogTable reindexAlign(const LogTable& input, std::span<const Nanos> reference, LimitArea area) {
  LogTable out;
  out.index.assign(reference.begin(), reference.end());
  out.indexKind = input.indexKind;
  out.attrs = input.attrs;
  auto order = ascendingOrder(reference);
  for (const Column& c : input.columns) {
    if (c.isText()) {
      // Text cannot be interpolated: exact stamps only.
      TextData placed(reference.size());
      std::size_t j = 0;
      for (std::size_t k = 0; k < reference.size(); ++k) {
        const std::size_t r = order.empty() ? k : order[k];
        while (j < input.rows() && input.index[j] < reference[r]) ++j;
        if (j < input.rows() && input.index[j] == reference[r]) placed[r] = c.texts()[j];
      }
      out.columns.emplace_back(c.name, std::move(placed));
    } else {
      NumericData d(reference.size(), kNaN);
      alignSorted({input.index, c.numbers()}, reference, order, area, d);
      out.columns.emplace_back(c.name, std::move(d));
    }
  }
  return out;
}

NumericData shiftSeconds(SeriesView series, double seconds) {
  requireSeries(series);
  // Nanos hold about 9.22e9 seconds, so the bound keeps the conversion from overflowing; NaN and
  // infinities are refused by the first test.
  if (!std::isfinite(seconds) || std::abs(seconds) > 9.0e9)
    throw std::invalid_argument("time shift out of range: " + std::to_string(seconds) + " s");
  const Nanos shift = secondsToNanos(seconds);
  // The values get moved stamps and are then read at the old ones: with a shift of 2 s the result
  // at t is the value from t - 2 s.
  std::vector<Nanos> moved(series.index.size());
  for (std::size_t i = 0; i < moved.size(); ++i) moved[i] = saturatingAdd(series.index[i], shift);
  return reindexAlign(SeriesView{moved, series.values}, series.index);
}

std::optional<double> nearestAtTime(SeriesView series, Nanos t, Nanos tolerance) {
  requireSeries(series);
  std::ptrdiff_t p = nearestPosition(series.index, t, tolerance);
  if (p < 0) return std::nullopt;
  return series.values[static_cast<std::size_t>(p)];
}

NearestWalk::NearestWalk(SeriesView series, Nanos tolerance)
    : series_(series), tolerance_(tolerance), last_(std::numeric_limits<Nanos>::min()) {
  requireSeries(series);
}

std::optional<double> NearestWalk::at(Nanos t) {
  const auto& idx = series_.index;
  if (t < last_) next_ = 0;  // back in time: from the start again
  last_ = t;
  // Gallops from the last place to a stretch that holds the first stamp at
  // or after t, then searches that stretch.
  std::size_t lo = next_, step = 1;
  std::size_t hi = lo;
  while (hi < idx.size() && idx[hi] < t) {
    lo = hi + 1;
    hi = lo + step;
    step *= 2;
  }
  hi = std::min(hi, idx.size());
  next_ = static_cast<std::size_t>(std::lower_bound(idx.begin() + static_cast<std::ptrdiff_t>(lo),
                                                    idx.begin() + static_cast<std::ptrdiff_t>(hi), t) -
                                   idx.begin());
  const std::ptrdiff_t p = nearestPositionBeside(idx, next_, t, tolerance_);
  if (p < 0) return std::nullopt;
  return series_.values[static_cast<std::size_t>(p)];
}

double interpolatedAtTime(SeriesView series, Nanos t, LimitArea area) {
  requireSeries(series);
  const auto& idx = series.index;
  const std::size_t n = idx.size();
  const std::size_t j = static_cast<std::size_t>(std::lower_bound(idx.begin(), idx.end(), t) - idx.begin());
  // An exact hit returns the sample even if it is NaN, where reindexAlign would interpolate.
  if (j < n && idx[j] == t) return series.values[j];
  // t differs from each stamp here, so idx[0] <= t means j is at least 1 and j - 1 is a valid row.
  if (n > 1 && idx[0] <= t && j < n) {
    // Only the two neighbouring samples take part.
    const double a = series.values[j - 1], b = series.values[j];
    const bool va = isValidValue(a), vb = isValidValue(b);
    if (va && vb) return a + (b - a) * static_cast<double>(t - idx[j - 1]) / static_cast<double>(idx[j] - idx[j - 1]);
    if (area == LimitArea::Inside || (!va && !vb)) return kNaN;
    return va ? a : b;
  }
  // Here t lies before the first stamp or after the last, or the series is empty, so `area`
  // decides between NaN and the nearest valid value, if there is one.
  const Nanos at[] = {t};
  return reindexAlign(series, at, area)[0];
}

LogTable interpolatedAtTime(const LogTable& table, Nanos t, LimitArea area) {
  auto it = std::lower_bound(table.index.begin(), table.index.end(), t);
  if (it != table.index.end() && *it == t) {
    auto p = static_cast<std::size_t>(it - table.index.begin());
    return sliceRows(table, p, p + 1);
  }
  const Nanos at[] = {t};
  return reindexAlign(table, at, area);
}

// ---------------------------------------------------------------------------
// Crossings and chunks

std::optional<CrossDirection> parseCrossDirection(std::string_view text) {
  if (text == "rising") return CrossDirection::Rising;
  if (text == "falling") return CrossDirection::Falling;
  if (text == "cross") return CrossDirection::Cross;
  return std::nullopt;
}

Crossings::Crossings(double level, CrossDirection direction)
    : level_(level),
      wantRising_(direction != CrossDirection::Falling),
      wantFalling_(direction != CrossDirection::Rising) {}

void Crossings::found(Nanos x2, double y2) {
  // The offset from x1 is computed in floating point and lies within [0, x2 - x1],
  // so the instant keeps nanosecond resolution whatever the epoch.
  const double dx = static_cast<double>(x2 - x1_);
  double off;
  if (y1_ == level_)
    off = 0;
  else if (y2 == level_)
    off = dx;
  else
    off = (level_ - y1_) * dx / (y2 - y1_);
  if (!(off >= 0)) off = 0;  // NaN from infinite values
  off = std::min(off, dx);
  const double nearest = std::round(off);
  if (std::abs(off - nearest) <= off * 1e-12) off = nearest;  // absorb rounding just below a whole nanosecond
  out_.push_back(x1_ + static_cast<Nanos>(off));
}

std::vector<Nanos> cross(SeriesView series, double level, CrossDirection direction) {
  requireSeries(series);
  Crossings found(level, direction);
  for (std::size_t i = 0; i < series.size(); ++i) found.add(series.index[i], series.values[i]);
  return std::move(found.times());
}

std::vector<TimeRange> ChunkRanges::finish() {
  if (started_) keep({start_, last_});
  started_ = false;
  return std::move(out_);
}

std::vector<TimeRange> getChunkRanges(std::span<const Nanos> index, Nanos maxGapSize, std::optional<Nanos> minChunkSize) {
  ChunkRanges ranges(maxGapSize, minChunkSize);
  for (Nanos t : index) ranges.add(t);
  return ranges.finish();
}

std::vector<TimeRange> groupChunkRangesRec(std::span<const TimeRange> ranges, Nanos maxGapDuration,
                                           Nanos minChunkDuration) {
  std::vector<TimeRange> out;
  auto close = [&](TimeRange g) {
    // Strict, unlike the test in getChunkRanges: a group of exactly the smallest duration is
    // dropped, and so is a single stamp when that duration is 0.
    if (static_cast<__int128>(g.end) - g.start > minChunkDuration) out.push_back(g);
  };
  if (ranges.empty()) return out;
  TimeRange group = ranges[0];
  for (std::size_t i = 1; i < ranges.size(); ++i) {
    if (static_cast<__int128>(ranges[i].start) - group.end <= maxGapDuration) {
      group.end = ranges[i].end;
    } else {
      close(group);
      group = ranges[i];
    }
  }
  close(group);
  return out;
}

std::vector<TimeRange> groupChunkRanges(std::span<const TimeRange> ranges, Nanos maxGapDuration,
                                        Nanos minChunkDuration) {
  std::vector<TimeRange> prev(ranges.begin(), ranges.end());
  std::vector<TimeRange> out = groupChunkRangesRec(prev, maxGapDuration, minChunkDuration);
  // A pass merges or drops ranges but adds none, so the number cannot grow and the loop ends once
  // a pass leaves it unchanged.
  while (out.size() != prev.size()) {
    prev = std::move(out);
    out = groupChunkRangesRec(prev, maxGapDuration, minChunkDuration);
  }
  return out;
}

}  // namespace wakelore::geo
