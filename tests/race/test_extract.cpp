#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "wakelore/core/errors.h"
#include "wakelore/core/tableops.h"
#include "wakelore/nav/geo.h"
#include "wakelore/race/extract.h"

namespace wakelore {
namespace {

constexpr Nanos kS = kNanosPerSecond;
const Nanos kT0 = raceInfoTime(Json("2024-06-14T10:00:00.000000Z"));

// A 1 Hz table of `seconds` rows with columns computed from the second.
LogTable track(int seconds, const std::vector<std::pair<std::string, std::function<double(int)>>>& columns) {
  LogTable t;
  for (int s = 0; s < seconds; ++s) t.index.push_back(kT0 + s * kS);
  for (const auto& [name, f] : columns) {
    NumericData v;
    for (int s = 0; s < seconds; ++s) v.push_back(f(s));
    t.set(name, std::move(v));
  }
  return t;
}

std::vector<Json> ofType(const Json& list, const std::string& type) {
  std::vector<Json> out;
  for (const Json& e : list)
    if (e.value("eventType", std::string()) == type) out.push_back(e);
  return out;
}

double secondsFromStart(const Json& entry) { return nanosToSeconds(raceInfoTime(entry["time"]) - kT0); }

auto constant(double v) {
  return [v](int) { return v; };
}

TEST(ExtractRaceInfo, CountdownGivesOneRaceAtZeroWithLineEnds) {
  // 300 s countdown reaching 0 at second 300, then running negative.
  const LogTable t = track(420, {{"BoatSpeed", constant(6)},
                                 {"TimeToGun", [](int s) { return 300.0 - s; }},
                                 {"Portlat", constant(50.0)},
                                 {"Portlon", constant(-1.0)},
                                 {"Stbdlat", constant(50.001)},
                                 {"Stbdlon", constant(-0.999)}});
  const RaceInfo info = extractRaceInfo(t);
  ASSERT_EQ(info["races"].size(), 1u) << dumpJson(info["races"]);
  const Json& race = info["races"][0];
  EXPECT_DOUBLE_EQ(secondsFromStart(race), 300);
  EXPECT_EQ(race["raceType"], "Race");
  EXPECT_DOUBLE_EQ(race["Portlat"].get<double>(), 50.0);
  EXPECT_DOUBLE_EQ(race["Stbdlon"].get<double>(), -0.999);
  const auto guns = ofType(info["events"], "Gun");
  ASSERT_EQ(guns.size(), 1u);
  EXPECT_DOUBLE_EQ(secondsFromStart(guns[0]), 300);
  EXPECT_TRUE(ofType(info["events"], "Warning").empty());

  // A clock that jumps from 300 straight to 0 is a reset, not a gun.
  const LogTable jump = track(420, {{"BoatSpeed", constant(6)},
                                    {"TimeToGun", [](int s) { return s < 100 ? 300.0 : 100.0 - s; }}});
  const RaceInfo reset = extractRaceInfo(jump);
  EXPECT_TRUE(ofType(reset["events"], "Gun").empty());
  for (const Json& race : reset["races"]) EXPECT_EQ(race["raceType"], "Training");
}

// TWA swinging from `from` to `to` over 4 s at second 300 of a 600 s track.
LogTable swing(double from, double to) {
  return track(600, {{"BoatSpeed", constant(6)}, {"TWA", [=](int s) {
                       if (s < 300) return from;
                       if (s >= 304) return to;
                       double a = from + (to - from) * (s - 300) / 4.0;
                       return a;
                     }}});
}

TEST(ExtractRaceInfo, TackOfEightyDegrees) {
  const RaceInfo info = extractRaceInfo(swing(40, -40));
  const auto tacks = ofType(info["events"], "Tack");
  ASSERT_EQ(tacks.size(), 1u) << dumpJson(info["events"]);
  EXPECT_EQ(tacks[0]["direction"], "Port");
  EXPECT_NEAR(secondsFromStart(tacks[0]), 302, 3);
  EXPECT_TRUE(ofType(info["events"], "Gybe").empty());
  const auto upwind = ofType(info["legs"], "Upwind");
  ASSERT_EQ(upwind.size(), 1u);
  EXPECT_DOUBLE_EQ(upwind[0]["duration"].get<double>(), 599);
  EXPECT_EQ(ofType(info["legs"], "Port").size(), 1u);
  EXPECT_EQ(ofType(info["legs"], "Stbd").size(), 1u);
  EXPECT_EQ(info["config"], raceInfoConfig());
}

TEST(ExtractRaceInfo, GybeThroughDeadDownwind) {
  // 150 to -150 passes through 180, not through 0.
  const LogTable t = track(600, {{"BoatSpeed", constant(8)}, {"TWA", [](int s) {
                                   if (s < 300) return 150.0;
                                   if (s >= 304) return -150.0;
                                   return geo::normalizeRelativeAngle(150.0 + 15.0 * (s - 300));
                                 }}});
  const RaceInfo info = extractRaceInfo(t);
  const auto gybes = ofType(info["events"], "Gybe");
  ASSERT_EQ(gybes.size(), 1u) << dumpJson(info["events"]);
  EXPECT_EQ(gybes[0]["direction"], "Port");
  EXPECT_TRUE(ofType(info["events"], "Tack").empty());
  EXPECT_EQ(ofType(info["legs"], "Downwind").size(), 1u);
  EXPECT_TRUE(ofType(info["legs"], "Upwind").empty());
}

// A turn from starboard to port whose angle wavers across the sign change for
// a few seconds, as a helmsman hunting around head to wind or dead downwind
// does: the smoothed angle crosses zero several times, each crossing with
// starboard 15 s before and port 15 s after. One maneuver, to port.
TEST(ExtractRaceInfo, WaveringTurnIsOneManeuverInItsDirection) {
  struct Case {
    const char* type;
    double sailing;  // TWA before; its negative after
    double wobble;   // TWA while wavering: this on starboard, its negative on port
  };
  for (const Case c : {Case{"Tack", 40, 3}, Case{"Gybe", 150, 177}}) {
    SCOPED_TRACE(c.type);
    const LogTable t = track(600, {{"BoatSpeed", constant(7)}, {"TWA", [&](int s) {
                                     if (s < 300) return c.sailing;
                                     if (s >= 314) return -c.sailing;
                                     return s % 2 ? c.wobble : -c.wobble;  // changes side every second
                                   }}});
    const RaceInfo info = extractRaceInfo(t);
    const auto turns = ofType(info["events"], c.type);
    ASSERT_EQ(turns.size(), 1u) << dumpJson(info["events"]);
    EXPECT_EQ(turns[0]["direction"], "Port");
    EXPECT_NEAR(secondsFromStart(turns[0]), 307, 8);
  }
}

// A detection rule that names the wrong side does not make a tack whose
// angles say the opposite: here the rule calls the change to port "Stbd".
TEST(ExtractRaceInfo, TackAgainstTheAnglesIsDropped) {
  LogTable t = swing(40, -40);
  NumericData flag;
  for (int s = 0; s < 600; ++s) flag.push_back(s < 302 ? 0.0 : 1.0);
  t.set("Flag", std::move(flag));
  Json config = raceInfoConfig();
  config["maneuverDetection"] = {
      {"port", {{"metric", "Flag"}, {"cross", {{"threshold", 0.5}, {"direction", "falling"}}}}},
      {"stbd", {{"metric", "Flag"}, {"cross", {{"threshold", 0.5}, {"direction", "rising"}}}}}};
  const RaceInfo info = extractRaceInfo(t, Json(), config);
  EXPECT_TRUE(ofType(info["events"], "Tack").empty()) << dumpJson(info["events"]);

  // The same rule the right way round finds the tack.
  std::swap(config["maneuverDetection"]["port"], config["maneuverDetection"]["stbd"]);
  const auto tacks = ofType(extractRaceInfo(t, Json(), config)["events"], "Tack");
  ASSERT_EQ(tacks.size(), 1u);
  EXPECT_EQ(tacks[0]["direction"], "Port");
}

TEST(ExtractRaceInfo, AngleGapAcrossDeadDownwindIsNotFilledThroughHeadToWind) {
  // The TWA is missing during the gybe; filling through 0 would make a
  // stretch of upwind sailing and a phantom tack.
  const LogTable t = track(600, {{"BoatSpeed", constant(8)}, {"TWA", [](int s) {
                                   if (s < 290) return 160.0;
                                   if (s >= 310) return -160.0;
                                   return kNaN;
                                 }}});
  const RaceInfo info = extractRaceInfo(t);
  EXPECT_TRUE(ofType(info["legs"], "Upwind").empty()) << dumpJson(info["legs"]);
  EXPECT_TRUE(ofType(info["legs"], "Reach").empty());
  EXPECT_EQ(ofType(info["events"], "Gybe").size(), 1u) << dumpJson(info["events"]);
  EXPECT_TRUE(ofType(info["events"], "Tack").empty());
}

TEST(ExtractRaceInfo, ReachingInsideAnUpwindOrDownwindLegIsNoReach) {
  // Reaches of 200 s around an upwind and a downwind leg, each leg holding a
  // 40 s reaching spell: the spells belong to their legs, so the reaches on
  // either side stay apart.
  const LogTable t = track(1240, {{"BoatSpeed", constant(6)}, {"TWA", [](int s) {
                                   if (s >= 200 && s < 320) return s >= 240 && s < 280 ? 90.0 : 45.0;
                                   if (s >= 520 && s < 720) return 150.0;
                                   if (s >= 920 && s < 1040) return s >= 960 && s < 1000 ? 100.0 : 150.0;
                                   return s < 520 ? 90.0 : 100.0;
                                 }}});
  const RaceInfo info = extractRaceInfo(t);
  const auto reaches = ofType(info["legs"], "Reach");
  ASSERT_EQ(reaches.size(), 4u) << dumpJson(info["legs"]);
  const double starts[] = {0, 320, 720, 1040};
  for (std::size_t i = 0; i < reaches.size(); ++i) {
    EXPECT_DOUBLE_EQ(secondsFromStart(reaches[i]), starts[i]);
    EXPECT_DOUBLE_EQ(reaches[i]["duration"].get<double>(), 199);
  }
  EXPECT_EQ(ofType(info["legs"], "Upwind").size(), 1u);
  EXPECT_EQ(ofType(info["legs"], "Downwind").size(), 2u);
}

TEST(ExtractRaceInfo, TrainingStretchOutsideRaces) {
  const LogTable t = track(1800, {{"BoatSpeed", constant(6)},
                                  {"TWA", constant(40)},
                                  {"TWA_Abs", constant(40)},
                                  {"VMGPercOfTarget", constant(100)}});
  const RaceInfo info = extractRaceInfo(t);
  ASSERT_EQ(info["races"].size(), 1u) << dumpJson(info["races"]);
  EXPECT_EQ(info["races"][0]["raceType"], "Training");
  EXPECT_DOUBLE_EQ(info["races"][0]["raceDuration"].get<double>(), 1799);
  EXPECT_DOUBLE_EQ(secondsFromStart(info["races"][0]), 0);

  // Inside a parsed race's window there is no training.
  const Json parsed = {{"races", {{{"time", "2024-06-14T10:10:00.000000Z"}, {"raceType", "Race"}}}}};
  const RaceInfo inRace = extractRaceInfo(t, parsed);
  ASSERT_EQ(inRace["races"].size(), 1u);
  EXPECT_EQ(inRace["races"][0]["raceType"], "Race");
}

TEST(ExtractRaceInfo, LineCrossingDirectionFollowsLineEnds) {
  // The bow sails north across an east-west line at 50.001 N.
  const auto bowLat = [](int s) { return 50.0 + 0.00001 * s; };
  struct Case {
    double portLon, stbdLon;
    const char* direction;
  };
  for (const Case& c : {Case{-1.001, -0.999, "Forward"}, Case{-0.999, -1.001, "Backward"}}) {
    const LogTable t = track(200, {{"BoatSpeed", constant(4)},
                                   {"LatBow", bowLat},
                                   {"LonBow", constant(-1.0)},
                                   {"Portlat", constant(50.001)},
                                   {"Portlon", constant(c.portLon)},
                                   {"Stbdlat", constant(50.001)},
                                   {"Stbdlon", constant(c.stbdLon)}});
    const auto crossings = ofType(extractRaceInfo(t)["events"], "LineCrossed");
    ASSERT_EQ(crossings.size(), 1u) << c.direction;
    EXPECT_EQ(crossings[0]["LineCrossDirection"], c.direction);
    EXPECT_NEAR(secondsFromStart(crossings[0]), 100, 1);
  }
}

TEST(ExtractRaceInfo, RaceEndSetsDurationAndLeavesParsedRecordAlone) {
  const Json parsed = {{"events",
                        {{{"time", "2024-06-14T10:01:00.000000Z"}, {"eventType", "Gun"}},
                         {{"time", "2024-06-14T10:04:20.000000Z"}, {"eventType", "RaceEnd"}}}}};
  const Json copy = parsed;
  const LogTable t = track(600, {{"BoatSpeed", constant(6)}});
  for (int pass = 0; pass < 2; ++pass) {
    const RaceInfo info = extractRaceInfo(t, parsed);
    ASSERT_EQ(info["races"].size(), 1u);
    EXPECT_EQ(info["races"][0]["raceType"], "PracticeStart");
    EXPECT_DOUBLE_EQ(info["races"][0]["raceDuration"].get<double>(), 200);
    EXPECT_TRUE(ofType(info["events"], "RaceEnd").empty());
  }
  EXPECT_EQ(parsed, copy);
}

TEST(ExtractRaceInfo, WithoutSpeedNothingIsReported) {
  const Json parsed = {{"races", {{{"time", "2024-06-14T10:01:00.000000Z"}, {"raceType", "Race"}}}}};
  const RaceInfo info = extractRaceInfo(track(100, {{"TWA", constant(40)}}), parsed);
  EXPECT_TRUE(info["races"].empty());
  EXPECT_TRUE(info["config"].is_null());
}

TEST(FilterManeuvers, DefaultTackBounds) {
  // Angle +40 until second 100, then the value under test; one sample every 2 s
  // but none between 112 and 120, so an instant at 100 has no sample near 115.
  struct Case {
    double after;
    bool gap;
    bool kept;
  };
  for (const Case& c : {Case{-95, false, true}, Case{-105, false, false}, Case{35, false, false},
                        Case{-40, true, false}}) {
    Series s;
    for (int sec = 0; sec <= 200; sec += 2) {
      if (c.gap && sec > 110 && sec < 120) continue;
      s.index.push_back(kT0 + sec * kS);
      s.values.push_back(sec < 100 ? 40 : c.after);
    }
    const std::vector<Nanos> cand{kT0 + 100 * kS};
    const auto kept = filterManeuvers(cand, s.view(), std::nullopt, 80, std::nullopt, 100, ManeuverSign::NotEqual);
    EXPECT_EQ(kept.size(), c.kept ? 1u : 0u) << c.after << (c.gap ? " with gap" : "");
  }
}

TEST(GetPortStbdTimes, CustomRules) {
  const LogTable t = track(10, {{"Side", [](int s) { return s < 5 ? 1.0 : -1.0; }}});
  const Json rules = {{"port", {{"metric", "Side"}, {"change", {{"from", 1}, {"to", -1}}}}},
                      {"stbd", {{"metric", "Side"}, {"cross", {{"threshold", 0}, {"direction", "rising"}}}}}};
  auto [port, stbd] = getPortStbdTimes(t, rules);
  ASSERT_EQ(port.size(), 1u);
  EXPECT_EQ(port[0], kT0 + 5 * kS);
  EXPECT_TRUE(stbd.empty());
  EXPECT_TRUE(getPortStbdTimes(t, Json{{"port", {{"metric", "Nope"}}}, {"stbd", {{"metric", "Side"}}}}).first.empty());
  EXPECT_THROW(getPortStbdTimes(t, Json{{"port", {{"metric", "Side"}}}, {"stbd", {{"metric", "Side"}}}}),
               WakeloreError);
}

}  // namespace
}  // namespace wakelore
