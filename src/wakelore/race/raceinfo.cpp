/*
 * Turns race records into a consistent form and then merges, clips and shifts them, with times
 * compared as whole microseconds rather than as text. A file enters through readJson, which checks
 * it against a schema and hands it to sanitizeRaceInfo. unionRaceInfo ends in that same function,
 * and so do both gun functions, which build a list of additions and unite it with their input.
 * clipRaceInfo and timeShiftRaceInfo do not sanitise, so they neither reorder entries nor merge
 * races. SailChangeContext stands apart: it carries the sails that are up from call to call, so
 * its calls must come in time order.
 */
#include "wakelore/race/raceinfo.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <unordered_map>

// Must stand before the valijson includes: it makes the library report a malformed schema by
// throwing, which the catch in firstSchemaFailure relies on.
#define VALIJSON_USE_EXCEPTIONS 1
#include <valijson/adapters/nlohmann_json_adapter.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validation_results.hpp>
#include <valijson/validator.hpp>

#include "wakelore/core/errors.h"
#include "wakelore/core/messages.h"
#include "wakelore/core/numfmt.h"
#include "wakelore/core/time.h"
#include "wakelore/input/handles.h"

namespace wakelore {

namespace {

constexpr RaceMicros kMicrosPerSecond = 1'000'000;
// Races whose guns lie less than this apart are one race.
constexpr RaceMicros kRaceMergeWindow = 10 * kMicrosPerSecond;
// A gun and a race less than this apart belong together.
constexpr RaceMicros kGunRaceWindow = 30 * kMicrosPerSecond;

// Shared null that member() returns by reference for an absent member, so callers can test the
// result without a separate case for absence.
const Json kNull = nullptr;

// Rounds up by flooring the negated value: 1500 by 1000 gives -floorDiv(-1500, 1000) = -(-2) = 2.
RaceMicros ceilDiv(Nanos a, Nanos b) { return -floorDiv(-a, b); }

// Seconds to microseconds, saturating far outside any meaningful span.
RaceMicros secondsToMicros(double seconds) {
  // Below the 64-bit maximum of about 9.22e18, so the casts and llround stay in range. Two such
  // values can still overflow when added, which is why sums go through addSaturating.
  constexpr double kLimit = 4e18;
  const double us = seconds * 1e6;
  // NaN compares false with both limits and would reach llround, so it is caught first and counts
  // as no time at all.
  if (std::isnan(us)) return 0;
  if (us >= kLimit) return static_cast<RaceMicros>(kLimit);
  if (us <= -kLimit) return -static_cast<RaceMicros>(kLimit);
  return static_cast<RaceMicros>(std::llround(us));
}

// Overflow needs two operands of the same sign, so the sign of b alone tells which end of the
// range was passed.
RaceMicros addSaturating(RaceMicros a, RaceMicros b) {
  RaceMicros r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<RaceMicros>::max() : std::numeric_limits<RaceMicros>::min();
  return r;
}

// The time member of an entry, or nullptr when absent or null.
const Json* timeOf(const Json& entry) {
  if (!entry.is_object()) return nullptr;
  auto it = entry.find("time");
  if (it == entry.end() || it->is_null()) return nullptr;
  return &*it;
}

// Also used purely as a check by validateTime, which drops the result and depends on the throw.
RaceMicros timeValueMicros(const Json& value) {
  if (!value.is_string()) throw WakeloreError("Unsupported input format: " + dumpJson(value));
  const auto& text = value.get_ref<const std::string&>();
  auto t = parseRaceInfoTimeMicros(text);
  if (!t) throw WakeloreError("Invalid time '" + text + "': expected the form 2021-06-12T13:05:00.000000Z");
  return *t;
}

void requireMap(const Json& entry) {
  if (!entry.is_object()) throw WakeloreError("Race information entry is not a map: " + dumpJson(entry));
}

// The instant of an entry's time; fails when the entry has none.
RaceMicros entryMicros(const Json& entry) {
  requireMap(entry);
  const Json* t = timeOf(entry);
  if (!t) throw WakeloreError("Missing time in item");
  return timeValueMicros(*t);
}

// Absent and null look the same to the caller. The reference points into the record or to kNull,
// so it must not be used after the record changes or goes away.
const Json& member(const Json& record, const char* name) {
  if (!record.is_object()) return kNull;
  auto it = record.find(name);
  return it == record.end() ? kNull : *it;
}

// A list member: absent and null count as empty.
const Json& listMember(const Json& record, const char* name) {
  static const Json kEmpty = Json::array();
  const Json& v = member(record, name);
  if (v.is_null()) return kEmpty;
  if (!v.is_array()) throw WakeloreError(std::string("Race information member '") + name + "' is not a list");
  return v;
}

// A value that is not text counts as empty, so comparing it with a type or mark name simply fails
// instead of throwing.
std::string textMember(const Json& entry, const char* name) {
  const Json& v = member(entry, name);
  return v.is_string() ? v.get<std::string>() : std::string();
}

bool isTraining(const Json& race) { return textMember(race, "raceType") == "Training"; }

// Builds the text that freeze compares. Members are sorted by name, so their order in the map does
// not matter, while list order does. The comma after the last item is harmless because the text is
// compared and not parsed: {"b":1.0,"a":2} becomes {"a":2,"b":1,}.
void appendCanonical(std::string& out, const Json& value, int depth) {
  if (depth > kMaxJsonDepth * 4) throw WakeloreError("Race information nested too deeply");
  switch (value.type()) {
    case Json::value_t::object: {
      std::vector<std::pair<const std::string*, const Json*>> items;
      for (auto it = value.begin(); it != value.end(); ++it) items.emplace_back(&it.key(), &it.value());
      std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
      out += '{';
      for (const auto& [k, v] : items) {
        appendJsonString(out, *k);
        out += ':';
        appendCanonical(out, *v, depth + 1);
        out += ',';
      }
      out += '}';
      break;
    }
    case Json::value_t::array:
      out += '[';
      for (const auto& v : value) {
        appendCanonical(out, v, depth + 1);
        out += ',';
      }
      out += ']';
      break;
    case Json::value_t::number_float: {
      // Whole numbers compare equal to integers of the same value.
      const double d = value.get<double>();
      // The bound keeps the cast within long long. 3.0 is written as 3 and -0.0 as 0, the same
      // text the integers give; 1.5 goes to appendShortest.
      if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2e18) {
        out += std::to_string(static_cast<long long>(d));
      } else {
        appendShortest(out, d);
      }
      break;
    }
    default:
      appendJson(out, value);
      break;
  }
}

}  // namespace

// ---------------------------------------------------------------- time text

std::optional<RaceMicros> parseRaceInfoTimeMicros(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS.f..fZ with one to six fraction digits
  if (s.size() < 22 || s.size() > 27) return std::nullopt;
  // Takes plain digits only, so signs and blanks are refused. At most six digits are read at once,
  // which fits an int. The caller must have checked that the positions exist, as the length test
  // above does.
  const auto digits = [&](std::size_t pos, std::size_t n, int& out) {
    out = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int year, month, day, hour, minute, second;
  if (!digits(0, 4, year) || s[4] != '-' || !digits(5, 2, month) || s[7] != '-' || !digits(8, 2, day) ||
      s[10] != 'T' || !digits(11, 2, hour) || s[13] != ':' || !digits(14, 2, minute) || s[16] != ':' ||
      !digits(17, 2, second) || s[19] != '.' || s.back() != 'Z')
    return std::nullopt;
  // Twenty characters come before the fraction and one Z after it. A text of 22 characters ending
  // in ".5Z" has one fraction digit, and the loop below scales 5 to 500000 microseconds.
  const std::size_t fracDigits = s.size() - 21;
  int frac;
  if (!digits(20, fracDigits, frac)) return std::nullopt;
  for (std::size_t i = fracDigits; i < 6; ++i) frac *= 10;
  using namespace std::chrono;
  const year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                           std::chrono::day{static_cast<unsigned>(day)}};
  // ok() refuses dates such as 30 February. Year 0 is a valid chrono year and needs its own test;
  // a leap second written as 60 is refused.
  if (year < 1 || !ymd.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  const RaceMicros days = sys_days{ymd}.time_since_epoch().count();
  // days is 64 bits wide, which carries the whole sum into 64 bits. Year 9999 comes to roughly
  // 2.5e17 microseconds, far from overflow.
  return ((days * 86400 + hour * 3600 + minute * 60 + second) * kMicrosPerSecond) + frac;
}

std::string formatRaceInfoTimeMicros(RaceMicros t) {
  using namespace std::chrono;
  const RaceMicros perDay = 86400 * kMicrosPerSecond;
  // Floor division keeps the rest of the day non-negative before 1970: t = -1 gives day -1 and
  // rest 86399999999, written as 1969-12-31T23:59:59.999999Z. Plain division would give day 0 and
  // a negative clock time.
  const RaceMicros dayCount = floorDiv(t, perDay);
  const RaceMicros rest = t - dayCount * perDay;
  const year_month_day ymd{sys_days{days{dayCount}}};
  const int y = static_cast<int>(ymd.year());
  if (y < 1 || y > 9999) throw WakeloreError("Race information time outside the years 1 to 9999");
  const long long secs = rest / kMicrosPerSecond;
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02lld:%02lld:%02lld.%06lldZ", y, static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()), secs / 3600, (secs / 60) % 60, secs % 60,
                static_cast<long long>(rest % kMicrosPerSecond));
  return buf;
}

void appendRaceInfoTime(std::string& out, Nanos t) {
  // Every instant but the missing one lies in the years 1 to 9999, where
  // both write the same text; this one is written once per event.
  if (t == kNaT) {
    out += formatRaceInfoTimeMicros(floorDiv(t, 1000));
    return;
  }
  char text[kIsoMicrosMaxChars];
  out.append(text, writeIsoMicros(text, t));
}

std::string formatRaceInfoTime(Nanos t) {
  std::string out;
  appendRaceInfoTime(out, t);
  return out;
}

Nanos raceInfoTime(const Json& value) {
  const RaceMicros us = timeValueMicros(value);
  // The largest count of microseconds that can be multiplied by 1000 without overflow, which
  // reaches to the year 2262. A text for the year 3000 parses correctly but is refused here.
  constexpr RaceMicros kLimit = std::numeric_limits<Nanos>::max() / 1000;
  if (us > kLimit || us < -kLimit)
    throw WakeloreError("Race information time " + value.get<std::string>() + " is outside the supported range");
  return us * 1000;
}

// ---------------------------------------------------------------- values and lists

Json valueToJson(double value) { return std::isnan(value) ? Json(nullptr) : Json(value); }

std::string freeze(const Json& value) {
  std::string out;
  appendCanonical(out, value, 0);
  return out;
}

// Duplicates are removed before sorting, so "first" means first in the given order. Sorting needs
// a valid time in every entry and throws when one is missing, so lists whose times are optional
// must be passed with sort off.
Json prepareItems(Json items, bool sort, bool unique) {
  if (items.is_null()) return Json::array();
  if (!items.is_array()) throw WakeloreError("Race information list expected, got " + dumpJson(items));
  Json out = Json::array();
  if (unique) {
    // The kept items by the hash of their canonical text, compared in full
    // only when hashes meet: holding every item's text would cost more than
    // the items of a long log themselves.
    std::unordered_multimap<std::size_t, std::size_t> kept;
    kept.reserve(items.size());
    for (auto& e : items) {
      const std::string text = freeze(e);
      const std::size_t hash = std::hash<std::string>{}(text);
      const auto [first, last] = kept.equal_range(hash);
      if (std::any_of(first, last, [&](const auto& k) { return freeze(out[k.second]) == text; })) continue;
      // Stores the position the entry is about to take in out, so this must come before the
      // push_back. The position serves to freeze the kept entry again when a later hash matches.
      kept.emplace(hash, out.size());
      out.push_back(std::move(e));
    }
  } else {
    out = std::move(items);
  }
  if (sort) {
    // By instant, not by text: texts with fewer fraction digits do not sort as text.
    std::vector<std::pair<RaceMicros, std::size_t>> keys;
    keys.reserve(out.size());
    for (std::size_t i = 0; i < out.size(); ++i) keys.emplace_back(entryMicros(out[i]), i);
    // Sorting times paired with positions parses each text once instead of at every comparison.
    // Each position occurs once, so no entry is moved from twice below.
    std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    Json sorted = Json::array();
    for (const auto& [t, i] : keys) sorted.push_back(std::move(out[i]));
    out = std::move(sorted);
  }
  return out;
}

// A time that is present must be valid even when it is not required; timeRequired only decides
// whether an entry may lack one.
Json validateTime(Json items, bool timeRequired) {
  for (const auto& e : items) {
    requireMap(e);
    if (const Json* t = timeOf(e)) {
      timeValueMicros(*t);
    } else if (timeRequired) {
      throw WakeloreError("Missing time in item");
    }
  }
  return items;
}

// ---------------------------------------------------------------- races

Json unionRacesBi(const Json& first, const Json& second) {
  if (first.is_null()) return second;
  if (second.is_null()) return first;
  requireMap(first);
  requireMap(second);
  Json merged = first;
  // A null in the second race does not erase what the first one knows; members only the first has
  // are kept.
  for (auto it = second.begin(); it != second.end(); ++it)
    if (!it->is_null()) merged[it.key()] = *it;
  const Json& type = member(merged, "raceType");
  const Json& duration = member(merged, "raceDuration");
  const bool isRace = type.is_string() && type.get_ref<const std::string&>() == "Race";
  // A missing duration counts as 300 and one that is not a number as NaN; neither is below 300, so
  // the type stays "Race". A duration of 240 turns it into "PracticeStart". Type and duration are
  // reduced to plain values before the assignment below, because both references point into
  // merged.
  const double seconds = duration.is_number() ? duration.get<double>() : (duration.is_null() ? 300.0 : kNaN);
  if (isRace && seconds < 300) merged["raceType"] = "PracticeStart";
  return merged;
}

Json unionRaces(const Json& races) {
  if (!races.is_array() || races.empty()) throw WakeloreError("No races to merge");
  if (races.size() == 1) return races[0];
  Json merged = races[0];
  for (std::size_t i = 1; i < races.size(); ++i) merged = unionRacesBi(merged, races[i]);
  return merged;
}

// Places races one by one, folding those already placed close by into the new one. The new race is
// merged last and has a time, so the result sits at its gun, and placed races stay at least 10 s
// apart. Guns at 0, 8 and 16 s, in that order, end as one race at 16 s: 0 joins 8, and that joins
// 16.
Json sanitizeRaces(const Json& races) {
  if (!races.is_array()) throw WakeloreError("Race information member 'races' is not a list");
  // Placed races keyed by (gun time, order placed): a range query finds the close ones.
  std::map<std::pair<RaceMicros, std::size_t>, Json> placed;
  std::size_t sequence = 0;
  for (const auto& race : races) {
    const RaceMicros t = entryMicros(race);
    // The range holds guns strictly less than 10 s away: it starts one microsecond after t - 10 s
    // and stops before t + 10 s. Order number 0 is the smallest, so it takes in or leaves out all
    // races at a boundary time together.
    auto lo = placed.lower_bound({addSaturating(t, -kRaceMergeWindow + 1), 0});
    auto hi = placed.lower_bound({addSaturating(t, kRaceMergeWindow), 0});
    std::vector<std::pair<std::size_t, Json>> close;
    for (auto it = lo; it != hi; ++it) close.emplace_back(it->first.second, std::move(it->second));
    placed.erase(lo, hi);
    // The map yields the close races by gun time. Merging needs the order of placement, since
    // later races override earlier ones.
    std::sort(close.begin(), close.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    Json group = Json::array();
    for (auto& [seq, r] : close) group.push_back(std::move(r));
    group.push_back(race);
    Json merged = unionRaces(group);
    // The key is worked out before emplace moves the race, as std::move alone does not empty it.
    placed.emplace(std::make_pair(entryMicros(merged), sequence++), std::move(merged));
  }
  // Ordered by time; races at the same time keep the order they were placed in.
  Json out = Json::array();
  for (auto& [key, race] : placed) out.push_back(std::move(race));
  return out;
}

// ---------------------------------------------------------------- records

RaceInfo sanitizeRaceInfo(Json value, bool sort, bool unique) {
  // Anything but a map, null included, becomes an empty record, which comes out with four empty
  // lists and a null config.
  if (!value.is_object()) value = Json::object();
  // The member's value, moved out of the record (null when absent).
  auto take = [&value](const char* name) {
    auto it = value.find(name);
    return it == value.end() ? Json() : std::move(*it);
  };
  RaceInfo out = objectWithRoom(5);
  auto races = value.find("races");
  // Races are merged and ordered by time whatever sort and unique say.
  out["races"] = sanitizeRaces(races == value.end() ? Json::array() : *races);
  out["events"] = validateTime(prepareItems(take("events"), sort, unique), true);
  out["legs"] = validateTime(prepareItems(take("legs"), sort, unique), true);
  out["config"] = take("config");
  // A mark may lack a time, so marks are never sorted, which would throw, and keep their given
  // order.
  out["marks"] = validateTime(prepareItems(take("marks"), false, unique), false);
  return out;
}

// Sanitising both inputs first guarantees that the lists exist before they are joined; sorting and
// removal of duplicates wait for the joined record. The first record's entries come first, so the
// second wins where close races merge, while of identical entries the first record's copy stays.
RaceInfo unionRaceInfo(Json first, Json second, bool sort, bool unique) {
  RaceInfo a = sanitizeRaceInfo(std::move(first), false, false);
  RaceInfo b = sanitizeRaceInfo(std::move(second), false, false);
  const auto nonEmpty = [](const Json& c) { return !c.is_null() && !((c.is_object() || c.is_array()) && c.empty()); };
  Json config = nullptr;
  if (nonEmpty(a["config"]) || nonEmpty(b["config"])) {
    // Merged one level deep: a member of the second config replaces the first's as a whole. If
    // both are null or empty the result is null.
    config = a["config"].is_object() ? a["config"] : Json::object();
    if (b["config"].is_object())
      for (auto it = b["config"].begin(); it != b["config"].end(); ++it) config[it.key()] = *it;
  }
  Json combined = objectWithRoom(5);
  for (const char* name : {"races", "events", "legs", "marks"}) {
    Json list = std::move(a[name]);
    for (auto& e : b[name]) list.push_back(std::move(e));
    combined[name] = std::move(list);
  }
  combined["config"] = std::move(config);
  return sanitizeRaceInfo(std::move(combined), sort, unique);
}

// ---------------------------------------------------------------- clipping and shifting

Json clipEvent(const Json& entry, std::optional<Nanos> start, std::optional<Nanos> end) {
  const Json* time = timeOf(entry);
  // Entries without a time cannot be placed and pass unclipped, as marks without a time do.
  if (!time) return entry;
  RaceMicros s = timeValueMicros(*time);
  // Bounds in whole microseconds: an instant is before `start` exactly when it is
  // before the next whole microsecond, after `end` when after the previous one.
  const std::optional<RaceMicros> lo = start ? std::optional<RaceMicros>(ceilDiv(*start, 1000)) : std::nullopt;
  const std::optional<RaceMicros> hi = end ? std::optional<RaceMicros>(floorDiv(*end, 1000)) : std::nullopt;
  const Json& duration = member(entry, "duration");
  // Entries with a positive duration are cut as spans and kept if they so much as touch the
  // window: one at 100 s lasting 50 s, clipped to 120..140 s, becomes 120 s lasting 20 s. Only
  // "duration" counts. A race carrying just "raceDuration" is treated as an instant at its gun and
  // keeps its length.
  if (duration.is_number() && duration.get<double>() > 0) {
    RaceMicros e = addSaturating(s, secondsToMicros(duration.get<double>()));
    if (lo && s < *lo) {
      if (*lo > e) return nullptr;
      s = *lo;
    }
    // Tested after the start has moved, so s is already the clipped start. A window end before it
    // leaves nothing.
    if (hi && *hi < e) {
      if (*hi < s) return nullptr;
      e = *hi;
    }
    Json copy = entry;
    copy["time"] = formatRaceInfoTimeMicros(s);
    copy["duration"] = static_cast<double>(e - s) / 1e6;
    return copy;
  }
  // Both bounds are inclusive: an instant exactly on either one stays.
  if ((lo && s < *lo) || (hi && s > *hi)) return nullptr;
  return entry;
}

RaceInfo clipRaceInfo(const Json& raceInfo, std::optional<Nanos> start, std::optional<Nanos> end) {
  RaceInfo out = Json::object();
  const auto clipList = [&](const char* name) {
    Json list = Json::array();
    for (const auto& e : listMember(raceInfo, name)) {
      Json clipped = clipEvent(e, start, end);
      if (!clipped.is_null()) list.push_back(std::move(clipped));
    }
    return list;
  };
  out["races"] = clipList("races");
  out["events"] = clipList("events");
  out["legs"] = clipList("legs");
  out["config"] = member(raceInfo, "config");
  out["marks"] = clipList("marks");
  return out;
}

Json& timeShiftRaceInfo(Json& raceInfo, double seconds) {
  if (!raceInfo.is_object()) return raceInfo;
  // Converted once, so all entries move by the same whole number of microseconds and their
  // distances are kept, short of saturation.
  const RaceMicros shift = secondsToMicros(seconds);
  for (const char* name : {"races", "events", "legs"}) {
    auto it = raceInfo.find(name);
    if (it == raceInfo.end() || !it->is_array()) continue;
    for (auto& e : *it) {
      const Json* t = timeOf(e);
      if (!t) continue;
      e["time"] = formatRaceInfoTimeMicros(addSaturating(timeValueMicros(*t), shift));
    }
  }
  return raceInfo;
}

// ---------------------------------------------------------------- guns and races

RaceInfo makeGunEventsFromRaces(const RaceInfo& raceInfo) {
  // Only guns already in the record are collected; guns made below are not added, so one new gun
  // does not stop a nearby race from getting its own.
  std::vector<RaceMicros> guns;
  for (const auto& e : listMember(raceInfo, "events"))
    if (textMember(e, "eventType") == "Gun") guns.push_back(entryMicros(e));
  Json added = Json::array();
  for (const auto& race : listMember(raceInfo, "races")) {
    if (isTraining(race)) continue;
    const RaceMicros t = entryMicros(race);
    const bool hasGun = std::any_of(guns.begin(), guns.end(), [&](RaceMicros g) {
      // Strictly less: a gun exactly 30 s from the race does not count as its gun.
      return std::llabs(g - t) < kGunRaceWindow;
    });
    if (hasGun) continue;
    Json gun = Json::object();
    // The text is copied as it stands, so the gun and its race share the same instant.
    gun["time"] = race["time"];
    gun["eventType"] = "Gun";
    added.push_back(std::move(gun));
  }
  return unionRaceInfo(raceInfo, Json{{"events", std::move(added)}});
}

RaceInfo makeRacesFromGunEvents(const RaceInfo& raceInfo) {
  // Pointers into raceInfo, valid because the record is not changed here. The guns are taken in
  // list order, so events must already be sorted by time for the durations below to be right.
  std::vector<const Json*> guns;
  for (const auto& e : listMember(raceInfo, "events"))
    if (textMember(e, "eventType") == "Gun") guns.push_back(&e);
  std::vector<RaceMicros> raceTimes;
  for (const auto& race : listMember(raceInfo, "races"))
    if (!isTraining(race)) raceTimes.push_back(entryMicros(race));
  const Json& marks = listMember(raceInfo, "marks");

  // The latest mark of this name laid or pinged at or before `t`.
  const auto latestMark = [&](const char* name, RaceMicros t) -> const Json* {
    const Json* best = nullptr;
    RaceMicros bestTime = 0;
    for (const auto& m : marks) {
      if (textMember(m, "name") != name) continue;
      const Json* mt = timeOf(m);
      if (!mt) continue;
      const RaceMicros when = timeValueMicros(*mt);
      // Marks laid after the gun are passed over, and of two with the same time the one listed
      // first stays.
      if (when > t || (best && when <= bestTime)) continue;
      best = &m;
      bestTime = when;
    }
    return best;
  };

  Json added = Json::array();
  for (std::size_t pos = 0; pos < guns.size(); ++pos) {  // from the latest gun back
    const Json& gun = *guns[guns.size() - 1 - pos];
    const RaceMicros g = entryMicros(gun);
    if (std::any_of(raceTimes.begin(), raceTimes.end(), [&](RaceMicros r) { return std::llabs(r - g) < kGunRaceWindow; }))
      continue;
    Json race = Json::object();
    race["time"] = gun["time"];
    race["raceType"] = "Race";
    // The last gun has no successor, so its race gets no duration and stays a "Race". Otherwise
    // the length is the gap to the following gun less 300 s, at least 60: guns 1200 s apart give
    // 900 and a "Race", 720 s give 420 and a "PracticeStart", and 240 s give -60, raised to 60.
    // The following gun counts even if it already has a race.
    if (pos > 0) {
      const RaceMicros next = entryMicros(*guns[guns.size() - pos]);
      const double seconds = std::max(static_cast<double>(next - g) / 1e6 - 300.0, 60.0);
      race["raceDuration"] = seconds;
      if (seconds < 600) race["raceType"] = "PracticeStart";
    }
    // The RC mark gives the starboard end of the line and Pin the port end. Without a matching
    // mark the members are left out; a mark that lacks a coordinate gives null.
    if (const Json* rc = latestMark("RC", g)) {
      race["Stbdlat"] = member(*rc, "lat");
      race["Stbdlon"] = member(*rc, "lon");
    }
    if (const Json* pin = latestMark("Pin", g)) {
      race["Portlat"] = member(*pin, "lat");
      race["Portlon"] = member(*pin, "lon");
    }
    added.push_back(std::move(race));
  }
  return unionRaceInfo(raceInfo, Json{{"races", std::move(added)}});
}

// ---------------------------------------------------------------- sail changes

const std::string* SailChangeContext::upName(const std::string& type) const {
  // The pointer leads into lastByType and is valid only until a sail is added or removed; null
  // means no sail of this type is up.
  for (const auto& [t, name] : lastByType)
    if (t == type) return &name;
  return nullptr;
}

namespace {
Json sailsJson(const std::vector<SailChangeContext::Sail>& sails) {
  Json list = Json::array();
  for (const auto& s : sails) list.push_back(Json{{"type", s.type}, {"name", s.name}});
  return list;
}
}  // namespace

// Compares the list with the sails that are up and records only the difference. With Main A and
// Jib J1 up, a complete list of Main A and Jib J2 gives J1 down and J2 up. Without isCompleteList,
// types that are not listed stay up. The result is false when sails only came down.
bool SailChangeContext::sailsUp(Nanos time, const std::vector<Sail>& sails, bool userEntry, bool isCompleteList,
                                std::optional<std::string> comment) {
  std::vector<Sail> goingDown;
  std::vector<Sail> goingUp;
  if (isCompleteList) {
    for (const auto& up : lastByType) {
      const bool listed = std::any_of(sails.begin(), sails.end(), [&](const Sail& s) { return s.type == up.first; });
      if (!listed) goingDown.push_back({up.first, up.second});
    }
  }
  for (const auto& sail : sails) {
    const std::string* current = upName(sail.type);
    if (!current) {
      goingUp.push_back(sail);
    } else if (*current != sail.name) {
      goingDown.push_back({sail.type, *current});
      goingUp.push_back(sail);
    }
  }
  // Goes before the "SailsUp" event so that a swap reads down, then up; both carry the same time,
  // and a stable sort keeps that order. It also clears the replaced types from lastByType.
  sailsDown(time, goingDown, isCompleteList);
  if (goingUp.empty()) return false;
  Json event = Json::object();
  event["time"] = formatRaceInfoTime(time);
  event["eventType"] = "SailsUp";
  event["sails"] = sailsJson(goingUp);
  event["userEntry"] = userEntry;
  event["comment"] = comment ? Json(*comment) : Json(nullptr);
  events.push_back(std::move(event));
  for (const auto& sail : goingUp) {
    // Replaced types have just been erased, so a match here means the list names one type twice;
    // the last name stays.
    auto it = std::find_if(lastByType.begin(), lastByType.end(), [&](const auto& p) { return p.first == sail.type; });
    if (it != lastByType.end()) {
      it->second = sail.name;
    } else {
      lastByType.emplace_back(sail.type, sail.name);
    }
  }
  return true;
}

void SailChangeContext::sailsDown(Nanos time, const std::vector<Sail>& sails, bool userEntry) {
  // sailsUp calls this even when nothing comes down, so an empty list must not leave an event.
  if (sails.empty()) return;
  Json event = Json::object();
  event["time"] = formatRaceInfoTime(time);
  event["eventType"] = "SailsDown";
  event["sails"] = sailsJson(sails);
  event["userEntry"] = userEntry;
  events.push_back(std::move(event));
  for (const auto& sail : sails)
    std::erase_if(lastByType, [&](const auto& p) { return p.first == sail.type; });
}

bool SailChangeContext::sailUp(Nanos time, const std::string& name, const std::string& type, bool userEntry) {
  // The parameters run name, type but Sail holds type, name. Both are strings, so a mix-up would
  // compile unnoticed.
  return sailsUp(time, {Sail{type, name}}, userEntry);
}

void SailChangeContext::sailDown(Nanos time, const std::string& name, const std::string& type, bool userEntry) {
  sailsDown(time, {Sail{type, name}}, userEntry);
}

void SailChangeContext::allSailsDown(Nanos time) {
  // Copied first because sailsDown erases from lastByType while it works. All sails go into a
  // single event, and none is made when nothing is up.
  std::vector<Sail> up;
  for (const auto& [type, name] : lastByType) up.push_back({type, name});
  sailsDown(time, up, false);
}

// ---------------------------------------------------------------- race-info files

std::string raceInfoSchemaPath() {
  // A variable that is set but empty counts as not set.
  if (const char* env = std::getenv("RACEINFO_SCHEMA_FILE"); env && *env) return env;
  namespace fs = std::filesystem;
  // The error code keeps the file-system calls from throwing. If the link cannot be read, exeDir
  // is empty and the name is looked up in the working directory.
  std::error_code ec;
  const fs::path exeDir = fs::read_symlink("/proc/self/exe", ec).parent_path();
  const fs::path beside = exeDir / "raceinfo.schema";
  // Test programs live one folder below the program they are built with.
  const fs::path above = exeDir.parent_path() / "raceinfo.schema";
  if (!fs::exists(beside, ec) && fs::exists(above, ec)) return above.string();
  // Also returned when neither file exists, so the error in readJson names the expected place.
  return beside.string();
}

namespace {

// The path of the first value that fails the schema: member names and list
// positions joined by "."; empty for the root.
std::optional<std::string> firstSchemaFailure(const nlohmann::json& schemaDoc, const nlohmann::json& doc,
                                              const std::string& schemaPath) {
  valijson::Schema schema;
  valijson::SchemaParser parser(valijson::SchemaParser::kDraft7);
  try {
    valijson::adapters::NlohmannJsonAdapter schemaAdapter(schemaDoc);
    parser.populateSchema(schemaAdapter, schema);  // no fetcher: remote references are refused
  } catch (const std::exception& e) {
    rethrowIfOutOfMemory();
    throw WakeloreError("Invalid race-information schema " + schemaPath + ": " + e.what());
  }
  valijson::Validator validator;
  valijson::ValidationResults results;
  valijson::adapters::NlohmannJsonAdapter target(doc);
  if (validator.validate(schema, target, &results)) return std::nullopt;
  // The innermost failure is reported first; the enclosing ones follow it.
  valijson::ValidationResults::Error error;
  // An empty path still reports a failure; only nullopt means the document is valid.
  if (!results.popError(error)) return std::string();
  std::string path;
  for (const auto& step : error.context) {
    // Steps such as "<root>", "[events]", "[3]", "[time]" become "events.3.time".
    if (step == "<root>") continue;
    std::string_view s = step;
    if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
    if (!path.empty()) path += '.';
    path += s;
  }
  return path;
}

}  // namespace

RaceInfo readJson(FileHandle& handle, ParseContext* /*context*/) {
  const std::string schemaPath = raceInfoSchemaPath();
  std::ifstream schemaFile(schemaPath, std::ios::binary);
  // Without a schema nothing is read at all, though a document that fails it only earns a warning.
  // The error is not a FileFormatError, since the input file is not at fault.
  if (!schemaFile) throw WakeloreError("Cannot read the race-information schema " + schemaPath);
  std::stringstream schemaText;
  schemaText << schemaFile.rdbuf();
  nlohmann::json schemaDoc;
  try {
    schemaDoc = parseJsonInput<nlohmann::json>(schemaText.str());
  } catch (const std::exception& e) {
    rethrowIfOutOfMemory();
    throw WakeloreError("The race-information schema " + schemaPath + " is not JSON: " + excerpt(e.what()));
  }

  const std::string name = handle.getName().value_or(handle.path);
  const std::string content = handle.readAll();
  nlohmann::json doc;
  Json ordered;
  try {
    // Parsed twice on purpose: the valijson adapter works on nlohmann::json, which sorts members
    // by name, while the returned record is built from the ordered copy.
    doc = parseJsonInput<nlohmann::json>(content);
    ordered = parseJsonInput<Json>(content);  // keeps the members in file order
  } catch (const std::exception& e) {
    rethrowIfOutOfMemory();
    throw FileFormatError(name + ": not a JSON document: " + excerpt(e.what()));
  }
  if (auto failure = firstSchemaFailure(schemaDoc, doc, schemaPath))
    handle.context.addWarning("JSON Schema validation failed at path '" + excerpt(*failure) + "'");
  try {
    // Sorted by time but with duplicates kept. Errors raised here, such as a missing time, do not
    // name the file, so the handler below adds it.
    return sanitizeRaceInfo(ordered, true, false);
  } catch (const FileFormatError&) {
    throw;
  } catch (const WakeloreError& e) {
    throw FileFormatError(name + ": " + e.what());
  }
}

}  // namespace wakelore
