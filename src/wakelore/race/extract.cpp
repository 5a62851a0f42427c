#include "wakelore/race/extract.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <span>
#include <string>

#include <fmt/format.h>

#include "wakelore/core/columnwork.h"
#include "wakelore/core/errors.h"
#include "wakelore/core/messages.h"
#include "wakelore/core/tableops.h"
#include "wakelore/nav/geo.h"
#include "wakelore/core/hygiene.h"
#include "wakelore/nav/startline.h"
#include "wakelore/race/course.h"

namespace wakelore {
namespace {

using geo::CrossDirection;
using geo::TimeRange;
using Opt = std::optional<double>;

constexpr Nanos kSec = kNanosPerSecond;

// Settings look-up: a key missing from the map counts as null.
struct Settings {
  Json map;
  Opt get(const char* key) const {
    auto it = map.find(key);
    if (it == map.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
  }
  // Training angle keys fall back to the race key when absent (not when null).
  Opt training(const char* key, const char* fallback) const {
    if (!map.contains(key)) return get(fallback);
    return get(key);
  }
  std::string text(const char* key) const {
    auto it = map.find(key);
    return it == map.end() ? "None" : dumpJson(*it);
  }
};

Opt maxOpt(double a, Opt b) { return b ? Opt(std::max(a, *b)) : std::nullopt; }
Opt minOpt(double a, Opt b) { return b ? Opt(std::min(a, *b)) : std::nullopt; }

// Exponentially weighted mean over rows, half-life 2 rows, moved two rows
// earlier, of value(i) for rows i < n: each(k, mean) for every row k in order
// (NaN before the first value and in the last two rows).
template <class Value, class Each>
void forEachSmoothed(std::size_t n, Value value, Each each) {
  const double keep = std::pow(2.0, -0.5);
  double num = 0, den = 0;
  for (std::size_t i = 0; i < n; ++i) {
    num *= keep;
    den *= keep;
    const double v = value(i);
    if (!std::isnan(v)) {
      num += v;
      den += 1;
    }
    if (i >= 2) each(i - 2, den > 0 ? num / den : kNaN);
  }
  for (std::size_t k = n < 2 ? 0 : n - 2; k < n; ++k) each(k, kNaN);
}

std::size_t countSet(const std::vector<std::uint8_t>& mask) {
  return static_cast<std::size_t>(std::count_if(mask.begin(), mask.end(), [](std::uint8_t v) { return v != 0; }));
}

// An event until the record is made. A long log has tens of thousands of
// legs and maneuvers, each no more than a type and a direction or duration:
// they stay in this form, and only the few events with other members carry
// them in `more`.
struct Event {
  Nanos time;
  const char* kind;                 // the eventType
  const char* direction = nullptr;  // "direction", when there is one
  Opt duration;                     // "duration" (s), when there is one
  Json more;                        // the other members after those, in order; null without any
  std::string_view type() const { return kind; }
};

// The event as an entry of the record: its time, type, direction, duration,
// then its other members.
Json entryOf(Event& e) {
  const std::size_t more = e.more.is_object() ? e.more.size() : 0;
  Json out = objectWithRoom(2 + (e.direction != nullptr) + e.duration.has_value() + more);
  out["time"] = formatRaceInfoTime(e.time);
  out["eventType"] = e.kind;
  if (e.direction) out["direction"] = e.direction;
  if (e.duration) out["duration"] = *e.duration;
  if (e.more.is_object())
    for (auto it = e.more.begin(); it != e.more.end(); ++it) out[it.key()] = std::move(*it);
  return out;
}

void sortEvents(std::vector<Event>& events) {
  std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.time < b.time; });
}

Json timed(Nanos t, Json entry) {
  Json out = objectWithRoom(entry.size() + 1);
  out["time"] = formatRaceInfoTime(t);
  for (auto it = entry.begin(); it != entry.end(); ++it) out[it.key()] = std::move(*it);
  return out;
}

// Start candidates are events of their own kind until they become races.
constexpr const char* kStartCandidate = "StartCandidate";

bool between(Nanos t, Nanos lo, Nanos hi) { return t > lo && t < hi; }

std::string trainingStamp(Nanos t) {
  std::string s = formatRaceInfoTime(t);  // YYYY-MM-DDTHH:MM:SS.ffffffZ
  s[10] = ' ';
  s.pop_back();
  if (s.size() >= 7 && s.compare(s.size() - 7, 7, ".000000") == 0) s.resize(s.size() - 7);
  return s + "+00:00";
}

void addLegs(const std::vector<TimeRange>& ranges, const char* type, std::vector<Event>& events) {
  for (const TimeRange& r : ranges) events.push_back({r.start, type, nullptr, nanosToSeconds(r.end - r.start), {}});
}

// The rows of a series between two times, as a view (no copy).
SeriesView sliceView(std::span<const Nanos> index, std::span<const double> values, Nanos from, Nanos to) {
  auto [b, e] = timeRangePositions(index, from, to);
  return {index.subspan(b, e - b), values.subspan(b, e - b)};
}

void addManeuvers(const std::vector<Nanos>& times, const char* type, const char* direction,
                  std::vector<Event>& events) {
  for (Nanos t : times) events.push_back({t, type, direction, std::nullopt, {}});
}

NumericData forwardFilled(const NumericData& v) {
  NumericData out = v;
  forwardFill(out);
  return out;
}

}  // namespace

Json raceInfoConfig() {
  return Json{{"upwindMinTWA", nullptr},        {"upwindMaxTWA", 70},
              {"downwindMinTWA", 120},          {"downwindMaxTWA", nullptr},
              {"reachMinTWA", 70},              {"reachMaxTWA", 120},
              {"legMaxGap", 60},                {"upwindLegMinDuration", 60},
              {"downwindLegMinDuration", 60},   {"reachLegMinDuration", 180},
              {"trainingVmgPercMin", 70},       {"trainingVmgPercMax", 130},
              {"trainingBspPercMin", 70},       {"trainingBspPercMax", 130},
              {"trainingVmgMin", 2},            {"trainingBspMin", 4},
              {"trainingUpwindMinTWA", 20},     {"trainingUpwindMaxTWA", 60},
              {"trainingDownwindMinTWA", 120},  {"trainingDownwindMaxTWA", 170},
              {"trainingReachMinTWA", nullptr}, {"trainingReachMaxTWA", nullptr}};
}

namespace {

// filterManeuvers on read(angle): the magnitude of the angle, for one, without
// a column of magnitudes.
template <class Read>
std::vector<Nanos> confirmedManeuvers(std::span<const Nanos> candidates, SeriesView windAngle, Read read, Opt minWa,
                                      Opt maxWa, Opt minWaAfter, Opt maxWaAfter, ManeuverSign sign) {
  std::vector<Nanos> out;
  const Nanos window = 15 * kSec, tolerance = 3 * kSec;
  if (candidates.empty()) return out;
  // Candidates come in time order: each look-up goes on from the last.
  geo::NearestWalk earlier(windAngle, tolerance), later(windAngle, tolerance);
  for (Nanos t : candidates) {
    auto before = earlier.at(t - window);
    auto after = later.at(t + window);
    if (!before || !after || std::isnan(*before) || std::isnan(*after)) continue;
    *before = read(*before);
    *after = read(*after);
    const auto signOf = [](double v) { return v > 0 ? 1 : (v < 0 ? -1 : 0); };
    const bool same = signOf(*before) == signOf(*after);
    if (sign == ManeuverSign::NotEqual ? same : !same) continue;
    const double b = std::abs(*before), a = std::abs(*after);
    if ((minWa && b < *minWa) || (minWaAfter && a < *minWaAfter) || (maxWa && b > *maxWa) ||
        (maxWaAfter && a > *maxWaAfter))
      continue;
    out.push_back(t);
  }
  return out;
}

}  // namespace

std::vector<Nanos> filterManeuvers(std::span<const Nanos> candidates, SeriesView windAngle, Opt minWa, Opt maxWa,
                                   Opt minWaAfter, Opt maxWaAfter, ManeuverSign sign) {
  return confirmedManeuvers(candidates, windAngle, [](double v) { return v; }, minWa, maxWa, minWaAfter, maxWaAfter,
                            sign);
}

std::pair<std::vector<Nanos>, std::vector<Nanos>> getPortStbdTimes(const LogTable& table,
                                                                   const Json& maneuverDetection) {
  const auto metricOf = [&](const char* side) -> std::string {
    const Json& rule = maneuverDetection.is_object() ? maneuverDetection.value(side, Json()) : Json();
    return rule.is_object() && rule.contains("metric") && rule["metric"].is_string()
               ? rule["metric"].get<std::string>()
               : std::string();
  };
  const std::string portMetric = metricOf("port"), stbdMetric = metricOf("stbd");
  if (!table.hasNumeric(portMetric) || !table.hasNumeric(stbdMetric)) {
    message(fmt::format("Warning: {} or {} metrics not found, unable to detect maneuvers", portMetric, stbdMetric));
    return {};
  }
  const auto times = [&](const char* side, const std::string& metric) {
    const Json& rule = maneuverDetection[side];
    const NumericData& v = table.num(metric);
    std::vector<Nanos> out;
    if (rule.contains("cross") && rule["cross"].is_object()) {
      const Json& c = rule["cross"];
      const double level = c.value("threshold", 0.0);
      const auto dir = geo::parseCrossDirection(c.value("direction", std::string("cross")));
      if (!dir) throw WakeloreError("Unsupported cross direction in maneuver detection: " + dumpJson(c));
      return geo::cross({table.index, v}, level, *dir);
    }
    if (rule.contains("change") && rule["change"].is_object()) {
      const Json& c = rule["change"];
      if (!c.contains("from") || !c.contains("to") || !c["from"].is_number() || !c["to"].is_number())
        throw WakeloreError("Maneuver detection change rule needs numeric from and to: " + dumpJson(c));
      const double from = c["from"].get<double>(), to = c["to"].get<double>();
      for (std::size_t i = 1; i < v.size(); ++i)
        if (v[i] == to && v[i - 1] == from) out.push_back(table.index[i]);
      return out;
    }
    throw WakeloreError(std::string("Maneuver detection rule for ") + side + " needs cross or change");
  };
  return {times("port", portMetric), times("stbd", stbdMetric)};
}

namespace {

// The table the extraction reads: the input itself, or a cleaned copy when
// its stamps are missing, unsorted or repeated or its names repeat.
const LogTable& cleanTable(const LogTable& input, LogTable& cleaned) {
  bool clean = true;
  for (std::size_t i = 0; i < input.rows(); ++i)
    if (input.index[i] == kNaT || (i && input.index[i] <= input.index[i - 1])) clean = false;
  std::vector<std::string> names = input.columnNames();
  std::sort(names.begin(), names.end());
  if (std::adjacent_find(names.begin(), names.end()) != names.end()) clean = false;
  if (clean) return input;
  cleaned = input;
  geo::sanitizeDf(cleaned, true);
  return cleaned;
}

// The per-row series of the segment that several steps read.
struct SegmentSeries {
  NumericData speed;                 // boat speed, else SOG, forward filled; empty without either
  std::vector<std::uint8_t> moving;  // rows at 2 kn or more
  bool hasLine = false;              // the start line's ends are known
  NumericData portLat, portLon, stbdLat, stbdLon;
  bool hasMark = false;  // the active mark and the position are known
  NumericData mkLat, mkLon, mkDist;
};

SegmentSeries segmentSeries(const LogTable& t) {
  SegmentSeries s;
  if (const NumericData* bs = t.numOrNull("BoatSpeed"))
    s.speed = forwardFilled(*bs);
  else if (const NumericData* sog = t.numOrNull("SOG"))
    s.speed = forwardFilled(*sog);
  s.moving.assign(t.rows(), 0);
  if (!s.speed.empty())
    for (std::size_t i = 0; i < t.rows(); ++i) s.moving[i] = s.speed[i] >= 2.0;
  s.hasLine = t.hasNumeric("Portlat") && t.hasNumeric("Portlon") && t.hasNumeric("Stbdlat") && t.hasNumeric("Stbdlon");
  if (s.hasLine) {
    s.portLat = forwardFilled(t.num("Portlat"));
    s.portLon = forwardFilled(t.num("Portlon"));
    s.stbdLat = forwardFilled(t.num("Stbdlat"));
    s.stbdLon = forwardFilled(t.num("Stbdlon"));
  }
  s.hasMark = t.hasNumeric("MkLat") && t.hasNumeric("MkLon") && t.hasNumeric("Lat") && t.hasNumeric("Lon");
  if (s.hasMark) {
    s.mkLat = forwardFilled(t.num("MkLat"));
    s.mkLon = forwardFilled(t.num("MkLon"));
    s.mkDist = geo::haversine_np(t.num("Lat"), t.num("Lon"), s.mkLat, s.mkLon);
  }
  return s;
}

struct ParsedRace {
  Nanos time;
  Opt duration;
};

// What the extraction takes from the parsed record.
struct ParsedRecord {
  std::vector<ParsedRace> races;
  std::vector<Nanos> guns;
  std::vector<Nanos> raceEnds;
};

ParsedRecord parsedRacesAndGuns(const Json& parsed) {
  ParsedRecord record;
  for (const Json& r : parsed["races"]) {
    Opt d;
    if (r.contains("raceDuration") && r["raceDuration"].is_number()) d = r["raceDuration"].get<double>();
    record.races.push_back({raceInfoTime(r["time"]), d});
  }
  for (const Json& e : parsed["events"]) {
    const std::string type = e.value("eventType", std::string());
    if (type == "Gun") record.guns.push_back(raceInfoTime(e["time"]));
    if (type == "RaceEnd") record.raceEnds.push_back(raceInfoTime(e["time"]));
  }
  return record;
}

// Guns from the start clock: the time to gun falls through 5 s and reads
// about 0 five seconds later. A gun replaces one found within 10 s of it.
void addClockGuns(const LogTable& t, std::vector<Nanos>& guns) {
  const std::vector<Nanos>& idx = t.index;
  const SeriesView ttg{idx, t.num("TimeToGun")};
  for (Nanos c : geo::cross(ttg, 5.0, CrossDirection::Falling)) {
    try {
      const std::ptrdiff_t a = asofPosition(idx, c), b = asofPosition(idx, c + 5 * kSec);
      if (a < 0 || b < 0) continue;
      const double va = ttg.values[a], vb = ttg.values[b];
      if (std::abs(va - 5) > 5 || std::abs(vb) > 5) continue;
      const Nanos gun = c + 5 * kSec;
      guns.erase(std::remove_if(guns.begin(), guns.end(), [&](Nanos g) { return std::llabs(g - gun) < 10 * kSec; }),
                 guns.end());
      guns.push_back(gun);
    } catch (const std::exception& ex) {
      rethrowIfOutOfMemory();
      message(std::string("Gun detection failed: ") + ex.what());
    }
  }
  std::sort(guns.begin(), guns.end());
}

// A start candidate at every gun, with the line's ends at that time.
void addStartCandidates(const std::vector<Nanos>& guns, const std::vector<Nanos>& idx, const SegmentSeries& s,
                        std::vector<Event>& events) {
  for (Nanos g : guns) {
    Json e = Json::object();  // the race's members once it is one
    if (s.hasLine) {
      e["Portlat"] = valueToJson(geo::interpolatedAtTime(SeriesView{idx, s.portLat}, g));
      e["Portlon"] = valueToJson(geo::interpolatedAtTime(SeriesView{idx, s.portLon}, g));
      e["Stbdlat"] = valueToJson(geo::interpolatedAtTime(SeriesView{idx, s.stbdLat}, g));
      e["Stbdlon"] = valueToJson(geo::interpolatedAtTime(SeriesView{idx, s.stbdLon}, g));
    }
    events.push_back({g, kStartCandidate, nullptr, std::nullopt, std::move(e)});
  }
}

// Line crossings from the bow's position against the line, else from the
// distance below the line. Returns their times.
std::vector<Nanos> addLineCrossings(const LogTable& t, const SegmentSeries& s, std::vector<Event>& events) {
  const std::vector<Nanos>& idx = t.index;
  std::vector<Nanos> lineTimes;
  const auto add = [&](const std::vector<Nanos>& times, const char* dir) {
    for (Nanos c : times) {
      events.push_back({c, "LineCrossed", nullptr, std::nullopt, Json{{"LineCrossDirection", dir}}});
      lineTimes.push_back(c);
    }
  };
  if (s.hasLine && t.hasNumeric("LatBow") && t.hasNumeric("LonBow")) {
    const geo::LinePositions line{t.num("LatBow"), t.num("LonBow"), s.portLat, s.portLon, s.stbdLat, s.stbdLon};
    std::optional<SeriesView> sp;
    if (!s.speed.empty()) sp = SeriesView{idx, s.speed};
    add(geo::getLineCrossingTimesInside(idx, line, CrossDirection::Falling, sp), "Forward");
    add(geo::getLineCrossingTimesInside(idx, line, CrossDirection::Rising, sp), "Backward");
  } else if (t.hasNumeric("BelowLine")) {
    const SeriesView bl{idx, t.num("BelowLine")};
    add(geo::cross(bl, 0.0, CrossDirection::Falling), "Forward");
    add(geo::cross(bl, 0.0, CrossDirection::Rising), "Backward");
  }
  return lineTimes;
}

// The wind angle on the moving rows (TWA, else AWA), with the angle bounds
// of the points of sail. What only one step reads (the points of sail
// themselves, |TWA|) is made in that step and gone after it: a long log's
// rows are many.
struct MovingWind {
  MovingWind() = default;
  MovingWind(const MovingWind&) = delete;  // `index` may point into `ownIndex`
  MovingWind& operator=(const MovingWind&) = delete;
  std::span<const Nanos> index;  // the table's own index when every row moves
  std::vector<Nanos> ownIndex;
  NumericData wa;    // empty without a wind angle
  bool twa = false;  // the angle is TWA, not AWA
  Opt upMin, upMax, downMin, downMax, reachMin, reachMax;
};

// Whether a row with wind angle `wa` sails upwind, downwind or on a reach.
struct PointOfSail {
  bool up = false, down = false, reach = false;
};

// The bounds of the points of sail as plain limits (infinite where unset),
// asked about every moving row.
class PointsOfSail {
 public:
  explicit PointsOfSail(const MovingWind& w)
      : up_(w.upMax || w.upMin),
        reach_(w.twa && w.reachMin && w.reachMax),
        down_(w.downMin.has_value()),
        upLo_(w.upMin.value_or(-kInfinity)),
        upHi_(w.upMax.value_or(kInfinity)),
        reachLo_(w.reachMin.value_or(0)),
        reachHi_(w.reachMax.value_or(0)),
        downLo_(w.downMin.value_or(0)),
        downHi_(w.downMax.value_or(kInfinity)) {}

  PointOfSail operator()(double wa) const {
    PointOfSail p;
    const double a = std::abs(wa);
    if (std::isnan(a)) return p;
    p.up = up_ && a >= upLo_ && a <= upHi_;
    p.reach = reach_ && a > reachLo_ && a < reachHi_;
    p.down = down_ && a >= downLo_ && a <= downHi_;
    return p;
  }

 private:
  static constexpr double kInfinity = std::numeric_limits<double>::infinity();
  bool up_, reach_, down_;
  double upLo_, upHi_, reachLo_, reachHi_, downLo_, downHi_;
};

void movingWindAngle(const LogTable& t, const std::vector<std::uint8_t>& moving, const Settings& cfg, MovingWind& w) {
  const std::size_t m = countSet(moving);
  const bool twa = t.hasNumeric("TWA");
  const NumericData* src = twa ? &t.num("TWA") : t.numOrNull("AWA");
  if (m == t.rows()) {
    w.index = t.index;
    if (src) w.wa = *src;
  } else {
    w.ownIndex.reserve(m);
    if (src) w.wa.reserve(m);
    for (std::size_t i = 0; i < t.rows(); ++i)
      if (moving[i]) {
        w.ownIndex.push_back(t.index[i]);
        if (src) w.wa.push_back((*src)[i]);
      }
    w.index = w.ownIndex;
  }
  if (!src) return;
  // Fill gaps on the unwrapped angle, so a gap across 180 degrees is filled
  // across 180 and not back through 0, then fold into [-180, 180).
  geo::normalizeRelativeAngle(w.wa);
  geo::unwrapAngle(w.wa);
  interpolateValues(w.index, w.wa, InterpolateOptions{std::nullopt, LimitDirection::Both, LimitArea::Inside, true});
  geo::normalizeRelativeAngle(w.wa);
  w.twa = twa;
  if (twa) {
    w.upMin = cfg.get("upwindMinTWA");
    w.upMax = cfg.get("upwindMaxTWA");
    w.downMin = cfg.get("downwindMinTWA");
    w.downMax = cfg.get("downwindMaxTWA");
    w.reachMin = cfg.get("reachMinTWA");
    w.reachMax = cfg.get("reachMaxTWA");
  } else {
    w.upMax = 40;
    w.downMin = 75;
  }
}

struct PointOfSailLegs {
  std::vector<TimeRange> up, down;
};

// Whether stamps asked in rising order lie in one of `ranges` (in time order,
// apart). Each question goes on from where the last one stopped: a long log
// has hundreds of legs and a million rows to ask about.
class RangesWalk {
 public:
  explicit RangesWalk(const std::vector<TimeRange>& ranges) : ranges_(ranges) {}
  bool operator()(Nanos t) {
    while (next_ < ranges_.size() && ranges_[next_].end < t) ++next_;
    return next_ < ranges_.size() && ranges_[next_].start <= t;
  }

 private:
  const std::vector<TimeRange>& ranges_;
  std::size_t next_ = 0;
};

// Upwind, downwind and reaching legs (a reach only outside the other two),
// then the port and starboard legs. Returns the upwind and downwind legs,
// where tacks and gybes are looked for.
PointOfSailLegs addLegsOfSail(const MovingWind& w, const Settings& cfg, std::vector<Event>& events) {
  PointOfSailLegs legs;
  if (w.wa.empty()) return legs;
  const Nanos legGap = secondsToNanos(cfg.get("legMaxGap").value_or(10.0));
  const auto minimum = [&](const char* key) -> std::optional<Nanos> {
    const Opt seconds = cfg.get(key);
    return seconds ? std::optional<Nanos>(secondsToNanos(*seconds)) : std::nullopt;
  };
  const std::optional<Nanos> upMin = minimum("upwindLegMinDuration"), downMin = minimum("downwindLegMinDuration");
  // The rows of each kind go straight into their ranges, in one pass.
  const PointsOfSail pointOfSail(w);
  geo::ChunkRanges up(legGap, upMin), down(legGap, downMin), port(10 * kSec, 30 * kSec), stbd(10 * kSec, 30 * kSec);
  for (std::size_t k = 0; k < w.index.size(); ++k) {
    const PointOfSail p = pointOfSail(w.wa[k]);
    if (p.up) up.add(w.index[k]);
    if (p.down) down.add(w.index[k]);
    if (w.wa[k] < 0) port.add(w.index[k]);
    if (w.wa[k] > 0) stbd.add(w.index[k]);
  }
  // A leg of sail needs its least duration set.
  legs.up = upMin ? up.finish() : std::vector<TimeRange>();
  legs.down = downMin ? down.finish() : std::vector<TimeRange>();
  addLegs(legs.up, "Upwind", events);
  addLegs(legs.down, "Downwind", events);
  if (const std::optional<Nanos> reachMin = minimum("reachLegMinDuration")) {
    RangesWalk inUp(legs.up), inDown(legs.down);
    geo::ChunkRanges reach(legGap, reachMin);
    for (std::size_t k = 0; k < w.index.size(); ++k)
      if (pointOfSail(w.wa[k]).reach && !inUp(w.index[k]) && !inDown(w.index[k])) reach.add(w.index[k]);
    addLegs(reach.finish(), "Reach", events);
  }
  addLegs(port.finish(), "Port", events);
  addLegs(stbd.finish(), "Stbd", events);
  return legs;
}

// The candidate instants of tacks and gybes in one leg: from the custom rule
// of the settings ("maneuverDetection", over the moving rows), else where the
// smoothed angle changes sign. Returns (changes to port, changes to starboard).
class ManeuverCandidates {
 public:
  ManeuverCandidates(const LogTable& t, const std::vector<std::uint8_t>& moving, const Settings& cfg) {
    if (cfg.map.contains("maneuverDetection") && !cfg.map["maneuverDetection"].is_null()) {
      custom_ = &cfg.map["maneuverDetection"];
      movingRows_ = filterRows(t, moving);
    }
  }

  // The angle read through read(value); its smoothing is followed sample by
  // sample, so a long leg's smoothed angle is never kept whole.
  template <class Read>
  std::pair<std::vector<Nanos>, std::vector<Nanos>> operator()(SeriesView angle, const TimeRange& leg,
                                                               Read read) const {
    if (custom_) return getPortStbdTimes(sliceTime(movingRows_, leg.start, leg.end), *custom_);
    geo::Crossings toPort(0.0, CrossDirection::Falling), toStbd(0.0, CrossDirection::Rising);
    forEachSmoothed(
        angle.size(), [&](std::size_t i) { return read(angle.values[i]); },
        [&](std::size_t k, double m) {
          toPort.add(angle.index[k], m);
          toStbd.add(angle.index[k], m);
        });
    return {std::move(toPort.times()), std::move(toStbd.times())};
  }

 private:
  const Json* custom_ = nullptr;
  LogTable movingRows_;
};

// The wind angles that confirm a maneuver, from the point-of-sail bounds.
struct ManeuverLimits {
  Opt tackMin, tackMax, tackMaxAfter;
  Opt gybeMin, gybeMinAfter, gybeMax;
};

ManeuverLimits maneuverLimits(const MovingWind& w) {
  ManeuverLimits l;
  l.tackMin = maxOpt(15, w.upMin ? Opt(*w.upMin - 10) : std::nullopt);
  l.tackMax = minOpt(80, w.upMax ? Opt(*w.upMax + 10) : std::nullopt);
  l.tackMaxAfter = minOpt(100, w.upMax ? Opt(*w.upMax + 30) : std::nullopt);
  l.gybeMin = maxOpt(100, w.downMin ? Opt(*w.downMin - 10) : std::nullopt);
  l.gybeMinAfter = maxOpt(90, w.downMin ? Opt(*w.downMin - 20) : std::nullopt);
  l.gybeMax = minOpt(170, w.downMax ? Opt(*w.downMax + 10) : std::nullopt);
  return l;
}

// Tacks in the upwind legs: the angle changes sign across the bow.
void addTacks(const MovingWind& w, const std::vector<TimeRange>& upLegs, const ManeuverLimits& l,
              const ManeuverCandidates& candidates, std::vector<Event>& events) {
  for (const TimeRange& leg : upLegs) {
    const SeriesView angle = sliceView(w.index, w.wa, leg.start, leg.end);
    auto [toPort, toStbd] = candidates(angle, leg, [](double a) { return a; });
    const auto confirmed = [&](const std::vector<Nanos>& times) {
      return filterManeuvers(times, angle, l.tackMin, l.tackMax, l.tackMin, l.tackMaxAfter,
                             ManeuverSign::NotEqual);
    };
    addManeuvers(confirmed(toPort), "Tack", "Port", events);
    addManeuvers(confirmed(toStbd), "Tack", "Stbd", events);
  }
}

// Gybes in the downwind legs: the angle measured from dead downwind changes sign.
void addGybes(const MovingWind& w, const std::vector<TimeRange>& downLegs, const ManeuverLimits& l,
              const ManeuverCandidates& candidates, std::vector<Event>& events) {
  for (const TimeRange& leg : downLegs) {
    const SeriesView angle = sliceView(w.index, w.wa, leg.start, leg.end);
    const auto fromDead = [](double a) { return -geo::normalizeRelativeAngle(a + 180); };
    auto [toPort, toStbd] = candidates(angle, leg, fromDead);
    const auto confirmed = [&](const std::vector<Nanos>& times) {
      return filterManeuvers(times, angle, l.gybeMin, l.gybeMax, l.gybeMinAfter, l.gybeMax,
                             ManeuverSign::NotEqual);
    };
    addManeuvers(confirmed(toPort), "Gybe", "Port", events);
    addManeuvers(confirmed(toStbd), "Gybe", "Stbd", events);
  }
}

// The time the smoothing of the wind angle reaches back: two half-lives (4 rows)
// at the usual row interval.
Nanos smoothingWindow(std::span<const Nanos> index) {
  return index.size() < 2 ? 0 : secondsToNanos(4 * medianStepSeconds(index));
}

// False when the wind angle 15 s either side of a tack or gybe, within its leg,
// changes sign against the turn's direction (to port is from positive to negative).
bool directionAgreesWithAngle(const Event& turn, SeriesView angle, const std::vector<TimeRange>& legs) {
  const auto leg = std::find_if(legs.begin(), legs.end(),
                                [&](const TimeRange& r) { return turn.time >= r.start && turn.time <= r.end; });
  if (leg == legs.end()) return true;
  const SeriesView a = sliceView(angle.index, angle.values, leg->start, leg->end);
  const auto before = geo::nearestAtTime(a, turn.time - 15 * kSec, 3 * kSec);
  const auto after = geo::nearestAtTime(a, turn.time + 15 * kSec, 3 * kSec);
  if (!before || !after || std::isnan(*before) || std::isnan(*after)) return true;
  if (turn.direction && std::string_view(turn.direction) == "Port") return !(*before < 0 || *after > 0);
  return !(*before > 0 || *after < 0);
}

// Noise around a sign change can make the smoothed angle cross zero several
// times within one tack or gybe, and each crossing passes the 15 s test on its
// own, some with the wrong direction. Keeps a tack or gybe only when its
// direction agrees with the wind angle, and of two closer than the smoothing
// window only the earlier. `angle` is the wind angle over the moving rows.
void dropSpuriousTurns(std::vector<Event>& events, SeriesView angle, const std::vector<TimeRange>& upLegs,
                       const std::vector<TimeRange>& downLegs) {
  const Nanos window = smoothingWindow(angle.index);
  std::vector<std::size_t> turns;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const std::string_view type = events[i].type();
    if (type == "Tack" || type == "Gybe") turns.push_back(i);
  }
  std::stable_sort(turns.begin(), turns.end(),
                   [&](std::size_t a, std::size_t b) { return events[a].time < events[b].time; });
  std::vector<std::uint8_t> drop(events.size(), 0);
  std::optional<Nanos> lastKept;
  for (std::size_t i : turns) {
    const Event& e = events[i];
    const bool agrees = directionAgreesWithAngle(e, angle, e.type() == "Tack" ? upLegs : downLegs);
    if (!agrees || (lastKept && e.time - *lastKept < window)) {
      drop[i] = 1;
      continue;
    }
    lastKept = e.time;
  }
  std::size_t to = 0;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (drop[i]) continue;
    if (to != i) events[to] = std::move(events[i]);
    ++to;
  }
  events.erase(events.begin() + static_cast<std::ptrdiff_t>(to), events.end());
}

struct BearAwaysAndTurnUps {
  std::vector<Nanos> bearAways, turnUps;
};

// Bear-aways and turn-ups: the smoothed |TWA| crosses 90 degrees on one tack.
// |TWA| and its smoothing are each read once, in row order, so neither is
// kept for every row.
BearAwaysAndTurnUps bearAwaysAndTurnUps(const MovingWind& w, const ManeuverLimits& l) {
  if (!w.twa || w.wa.empty()) return {};
  geo::Crossings rising(90.0, CrossDirection::Rising), falling(90.0, CrossDirection::Falling);
  forEachSmoothed(
      w.wa.size(), [&](std::size_t k) { return std::abs(w.wa[k]); },
      [&](std::size_t k, double m) {
        rising.add(w.index[k], m);
        falling.add(w.index[k], m);
      });
  const SeriesView angle{w.index, w.wa};
  const auto magnitude = [](double v) { return std::abs(v); };
  return {confirmedManeuvers(rising.times(), angle, magnitude, l.tackMin, l.tackMax, l.gybeMin, l.gybeMax,
                             ManeuverSign::Equal),
          confirmedManeuvers(falling.times(), angle, magnitude, l.gybeMin, l.gybeMax, l.tackMin, l.tackMax,
                             ManeuverSign::Equal)};
}

// The events in time order, where a later gun within two minutes replaces a
// start, a start without a gun in the two minutes before it gets a warning
// five minutes earlier, and the parsed race ends are added.
std::vector<Event> filterStarts(std::vector<Event> events, const std::vector<Nanos>& guns,
                                const std::vector<Nanos>& raceEnds) {
  sortEvents(events);
  std::size_t starts = 0;
  for (const Event& e : events) starts += e.type() == kStartCandidate;
  std::vector<Event> kept;
  kept.reserve(events.size() + starts + raceEnds.size());
  for (Event& e : events) {
    if (e.type() == kStartCandidate) {
      if (std::any_of(guns.begin(), guns.end(), [&](Nanos g) { return between(g, e.time, e.time + 120 * kSec); }))
        continue;
      if (std::none_of(guns.begin(), guns.end(), [&](Nanos g) { return between(g, e.time - 120 * kSec, e.time); }))
        kept.push_back({e.time - 300 * kSec, "Warning", nullptr, std::nullopt, {}});
    }
    kept.push_back(std::move(e));
  }
  for (Nanos r : raceEnds) kept.push_back({r, "RaceEnd", nullptr, std::nullopt, {}});
  sortEvents(kept);
  return kept;
}

struct Race {
  Nanos time;
  Json entry;
  Opt duration;
};

// Walks the events: a start candidate becomes a race (and a gun); a race
// end, or a warning or line crossing more than two minutes into the race,
// ends the race that is open. The other events go on into `walked`.
std::vector<Race> racesFromEvents(std::vector<Event> kept, std::vector<Event>& walked) {
  std::vector<Race> races;
  walked.reserve(kept.size());
  for (Event& e : kept) {
    const std::string_view type = e.type();
    if (type == kStartCandidate) {
      races.push_back({e.time, std::move(e.more), std::nullopt});
      walked.push_back({e.time, "Gun", nullptr, std::nullopt, {}});
      continue;
    }
    if (type == "RaceEnd") {
      if (!races.empty() && !races.back().duration) races.back().duration = nanosToSeconds(e.time - races.back().time);
      continue;
    }
    if ((type == "Warning" || type == "LineCrossed") && !races.empty() && !races.back().duration &&
        e.time - races.back().time > 120 * kSec)
      races.back().duration = std::max(nanosToSeconds(e.time - races.back().time), 60.0);
    walked.push_back(std::move(e));
  }
  return races;
}

bool isLeg(std::string_view type) {
  return type == "Reach" || type == "Downwind" || type == "Upwind" || type == "Port" || type == "Stbd";
}

bool isManeuver(std::string_view type) {
  return type == "Tack" || type == "Gybe" || type == "LineCrossed" || type == "Gun" || type == "BearAway" ||
         type == "TurnUp";
}

void splitLegsAndManeuvers(std::vector<Event> walked, std::vector<Event>& legs, std::vector<Event>& maneuvers) {
  const auto legCount = std::count_if(walked.begin(), walked.end(), [](const Event& e) { return isLeg(e.type()); });
  legs.reserve(static_cast<std::size_t>(legCount));
  maneuvers.reserve(walked.size() - static_cast<std::size_t>(legCount));
  for (Event& e : walked) {
    if (isLeg(e.type()))
      legs.push_back(std::move(e));
    else if (isManeuver(e.type()))
      maneuvers.push_back(std::move(e));
  }
}

struct MarkCandidate {
  Nanos time;
  std::size_t row;
  double distance;
};

// Legs and maneuvers within 200 m of the active mark, at their time or 10
// or 30 rows before.
std::vector<MarkCandidate> markCandidates(const std::vector<Event>& walked, const std::vector<Nanos>& idx,
                                          const NumericData& mkDist) {
  std::vector<MarkCandidate> cands;
  for (const Event& e : walked) {
    const std::string_view type = e.type();
    if (type != "Reach" && type != "Downwind" && type != "Upwind" && type != "Tack" && type != "Gybe") continue;
    const std::ptrdiff_t row = nearestPosition(idx, e.time, std::numeric_limits<Nanos>::max() / 4);
    if (row < 0) continue;
    for (std::ptrdiff_t back : {0, 10, 30}) {
      const std::ptrdiff_t r = row - back;
      if (r < 0) continue;
      if (mkDist[r] < 200) {
        cands.push_back({e.time, static_cast<std::size_t>(r), mkDist[r]});
        break;
      }
    }
  }
  return cands;
}

// One rounding per group of candidates (less than 30 s apart), at the one
// nearest the mark, unless it falls around a gun or a line crossing or the
// mark is the one rounded last.
void addMarkRoundings(const std::vector<MarkCandidate>& cands, const SegmentSeries& s, const std::vector<Nanos>& guns,
                      const std::vector<Nanos>& lineTimes, std::vector<Event>& maneuvers) {
  std::optional<std::pair<double, double>> lastMark;
  std::size_t g = 0;
  while (g < cands.size()) {
    std::size_t end = g + 1;
    while (end < cands.size() && cands[end].time - cands[end - 1].time <= 30 * kSec) ++end;
    const MarkCandidate* best = &cands[g];
    for (std::size_t k = g + 1; k < end; ++k)
      if (cands[k].distance < best->distance) best = &cands[k];
    g = end;
    if (std::any_of(guns.begin(), guns.end(),
                    [&](Nanos gun) { return between(best->time, gun - 300 * kSec, gun + 30 * kSec); }) ||
        std::any_of(lineTimes.begin(), lineTimes.end(),
                    [&](Nanos lt) { return between(best->time, lt - 60 * kSec, lt + 60 * kSec); }))
      continue;
    const double lat = s.mkLat[best->row], lon = s.mkLon[best->row];
    if (lastMark && lastMark->first == lat && lastMark->second == lon) continue;
    lastMark = {lat, lon};
    Json mark{{"MkLat", valueToJson(lat)}, {"MkLon", valueToJson(lon)}};
    maneuvers.push_back({best->time, "MarkRounding", nullptr, std::nullopt, std::move(mark)});
  }
  sortEvents(maneuvers);
}

// The rows that may belong to training: outside every race's window (15
// minutes around it, an hour for a race of unknown length), narrowed by
// speed and wind angle.
class TrainingRows {
 public:
  TrainingRows(const LogTable& t, const Settings& cfg) : t_(t), cfg_(cfg), keep_(t.rows(), 1) {}

  void excludeRace(Nanos start, Opt duration) {
    const Nanos end = start + secondsToNanos(duration.value_or(3600));
    auto [b, e] = timeRangePositions(t_.index, start - 900 * kSec, end + 900 * kSec);
    std::fill(keep_.begin() + b, keep_.begin() + e, 0);
  }

  // Keeps the rows at training speed, by the first measure the log has: VMG
  // or boat speed as a percentage of target, else VMG, boat speed or SOG.
  void filterBySpeed() {
    if (remaining() == 0) return;
    const std::string vmgRange = cfg_.text("trainingVmgPercMin") + "%.." + cfg_.text("trainingVmgPercMax") + "%";
    const std::string bspRange = cfg_.text("trainingBspPercMin") + "%.." + cfg_.text("trainingBspPercMax") + "%";
    if (t_.hasNumeric("VMGPercOfTarget") && cfg_.get("trainingVmgPercMin"))
      filterBy("VMGPercOfTarget", cfg_.get("trainingVmgPercMin"), cfg_.get("trainingVmgPercMax"),
               "VMG outside of " + vmgRange);
    else if (t_.hasNumeric("BoatSpeedPercOfTarget") && cfg_.get("trainingBspPercMin"))
      filterBy("BoatSpeedPercOfTarget", cfg_.get("trainingBspPercMin"), cfg_.get("trainingBspPercMax"),
               "BoatSpeed outside of " + bspRange);
    else if (t_.hasNumeric("VMG") && cfg_.get("trainingVmgMin"))
      filterBy("VMG", cfg_.get("trainingVmgMin"), std::nullopt, "below " + cfg_.text("trainingVmgMin") + " kt VMG");
    else if (t_.hasNumeric("BoatSpeed") && cfg_.get("trainingBspMin"))
      filterBy("BoatSpeed", cfg_.get("trainingBspMin"), std::nullopt,
               "below " + cfg_.text("trainingBspMin") + " kt BoatSpeed");
    else if (t_.hasNumeric("SOG") && cfg_.get("trainingBspMin"))
      filterBy("SOG", cfg_.get("trainingBspMin"), std::nullopt, "below " + cfg_.text("trainingBspMin") + " kt SOG");
  }

  // Keeps the rows whose |TWA| lies in one of the training bands (upwind,
  // reaching, downwind).
  void filterByWindAngle() {
    if (remaining() == 0 || !t_.hasNumeric("TWA_Abs")) return;
    std::vector<Band> bands;
    std::vector<std::string> texts;
    addBands(bands, texts);
    if (bands.empty()) return;
    const NumericData& a = t_.num("TWA_Abs");
    const double before = static_cast<double>(remaining());
    double last = kNaN;
    for (std::size_t i = 0; i < keep_.size(); ++i) {
      if (!keep_[i]) continue;
      if (!std::isnan(a[i])) last = a[i];
      bool in = false;
      for (const Band& b : bands) {
        if (std::isnan(last)) break;
        const bool loOk = !b.lo || (b.strict ? last > *b.lo : last >= *b.lo);
        const bool hiOk = !b.hi || (b.strict ? last < *b.hi : last <= *b.hi);
        in = in || (loOk && hiOk);
      }
      if (!in) keep_[i] = 0;
    }
    std::string joined;
    for (const auto& s : texts) joined += (joined.empty() ? "" : ", ") + s;
    message(fmt::format("Training segment detection: filtered {:.1f} percent of records (TWA {})",
                        before > 0 ? (before - static_cast<double>(remaining())) / before * 100 : 0.0, joined));
  }

  // The training segments: the kept rows in chunks of at least two minutes
  // (gaps under a minute), grouped into segments of at least ten minutes;
  // both bounds shrink to 80 % of the kept rows' span for short logs. The
  // kept rows' stamps go to the chunks as they are met, not gathered first.
  std::vector<Race> segments() const {
    std::vector<Race> training;
    const auto kept = [](std::uint8_t k) { return k != 0; };
    Nanos minChunk = 120 * kSec, minSegment = 600 * kSec;
    if (const auto first = std::find_if(keep_.begin(), keep_.end(), kept); first != keep_.end()) {
      const auto last = std::find_if(keep_.rbegin(), keep_.rend(), kept);
      const Nanos from = t_.index[static_cast<std::size_t>(first - keep_.begin())];
      const Nanos to = t_.index[static_cast<std::size_t>(keep_.rend() - last) - 1];
      if (to > from) {
        const Nanos span = static_cast<Nanos>(0.8 * static_cast<double>(to - from));
        minChunk = std::min(minChunk, span);
        minSegment = std::min(minSegment, span);
      }
    }
    geo::ChunkRanges chunks(60 * kSec, minChunk);
    for (std::size_t i = 0; i < keep_.size(); ++i)
      if (kept(keep_[i])) chunks.add(t_.index[i]);
    for (const TimeRange& r : geo::groupChunkRanges(chunks.finish(), 600 * kSec, minSegment)) {
      message(fmt::format("Detected training segment from {} to {}", trainingStamp(r.start), trainingStamp(r.end)));
      training.push_back({r.start, Json{{"raceDuration", nanosToSeconds(r.end - r.start)}, {"raceType", "Training"}},
                          nanosToSeconds(r.end - r.start)});
    }
    return training;
  }

 private:
  struct Band {
    Opt lo, hi;
    bool strict;
  };

  std::ptrdiff_t remaining() const { return std::count(keep_.begin(), keep_.end(), 1); }

  // Keeps rows whose forward-filled value (over the remaining rows) lies within [lo, hi].
  void filterBy(const char* column, Opt lo, Opt hi, const std::string& what) {
    const NumericData& v = t_.num(column);
    const double before = static_cast<double>(remaining());
    double last = kNaN;
    for (std::size_t i = 0; i < keep_.size(); ++i) {
      if (!keep_[i]) continue;
      if (!std::isnan(v[i])) last = v[i];
      if (std::isnan(last) || (lo && last < *lo) || (hi && last > *hi)) keep_[i] = 0;
    }
    const double removed = before - static_cast<double>(remaining());
    message(fmt::format("Training segment detection: filtered {:.1f} percent of records ({})",
                        before > 0 ? removed / before * 100 : 0.0, what));
  }

  // The bands of the settings (training keys, falling back to the race keys)
  // and their texts for the message.
  void addBands(std::vector<Band>& bands, std::vector<std::string>& texts) const {
    const Opt tuMin = cfg_.training("trainingUpwindMinTWA", "upwindMinTWA");
    const Opt tuMax = cfg_.training("trainingUpwindMaxTWA", "upwindMaxTWA");
    const Opt trMin = cfg_.training("trainingReachMinTWA", "reachMinTWA");
    const Opt trMax = cfg_.training("trainingReachMaxTWA", "reachMaxTWA");
    const Opt tdMin = cfg_.training("trainingDownwindMinTWA", "downwindMinTWA");
    const Opt tdMax = cfg_.training("trainingDownwindMaxTWA", "downwindMaxTWA");
    const auto num = [](double v) { return fmt::format("{}", v); };
    if (tuMin && tuMax) {
      bands.push_back({tuMin, tuMax, false});
      texts.push_back(num(*tuMin) + "-" + num(*tuMax));
    } else if (tuMax) {
      bands.push_back({std::nullopt, tuMax, false});
      texts.push_back("<" + num(*tuMax));
    }
    if (trMin && trMax) {
      bands.push_back({trMin, trMax, true});
      texts.push_back(num(*trMin) + "-" + num(*trMax));
    }
    if (tdMin && tdMax) {
      bands.push_back({tdMin, tdMax, false});
      texts.push_back(num(*tdMin) + "-" + num(*tdMax));
    } else if (tdMin) {
      bands.push_back({tdMin, std::nullopt, false});
      texts.push_back(">" + num(*tdMin));
    }
  }

  const LogTable& t_;
  const Settings& cfg_;
  std::vector<std::uint8_t> keep_;
};

std::vector<Race> trainingSegments(const LogTable& t, const Settings& cfg, const std::vector<Race>& races,
                                   const std::vector<ParsedRace>& parsedRaces) {
  TrainingRows rows(t, cfg);
  for (const Race& r : races) rows.excludeRace(r.time, r.duration);
  for (const ParsedRace& r : parsedRaces) rows.excludeRace(r.time, r.duration);
  rows.filterBySpeed();
  rows.filterByWindAngle();
  return rows.segments();
}

// A race entry with its time, type and duration first, then the line ends.
Json raceEntry(const Race& r) {
  Json entry = timed(r.time, r.entry);
  Json ordered = Json::object();
  ordered["time"] = entry["time"];
  ordered["raceType"] = entry["raceType"];
  if (entry.contains("raceDuration")) ordered["raceDuration"] = entry["raceDuration"];
  for (auto it = entry.begin(); it != entry.end(); ++it)
    if (!ordered.contains(it.key())) ordered[it.key()] = *it;
  return ordered;
}

// The record found here (races and training in time order, events, legs,
// settings) united with the parsed one without its race ends.
RaceInfo unitedRecord(std::vector<Race> races, std::vector<Race> training, std::vector<Event> maneuvers,
                      std::vector<Event> legs, const Settings& cfg, const Json& parsed) {
  for (Race& r : races)
    if (r.duration) r.entry["raceDuration"] = *r.duration;
  for (Race& r : training) races.push_back(std::move(r));
  std::stable_sort(races.begin(), races.end(), [](const Race& a, const Race& b) { return a.time < b.time; });
  Json own = objectWithRoom(5);
  own["races"] = Json::array();
  for (const Race& r : races) own["races"].push_back(raceEntry(r));
  const auto entries = [](std::vector<Event>& list) {
    Json out = Json::array();
    out.get_ref<Json::array_t&>().reserve(list.size());
    for (Event& e : list) out.push_back(entryOf(e));
    list = {};
    return out;
  };
  own["events"] = entries(maneuvers);
  own["legs"] = entries(legs);
  own["config"] = cfg.map;
  Json parsedWithoutEnds = parsed;
  Json& pe = parsedWithoutEnds["events"];
  pe.erase(std::remove_if(pe.begin(), pe.end(),
                          [](const Json& e) { return e.value("eventType", std::string()) == "RaceEnd"; }),
           pe.end());
  return unionRaceInfo(std::move(parsedWithoutEnds), std::move(own), true, true);
}

// When the race has a course that ends at a finish line: the time the boat
// finishes it (before the next race), or nothing.
std::optional<Nanos> courseFinish(Json& race, Json* nextRace, const LogTable& t) {
  if (!race.contains("course") || !race["course"].is_object()) return std::nullopt;
  const Json& elements = race["course"].value("elements", Json::array());
  if (!elements.is_array() || elements.empty() || elements.back().value("type", std::string()) != "FinishLine")
    return std::nullopt;
  const Nanos start = raceInfoTime(race["time"]);
  course::CourseRequest request;
  request.startTime = start;
  request.minTime = start - 60 * kSec;
  if (nextRace) request.maxTime = raceInfoTime((*nextRace)["time"]);
  request.maxStartTime = start + 60 * kSec;
  for (const Json& el : elements) {
    course::RequestElement re;
    re.members = el;
    re.element = geo::courseElementFromJson(el);
    request.elements.push_back(std::move(re));
  }
  course::RequestBoat boat;
  boat.table = t;
  request.boats.push_back(std::move(boat));
  const course::CourseResponse resp = course::getCourseData(std::move(request));
  if (resp.elements.size() < elements.size() || !resp.elements.back().lastBoatTime) return std::nullopt;
  return *resp.elements.back().lastBoatTime;
}

// A race whose course ends at a finish line lasts at most until the boat finishes.
void durationsFromCourse(RaceInfo& result, const LogTable& t) {
  Json& rs = result["races"];
  for (std::size_t i = 0; i < rs.size(); ++i) {
    try {
      Json& race = rs[i];
      const auto finish = courseFinish(race, i + 1 < rs.size() ? &rs[i + 1] : nullptr, t);
      if (!finish) continue;
      const Nanos start = raceInfoTime(race["time"]);
      const double d = nanosToSeconds(*finish - start);
      if (!race.contains("raceDuration") || !race["raceDuration"].is_number() ||
          race["raceDuration"].get<double>() > d) {
        race["raceDuration"] = d;
        message(fmt::format("Set duration of race at {} - {} from course", formatRaceInfoTime(start),
                            formatRaceInfoTime(*finish)));
      }
    } catch (...) {
      rethrowIfOutOfMemory();
      // A course that cannot be followed leaves the race as it is.
    }
  }
}

// The legs of sail and the maneuvers, from the wind angle on the moving rows,
// as events. The wind series live only here: the races, training segments
// and the record built after need the events alone, and a long log's series
// would otherwise sit beside them. The bear-aways and turn-ups, the most
// numerous events by far, become events once the series are gone.
void addSailingEvents(const LogTable& t, const std::vector<std::uint8_t>& moving, const Settings& cfg,
                      std::vector<Event>& events) {
  BearAwaysAndTurnUps turns;
  {
    MovingWind wind;
    movingWindAngle(t, moving, cfg, wind);
    const PointOfSailLegs legsOfSail = addLegsOfSail(wind, cfg, events);
    const ManeuverCandidates candidates(t, moving, cfg);
    const ManeuverLimits limits = maneuverLimits(wind);
    addTacks(wind, legsOfSail.up, limits, candidates, events);
    addGybes(wind, legsOfSail.down, limits, candidates, events);
    dropSpuriousTurns(events, SeriesView{wind.index, wind.wa}, legsOfSail.up, legsOfSail.down);
    turns = bearAwaysAndTurnUps(wind, limits);
  }
  events.reserve(events.size() + turns.bearAways.size() + turns.turnUps.size());
  addManeuvers(turns.bearAways, "BearAway", nullptr, events);
  addManeuvers(turns.turnUps, "TurnUp", nullptr, events);
}

}  // namespace

RaceInfo extractRaceInfo(const LogTable& input, const Json& parsedRaceInfo, const Json& config) {
  const Settings cfg{config.is_null() ? raceInfoConfig() : config};
  LogTable cleaned;
  const LogTable& t = cleanTable(input, cleaned);
  const Json parsed = sanitizeRaceInfo(parsedRaceInfo);
  SegmentSeries series = segmentSeries(t);
  ParsedRecord record = parsedRacesAndGuns(parsed);
  if (record.guns.empty() && t.hasNumeric("TimeToGun")) addClockGuns(t, record.guns);

  // Starts, line crossings, legs and maneuvers, as events.
  std::vector<Event> events;
  addStartCandidates(record.guns, t.index, series, events);
  const std::vector<Nanos> lineTimes = addLineCrossings(t, series, events);
  NumericData().swap(series.speed);  // read by nothing further on: its room goes to the wind series
  if (std::none_of(series.moving.begin(), series.moving.end(), [](std::uint8_t m) { return m != 0; }))
    return sanitizeRaceInfo(Json::object());  // nothing moves: nothing to report
  addSailingEvents(t, series.moving, cfg, events);
  std::vector<std::uint8_t>().swap(series.moving);  // read by nothing further on

  // Races from the starts, then the legs and maneuvers in and around them.
  // Each list is handed on whole and gone once read.
  std::vector<Event> walked;
  std::vector<Race> races = racesFromEvents(filterStarts(std::move(events), record.guns, record.raceEnds), walked);
  const std::vector<MarkCandidate> marks =
      series.hasMark ? markCandidates(walked, t.index, series.mkDist) : std::vector<MarkCandidate>();
  std::vector<Event> legs, maneuvers;
  splitLegsAndManeuvers(std::move(walked), legs, maneuvers);
  if (series.hasMark) addMarkRoundings(marks, series, record.guns, lineTimes, maneuvers);
  for (Race& r : races) r.entry["raceType"] = r.duration && *r.duration < 300 ? "PracticeStart" : "Race";
  std::vector<Race> training = trainingSegments(t, cfg, races, record.races);

  RaceInfo result =
      unitedRecord(std::move(races), std::move(training), std::move(maneuvers), std::move(legs), cfg, parsed);
  durationsFromCourse(result, t);
  return result;
}

}  // namespace wakelore
