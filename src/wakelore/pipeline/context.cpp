/*
 * Derives columns, statistics and JSON from a ParseContext and joins two contexts into one. Ping
 * and countdown events become line-end and TimeToGun columns through the same kind of lookup: each
 * table row takes the latest event at or before it. Events without a usable type or time are
 * passed over and do not stop the run. statsForDf supplies the segment statistics that
 * appendSegments and replaceSegments store in the context and contextToJson reports.
 */
#include "wakelore/pipeline/context.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "wakelore/core/buildinfo.h"
#include "wakelore/core/errors.h"
#include "wakelore/core/messages.h"
#include "wakelore/core/numfmt.h"
#include "wakelore/core/tableops.h"
#include "wakelore/core/hygiene.h"
#include "wakelore/nav/heading.h"
#include "wakelore/nav/geo.h"

namespace wakelore {

namespace {

constexpr const char* kMissingPingInputs = "Missing boatLength/gpsOffset/heading to add pinged coordinates";

// Fixed-point text of a summary value; "nan" for a missing one.
std::string decimals(double v, int places) {
  if (std::isnan(v)) return "nan";
  return formatFloat(v, places, false);
}

// A time stamp in the race-info time text, or null when it has none.
Json stampText(Nanos t) {
  // A stamp that the formatter refuses is treated like a missing one, so a single odd time does
  // not cost the whole summary.
  if (t == kNaT) return nullptr;
  try {
    return formatRaceInfoTime(t);
  } catch (const WakeloreError&) {
    return nullptr;
  }
}

Json jsonOrNull(const std::optional<int>& v) { return v ? Json(*v) : Json(nullptr); }

// A sorted, duplicate-free list of texts, or null when there is none.
Json sortedSetOrNull(const Json& values) {
  if (!values.is_array() || values.empty()) return nullptr;
  // The set both sorts and removes repeats: ["TWS","SOG","TWS"] becomes ["SOG","TWS"]. Entries
  // that are not text are dropped.
  std::set<std::string> sorted;
  for (const auto& v : values)
    if (v.is_string()) sorted.insert(v.get<std::string>());
  Json out = Json::array();
  for (const auto& s : sorted) out.push_back(s);
  return out;
}

// The instant of a context event, or nothing when it has no readable time.
std::optional<Nanos> eventInstant(const Json& event) {
  if (!event.is_object()) return std::nullopt;
  auto it = event.find("time");
  if (it == event.end()) return std::nullopt;
  // An integer is taken as nanoseconds as it stands; any other form goes through the race-info
  // time reader, whose refusal means no time.
  if (it->is_number_integer()) return it->get<Nanos>();
  try {
    return raceInfoTime(*it);
  } catch (const WakeloreError&) {
    return std::nullopt;
  }
}

std::string eventType(const Json& event) {
  // An empty text matches none of the event types the callers look for, so a malformed event drops
  // out at their first test.
  if (!event.is_object()) return {};
  auto it = event.find("eventType");
  return it != event.end() && it->is_string() ? it->get<std::string>() : std::string();
}

double numberOr(const Json& event, const char* name, double fallback) {
  // A number given as text counts as absent and yields the fallback.
  auto it = event.find(name);
  return it != event.end() && it->is_number() ? it->get<double>() : fallback;
}

// The last known value at or before each of `stamps`, from pings (ascending)
// that carry one; NaN before the first.
NumericData carryForward(const Series& pings, std::span<const Nanos> stamps) {
  std::vector<Nanos> known;
  NumericData values;
  for (std::size_t i = 0; i < pings.size(); ++i) {
    // Pings without a value are dropped before the lookup; otherwise one of them would hide the
    // known value before it. Pings 5.0 at 10 and NaN at 20 give, for stamps 5, 15 and 25, the
    // values NaN, 5.0, 5.0.
    if (std::isnan(pings.values[i])) continue;
    known.push_back(pings.index[i]);
    values.push_back(pings.values[i]);
  }
  NumericData out(stamps.size(), kNaN);
  // A negative position marks a stamp before the first known ping.
  const auto positions = asofPositions(known, stamps);
  for (std::size_t i = 0; i < stamps.size(); ++i)
    if (positions[i] >= 0) out[i] = values[static_cast<std::size_t>(positions[i])];
  return out;
}

// One end of the start line. Each ping adds an entry to both series, with NaN for a coordinate it
// lacks, so the two are collected in step.
struct PingSide {
  Series lat;
  Series lon;
};

// Collects the pings by side, fills in positions if the pings carry none, then spreads them over
// the table's rows. An early return leaves the table as it was.
void addPingedLineEnds(LogTable& table, const ParseContext& ctx, const ParseOptions* options) {
  PingSide port, stbd;
  bool anyPing = false;
  bool anyLat = false, anyLon = false;
  for (const auto& event : ctx.events) {
    const std::string type = eventType(event);
    if (type != "PingPort" && type != "PingStbd") continue;
    const auto t = eventInstant(event);
    if (!t) continue;
    anyPing = true;
    PingSide& side = type == "PingPort" ? port : stbd;
    const double lat = numberOr(event, "lat", kNaN);
    const double lon = numberOr(event, "lon", kNaN);
    // These flags cover both sides together, not each ping or side by itself.
    anyLat = anyLat || !std::isnan(lat);
    anyLon = anyLon || !std::isnan(lon);
    side.lat.index.push_back(*t);
    side.lat.values.push_back(lat);
    side.lon.index.push_back(*t);
    side.lon.values.push_back(lon);
  }
  if (!anyPing) return;
  const std::optional<double> boatLength = options ? options->opt<double>("boatLength") : std::nullopt;
  const std::optional<double> gpsOffset = options ? options->opt<double>("gpsOffset") : std::nullopt;
  // Both lengths are required even when the pings bring their own positions; without them no
  // column is set and a message says so.
  if (!boatLength || !gpsOffset) {
    message(kMissingPingInputs);
    return;
  }
  for (PingSide* side : {&port, &stbd}) {
    geo::sanitizeDf(side->lat, true);
    geo::sanitizeDf(side->lon, true);
  }
  // As soon as a latitude and a longitude occur anywhere, the pings' own positions are used for
  // both sides, and those that lack one are skipped by carryForward.
  if (!(anyLat && anyLon)) {
    // Pings without positions: the bow's position at the moment of the ping.
    const auto heading = geo::getBestHeading(table);
    const NumericData* lat = table.numOrNull("Lat");
    const NumericData* lon = table.numOrNull("Lon");
    if (!heading || !lat || !lon) {
      message(kMissingPingInputs);
      return;
    }
    // Computed for the whole table first, since a ping's instant need not fall on a row.
    const auto bow = geo::getBowCoords(*lat, *lon, heading->values, *boatLength, *gpsOffset);
    for (PingSide* side : {&port, &stbd}) {
      // Only the values are replaced; the ping instants stay the index, so carryForward treats
      // both sources of positions alike.
      side->lat.values = geo::reindexAlign(SeriesView{table.index, bow.lat}, side->lat.index, LimitArea::Inside);
      side->lon.values = geo::reindexAlign(SeriesView{table.index, bow.lon}, side->lon.index, LimitArea::Inside);
    }
  }
  // A side without pings leaves whatever line end the table already has.
  if (!port.lat.index.empty()) {
    table.set("Portlat", carryForward(port.lat, table.index));
    table.set("Portlon", carryForward(port.lon, table.index));
  }
  if (!stbd.lat.index.empty()) {
    table.set("Stbdlat", carryForward(stbd.lat, table.index));
    table.set("Stbdlon", carryForward(stbd.lon, table.index));
  }
}

// Works in three steps: usable events become start times valid from an instant, equal instants are
// reduced to one, and each row counts down to the start time valid for it.
void addTimeToGun(LogTable& table, const ParseContext& ctx) {
  // `seconds` is the time left to the gun at `at`; a stop carries 0, which is not read.
  struct Countdown {
    Nanos at;
    bool sync;
    double seconds;
  };
  std::vector<Countdown> events;
  for (const auto& event : ctx.events) {
    const std::string type = eventType(event);
    if (type != "CountdownSync" && type != "CountdownDelete") continue;
    const auto t = eventInstant(event);
    if (!t) continue;
    const double seconds = type == "CountdownSync" ? numberOr(event, "seconds", kNaN) : 0.0;
    // A sync without a finite count gives no start time, so it is dropped and an earlier countdown
    // goes on.
    if (type == "CountdownSync" && !std::isfinite(seconds)) continue;
    events.push_back({*t, type == "CountdownSync", seconds});
  }
  if (events.empty()) return;
  // Stable, so events of the same instant keep their order in the context, which later decides
  // which one wins.
  std::stable_sort(events.begin(), events.end(), [](const Countdown& a, const Countdown& b) { return a.at < b.at; });

  // (instant, start time); no start time = no countdown running.
  std::vector<std::pair<Nanos, std::optional<Nanos>>> starts;
  for (const auto& e : events) {
    if (e.sync) {
      // A sync at 12:00:00 with 300 seconds left puts the gun at 12:05:00.
      starts.emplace_back(e.at, e.at + secondsToNanos(e.seconds));
      continue;
    }
    Nanos at = e.at;
    // A stop within a second of the gun: the count runs on for the minute after it.
    if (!starts.empty() && starts.back().second && std::llabs(*starts.back().second - at) < kNanosPerSecond)
      at = *starts.back().second + 60 * kNanosPerSecond;
    // A moved stop can land behind later entries, so the list has to be put in order again before
    // the lookup.
    starts.emplace_back(at, std::nullopt);
  }
  // Ascending instants, the last entry of equal instants winning.
  std::stable_sort(starts.begin(), starts.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Nanos> instants;
  std::vector<std::optional<Nanos>> values;
  for (const auto& [at, start] : starts) {
    // Overwriting the value leaves each instant in the list once, so the lookup cannot meet two
    // answers for it.
    if (!instants.empty() && instants.back() == at) {
      values.back() = start;
    } else {
      instants.push_back(at);
      values.push_back(start);
    }
  }
  NumericData timeToGun(table.rows(), kNaN);
  const auto positions = asofPositions(instants, table.index);
  for (std::size_t i = 0; i < table.rows(); ++i) {
    // Rows before the first event have no countdown and stay missing, as do rows after a stop.
    if (positions[i] < 0) continue;
    const auto& start = values[static_cast<std::size_t>(positions[i])];
    if (!start) continue;
    // Positive before the gun and negative after it: with the gun at 12:05:00, a row at 12:04:30
    // gets 30 and one at 12:05:20 gets -20.
    const double seconds = nanosToSeconds(*start - table.index[i]);
    // The limit is exclusive, so a row exactly 60 seconds after the gun is already missing. This
    // also ends a count that no stop event closes.
    if (seconds > -60) timeToGun[i] = seconds;
  }
  // Set once there is a usable event, even if no row gets a value.
  table.set("TimeToGun", std::move(timeToGun));
}

}  // namespace

void appendSegments(ParseContext& context, const std::vector<LogTable>& tables) {
  for (const auto& t : tables) context.segmentStats.push_back(statsForDf(t));
}

void replaceSegments(ParseContext& context, const std::vector<LogTable>& tables) {
  // Emptied first, or the segments described before would be listed beside the new ones.
  context.segmentStats = Json::array();
  appendSegments(context, tables);
}

// Hands the table back unchanged. Taking it by value lets a caller move it in and out.
LogTable augmentTableSingle(const ParseContext& /*context*/, LogTable table, const ParseOptions& /*options*/) {
  return table;
}

// The two steps read only the context's events for their input beyond the table, and write
// different columns. `options` may be null, in which case pings add no line ends.
void augmentTableConcatenated(const ParseContext& context, LogTable& table, const ParseOptions* options) {
  addPingedLineEnds(table, context, options);
  addTimeToGun(table, context);
}

RaceInfo augmentRaceInfo(const ParseContext& context, const RaceInfo& other) {
  return unionRaceInfo(other, context.raceInfo);
}

Json contextToJson(const ParseContext& context) {
  Json out = Json::object();
  out["gitCommitId"] = builtFromGit && *gitCommitId ? Json(gitCommitId) : Json(nullptr);
  out["gitCommitDate"] =
      builtFromGit && gitCommitDateUnix > 0 ? Json(formatRaceInfoTime(gitCommitDateUnix * kNanosPerSecond)) : Json(nullptr);
  out["parsedAt"] = formatRaceInfoTime(context.parseTimestamp);
  out["utcOffset"] = jsonOrNull(context.utcoffset);
  out["warnings"] = context.warnings;
  out["fileStats"] = context.fileStats;
  out["segmentStats"] = context.segmentStats;
  out["parseKwArgs"] = context.parseKwArgs.values;
  out["calculatedMetrics"] = context.calculatedMetrics;
  out["columnOrigins"] = context.columnOrigins;
  // The object keyed by source becomes a list whose records name their source:
  // {"A":{"metrics":["TWS","SOG"]}} turns into one record with source "A", metrics ["SOG","TWS"]
  // and null for preferredForMetrics.
  if (context.nmeaSources.is_object()) {
    Json sources = Json::array();
    for (auto it = context.nmeaSources.begin(); it != context.nmeaSources.end(); ++it) {
      // An entry that is not an object still yields a record, holding just the three fields set
      // below.
      Json record = it->is_object() ? *it : Json::object();
      const Json metrics = sortedSetOrNull(record.value("metrics", Json()));
      const Json preferred = sortedSetOrNull(record.value("preferredForMetrics", Json()));
      // The two lists were read above, before this removal. A "source" field stored in the record
      // gives way to the key.
      record.erase("source");
      record.erase("metrics");
      record.erase("preferredForMetrics");
      record["source"] = it.key();
      record["metrics"] = metrics;
      record["preferredForMetrics"] = preferred;
      sources.push_back(std::move(record));
    }
    out["nmeaSources"] = std::move(sources);
  }
  return out;
}

ParseContextPtr mergeContexts(const ParseContextPtr& first, const ParseContextPtr& second,
                              const std::vector<std::string>& preserveColumnOrigins) {
  // A context counts as having read something once it has file or segment statistics.
  const auto readNothing = [](const ParseContextPtr& c) { return c->fileStats.empty() && c->segmentStats.empty(); };
  if (!first && !second) return nullptr;
  // Here and in the next line an input itself is returned, not a copy, so later changes to the
  // result show in that input too.
  if (!second || readNothing(second)) return first;
  if (!first || readNothing(first)) return second;

  // Parse arguments, UTC offset and parse time are single values, and the first context supplies
  // them.
  auto merged = std::make_shared<ParseContext>(first->parseKwArgs);
  merged->utcoffset = first->utcoffset;
  merged->parseTimestamp = first->parseTimestamp;
  // Entries of the first context come before those of the second; a value that is not an array
  // counts as empty.
  const auto concat = [](const Json& a, const Json& b) {
    Json out = a.is_array() ? a : Json::array();
    if (b.is_array())
      for (const auto& e : b) out.push_back(e);
    return out;
  };
  merged->warnings = concat(first->warnings, second->warnings);
  merged->fileStats = concat(first->fileStats, second->fileStats);
  merged->segmentStats = concat(first->segmentStats, second->segmentStats);
  merged->calculatedMetrics = concat(first->calculatedMetrics, second->calculatedMetrics);
  merged->events = concat(first->events, second->events);
  merged->raceInfo = unionRaceInfo(first->raceInfo, second->raceInfo);

  if (first->nmeaSources.is_object() && second->nmeaSources.is_object()) {
    Json sources = first->nmeaSources;
    for (auto it = second->nmeaSources.begin(); it != second->nmeaSources.end(); ++it) {
      auto existing = sources.find(it.key());
      // A source known only to the second context, or one without two records to join, is taken
      // from the second as it is.
      if (existing == sources.end() || !existing->is_object() || !it->is_object()) {
        sources[it.key()] = *it;
        continue;
      }
      Json record = *existing;
      // Joined before the loop below, which overwrites the record's fields, "metrics" among them,
      // with the second context's. ["SOG"] and ["TWS"] thus end as ["SOG","TWS"].
      const Json metrics = concat(record.value("metrics", Json::array()), it->value("metrics", Json::array()));
      for (auto f = it->begin(); f != it->end(); ++f) record[f.key()] = *f;
      const Json united = sortedSetOrNull(metrics);
      // With no metrics on either side, the field stays as the loop left it.
      if (!united.is_null()) record["metrics"] = united;
      sources[it.key()] = std::move(record);
    }
    merged->nmeaSources = std::move(sources);
  } else {
    merged->nmeaSources = first->nmeaSources.is_object() ? first->nmeaSources : second->nmeaSources;
  }

  // Starts from the first context's origins; for a column known to both, the second's entry then
  // replaces it.
  merged->columnOrigins = first->columnOrigins.is_object() ? first->columnOrigins : Json::object();
  if (second->columnOrigins.is_object())
    for (auto it = second->columnOrigins.begin(); it != second->columnOrigins.end(); ++it)
      merged->columnOrigins[it.key()] = *it;
  for (const auto& name : preserveColumnOrigins) {
    // Looks in the first context, because the merged entry may already be overwritten. A preserved
    // column that the first context does not know gets null, even if the second has an origin for
    // it.
    auto it = first->columnOrigins.is_object() ? first->columnOrigins.find(name) : first->columnOrigins.end();
    merged->columnOrigins[name] = it != first->columnOrigins.end() ? *it : Json(nullptr);
  }
  return merged;
}

Json statsForDf(const LogTable& table) {
  Json out = Json::object();
  // Keys whose values cannot be computed or written are left out.
  const auto putTime = [](Json& obj, const char* key, Nanos t) {
    Json text = stampText(t);
    if (!text.is_null()) obj[key] = std::move(text);
  };
  if (!table.empty()) {
    putTime(out, "startTime", table.index.front());
    putTime(out, "endTime", table.index.back());
  }
  std::vector<std::string> names = table.columnNames();
  std::sort(names.begin(), names.end());
  out["metrics"] = names;
  out["records"] = table.rows();

  // The 80th percentile; a single missing value leaves it missing.
  const auto q80 = [](const NumericData& v) {
    if (std::any_of(v.begin(), v.end(), [](double x) { return std::isnan(x); })) return kNaN;
    return quantile(v, 0.8);
  };
  // SOG stands in only when there is no BoatSpeed column, and the key tells which one was used.
  // The figures are stored as text, not as numbers.
  if (const auto* speed = table.numOrNull("BoatSpeed")) {
    out["BoatSpeed_q80"] = decimals(q80(*speed), 1);
  } else if (const auto* sog = table.numOrNull("SOG")) {
    out["SOG_q80"] = decimals(q80(*sog), 1);
  }
  if (const auto* tws = table.numOrNull("TWS")) out["TWS_Avg"] = decimals(nanMean(*tws), 1);
  // Directions need their own mean: the plain average of 350 and 10 would be 180, the opposite
  // way.
  if (const auto* twd = table.numOrNull("TWD"))
    out["TWD_Avg"] = decimals(geo::getMiddleBetweenBearings(SeriesView{table.index, *twd}), 1);

  if (!table.empty()) {
    // The middle by row count, not by time: both 4 and 5 rows give row 2. The check for an empty
    // table keeps this index valid.
    const std::size_t row = table.rows() / 2;
    Json mid = Json::object();
    // A column that the table lacks is left out below, while a missing value in an existing one is
    // written as "nan". Six decimals of a degree are about 0.1 m.
    putTime(mid, "time", table.index[row]);
    for (const auto& [name, places] : {std::pair<const char*, int>{"Lat", 6}, {"Lon", 6}, {"COG", 1}, {"TWD", 1}, {"TWS", 1}})
      if (const auto* col = table.numOrNull(name)) mid[name] = decimals((*col)[row], places);
    out["midpoint"] = std::move(mid);
  }
  return out;
}

}  // namespace wakelore
