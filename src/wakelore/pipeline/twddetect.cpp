/*
 * Estimates true wind direction from the course and speed of one or more tracks and writes it,
 * with the metrics that depend on it, into a copy of each track. twdDetect drives the steps:
 * findManeuvers runs per track, the candidates are merged in time order and filtered by angle, and
 * acceptManeuvers walks them from the initial direction. The accepted list then feeds the target
 * angles, the raw per-track direction and the combined series, depending on the mode. Angles are
 * unwrapped before they are averaged or interpolated and go back to compass range at the end.
 * Nothing is kept between calls; stamps are the common key between tracks.
 */
#include "wakelore/pipeline/twddetect.h"

#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>

#include "wakelore/core/messages.h"
#include "wakelore/core/numfmt.h"
#include "wakelore/core/tableops.h"
#include "wakelore/input/csvgeneric.h"
#include "wakelore/nav/calculated.h"
#include "wakelore/nav/geo.h"
#include "wakelore/nmea/nmea_common.h"
#include "wakelore/pipeline/core.h"

namespace wakelore::twd {

namespace {

Nanos secs(double s) { return secondsToNanos(s); }

// Seconds as a decimal number that always shows its fraction ("7200.0").
std::string secondsText(Nanos d) {
  std::string s = formatShortest(nanosToSeconds(d));
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

// Folded into [-180, 180).
double fold(double a) { return a - 360.0 * std::floor((a + 180.0) / 360.0); }
// Into [0, 360).
double normalise(double a) {
  // fmod keeps the sign of its first argument, so -30 stays -30 here and needs the added turn to
  // become 330.
  const double r = std::fmod(a, 360.0);
  return r < 0 ? r + 360.0 : r;
}

double circularMean(const std::vector<double>& bearings) { return geo::getMiddleBetweenBearings(std::span(bearings)); }

// ---- step 2: maneuver candidates of one track ------------------------------------

struct SmoothedTrack {
  // sog and cog are computed from this table after it was sanitised, so position i means the same
  // row in all three. Changing the rows later would break that pairing.
  LogTable table;  // the rows between the instants, sanitised
  NumericData sog, cog;  // smoothed; COG unwrapped
};

SmoothedTrack smoothTrack(const LogTable& input, Nanos start, Nanos end) {
  SmoothedTrack s{sliceTime(input, start, end), {}, {}};
  geo::sanitizeDf(s.table, true);
  s.sog = rollingTime(s.table.series("SOG"), secs(smoothWindowSize), WindowStat::Mean);
  // Works on a copy, so the table keeps its own COG. Unwrapping has to come before the rolling
  // mean: a plain average of 359 and 1 would give 180.
  NumericData cog = s.table.num("COG");
  geo::unwrapAngle(cog);
  s.cog = rollingTime(SeriesView{s.table.index, cog}, secs(smoothWindowSize), WindowStat::Mean);
  return s;
}

// The value of the series at time x, interpolated between its neighbouring rows;
// missing before the first stamp, the last value after the last one.
double valueAt(std::span<const Nanos> index, std::span<const double> values, Nanos x) {
  if (index.empty() || x < index.front()) return kNaN;
  if (x >= index.back()) return values.back();
  // The two guards above put x inside the index, so hi is at least 1 and a valid position. With
  // equal stamps lo is the last of them, and after the exact-match return index[lo] < x <
  // index[hi], so the division below cannot be by zero. Values 20 at 0 s and 40 at 10 s give 28 at
  // 4 s.
  const auto hi = static_cast<std::size_t>(std::upper_bound(index.begin(), index.end(), x) - index.begin());
  const std::size_t lo = hi - 1;
  if (index[lo] == x) return values[lo];
  const double w = static_cast<double>(x - index[lo]) / static_cast<double>(index[hi] - index[lo]);
  return values[lo] + (values[hi] - values[lo]) * w;
}

// Rows whose course stayed within maxCogChange over the trailing cogStraightStep at speed.
std::vector<Nanos> straightStamps(const SmoothedTrack& s) {
  const auto& index = s.table.index;
  // Each row's smoothed course is compared with the one 10 s earlier: 65 then and 40 now is a
  // change of 25, above the limit of 20. The first rows have no earlier course, so their own
  // change is NaN.
  NumericData change(index.size());
  for (std::size_t i = 0; i < index.size(); ++i)
    change[i] = std::fabs(fold(valueAt(index, s.cog, index[i] - secs(cogChangeStep)) - s.cog[i]));
  // One excessive change also rejects the rows of the next 40 s, so a straight run is recognised
  // well after the turn has ended. findManeuvers shifts the run's start back to make up for this.
  const NumericData maxChange = rollingTime(SeriesView{index, change}, secs(cogStraightStep), WindowStat::Max);
  std::vector<Nanos> out;
  for (std::size_t i = 0; i < index.size(); ++i)
    if (maxChange[i] <= maxCogChange && s.sog[i] >= minSog) out.push_back(index[i]);
  return out;
}

// A plain mean is enough because s.cog is unwrapped. For the same reason the result may lie
// outside [0, 360), and callers fold it or take a circular mean.
double meanOver(const SmoothedTrack& s, Nanos from, Nanos to) {
  const auto [b, e] = timeRangePositions(s.table.index, from, to);
  return nanMean(std::span(s.cog).subspan(b, e - b));
}

std::optional<Maneuver> maneuverBetween(const SmoothedTrack& s, const geo::TimeRange& before,
                                        const geo::TimeRange& after, std::size_t input, Nanos start, Nanos end) {
  // Takes the pads off again to estimate where the turn began and ended. If one straight run ends
  // at 100 s and the next begins at 160 s, the stretches end at 87.5 and start at 137.5, so a is
  // 97.5, b is 117.5 and the maneuver is placed at 107.5. Just an upper limit is tested: runs less
  // than 40 s apart put b before a, and the midpoint is still used.
  const Nanos a = before.end + secs(testEndPad), b = after.start - secs(testStartPad);
  if (b - a > secs(maxManeuverDuration)) return std::nullopt;
  Maneuver m;
  m.time = a + (b - a) / 2;
  if (m.time < start || m.time > end) return std::nullopt;
  m.input = input;
  // The courses come from the 5 s of each stretch nearest the turn, not from whole stretches, so
  // slow course drift further away has no influence.
  const double courseBefore = meanOver(s, before.end - secs(smoothWindowSize), before.end);
  const double courseAfter = meanOver(s, after.start, after.start + secs(smoothWindowSize));
  // Folding takes the short way round: 45 before and 315 after differ by 270, which folds to -90
  // and counts as a 90 degree turn.
  m.maneuverAngle = std::fabs(fold(courseAfter - courseBefore));
  m.maneuverHeading = circularMean({courseBefore, courseAfter});
  return m;
}

// ---- steps 4 to 6: starting direction, acceptance, target angles -------------------

std::vector<Maneuver> acceptManeuvers(std::vector<Maneuver> kept, double initial, std::optional<double> maxShift) {
  // The list must be in time order, because each accepted maneuver moves the direction that the
  // next one is judged against.
  std::vector<Maneuver> accepted;
  double current = initial;
  for (auto& m : kept) {
    // With current at 200, a bisector of 30 is 170 away, so it is a gybe and indicates 210. The
    // negated test below also drops a NaN distance, which would pass a test written the other way
    // round.
    const double d = std::fabs(fold(m.maneuverHeading - current));
    if (!(d < 60 || d > 120)) continue;  // across the wind, or unknown
    m.type = d < 60 ? "Tack" : "Gybe";
    m.twd = d < 60 ? m.maneuverHeading : normalise(m.maneuverHeading + 180);
    // The shift is measured from the initial direction, not from current, so many small steps
    // cannot add up to more than the limit. A maneuver skipped here leaves current as it was.
    if (maxShift && std::fabs(fold(m.twd - initial)) > *maxShift) {
      message(fmt::format("{} indicating new TWD {:.0f} is too big a shift from initial TWD {:.0f} (max: {:.0f} "
                          "degrees), skipping",
                          m.type, m.twd, initial, *maxShift));
      continue;
    }
    current = m.twd;
    accepted.push_back(m);
  }
  return accepted;
}

// Angles between course and wind, in degrees. Each default stays in force when no maneuver of its
// kind was accepted.
struct TargetAngles {
  double upwind = 40, downwind = 140;
};

// 20 % quantile of the turning angles of one kind, or nothing without any.
std::optional<double> angleQuantile(const std::vector<Maneuver>& accepted, const char* type, const char* plural) {
  std::vector<double> angles;
  for (const auto& m : accepted)
    if (m.type == type) angles.push_back(m.maneuverAngle);
  if (angles.empty()) {
    message(fmt::format("Warning: no {} detected", plural));
    return std::nullopt;
  }
  // This low quantile, not the mean, sets the target angle, so a few very wide turns hardly affect
  // it.
  const double q = quantile(angles, 0.2);
  message(fmt::format("{} angles from {} {} (min/q{:.0f}/avg/max): {:.1f} / {:.1f} / {:.1f} / {:.1f}", type,
                      angles.size(), plural, 20.0, nanMin(angles), q, nanMean(angles), nanMax(angles)));
  return q;
}

TargetAngles targetAngles(const std::vector<Maneuver>& accepted) {
  TargetAngles t;
  if (auto q = angleQuantile(accepted, "Tack", "tacks")) {
    // A tack swings the course from one side of the wind to the other, so half its angle is the
    // angle to the wind: 84 gives 42.
    t.upwind = *q / 2;
    message(fmt::format("Upwind target TWA: {:.1f}", t.upwind));
  }
  if (auto q = angleQuantile(accepted, "Gybe", "gybes")) {
    // A gybe turns through dead downwind, so half its angle is taken off 180: 70 gives 145.
    t.downwind = 180 - *q / 2;
    message(fmt::format("Downwind target TWA: {:.1f}", t.downwind));
  }
  return t;
}

// ---- step 7: raw direction of one track from its stretches ------------------------

NumericData rawTwdOfTrack(const LogTable& input, const std::vector<geo::TimeRange>& stretches,
                          const std::vector<Maneuver>& accepted, double initial, const TargetAngles& targets) {
  // Rows outside the stretches stay NaN, which is how the later gap filling and the coverage
  // figure recognise them.
  NumericData twd(input.rows(), kNaN);
  const NumericData& cog = input.num("COG");
  // Carries over from stretch to stretch: one with no accepted maneuver within 600 s keeps the
  // direction of the stretch before it, or the initial one at the start.
  double current = initial;
  for (const auto& s : stretches) {
    std::vector<double> near;
    for (const auto& m : accepted)
      if (m.time > s.start - secs(previousManeuverLimit) && m.time < s.end + secs(nextManeuverLimit))
        near.push_back(m.twd);
    if (!near.empty()) current = circularMean(near);
    const auto [b, e] = timeRangePositions(input.index, s.start, s.end);
    const double meanCourse = geo::getMiddleBetweenBearings(
        SeriesView{std::span(input.index).subspan(b, e - b), std::span(cog).subspan(b, e - b)});
    // Positive means the wind is clockwise from the course. With wind 0 and mean course 315 the
    // angle is 45, so the upwind target is added, and with the default of 40 a row at 315 yields
    // 355. The estimate thus decides only side and upwind or downwind; the value itself follows
    // each row's COG.
    const double windAngle = fold(current - meanCourse);
    const double sign = windAngle > 0 ? 1.0 : windAngle < 0 ? -1.0 : 0.0;
    const double target = (std::fabs(windAngle) < 90 ? targets.upwind : targets.downwind) * sign;
    for (std::size_t r = b; r < e; ++r)
      if (std::isnan(twd[r])) twd[r] = normalise(cog[r] + target);
  }
  return twd;
}

// Unwrapped and gap-filled for at most `limit` rows from a valid value.
void fillAngleGaps(std::span<const Nanos> index, NumericData& values, std::size_t limit) {
  // Unwrapped first, since interpolating from 359 to 1 would otherwise pass through 180. This
  // happens even when the limit is 0, so callers get unwrapped values either way.
  geo::unwrapAngle(values);
  if (limit == 0) {
    message("Not filling gaps: the interpolation limit must be greater than 0");
    return;
  }
  InterpolateOptions o;
  o.limit = limit;
  o.direction = LimitDirection::Both;
  interpolateValues(index, values, o);
}

double coverage(const NumericData& v) {
  return v.empty() ? 0.0 : 100.0 * static_cast<double>(countValid(v)) / static_cast<double>(v.size());
}

// ---- steps 8 and 9: the combined direction and its preparation ---------------------

Series combinedTwd(const std::string& mode, const std::vector<NumericData>& raw, const std::vector<Nanos>& allStamps,
                   const std::vector<Maneuver>& accepted, double initial, Nanos start, Nanos end) {
  Series out;
  if (mode == TWDModeTargetTWA) {
    std::vector<double> here;
    for (std::size_t r = 0; r < allStamps.size(); ++r) {
      here.clear();
      // A track without a raw direction has an empty vector here; the others are aligned to
      // allStamps, so r is valid in them. Stamps for which no track has a value are left out, not
      // stored as NaN.
      for (const auto& v : raw)
        if (!v.empty() && !std::isnan(v[r])) here.push_back(v[r]);
      if (here.empty()) continue;
      out.index.push_back(allStamps[r]);
      out.values.push_back(circularMean(here));
    }
  } else if (mode == TWDModeManeuvers) {
    // Gives just one point per maneuver; prepareTwd fills in between them.
    for (const auto& m : accepted) {
      out.index.push_back(m.time);
      out.values.push_back(m.twd);
    }
  } else if (mode == TWDModeFixed) {
    out.index = allStamps;
    out.values.assign(allStamps.size(), initial);
  } else {
    throw WakeloreError(fmt::format("Unknown TWD inference mode: {}", mode));
  }
  // allStamps covers the whole inputs, so a narrower time range from the options is applied here.
  Series kept;
  for (std::size_t i = 0; i < out.index.size(); ++i)
    if (out.index[i] >= start && out.index[i] <= end) {
      kept.index.push_back(out.index[i]);
      kept.values.push_back(out.values[i]);
    }
  geo::sanitizeDf(kept, true);
  return kept;
}

// The direction placed on `stamps` (united with its own), filled, smoothed,
// optionally thinned, and kept at the stamps of `outputStamps` when given.
Series prepareTwd(const Series& twd, std::span<const Nanos> stamps, std::optional<Nanos> minStep,
                  const std::vector<Nanos>* outputStamps) {
  Series s;
  // The union keeps points that fall between the requested stamps, such as maneuver times, so that
  // they can anchor the interpolation.
  s.index = unionIndex(stamps, twd.index);
  s.values = placeOnIndex(twd.index, twd.values, s.index);
  const double step = get_median_sample_rate(s.index);
  // Turns 600 s into a number of rows: a median step of 0.5 s gives 1200. An unusable step, or one
  // above 600 s, gives 0 and no filling.
  const std::size_t limit = std::isfinite(step) && step > 0 ? static_cast<std::size_t>(600.0 / step) : 0;
  geo::unwrapAngle(s.values);
  if (limit > 0) {
    InterpolateOptions o;
    o.limit = limit;
    o.direction = LimitDirection::Both;
    interpolateValues(s.index, s.values, o);
  }
  // Rows still missing after the filling are removed, so the centred mean works on valid values
  // alone.
  Series valid;
  for (std::size_t i = 0; i < s.index.size(); ++i)
    if (!std::isnan(s.values[i])) {
      valid.index.push_back(s.index[i]);
      valid.values.push_back(s.values[i]);
    }
  valid.values = rollingTime(valid.view(), secs(twdRollingMean), WindowStat::Mean, WindowAlign::Centered);
  if (minStep) {
    LogTable t;
    t.index = std::move(valid.index);
    t.set("TWD", std::move(valid.values));
    t = enforceMaxSampleRate(std::move(t), *minStep);
    valid.index = std::move(t.index);
    valid.values = std::move(t.num("TWD"));
  }
  if (outputStamps) {
    valid.values = placeOnIndex(valid.index, valid.values, *outputStamps);
    valid.index = *outputStamps;
  }
  // Must stay after the interpolation and smoothing, which need the unwrapped values.
  for (double& v : valid.values)
    if (!std::isnan(v)) v = normalise(v);
  geo::sanitizeDf(valid, true);
  return valid;
}

// ---- step 10: the outputs ---------------------------------------------------------

LogTable outputTable(const LogTable& input, const Series& combined, std::optional<double> tws, std::size_t number) {
  LogTable t = input;
  // Columns that depend on the wind direction are removed first, so that values from the input
  // cannot remain beside the new TWD.
  for (const char* c : {"TWD", "TWA", "TWA_Abs", "VMG", "AWA", "AWA_Abs", "AWS"}) t.drop(c);
  const Series twd = prepareTwd(combined, t.index, std::nullopt, &t.index);
  // Placed by stamp, not by position, so the prepared series need not have one value for each
  // table row.
  t.set("TWD", placeOnIndex(twd.index, twd.values, t.index));
  // Has to be set before the metrics are calculated so that they can use it. Without the option
  // the input's own TWS, if present, stays.
  if (tws) t.set("TWS", NumericData(t.rows(), *tws));
  t = geo::addCalculatedMetrics(std::move(t));
  message(fmt::format("Output #{}: {:.1f}% TWD coverage", number, coverage(t.num("TWD"))));
  return t;
}

// Callers rely on these checks: twdDetect reads the first and last stamp of each table and divides
// by the time between them.
void checkInputs(const std::vector<LogTable>& tables) {
  if (tables.empty()) throw WakeloreError("No track to detect the wind direction from");
  for (std::size_t i = 0; i < tables.size(); ++i) {
    const auto& t = tables[i];
    if (!t.hasNumeric("COG") || !t.hasNumeric("SOG")) throw WakeloreError(fmt::format("Input #{} has no COG/SOG", i));
    if (t.rows() < 2 || t.index.back() <= t.index.front())
      throw WakeloreError(fmt::format("Input #{} has fewer than two time stamps: no maneuver can be found in it", i));
  }
}

}  // namespace

TrackManeuvers findManeuvers(const LogTable& table, std::size_t input, Nanos start, Nanos end) {
  const SmoothedTrack s = smoothTrack(table, start, end);
  TrackManeuvers out;
  // A run is reported late because of the 40 s look-back and the smoothing, so its start moves
  // back by 40 + 2.5 - 20 = 22.5 s and its end by 2.5 + 10 = 12.5 s. A stretch is therefore 10 s
  // longer than its run, and even a run of a single stamp yields one.
  for (const auto& r : geo::getChunkRanges(straightStamps(s), secs(maxGapSize)))
    out.stretches.push_back({r.start - secs(cogStraightStep + smoothWindowSize / 2 - testStartPad),
                             r.end - secs(smoothWindowSize / 2 + testEndPad)});
  for (std::size_t i = 1; i < out.stretches.size(); ++i)
    if (auto m = maneuverBetween(s, out.stretches[i - 1], out.stretches[i], input, start, end))
      out.candidates.push_back(*m);
  return out;
}

std::vector<double> suggestInitialTwds(const std::vector<Maneuver>& maneuvers) {
  std::vector<double> headings;
  for (const auto& m : maneuvers) headings.push_back(m.maneuverHeading);
  // The earlier part is used when the list is in time order, as it is when twdDetect calls this:
  // 12 headings leave the first 6.
  if (headings.size() > 10) headings.resize(headings.size() / 2);
  // Finds the busiest 45 degree sector; a heading of exactly 360 is counted in the last one, and a
  // tie goes to the lowest sector.
  std::array<int, 8> bins{};
  for (double h : headings)
    if (h >= 0 && h <= 360) ++bins[std::min<std::size_t>(7, static_cast<std::size_t>(h / 45))];
  const auto best = static_cast<double>(std::max_element(bins.begin(), bins.end()) - bins.begin());
  const double m = (best + 0.5) * 45;
  // A bisector may point into the wind or away from it, so headings are compared modulo 180. The
  // offset puts the sector's centre in the middle of the folding window, which keeps the cluster
  // from being split at its edge. For 10, 20 and 350 the centre is 22.5 and o is 67.5; they fold
  // to 10, 20 and -10, the median is 10, and the suggestions are 10 and 190.
  const double o = 90 - std::fmod(m, 180.0);
  auto positiveMod = [](double a, double b) { return a - b * std::floor(a / b); };
  std::vector<double> folded;
  for (double h : headings) folded.push_back(positiveMod(h + o, 180.0) - o);
  const double first = median(folded);
  if (std::isnan(first)) return {};
  return {normalise(first), normalise(first + 180)};
}

TwdDetectResult twdDetect(const std::vector<LogTable>& tables, const TwdDetectOptions& options) {
  checkInputs(tables);
  Nanos start = tables.front().index.front(), end = tables.front().index.back();
  double sumFreq = 0, minFreq = INFINITY;
  for (const auto& t : tables) {
    start = std::min(start, t.index.front());
    end = std::max(end, t.index.back());
    const double f = static_cast<double>(t.rows()) / nanosToSeconds(t.index.back() - t.index.front());
    sumFreq += f;
    minFreq = std::min(minFreq, f);
  }
  // An explicit time overrides the span of the data; it limits the maneuver search and the
  // combined direction, while the output tables keep all their rows.
  start = options.startTime.value_or(start);
  end = options.endTime.value_or(end);
  message(fmt::format("Input data from {} - {} ({} sec); avg/min sample frequency {:.1f}/{:.1f} Hz",
                      formatPipelineStamp(start), formatPipelineStamp(end), secondsText(end - start),
                      sumFreq / static_cast<double>(tables.size()), minFreq));

  std::vector<TrackManeuvers> tracks;
  std::vector<Maneuver> candidates;
  for (std::size_t i = 0; i < tables.size(); ++i) {
    tracks.push_back(findManeuvers(tables[i], i, start, end));
    candidates.insert(candidates.end(), tracks.back().candidates.begin(), tracks.back().candidates.end());
  }
  // Maneuvers of all tracks are put in one time order, as acceptManeuvers requires; equal times
  // keep the order of the inputs.
  std::stable_sort(candidates.begin(), candidates.end(), [](const Maneuver& a, const Maneuver& b) { return a.time < b.time; });
  std::vector<Maneuver> kept;
  // Both limits are exclusive, and a NaN angle fails the test too.
  for (const auto& m : candidates)
    if (m.maneuverAngle > 60 && m.maneuverAngle < 130) kept.push_back(m);
  message(fmt::format("Found {} maneuvers ({} candidates)", kept.size(), candidates.size()));

  // Checked this late because the suggestions are made from the filtered maneuvers. It applies in
  // every mode, including the fixed one.
  if (!options.initialTwd) {
    const std::vector<double> suggestions = suggestInitialTwds(kept);
    std::string text = "Specify initial TDW";
    if (!suggestions.empty())
      text += fmt::format(" (suggestions: {:.0f} or {:.0f} deg)", suggestions[0], suggestions[1]);
    throw MissingInitialTWDException(text, suggestions);
  }
  const double initial = *options.initialTwd;
  const std::vector<Maneuver> accepted = acceptManeuvers(kept, initial, options.maxWindShift);

  std::vector<Nanos> allStamps;
  for (const auto& t : tables) allStamps = unionIndex(allStamps, t.index);
  // Entries stay empty outside the target-angle mode and for tracks without any raw value;
  // combinedTwd skips the empty ones.
  std::vector<NumericData> raw(tables.size());
  if (options.mode == TWDModeTargetTWA) {
    const TargetAngles targets = targetAngles(accepted);
    // A row count based on the slowest track: 0.5 Hz gives 4 rows. Above 2 Hz it becomes 0, and
    // fillAngleGaps then only unwraps.
    const std::size_t limit = std::isfinite(minFreq) && minFreq > 0 ? static_cast<std::size_t>(2.0 / minFreq) : 0;
    for (std::size_t i = 0; i < tables.size(); ++i) {
      NumericData own = rawTwdOfTrack(tables[i], tracks[i].stretches, accepted, initial, targets);
      if (countValid(own) == 0) {
        message(fmt::format("Input #{}: 0% raw TWD coverage", i + 1));
        continue;
      }
      raw[i] = placeOnIndex(tables[i].index, own, allStamps);
      fillAngleGaps(allStamps, raw[i], limit);
      message(fmt::format("Input #{}: {:.1f}% raw TWD coverage", i + 1, coverage(raw[i])));
    }
  }
  const Series combined = combinedTwd(options.mode, raw, allStamps, accepted, initial, start, end);

  TwdDetectResult result;
  for (std::size_t i = 0; i < tables.size(); ++i)
    result.outputs.push_back(outputTable(tables[i], combined, options.tws, i + 1));
  // This series is thinned to steps of at least 1 s on the stamps of all inputs, whereas each
  // output table above gets the direction at its own stamps.
  result.twd = prepareTwd(combined, allStamps, secs(1), nullptr);
  return result;
}

}  // namespace wakelore::twd
