#include "wakelore/race/extract.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <string>

#include <fmt/format.h>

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

// Exponentially weighted mean over rows, half-life 2 rows, moved two rows earlier.
NumericData smoothed(std::span<const double> v) {
  const double keep = std::pow(2.0, -0.5);
  NumericData out(v.size(), kNaN);
  double num = 0, den = 0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    num *= keep;
    den *= keep;
    if (!std::isnan(v[i])) {
      num += v[i];
      den += 1;
    }
    if (den > 0 && i >= 2) out[i - 2] = num / den;
  }
  return out;
}

std::vector<Nanos> rowsWhere(std::span<const Nanos> index, const std::vector<std::uint8_t>& mask) {
  std::vector<Nanos> out;
  for (std::size_t i = 0; i < index.size(); ++i)
    if (mask[i]) out.push_back(index[i]);
  return out;
}

struct Event {
  Nanos time;
  Json entry;  // without its time until written
  std::string type() const { return entry.value("eventType", std::string()); }
};

void sortEvents(std::vector<Event>& events) {
  std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.time < b.time; });
}

Json timed(Nanos t, Json entry) {
  Json out = Json::object();
  out["time"] = formatRaceInfoTime(t);
  for (auto it = entry.begin(); it != entry.end(); ++it) out[it.key()] = *it;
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

std::vector<TimeRange> legRanges(const std::vector<Nanos>& stamps, Nanos gap, Opt minDuration) {
  if (!minDuration || stamps.empty()) return {};
  return geo::getChunkRanges(stamps, gap, secondsToNanos(*minDuration));
}

void addLegs(const std::vector<TimeRange>& ranges, const char* type, std::vector<Event>& events) {
  for (const TimeRange& r : ranges) {
    Json leg = Json::object();
    leg["eventType"] = type;
    leg["duration"] = nanosToSeconds(r.end - r.start);
    events.push_back({r.start, std::move(leg)});
  }
}

Series sliceSeries(std::span<const Nanos> index, std::span<const double> values, Nanos from, Nanos to) {
  auto [b, e] = timeRangePositions(index, from, to);
  Series s;
  s.index.assign(index.begin() + b, index.begin() + e);
  s.values.assign(values.begin() + b, values.begin() + e);
  return s;
}

void addManeuvers(const std::vector<Nanos>& times, const char* type, const char* direction,
                  std::vector<Event>& events) {
  for (Nanos t : times) {
    Json e = Json::object();
    e["eventType"] = type;
    if (direction) e["direction"] = direction;
    events.push_back({t, std::move(e)});
  }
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

std::vector<Nanos> filterManeuvers(std::span<const Nanos> candidates, SeriesView windAngle, Opt minWa, Opt maxWa,
                                   Opt minWaAfter, Opt maxWaAfter, ManeuverSign sign) {
  std::vector<Nanos> out;
  const Nanos window = 15 * kSec, tolerance = 3 * kSec;
  for (Nanos t : candidates) {
    const auto before = geo::nearestAtTime(windAngle, t - window, tolerance);
    const auto after = geo::nearestAtTime(windAngle, t + window, tolerance);
    if (!before || !after || std::isnan(*before) || std::isnan(*after)) continue;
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

RaceInfo extractRaceInfo(const LogTable& input, const Json& parsedRaceInfo, const Json& config) {
  // 1. Settings and a clean table (a copy only when the input needs cleaning).
  const Settings cfg{config.is_null() ? raceInfoConfig() : config};
  LogTable cleaned;
  const LogTable* tp = &input;
  {
    bool clean = true;
    for (std::size_t i = 0; i < input.rows(); ++i)
      if (input.index[i] == kNaT || (i && input.index[i] <= input.index[i - 1])) clean = false;
    std::vector<std::string> names = input.columnNames();
    std::sort(names.begin(), names.end());
    if (std::adjacent_find(names.begin(), names.end()) != names.end()) clean = false;
    if (!clean) {
      cleaned = input;
      geo::sanitizeDf(cleaned, true);
      tp = &cleaned;
    }
  }
  const LogTable& t = *tp;
  const std::vector<Nanos>& idx = t.index;
  const std::size_t n = t.rows();
  const Json parsed = sanitizeRaceInfo(parsedRaceInfo);

  // 2. Speed and moving rows.
  NumericData speed;
  if (const NumericData* s = t.numOrNull("BoatSpeed"))
    speed = forwardFilled(*s);
  else if (const NumericData* s2 = t.numOrNull("SOG"))
    speed = forwardFilled(*s2);
  std::vector<std::uint8_t> moving(n, 0);
  if (!speed.empty())
    for (std::size_t i = 0; i < n; ++i) moving[i] = speed[i] >= 2.0;

  // 3. Start line ends.
  const bool hasLine = t.hasNumeric("Portlat") && t.hasNumeric("Portlon") && t.hasNumeric("Stbdlat") &&
                       t.hasNumeric("Stbdlon");
  NumericData portLat, portLon, stbdLat, stbdLon;
  if (hasLine) {
    portLat = forwardFilled(t.num("Portlat"));
    portLon = forwardFilled(t.num("Portlon"));
    stbdLat = forwardFilled(t.num("Stbdlat"));
    stbdLon = forwardFilled(t.num("Stbdlon"));
  }

  // 4. Active mark.
  const bool hasMark = t.hasNumeric("MkLat") && t.hasNumeric("MkLon") && t.hasNumeric("Lat") && t.hasNumeric("Lon");
  NumericData mkLat, mkLon, mkDist;
  if (hasMark) {
    mkLat = forwardFilled(t.num("MkLat"));
    mkLon = forwardFilled(t.num("MkLon"));
    mkDist = geo::haversine_np(t.num("Lat"), t.num("Lon"), mkLat, mkLon);
  }

  // 5, 6. Parsed races and guns.
  struct ParsedRace {
    Nanos time;
    Opt duration;
  };
  std::vector<ParsedRace> parsedRaces;
  for (const Json& r : parsed["races"]) {
    Opt d;
    if (r.contains("raceDuration") && r["raceDuration"].is_number()) d = r["raceDuration"].get<double>();
    parsedRaces.push_back({raceInfoTime(r["time"]), d});
  }
  std::vector<Nanos> guns;
  std::vector<Nanos> raceEnds;
  for (const Json& e : parsed["events"]) {
    const std::string type = e.value("eventType", std::string());
    if (type == "Gun") guns.push_back(raceInfoTime(e["time"]));
    if (type == "RaceEnd") raceEnds.push_back(raceInfoTime(e["time"]));
  }

  // 7. Guns from the start clock.
  if (guns.empty() && t.hasNumeric("TimeToGun")) {
    const SeriesView ttg{idx, t.num("TimeToGun")};
    for (Nanos c : geo::cross(ttg, 5.0, CrossDirection::Falling)) {
      try {
        const std::ptrdiff_t a = asofPosition(idx, c), b = asofPosition(idx, c + 5 * kSec);
        if (a < 0 || b < 0) continue;
        const double va = ttg.values[a], vb = ttg.values[b];
        if (std::abs(va - 5) > 5 || std::abs(vb) > 5) continue;
        const Nanos gun = c + 5 * kSec;
        guns.erase(std::remove_if(guns.begin(), guns.end(),
                                  [&](Nanos g) { return std::llabs(g - gun) < 10 * kSec; }),
                   guns.end());
        guns.push_back(gun);
      } catch (const std::exception& ex) {
        message(std::string("Gun detection failed: ") + ex.what());
      }
    }
    std::sort(guns.begin(), guns.end());
  }

  // 8. Start candidates.
  std::vector<Event> events;
  for (Nanos g : guns) {
    Json e = Json::object();
    e["eventType"] = kStartCandidate;
    if (hasLine) {
      e["Portlat"] = valueToJson(geo::interpolatedAtTime(SeriesView{idx, portLat}, g));
      e["Portlon"] = valueToJson(geo::interpolatedAtTime(SeriesView{idx, portLon}, g));
      e["Stbdlat"] = valueToJson(geo::interpolatedAtTime(SeriesView{idx, stbdLat}, g));
      e["Stbdlon"] = valueToJson(geo::interpolatedAtTime(SeriesView{idx, stbdLon}, g));
    }
    events.push_back({g, std::move(e)});
  }

  // 9. Line crossings.
  std::vector<Nanos> lineTimes;
  const auto addCrossings = [&](const std::vector<Nanos>& times, const char* dir) {
    for (Nanos c : times) {
      Json e = Json::object();
      e["eventType"] = "LineCrossed";
      e["LineCrossDirection"] = dir;
      events.push_back({c, std::move(e)});
      lineTimes.push_back(c);
    }
  };
  if (hasLine && t.hasNumeric("LatBow") && t.hasNumeric("LonBow")) {
    const geo::LinePositions line{t.num("LatBow"), t.num("LonBow"), portLat, portLon, stbdLat, stbdLon};
    std::optional<SeriesView> sp;
    if (!speed.empty()) sp = SeriesView{idx, speed};
    addCrossings(geo::getLineCrossingTimesInside(idx, line, CrossDirection::Falling, sp), "Forward");
    addCrossings(geo::getLineCrossingTimesInside(idx, line, CrossDirection::Rising, sp), "Backward");
  } else if (t.hasNumeric("BelowLine")) {
    const SeriesView bl{idx, t.num("BelowLine")};
    addCrossings(geo::cross(bl, 0.0, CrossDirection::Falling), "Forward");
    addCrossings(geo::cross(bl, 0.0, CrossDirection::Rising), "Backward");
  }

  // 10. Nothing moves: nothing to report.
  if (std::none_of(moving.begin(), moving.end(), [](std::uint8_t m) { return m != 0; }))
    return sanitizeRaceInfo(Json::object());

  // 11. Wind angle on the moving rows.
  std::vector<Nanos> mIdx;
  std::vector<std::size_t> mRows;
  for (std::size_t i = 0; i < n; ++i)
    if (moving[i]) {
      mIdx.push_back(idx[i]);
      mRows.push_back(i);
    }
  const std::size_t m = mIdx.size();
  NumericData wa, waAbs;
  std::vector<std::uint8_t> up(m, 0), down(m, 0), reach(m, 0);
  const bool twa = t.hasNumeric("TWA");
  const bool awa = !twa && t.hasNumeric("AWA");
  Opt upMin, upMax, downMin, downMax, reachMin, reachMax;
  if (twa || awa) {
    const NumericData& src = t.num(twa ? "TWA" : "AWA");
    wa.resize(m);
    for (std::size_t k = 0; k < m; ++k) wa[k] = src[mRows[k]];
    // Fill gaps on the unwrapped angle, so a gap across 180 degrees is filled
    // across 180 and not back through 0, then fold into [-180, 180).
    geo::normalizeRelativeAngle(wa);
    geo::unwrapAngle(wa);
    interpolateValues(mIdx, wa, InterpolateOptions{std::nullopt, LimitDirection::Both, LimitArea::Inside, true});
    geo::normalizeRelativeAngle(wa);
    if (twa) {
      upMin = cfg.get("upwindMinTWA");
      upMax = cfg.get("upwindMaxTWA");
      downMin = cfg.get("downwindMinTWA");
      downMax = cfg.get("downwindMaxTWA");
      reachMin = cfg.get("reachMinTWA");
      reachMax = cfg.get("reachMaxTWA");
      waAbs.resize(m);
      for (std::size_t k = 0; k < m; ++k) waAbs[k] = std::abs(wa[k]);
    } else {
      upMax = 40;
      downMin = 75;
    }
    for (std::size_t k = 0; k < m; ++k) {
      const double a = std::abs(wa[k]);
      if (std::isnan(a)) continue;
      up[k] = (!upMax || a <= *upMax) && (!upMin || a >= *upMin) && (upMax || upMin);
      if (twa && reachMin && reachMax) reach[k] = a > *reachMin && a < *reachMax;
      if (downMin) down[k] = a >= *downMin && (!downMax || a <= *downMax);
    }
  }

  // 12. Legs.
  const Nanos legGap = secondsToNanos(cfg.get("legMaxGap").value_or(10.0));
  std::vector<TimeRange> upLegs, downLegs;
  if (!wa.empty()) {
    upLegs = legRanges(rowsWhere(mIdx, up), legGap, cfg.get("upwindLegMinDuration"));
    downLegs = legRanges(rowsWhere(mIdx, down), legGap, cfg.get("downwindLegMinDuration"));
    addLegs(upLegs, "Upwind", events);
    addLegs(downLegs, "Downwind", events);
    if (cfg.get("reachLegMinDuration")) {
      std::vector<Nanos> reachStamps;
      for (std::size_t k = 0; k < m; ++k) {
        if (!reach[k]) continue;
        const auto inside = [&](const std::vector<TimeRange>& legs) {
          return std::any_of(legs.begin(), legs.end(),
                             [&](const TimeRange& r) { return mIdx[k] >= r.start && mIdx[k] <= r.end; });
        };
        if (!inside(upLegs) && !inside(downLegs)) reachStamps.push_back(mIdx[k]);
      }
      addLegs(legRanges(reachStamps, legGap, cfg.get("reachLegMinDuration")), "Reach", events);
    }
    std::vector<std::uint8_t> port(m), stbd(m);
    for (std::size_t k = 0; k < m; ++k) {
      port[k] = wa[k] < 0;
      stbd[k] = wa[k] > 0;
    }
    addLegs(geo::getChunkRanges(rowsWhere(mIdx, port), 10 * kSec, 30 * kSec), "Port", events);
    addLegs(geo::getChunkRanges(rowsWhere(mIdx, stbd), 10 * kSec, 30 * kSec), "Stbd", events);
  }

  const Json* custom = nullptr;
  if (cfg.map.contains("maneuverDetection") && !cfg.map["maneuverDetection"].is_null())
    custom = &cfg.map["maneuverDetection"];
  const LogTable* movingTable = nullptr;
  LogTable movingStore;
  if (custom) {
    std::vector<std::uint8_t> mask(moving.begin(), moving.end());
    movingStore = filterRows(t, mask);
    movingTable = &movingStore;
  }
  // Candidates of one leg: from the custom rule, or the sign changes of `angle`.
  const auto candidates = [&](const Series& angle, const TimeRange& leg) -> std::pair<std::vector<Nanos>, std::vector<Nanos>> {
    if (custom) return getPortStbdTimes(sliceTime(*movingTable, leg.start, leg.end), *custom);
    const NumericData s = smoothed(angle.values);
    const SeriesView v{angle.index, s};
    return {geo::cross(v, 0.0, CrossDirection::Falling), geo::cross(v, 0.0, CrossDirection::Rising)};
  };

  // 13. Tacks.
  const Opt tackMin = maxOpt(15, upMin ? Opt(*upMin - 10) : std::nullopt);
  const Opt tackMax = minOpt(80, upMax ? Opt(*upMax + 10) : std::nullopt);
  const Opt tackMaxAfter = minOpt(100, upMax ? Opt(*upMax + 30) : std::nullopt);
  for (const TimeRange& leg : upLegs) {
    const Series angle = sliceSeries(mIdx, wa, leg.start, leg.end);
    auto [toPort, toStbd] = candidates(angle, leg);
    addManeuvers(filterManeuvers(toPort, angle.view(), tackMin, tackMax, tackMin, tackMaxAfter, ManeuverSign::NotEqual),
                 "Tack", "Port", events);
    addManeuvers(filterManeuvers(toStbd, angle.view(), tackMin, tackMax, tackMin, tackMaxAfter, ManeuverSign::NotEqual),
                 "Tack", "Stbd", events);
  }

  // 14. Gybes.
  const Opt gybeMin = maxOpt(100, downMin ? Opt(*downMin - 10) : std::nullopt);
  const Opt gybeMinAfter = maxOpt(90, downMin ? Opt(*downMin - 20) : std::nullopt);
  const Opt gybeMax = minOpt(170, downMax ? Opt(*downMax + 10) : std::nullopt);
  for (const TimeRange& leg : downLegs) {
    const Series angle = sliceSeries(mIdx, wa, leg.start, leg.end);
    Series fromDead = angle;
    for (double& v : fromDead.values) v = -geo::normalizeRelativeAngle(v + 180);
    auto [toPort, toStbd] = candidates(fromDead, leg);
    addManeuvers(filterManeuvers(toPort, angle.view(), gybeMin, gybeMax, gybeMinAfter, gybeMax, ManeuverSign::NotEqual),
                 "Gybe", "Port", events);
    addManeuvers(filterManeuvers(toStbd, angle.view(), gybeMin, gybeMax, gybeMinAfter, gybeMax, ManeuverSign::NotEqual),
                 "Gybe", "Stbd", events);
  }

  // 15. Bear-aways and turn-ups.
  if (!waAbs.empty()) {
    const NumericData s = smoothed(waAbs);
    const SeriesView sv{mIdx, s}, absView{mIdx, waAbs};
    addManeuvers(filterManeuvers(geo::cross(sv, 90.0, CrossDirection::Rising), absView, tackMin, tackMax, gybeMin,
                                 gybeMax, ManeuverSign::Equal),
                 "BearAway", nullptr, events);
    addManeuvers(filterManeuvers(geo::cross(sv, 90.0, CrossDirection::Falling), absView, gybeMin, gybeMax, tackMin,
                                 tackMax, ManeuverSign::Equal),
                 "TurnUp", nullptr, events);
  }

  // 16, 17. Start filtering: a later gun within two minutes replaces a start.
  sortEvents(events);
  std::vector<Event> kept;
  for (Event& e : events) {
    if (e.type() == kStartCandidate) {
      if (std::any_of(guns.begin(), guns.end(), [&](Nanos g) { return between(g, e.time, e.time + 120 * kSec); }))
        continue;
      if (std::none_of(guns.begin(), guns.end(), [&](Nanos g) { return between(g, e.time - 120 * kSec, e.time); }))
        kept.push_back({e.time - 300 * kSec, Json{{"eventType", "Warning"}}});
    }
    kept.push_back(std::move(e));
  }
  // 18. Parsed race ends.
  for (Nanos r : raceEnds) kept.push_back({r, Json{{"eventType", "RaceEnd"}}});
  sortEvents(kept);

  // 19. Races.
  struct Race {
    Nanos time;
    Json entry;
    Opt duration;
  };
  std::vector<Race> races;
  std::vector<Event> walked;
  for (Event& e : kept) {
    const std::string type = e.type();
    if (type == kStartCandidate) {
      e.entry.erase("eventType");
      races.push_back({e.time, std::move(e.entry), std::nullopt});
      walked.push_back({e.time, Json{{"eventType", "Gun"}}});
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

  // 20. Legs and maneuvers.
  std::vector<Event> legs, maneuvers;
  for (Event& e : walked) {
    const std::string type = e.type();
    if (type == "Reach" || type == "Downwind" || type == "Upwind" || type == "Port" || type == "Stbd")
      legs.push_back(e);
    else if (type == "Tack" || type == "Gybe" || type == "LineCrossed" || type == "Gun" || type == "BearAway" ||
             type == "TurnUp")
      maneuvers.push_back(e);
  }

  // 21. Mark roundings.
  if (hasMark) {
    struct Candidate {
      Nanos time;
      std::size_t row;
      double distance;
    };
    std::vector<Candidate> cands;
    for (const Event& e : walked) {
      const std::string type = e.type();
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
    std::optional<std::pair<double, double>> lastMark;
    std::size_t g = 0;
    while (g < cands.size()) {
      std::size_t end = g + 1;
      while (end < cands.size() && cands[end].time - cands[end - 1].time <= 30 * kSec) ++end;
      const Candidate* best = &cands[g];
      for (std::size_t k = g + 1; k < end; ++k)
        if (cands[k].distance < best->distance) best = &cands[k];
      g = end;
      if (std::any_of(guns.begin(), guns.end(),
                      [&](Nanos gun) { return between(best->time, gun - 300 * kSec, gun + 30 * kSec); }) ||
          std::any_of(lineTimes.begin(), lineTimes.end(),
                      [&](Nanos lt) { return between(best->time, lt - 60 * kSec, lt + 60 * kSec); }))
        continue;
      const double lat = mkLat[best->row], lon = mkLon[best->row];
      if (lastMark && lastMark->first == lat && lastMark->second == lon) continue;
      lastMark = {lat, lon};
      maneuvers.push_back({best->time, Json{{"eventType", "MarkRounding"},
                                            {"MkLat", valueToJson(lat)},
                                            {"MkLon", valueToJson(lon)}}});
    }
    sortEvents(maneuvers);
  }

  // 22. Race types.
  for (Race& r : races) r.entry["raceType"] = r.duration && *r.duration < 300 ? "PracticeStart" : "Race";

  // 23. Training segments outside every race's window.
  std::vector<std::uint8_t> keep(n, 1);
  const auto excludeRace = [&](Nanos start, Opt duration) {
    const Nanos end = start + secondsToNanos(duration.value_or(3600));
    auto [b, e] = timeRangePositions(idx, start - 900 * kSec, end + 900 * kSec);
    std::fill(keep.begin() + b, keep.begin() + e, 0);
  };
  for (const Race& r : races) excludeRace(r.time, r.duration);
  for (const ParsedRace& r : parsedRaces) excludeRace(r.time, r.duration);
  const auto remaining = [&] { return std::count(keep.begin(), keep.end(), 1); };
  // Keeps rows whose forward-filled value (over the remaining rows) passes.
  const auto filterBy = [&](const char* column, Opt lo, Opt hi, const std::string& what) {
    const NumericData& v = t.num(column);
    const double before = static_cast<double>(remaining());
    double last = kNaN;
    for (std::size_t i = 0; i < n; ++i) {
      if (!keep[i]) continue;
      if (!std::isnan(v[i])) last = v[i];
      if (std::isnan(last) || (lo && last < *lo) || (hi && last > *hi)) keep[i] = 0;
    }
    const double removed = before - static_cast<double>(remaining());
    message(fmt::format("Training segment detection: filtered {:.1f} percent of records ({})",
                        before > 0 ? removed / before * 100 : 0.0, what));
  };
  if (remaining() > 0) {
    const std::string vmgRange = cfg.text("trainingVmgPercMin") + "%.." + cfg.text("trainingVmgPercMax") + "%";
    const std::string bspRange = cfg.text("trainingBspPercMin") + "%.." + cfg.text("trainingBspPercMax") + "%";
    if (t.hasNumeric("VMGPercOfTarget") && cfg.get("trainingVmgPercMin"))
      filterBy("VMGPercOfTarget", cfg.get("trainingVmgPercMin"), cfg.get("trainingVmgPercMax"),
               "VMG outside of " + vmgRange);
    else if (t.hasNumeric("BoatSpeedPercOfTarget") && cfg.get("trainingBspPercMin"))
      filterBy("BoatSpeedPercOfTarget", cfg.get("trainingBspPercMin"), cfg.get("trainingBspPercMax"),
               "BoatSpeed outside of " + bspRange);
    else if (t.hasNumeric("VMG") && cfg.get("trainingVmgMin"))
      filterBy("VMG", cfg.get("trainingVmgMin"), std::nullopt, "below " + cfg.text("trainingVmgMin") + " kt VMG");
    else if (t.hasNumeric("BoatSpeed") && cfg.get("trainingBspMin"))
      filterBy("BoatSpeed", cfg.get("trainingBspMin"), std::nullopt,
               "below " + cfg.text("trainingBspMin") + " kt BoatSpeed");
    else if (t.hasNumeric("SOG") && cfg.get("trainingBspMin"))
      filterBy("SOG", cfg.get("trainingBspMin"), std::nullopt, "below " + cfg.text("trainingBspMin") + " kt SOG");
  }
  if (remaining() > 0 && t.hasNumeric("TWA_Abs")) {
    const Opt tuMin = cfg.training("trainingUpwindMinTWA", "upwindMinTWA");
    const Opt tuMax = cfg.training("trainingUpwindMaxTWA", "upwindMaxTWA");
    const Opt trMin = cfg.training("trainingReachMinTWA", "reachMinTWA");
    const Opt trMax = cfg.training("trainingReachMaxTWA", "reachMaxTWA");
    const Opt tdMin = cfg.training("trainingDownwindMinTWA", "downwindMinTWA");
    const Opt tdMax = cfg.training("trainingDownwindMaxTWA", "downwindMaxTWA");
    const auto num = [](double v) { return fmt::format("{}", v); };
    struct Band {
      Opt lo, hi;
      bool strict;
    };
    std::vector<Band> bands;
    std::vector<std::string> texts;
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
    if (!bands.empty()) {
      const NumericData& a = t.num("TWA_Abs");
      const double before = static_cast<double>(remaining());
      double last = kNaN;
      for (std::size_t i = 0; i < n; ++i) {
        if (!keep[i]) continue;
        if (!std::isnan(a[i])) last = a[i];
        bool in = false;
        for (const Band& b : bands) {
          if (std::isnan(last)) break;
          const bool loOk = !b.lo || (b.strict ? last > *b.lo : last >= *b.lo);
          const bool hiOk = !b.hi || (b.strict ? last < *b.hi : last <= *b.hi);
          in = in || (loOk && hiOk);
        }
        if (!in) keep[i] = 0;
      }
      std::string joined;
      for (const auto& s : texts) joined += (joined.empty() ? "" : ", ") + s;
      message(fmt::format("Training segment detection: filtered {:.1f} percent of records (TWA {})",
                          before > 0 ? (before - static_cast<double>(remaining())) / before * 100 : 0.0, joined));
    }
  }
  std::vector<Race> training;
  {
    const std::vector<Nanos> rows = rowsWhere(idx, keep);
    Nanos minChunk = 120 * kSec, minSegment = 600 * kSec;
    if (!rows.empty() && rows.back() > rows.front()) {
      const Nanos span = static_cast<Nanos>(0.8 * static_cast<double>(rows.back() - rows.front()));
      minChunk = std::min(minChunk, span);
      minSegment = std::min(minSegment, span);
    }
    const auto chunks = geo::getChunkRanges(rows, 60 * kSec, minChunk);
    for (const TimeRange& r : geo::groupChunkRanges(chunks, 600 * kSec, minSegment)) {
      message(fmt::format("Detected training segment from {} to {}", trainingStamp(r.start), trainingStamp(r.end)));
      training.push_back({r.start, Json{{"raceDuration", nanosToSeconds(r.end - r.start)}, {"raceType", "Training"}},
                          nanosToSeconds(r.end - r.start)});
    }
  }

  // 24. The record, united with the parsed one (without its race ends).
  for (Race& r : races)
    if (r.duration) r.entry["raceDuration"] = *r.duration;
  for (Race& r : training) races.push_back(std::move(r));
  std::stable_sort(races.begin(), races.end(), [](const Race& a, const Race& b) { return a.time < b.time; });
  Json own = Json::object();
  own["races"] = Json::array();
  for (const Race& r : races) {
    Json entry = timed(r.time, r.entry);
    // Keep time, raceType, raceDuration first, then the line ends.
    Json ordered = Json::object();
    ordered["time"] = entry["time"];
    ordered["raceType"] = entry["raceType"];
    if (entry.contains("raceDuration")) ordered["raceDuration"] = entry["raceDuration"];
    for (auto it = entry.begin(); it != entry.end(); ++it)
      if (!ordered.contains(it.key())) ordered[it.key()] = *it;
    own["races"].push_back(std::move(ordered));
  }
  own["events"] = Json::array();
  for (const Event& e : maneuvers) own["events"].push_back(timed(e.time, e.entry));
  own["legs"] = Json::array();
  for (const Event& e : legs) own["legs"].push_back(timed(e.time, e.entry));
  own["config"] = cfg.map;
  Json parsedWithoutEnds = parsed;
  Json& pe = parsedWithoutEnds["events"];
  pe.erase(std::remove_if(pe.begin(), pe.end(),
                          [](const Json& e) { return e.value("eventType", std::string()) == "RaceEnd"; }),
           pe.end());
  RaceInfo result = unionRaceInfo(parsedWithoutEnds, own, true, true);

  // 25. Race durations from a course that ends at a finish line.
  Json& rs = result["races"];
  for (std::size_t i = 0; i < rs.size(); ++i) {
    try {
      Json& race = rs[i];
      if (!race.contains("course") || !race["course"].is_object()) continue;
      const Json& elements = race["course"].value("elements", Json::array());
      if (!elements.is_array() || elements.empty() || elements.back().value("type", std::string()) != "FinishLine")
        continue;
      const Nanos start = raceInfoTime(race["time"]);
      course::CourseRequest request;
      request.startTime = start;
      request.minTime = start - 60 * kSec;
      if (i + 1 < rs.size()) request.maxTime = raceInfoTime(rs[i + 1]["time"]);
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
      if (resp.elements.size() < elements.size() || !resp.elements.back().lastBoatTime) continue;
      const Nanos finish = *resp.elements.back().lastBoatTime;
      const double d = nanosToSeconds(finish - start);
      if (!race.contains("raceDuration") || !race["raceDuration"].is_number() ||
          race["raceDuration"].get<double>() > d) {
        race["raceDuration"] = d;
        message(fmt::format("Set duration of race at {} - {} from course", formatRaceInfoTime(start),
                            formatRaceInfoTime(finish)));
      }
    } catch (...) {
      // A course that cannot be followed leaves the race as it is.
    }
  }
  return result;
}

}  // namespace wakelore
