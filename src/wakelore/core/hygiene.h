#pragma once
// Table hygiene, time alignment, look-ups at an instant, level crossings and
// continuous chunks: operations on any time-indexed table that know nothing of
// sailing, so every reader can clean what it read (the heading checks, which
// do, are in nav/heading.h).
//
// Namespace wakelore::geo (shared with nav/geo.h). Tables are changed in place
// where the operation only removes or reorders (sanitizeDf, sanitizeLatLon):
// the return value says whether anything
// changed, and a table that needs no change is not touched at all (no copy).
// Callers that must keep the input pass a copy. Operations that compute new
// values return new series.
#include <cmath>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "wakelore/core/logtable.h"
#include "wakelore/core/tableops.h"

namespace wakelore::geo {

// Establishes unique column names (the last of each name wins), unique,
// ascending, non-missing time stamps (rows sharing a stamp merge into one row of
// the last valid value per column; rows with a missing stamp go). Prints what it
// does unless silent. Returns whether the table changed; a clean table is only
// read (one pass over the index). Attributes are kept.
bool sanitizeDf(LogTable& table, bool silent = false);
// The same for one series (no column names).
bool sanitizeDf(Series& series, bool silent = false);

// Removes the rows where Lat and Lon are both exactly 0 (when both columns
// exist). Returns whether rows were removed.
bool sanitizeLatLon(LogTable& table);

// Makes every position off the globe missing: where a latitude lies beyond
// +/-90 or a longitude beyond +/-180 (or either is not finite), both values of
// that position become NaN. Covers each (latitude, longitude) pair of the
// vocabulary, also when only one of its columns exists. When any were found,
// prints a warning naming `source`. Returns the number of positions made missing.
std::size_t blankPositionsOffTheGlobe(LogTable& table, std::string_view source);

// The input's values at the reference stamps (in the reference's order),
// interpolated in time from the input's valid values; before the first and after
// the last valid value the nearest one is repeated unless area is Inside. The
// input index must be ascending and unique.
NumericData reindexAlign(SeriesView input, std::span<const Nanos> reference, LimitArea area = LimitArea::None);
// Every numeric column aligned that way; text columns carry their values at
// exact stamp matches only. Attributes and index kind are kept.
LogTable reindexAlign(const LogTable& input, std::span<const Nanos> reference, LimitArea area = LimitArea::None);
// A plain number is returned unchanged, so fixed and moving marks work alike.
inline double reindexAlign(double input, std::span<const Nanos> /*reference*/, LimitArea /*area*/ = LimitArea::None) {
  return input;
}

// The series moved later by `seconds` (may be negative or fractional), sampled at
// its own stamps: value(t) = input(t - seconds), interpolated in time, ends held.
NumericData shiftSeconds(SeriesView series, double seconds);

// The value at the stamp nearest to t if it is within `tolerance` (inclusive;
// halfway: the later stamp), which may itself be NaN; nothing otherwise.
std::optional<double> nearestAtTime(SeriesView series, Nanos t, Nanos tolerance = 10 * kNanosPerSecond);

// nearestAtTime for times asked mostly in rising order: each search starts
// from where the last one ended, so a walk over many times costs the steps
// between them rather than a search of the whole series each.
class NearestWalk {
 public:
  NearestWalk(SeriesView series, Nanos tolerance);
  std::optional<double> at(Nanos t);

 private:
  SeriesView series_;
  Nanos tolerance_;
  std::size_t next_ = 0;  // the first position at or after the last time asked
  Nanos last_;
};

// The value at instant t, interpolated in time (between the two neighbouring
// samples when t lies inside the series; from the whole column otherwise, ends
// held unless area is Inside).
double interpolatedAtTime(SeriesView series, Nanos t, LimitArea area = LimitArea::None);
// The row at t as a one-row table (every numeric column interpolated in time
// from its valid values; text columns only at an exact stamp).
LogTable interpolatedAtTime(const LogTable& table, Nanos t, LimitArea area = LimitArea::None);
// Anything else is returned unchanged.
inline double interpolatedAtTime(double value, Nanos /*t*/, LimitArea /*area*/ = LimitArea::None) { return value; }

enum class CrossDirection : std::uint8_t { Rising, Falling, Cross };
// "rising", "falling" or "cross"; nothing for another text.
std::optional<CrossDirection> parseCrossDirection(std::string_view text);

// Instants where the series crosses the level (a value equal to the level counts
// as below it), interpolated linearly in time at nanosecond resolution
// (truncated), in time order. Missing values are skipped.
std::vector<Nanos> cross(SeriesView series, double level = 0.0, CrossDirection direction = CrossDirection::Cross);

// The same crossings, of a series handed over one sample at a time in time
// order: a series made on the fly need not be kept whole.
class Crossings {
 public:
  Crossings(double level, CrossDirection direction);
  void add(Nanos x, double y) {
    if (std::isnan(y)) return;  // missing
    if (started_) {
      const bool above1 = y1_ > level_, above2 = y > level_;
      if ((wantRising_ && !above1 && above2) || (wantFalling_ && above1 && !above2)) found(x, y);
    }
    started_ = true;
    x1_ = x;
    y1_ = y;
  }
  std::vector<Nanos>& times() { return out_; }

 private:
  void found(Nanos x2, double y2);  // between the last sample and this one

  double level_;
  bool wantRising_, wantFalling_;
  bool started_ = false;  // a valid sample came before
  Nanos x1_ = 0;
  double y1_ = 0;
  std::vector<Nanos> out_;
};

// Inclusive time range.
struct TimeRange {
  Nanos start = 0;
  Nanos end = 0;
  bool operator==(const TimeRange&) const = default;
};

// Ranges of continuous data: a gap strictly greater than maxGapSize starts a new
// chunk; chunks shorter than minChunkSize (end - start) are left out.
std::vector<TimeRange> getChunkRanges(std::span<const Nanos> index, Nanos maxGapSize,
                                      std::optional<Nanos> minChunkSize = std::nullopt);

// The same ranges, of stamps handed over one at a time in order: stamps
// picked from a longer series need not be gathered first.
class ChunkRanges {
 public:
  ChunkRanges(Nanos maxGapSize, std::optional<Nanos> minChunkSize) : gap_(maxGapSize), min_(minChunkSize) {}
  void add(Nanos t) {
    if (started_ && static_cast<__int128>(t) - last_ > gap_) {
      keep({start_, last_});
      start_ = t;
    } else if (!started_) {
      start_ = t;
      started_ = true;
    }
    last_ = t;
  }
  std::vector<TimeRange> finish();

 private:
  void keep(TimeRange r) {
    if (!min_ || static_cast<__int128>(r.end) - r.start >= *min_) out_.push_back(r);
  }

  Nanos gap_;
  std::optional<Nanos> min_;
  bool started_ = false;
  Nanos start_ = 0, last_ = 0;
  std::vector<TimeRange> out_;
};
// One merging pass: ranges closer than or equal to maxGapDuration join a group;
// groups longer than minChunkDuration (strictly) are kept.
std::vector<TimeRange> groupChunkRangesRec(std::span<const TimeRange> ranges, Nanos maxGapDuration,
                                           Nanos minChunkDuration);
// Repeats the pass until the number of ranges no longer changes.
std::vector<TimeRange> groupChunkRanges(std::span<const TimeRange> ranges, Nanos maxGapDuration,
                                        Nanos minChunkDuration);

// "%Y-%m-%dT%H:%M:%S.%fZ" for instants, "{d} days hh:mm:ss[.ffffff]" for time-of-day
// offsets, "NaT" for a missing stamp.
std::string formatStamp(Nanos t, IndexKind kind);

}  // namespace wakelore::geo
