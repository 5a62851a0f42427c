/*
 * Checks the race record from its time texts up to reading whole files. Most tests build Json by
 * hand, pass it through sanitizeRaceInfo or an operation such as union, clip or shift, and compare
 * the members or the dumped text, which also pins member order. Helpers place the entries on one
 * day, so cases differ by clock time alone. The file tests share a fixture that points an
 * environment variable at the schema, because readJson validates against the schema found through
 * it.
 */
#include "wakelore/race/raceinfo.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <limits>

#include "testutil.h"
#include "wakelore/core/errors.h"
#include "wakelore/input/handles.h"

namespace wakelore {
namespace {

// 2021-06-12 at hh:mm:ss.
std::string at(const std::string& hms) { return "2021-06-12T" + hms + ".000000Z"; }
// Parses the same text that the records carry, so a bound built here falls exactly on an entry
// with that clock time.
Nanos instant(const std::string& hms) { return raceInfoTime(Json(at(hms))); }

// Starts with the time and then copies the extras in their own order, which matters where a test
// compares dumped text. An extra called time would replace the first one.
Json race(const std::string& hms, Json extra = Json::object()) {
  Json r = {{"time", at(hms)}};
  for (auto it = extra.begin(); it != extra.end(); ++it) r[it.key()] = *it;
  return r;
}
Json event(const std::string& hms, const std::string& type) { return {{"time", at(hms)}, {"eventType", type}}; }

// Characters 11 to 18 of a time text are the clock time, so 2021-06-12T12:00:16.000000Z gives
// 12:00:16. Date and fraction are lost, and an entry without a text time would throw.
std::vector<std::string> times(const Json& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e["time"].get<std::string>().substr(11, 8));
  return out;
}

TEST(RaceInfoTime, StrictTextWithOneToSixFractionDigits) {
  const RaceMicros base = *parseRaceInfoTimeMicros("2021-06-12T13:05:00.000000Z");
  // The fraction is read as a decimal, not as a count: .5 means 500000 microseconds.
  EXPECT_EQ(*parseRaceInfoTimeMicros("2021-06-12T13:05:00.5Z"), base + 500000);
  EXPECT_EQ(*parseRaceInfoTimeMicros("2021-06-12T13:05:00.123456Z"), base + 123456);
  EXPECT_EQ(formatRaceInfoTimeMicros(base + 5), "2021-06-12T13:05:00.000005Z");
  EXPECT_EQ(formatRaceInfoTime(instant("13:05:00")), "2021-06-12T13:05:00.000000Z");
  // Year 1 fits a microsecond count but not a nanosecond instant, which reaches about 292 years
  // either side of 1970. Hence this round trip works while raceInfoTime below refuses the same
  // text.
  EXPECT_EQ(formatRaceInfoTimeMicros(*parseRaceInfoTimeMicros("0001-01-01T00:00:00.0Z")), "0001-01-01T00:00:00.000000Z");
  // The refused forms are a missing, empty or seven-digit fraction, a blank for the T, a missing
  // Z, a day, hour, minute or second outside its range, a one-digit month, year zero and a numeric
  // zone.
  for (const char* bad : {"2021-06-12T13:05:00Z", "2021-06-12T13:05:00.Z", "2021-06-12T13:05:00.1234567Z",
                          "2021-06-12 13:05:00.0Z", "2021-06-12T13:05:00.0", "2021-02-30T13:05:00.0Z",
                          "2021-06-12T24:00:00.0Z", "2021-06-12T13:60:00.0Z", "2021-06-12T13:05:60.0Z",
                          "2021-6-12T13:05:00.0Z", "0000-01-01T00:00:00.0Z", "2021-06-12T13:05:00.0+00:00"})
    EXPECT_FALSE(parseRaceInfoTimeMicros(bad)) << bad;
  // A number is not taken as a time, not even as a count of seconds.
  EXPECT_THROW(raceInfoTime(Json(12)), WakeloreError);
  EXPECT_THROW(raceInfoTime(Json("0001-01-01T00:00:00.0Z")), WakeloreError);  // no table time stamp reaches it
}

// Instants are written in whole microseconds, rounded down, the same way on
// either side of 1970 and at the ends of the range an instant can hold.
TEST(RaceInfoTime, InstantsWriteTheirMicrosecondsRoundedDown) {
  // Adding one leaves the smallest representable value itself out of the check.
  const Nanos lowest = std::numeric_limits<Nanos>::min() + 1, highest = std::numeric_limits<Nanos>::max();
  for (Nanos t : {Nanos{0}, Nanos{-1}, Nanos{999}, Nanos{-1000}, Nanos{-1001}, Nanos{86'400'000'000'000} - 1,
                  Nanos{1'623'503'100'123'456'789}, Nanos{-2'208'988'800'000'000'001}, lowest, highest}) {
    SCOPED_TRACE(t);
    // C++ division truncates toward zero, so negative instants with a remainder need one more step
    // down: -1001 gives -1 and then -2, while -1000 divides evenly and stays -1.
    const RaceMicros micros = t / 1000 - (t % 1000 < 0 ? 1 : 0);
    EXPECT_EQ(formatRaceInfoTime(t), formatRaceInfoTimeMicros(micros));
  }
  // A literal text checks the rounding without the arithmetic above: one nanosecond before 1970
  // belongs to the last microsecond of 1969.
  EXPECT_EQ(formatRaceInfoTime(-1), "1969-12-31T23:59:59.999999Z");
}

TEST(RaceInfoSanitize, EmptyShapesAndMemberOrder) {
  // Input that is no map counts as an empty record instead of failing, and the five members come
  // out in this fixed order.
  for (const Json& in : {Json(nullptr), Json::array({1, 2}), Json::object(), Json("x")}) {
    const RaceInfo r = sanitizeRaceInfo(in);
    EXPECT_EQ(dumpJson(r), R"({"races": [], "events": [], "legs": [], "config": null, "marks": []})") << in;
  }
  // Null lists other than races count as empty; unknown top-level members go.
  const RaceInfo r = sanitizeRaceInfo(Json{{"marks", nullptr}, {"extra", 1}, {"events", nullptr}, {"config", {{"k", 1}}}});
  EXPECT_EQ(dumpJson(r), R"({"races": [], "events": [], "legs": [], "config": {"k": 1}, "marks": []})");
  // A null races list is the exception among the lists and throws.
  EXPECT_THROW(sanitizeRaceInfo(Json{{"races", nullptr}}), WakeloreError);
}

TEST(RaceInfoSanitize, SortsByInstantNotByText) {
  // As text ".5Z" sorts after ".50001Z", and "09" fraction after "1"; as instants they do not.
  Json in = {{"events", Json::array({{{"time", "2021-06-12T12:00:00.5Z"}, {"eventType", "A"}},
                                     {{"time", "2021-06-12T12:00:00.50001Z"}, {"eventType", "B"}},
                                     {{"time", "2021-06-12T12:00:00.09Z"}, {"eventType", "C"}},
                                     {{"time", "2021-06-12T12:00:00.1Z"}, {"eventType", "D"}},
                                     {{"time", "2021-06-12T12:00:00.1Z"}, {"eventType", "E"}}})}};
  // In microseconds the fractions are 500000, 500010, 90000, 100000 and 100000, which puts C first
  // and B last.
  const RaceInfo r = sanitizeRaceInfo(in);
  std::string order;
  for (const auto& e : r["events"]) order += e["eventType"].get<std::string>();
  EXPECT_EQ(order, "CDEAB");  // stable for equal instants; texts stay as given
  EXPECT_EQ(r["events"][0]["time"], "2021-06-12T12:00:00.09Z");
}

TEST(RaceInfoSanitize, TimeFailures) {
  // Expects a WakeloreError whose message contains the given text. Reaching the line after the
  // call means nothing was thrown, which is reported as a failure.
  const auto fails = [](const Json& in, const std::string& text, bool sort = true) {
    try {
      sanitizeRaceInfo(in, sort);
      ADD_FAILURE() << "no failure for " << in;
    } catch (const WakeloreError& e) {
      EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
    }
  };
  // Sorting is switched off here, so the time is required in its own right and not merely as a
  // sort key.
  fails(Json{{"events", Json::array({{{"eventType", "Gun"}}})}}, "Missing time in item", false);
  fails(Json{{"legs", Json::array({{{"eventType", "Upwind"}}})}}, "Missing time in item");
  fails(Json{{"races", Json::array({{{"name", "R1"}}})}}, "Missing time in item");
  fails(Json{{"events", Json::array({{{"time", 5}}})}}, "Unsupported input format: 5");
  fails(Json{{"events", Json::array({{{"time", "2021-06-12T12:00:00Z"}}})}}, "2021-06-12T12:00:00Z");
  // A mark may lack a time, but one that is present must parse.
  fails(Json{{"marks", Json::array({{{"name", "RC"}, {"time", "yesterday"}}})}}, "yesterday");
  fails(Json{{"events", Json::array({3})}}, "not a map");
  // Marks need no time.
  EXPECT_EQ(sanitizeRaceInfo(Json{{"marks", Json::array({{{"name", "RC"}, {"lat", 1.0}, {"lon", 2.0}}})}})["marks"].size(), 1u);
}

TEST(RaceInfoSanitize, UniqueComparesMapsRegardlessOfMemberOrder) {
  // Both lists hold the same sails in opposite order, so they must count as different values.
  Json sails1 = Json::array({{{"type", "Main"}, {"name", "A"}}, {{"type", "Jib"}, {"name", "J1"}}});
  Json sails2 = Json::array({{{"type", "Jib"}, {"name", "J1"}}, {{"type", "Main"}, {"name", "A"}}});
  Json in = {{"events", Json::array({
                            {{"time", at("10:00:00")}, {"eventType", "Comment"}, {"comment", "x"}},
                            {{"comment", "x"}, {"eventType", "Comment"}, {"time", at("10:00:00")}},
                            {{"time", at("10:00:00")}, {"eventType", "SailsUp"}, {"sails", sails1}},
                            {{"time", at("10:00:00")}, {"eventType", "SailsUp"}, {"sails", sails2}},
                            {{"time", at("10:00:00")}, {"eventType", "Gun"}, {"n", 1}},
                            {{"time", at("10:00:00")}, {"eventType", "Gun"}, {"n", 1.0}},
                        })}};
  // The two comments differ just in member order and collapse into one, the gun counts 1 and 1.0
  // are equal and collapse too, and the two sail lists both stay: 1 + 2 + 1 = 4.
  EXPECT_EQ(sanitizeRaceInfo(in, true, true)["events"].size(), 4u);
  EXPECT_EQ(sanitizeRaceInfo(in, true, false)["events"].size(), 6u);
  // Frozen values ignore the order of map members and the difference between whole and floating
  // numbers. List order and the difference between text and number still count.
  EXPECT_EQ(freeze(Json{{"a", 1}, {"b", Json::array({1, 2})}}), freeze(Json{{"b", Json::array({1.0, 2})}, {"a", 1.0}}));
  EXPECT_NE(freeze(Json::array({1, 2})), freeze(Json::array({2, 1})));
  EXPECT_NE(freeze(Json("1")), freeze(Json(1)));
}

TEST(RaceInfoRaces, MergeWindowIsStrictlyUnderTenSeconds) {
  // 12:00:00 and 12:00:08 merge, taking the later one's time; 12:00:16 joins the chain.
  Json races = Json::array({race("12:00:00", {{"raceType", "Race"}, {"raceDuration", 3600}}),
                            race("12:00:08", {{"name", "R1"}}), race("12:00:16")});
  // The last race is 16 s after the first, yet it merges, because it is compared with the later
  // time the chain has taken on, 8 s before it.
  Json merged = sanitizeRaces(races);
  ASSERT_EQ(merged.size(), 1u);
  // Type and duration come from the first race and the name from the second; a member absent from
  // a later race does not erase an earlier value.
  EXPECT_EQ(dumpJson(merged[0]),
            R"({"time": "2021-06-12T12:00:16.000000Z", "raceType": "Race", "raceDuration": 3600, "name": "R1"})");

  // Exactly 10 s apart is already outside the window.
  EXPECT_EQ(sanitizeRaces(Json::array({race("12:00:00"), race("12:00:10")})).size(), 2u);
  // Input out of order still comes out ordered; far races keep their own values.
  Json out = sanitizeRaces(Json::array({race("13:00:00", {{"name", "B"}}), race("12:00:00", {{"name", "A"}}),
                                        race("12:00:09", {{"name", "C"}})}));
  // After sorting, A and C are 9 s apart and merge under C's time and name, while B an hour later
  // stands alone.
  EXPECT_EQ(times(out), (std::vector<std::string>{"12:00:09", "13:00:00"}));
  EXPECT_EQ(out[0]["name"], "C");
  // A text with a fraction just under the window still merges.
  Json near = sanitizeRaces(Json::array({race("12:00:00"), Json{{"time", "2021-06-12T12:00:09.999999Z"}}}));
  EXPECT_EQ(near.size(), 1u);
}

TEST(RaceInfoRaces, UnionRacesAndPracticeStarts) {
  // The type comes from one race and the duration from the other. Together they make a race of 120
  // s, under the 300 s limit, so the merged entry becomes a practice start.
  Json merged = unionRacesBi(Json{{"time", at("10:00:00")}, {"raceType", "Race"}},
                             Json{{"time", at("10:00:05")}, {"raceDuration", 120}, {"name", nullptr}});
  EXPECT_EQ(merged["raceType"], "PracticeStart");
  EXPECT_EQ(merged["time"], at("10:00:05"));
  EXPECT_FALSE(merged.contains("name"));  // null members of the second race do not overwrite or add
  // A null first argument yields the second race as it is, which gives a fold over a list its
  // starting value.
  EXPECT_EQ(unionRacesBi(nullptr, race("10:00:00")), race("10:00:00"));
  // A lone short race is left as it is.
  Json lone = sanitizeRaceInfo(Json{{"races", Json::array({race("10:00:00", {{"raceType", "Race"}, {"raceDuration", 120}})})}});
  EXPECT_EQ(lone["races"][0]["raceType"], "Race");
  // Absent duration counts as 300 s: not short.
  EXPECT_EQ(unionRacesBi(race("10:00:00", {{"raceType", "Race"}}), race("10:00:01"))["raceType"], "Race");
  // An empty list has no race to return, so it is an error and not null.
  EXPECT_THROW(unionRaces(Json::array()), WakeloreError);
}

TEST(RaceInfoUnion, ConfigsListsAndCrossSideMerging) {
  Json a = {{"config", {{"a", 1}, {"b", 2}}},
            {"races", Json::array({race("12:00:00", {{"name", "first"}, {"raceType", "Race"}, {"raceDuration", 900}})})},
            {"events", Json::array({event("12:30:00", "Tack")})},
            {"marks", Json::array({{{"name", "M2"}, {"lat", 1.0}, {"lon", 1.0}}})}};
  Json b = {{"config", {{"b", 3}}},
            {"races", Json::array({race("12:00:05", {{"name", "second"}})})},
            {"events", Json::array({event("12:10:00", "Gybe")})},
            {"marks", Json::array({{{"name", "M1"}, {"lat", 2.0}, {"lon", 2.0}}})}};
  // The second argument wins conflicts: b's config value 3 replaces 2. The races lie 5 s apart and
  // merge, keeping the duration that b does not mention.
  RaceInfo u = unionRaceInfo(a, b);
  EXPECT_EQ(dumpJson(u["config"]), R"({"a": 1, "b": 3})");
  ASSERT_EQ(u["races"].size(), 1u);
  EXPECT_EQ(u["races"][0]["name"], "second");
  EXPECT_EQ(u["races"][0]["raceDuration"], 900);
  // Events from both sides are sorted together, so b's earlier entry comes first.
  EXPECT_EQ(times(u["events"]), (std::vector<std::string>{"12:10:00", "12:30:00"}));
  EXPECT_EQ(u["marks"][0]["name"], "M2");  // marks keep their order
  EXPECT_TRUE(unionRaceInfo(nullptr, Json{{"config", nullptr}})["config"].is_null());
  // A config without members is treated like none and comes out as null.
  EXPECT_TRUE(unionRaceInfo(Json{{"config", Json::object()}}, Json::object())["config"].is_null());
  // Inputs are left alone.
  EXPECT_EQ(a["races"][0]["name"], "first");
}

TEST(RaceInfoClip, DurationsAndPoints) {
  // The leg covers 10:00:00 to 10:10:00, so the bounds below fall inside it, on its end or outside
  // it.
  const Json leg = {{"time", at("10:00:00")}, {"eventType", "Upwind"}, {"duration", 600}};
  struct Case {
    std::string start;
    const char* time;
    double duration;
  };
  // A later start moves the time forward and shortens the duration by the same amount: 600 - 300 =
  // 300. A bound on the very end leaves a leg of zero length, and an earlier bound changes
  // nothing.
  for (const Case& c : {Case{"10:05:00", "10:05:00", 300.0}, Case{"10:10:00", "10:10:00", 0.0},
                        Case{"09:00:00", "10:00:00", 600.0}}) {
    Json clipped = clipEvent(leg, instant(c.start), std::nullopt);
    ASSERT_TRUE(clipped.is_object()) << c.start;
    EXPECT_EQ(clipped["time"], at(c.time));
    EXPECT_EQ(clipped["duration"].get<double>(), c.duration);
  }
  // One second past the end nothing is left, which is reported as null.
  EXPECT_TRUE(clipEvent(leg, instant("10:10:01"), std::nullopt).is_null());
  // An end bound keeps the time and cuts the duration to the 240 s before 10:04:00.
  EXPECT_EQ(clipEvent(leg, std::nullopt, instant("10:04:00"))["duration"].get<double>(), 240.0);
  EXPECT_TRUE(clipEvent(leg, std::nullopt, instant("09:59:59")).is_null());
  // Points: a bound is inclusive.
  const Json gun = event("11:00:00", "Gun");
  EXPECT_EQ(clipEvent(gun, instant("10:00:00"), instant("11:00:00")), gun);
  EXPECT_EQ(clipEvent(gun, instant("11:00:00"), std::nullopt), gun);
  EXPECT_TRUE(clipEvent(gun, std::nullopt, instant("10:59:59")).is_null());
  // Sub-microsecond bounds: the instant 11:00:00 lies before a bound 1 ns later.
  EXPECT_TRUE(clipEvent(gun, instant("11:00:00") + 1, std::nullopt).is_null());
  EXPECT_EQ(clipEvent(gun, std::nullopt, instant("11:00:00") + 1), gun);
  // An entry without a time cannot be compared with a bound and passes through unchanged.
  EXPECT_EQ(clipEvent(Json{{"name", "no time"}}, instant("11:00:00"), std::nullopt), Json({{"name", "no time"}}));

  // A race's raceDuration is not a duration: the race is a point.
  Json ri = {{"races", Json::array({race("09:00:00", {{"raceType", "Race"}, {"raceDuration", 7200}}), race("10:00:00")})},
             {"events", Json::array({event("09:10:00", "Gun")})},
             {"legs", Json::array({leg})},
             {"config", {{"k", 1}}},
             {"marks", Json::array({{{"name", "RC"}, {"lat", 1}, {"lon", 2}}, {{"name", "Pin"}, {"lat", 1}, {"lon", 2}, {"time", at("09:00:00")}}})}};
  RaceInfo c = clipRaceInfo(ri, instant("09:30:00"), std::nullopt);
  EXPECT_EQ(times(c["races"]), (std::vector<std::string>{"10:00:00"}));
  EXPECT_TRUE(c["events"].empty());
  EXPECT_EQ(c["legs"].size(), 1u);
  // The Pin has a time before the bound and is dropped, while the RC has none and stays.
  ASSERT_EQ(c["marks"].size(), 1u);
  EXPECT_EQ(c["marks"][0]["name"], "RC");
  EXPECT_EQ(c["config"], ri["config"]);
  // Clipping returns a new record, so the input still holds both races.
  EXPECT_EQ(ri["races"].size(), 2u);
}

TEST(RaceInfoShift, MovesTimesButNotMarksInPlace) {
  Json ri = {{"races", Json::array({race("09:00:00")})},
             {"events", Json::array({{{"time", "2021-06-12T23:30:00.5Z"}, {"eventType", "Gun"}}})},
             {"marks", Json::array({{{"name", "RC"}, {"time", at("09:00:00")}}})}};
  // The record is changed in place, so the checks read the variable that was passed in, not a
  // result.
  timeShiftRaceInfo(ri, 3600);
  EXPECT_EQ(ri["races"][0]["time"], at("10:00:00"));
  // The shift crosses midnight, so the date changes as well, and the rewritten text has six
  // fraction digits where the input had one.
  EXPECT_EQ(ri["events"][0]["time"], "2021-06-13T00:30:00.500000Z");
  EXPECT_EQ(ri["marks"][0]["time"], at("09:00:00"));
  Json none = nullptr;
  EXPECT_TRUE(timeShiftRaceInfo(none, 10).is_null());
}

TEST(RaceInfoGuns, GunsFromRaces) {
  Json ri = sanitizeRaceInfo(Json{
      {"races", Json::array({race("10:00:00", {{"raceType", "Race"}}), race("11:00:00", {{"raceType", "Training"}}),
                             race("12:00:00")})},
      {"events", Json::array({event("10:00:29", "Gun")})}});
  RaceInfo r = makeGunEventsFromRaces(ri);
  // The gun 29 s after the first race already covers it and the training segment gets none. The
  // race without a type counts as a race and gains a gun at its own time.
  EXPECT_EQ(times(r["events"]), (std::vector<std::string>{"10:00:29", "12:00:00"}));
  // 30 s is not close enough.
  Json ri2 = sanitizeRaceInfo(Json{{"races", Json::array({race("10:00:00")})}, {"events", Json::array({event("10:00:30", "Gun")})}});
  EXPECT_EQ(makeGunEventsFromRaces(ri2)["events"].size(), 2u);
}

TEST(RaceInfoGuns, RacesFromGuns) {
  Json ri = sanitizeRaceInfo(Json{{"events", Json::array({event("10:00:00", "Gun"), event("10:06:00", "Gun"), event("11:00:00", "Gun")})}});
  // A race is given the time to the next gun less 300 s: 360 - 300 = 60 and 3240 - 300 = 2940. The
  // 60 s one is short enough to be a practice start, and the last gun has no successor, so its
  // race has no duration.
  RaceInfo r = makeRacesFromGunEvents(ri);
  ASSERT_EQ(r["races"].size(), 3u);
  EXPECT_EQ(dumpJson(r["races"][0]), R"({"time": "2021-06-12T10:00:00.000000Z", "raceType": "PracticeStart", "raceDuration": 60.0})");
  EXPECT_EQ(dumpJson(r["races"][1]), R"({"time": "2021-06-12T10:06:00.000000Z", "raceType": "Race", "raceDuration": 2940.0})");
  EXPECT_EQ(dumpJson(r["races"][2]), R"({"time": "2021-06-12T11:00:00.000000Z", "raceType": "Race"})");

  // A race 20 s away covers the gun; a training segment does not.
  Json covered = sanitizeRaceInfo(Json{{"races", Json::array({race("10:00:00", {{"raceType", "Race"}, {"raceDuration", 900}})})},
                                       {"events", Json::array({event("10:00:20", "Gun")})}});
  EXPECT_EQ(makeRacesFromGunEvents(covered)["races"].size(), 1u);
  Json training = sanitizeRaceInfo(Json{{"races", Json::array({race("10:00:00", {{"raceType", "Training"}})})},
                                        {"events", Json::array({event("10:00:20", "Gun")})}});
  RaceInfo t = makeRacesFromGunEvents(training);
  // The training segment stays in the list, and the new race follows it because its time is later.
  ASSERT_EQ(t["races"].size(), 2u);
  EXPECT_EQ(t["races"][1]["raceType"], "Race");

  // Start-line ends from the latest RC and Pin marks laid at or before the gun.
  Json marks = Json::array({{{"name", "RC"}, {"lat", 1.0}, {"lon", 1.5}, {"time", at("09:50:00")}},
                            {{"name", "RC"}, {"lat", 2.0}, {"lon", 2.5}, {"time", at("09:58:00")}},
                            {{"name", "RC"}, {"lat", 9.0}, {"lon", 9.5}},
                            {{"name", "Pin"}, {"lat", 3.0}, {"lon", 3.5}, {"time", at("10:10:00")}}});
  Json withMarks = sanitizeRaceInfo(Json{{"events", Json::array({event("10:00:00", "Gun")})}, {"marks", marks}});
  Json made = makeRacesFromGunEvents(withMarks)["races"][0];
  // RC supplies the starboard end. With no usable Pin the port end is left out altogether instead
  // of being null.
  EXPECT_EQ(made["Stbdlat"], 2.0);
  EXPECT_EQ(made["Stbdlon"], 2.5);
  EXPECT_FALSE(made.contains("Portlat"));
}

TEST(SailChanges, CompleteListsRaiseAndLower) {
  SailChangeContext ctx;
  using S = SailChangeContext::Sail;
  // The first flag is written to the raised sails as userEntry, and the second says the list is
  // complete, so a sail missing from it counts as lowered.
  EXPECT_TRUE(ctx.sailsUp(instant("10:00:00"), {S{"Main", "A"}, S{"Jib", "J1"}}, true, true));
  // Main A is already up and is not reported again. The old jib goes down before the new one goes
  // up, both at the same instant.
  EXPECT_TRUE(ctx.sailsUp(instant("10:10:00"), {S{"Main", "A"}, S{"Jib", "J2"}}, true, true));
  // The result tells whether a sail was raised, not whether anything was recorded: this call
  // lowers the jib and still returns false.
  EXPECT_FALSE(ctx.sailsUp(instant("10:20:00"), {S{"Main", "A"}}, true, true));
  EXPECT_EQ(dumpJson(ctx.events),
            "[" R"({"time": "2021-06-12T10:00:00.000000Z", "eventType": "SailsUp", "sails": [{"type": "Main", "name": "A"}, {"type": "Jib", "name": "J1"}], "userEntry": true, "comment": null}, )"
            R"({"time": "2021-06-12T10:10:00.000000Z", "eventType": "SailsDown", "sails": [{"type": "Jib", "name": "J1"}], "userEntry": true}, )"
            R"({"time": "2021-06-12T10:10:00.000000Z", "eventType": "SailsUp", "sails": [{"type": "Jib", "name": "J2"}], "userEntry": true, "comment": null}, )"
            R"({"time": "2021-06-12T10:20:00.000000Z", "eventType": "SailsDown", "sails": [{"type": "Jib", "name": "J2"}], "userEntry": true})"
            "]");
  // Main is the one type still up, since lowering a sail removes its entry.
  ASSERT_EQ(ctx.lastByType.size(), 1u);
  // Not a complete list: lowered sails carry userEntry false; the same sail again changes nothing.
  SailChangeContext single;
  // The name comes before the type here, whereas Sail is filled with the type first.
  EXPECT_TRUE(single.sailUp(instant("10:00:00"), "S1", "Spinnaker"));
  EXPECT_FALSE(single.sailUp(instant("10:01:00"), "S1", "Spinnaker"));
  EXPECT_TRUE(single.sailsUp(instant("10:02:00"), {S{"Spinnaker", "S2"}}, true, false, "peel"));
  // Index 1 holds the lowering of S1, which also shows that the repeated hoist recorded no event.
  EXPECT_EQ(single.events[1]["eventType"], "SailsDown");
  EXPECT_EQ(single.events[1]["userEntry"], false);
  EXPECT_EQ(single.events[2]["comment"], "peel");
  single.sailUp(instant("10:03:00"), "M", "Main");
  single.allSailsDown(instant("11:00:00"));
  // Lowering everything writes a single event listing the sails in the order in which their types
  // were first raised, and then clears the state.
  EXPECT_EQ(dumpJson(single.events.back()["sails"]), R"([{"type": "Spinnaker", "name": "S2"}, {"type": "Main", "name": "M"}])");
  EXPECT_TRUE(single.lastByType.empty());
}

// Sets the schema path for each test and restores the previous environment afterwards, so tests
// can change the variable freely without affecting those that follow.
class RaceInfoFile : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("RACEINFO_SCHEMA_FILE");
    // The text is copied because the pointer from getenv may become invalid once the variable is
    // set again.
    saved_ = old ? std::optional<std::string>(old) : std::nullopt;
    setenv("RACEINFO_SCHEMA_FILE", WAKELORE_SOURCE_DIR "/src/wakelore/race/raceinfo.schema", 1);
  }
  void TearDown() override {
    if (saved_) {
      setenv("RACEINFO_SCHEMA_FILE", saved_->c_str(), 1);
    } else {
      // A variable that was not set must be removed, since an empty value is not the same as none.
      unsetenv("RACEINFO_SCHEMA_FILE");
    }
  }
  // Empty when the variable was not set before the test.
  std::optional<std::string> saved_;
};

TEST_F(RaceInfoFile, HandWrittenFileValidatesAndRoundTrips) {
  const std::string path = std::string(WAKELORE_TEST_DATA) + "/raceinfo/day.raceinfo.json";
  DataFileHandle handle(path);
  const RaceInfo r = readJson(handle);
  // The streamed message is evaluated just on failure, so front() is not called on an empty list.
  EXPECT_TRUE(handle.context.warnings.empty()) << handle.context.warnings.front().message;
  // The file is written in the emitter's own form, sorted and sanitised: it comes back byte for byte.
  std::string text = testutil::readFile(path);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  // The trailing newlines had to go first, because the dumped text ends without one.
  EXPECT_EQ(dumpJson(r), text);
  EXPECT_EQ(r["races"].size(), 2u);
  EXPECT_EQ(r["races"][0]["course"]["elements"][0]["type"], "StartLine");
}

// Feeds output of the sail, gun and race operations through validation, so an operation that
// produced a member or value the schema refuses would show up as a warning.
TEST_F(RaceInfoFile, RecordsTheOperationsMakeValidate) {
  SailChangeContext sails;
  sails.sailsUp(instant("09:50:00"), {{"Main", "A"}, {"Jib", "J1"}}, true, true, "hoist");
  sails.allSailsDown(instant("12:00:00"));
  Json events = sails.events;
  events.push_back(event("10:00:00", "Gun"));
  events.push_back(event("10:06:00", "Gun"));
  // Null positions are included on purpose: the schema has to accept a rounding whose mark
  // position is unknown.
  events.push_back({{"time", at("10:20:00")}, {"eventType", "MarkRounding"}, {"MkLat", nullptr}, {"MkLon", nullptr}});
  events.push_back({{"time", at("10:01:00")}, {"eventType", "LineCrossed"}, {"LineCrossDirection", "Backward"}, {"userEntry", false}});
  Json marks = Json::array({{{"name", "RC"}, {"lat", 54.0}, {"lon", 10.0}, {"time", at("09:55:00")}, {"comment", nullptr}, {"folder", "Start"}},
                            {{"name", "Pin"}, {"lat", 54.001}, {"lon", 10.001}, {"time", nullptr}}});
  // There are no races at first, so the inner call adds no guns, and the outer one then makes a
  // race from each of the two guns.
  RaceInfo r = makeRacesFromGunEvents(makeGunEventsFromRaces(
      sanitizeRaceInfo(Json{{"events", events},
                            {"legs", Json::array({{{"time", at("10:00:00")}, {"eventType", "Port"}, {"duration", 30.5}}})},
                            {"config", {{"minSpeed", 2}}},
                            {"marks", marks}})));
  ASSERT_EQ(r["races"].size(), 2u);
  BytesFileHandle handle(dumpJson(r));
  // The dumped record is already sanitised, so reading it back must change nothing.
  EXPECT_EQ(readJson(handle), r);
  EXPECT_TRUE(handle.context.warnings.empty()) << handle.context.warnings.front().message;
}

TEST_F(RaceInfoFile, SchemaFailureWarnsOnceWithThePath) {
  struct Case {
    const char* doc;
    const char* path;
  };
  // The expected path joins member names and list positions with dots, counting from zero. An
  // unknown top-level member is reported against the document itself, whose path is empty.
  const Case cases[] = {
      {R"({"races": [{"time": "2021-06-12T10:00:00.0Z", "raceType": "Sprint"}]})", "races.0.raceType"},
      {R"({"events": [{"time": "2021-06-12T10:00:00.0Z", "eventType": "Gun"},
                      {"time": "2021-06-12T10:01:00.0Z", "eventType": "Tack", "direction": "Up"}]})",
       "events.1.direction"},
      {R"({"marks": [{"name": "RC", "lat": "north", "lon": 1.0}]})", "marks.0.lat"},
      {R"({"races": [], "venue": "Kiel"})", ""},
  };
  for (const auto& c : cases) {
    BytesFileHandle handle(c.doc);
    const RaceInfo r = readJson(handle);
    // Asserted, not expected, because the next line reads the first entry.
    ASSERT_EQ(handle.context.warnings.size(), 1u) << c.doc;
    EXPECT_EQ(handle.context.warnings[0].message, std::string("JSON Schema validation failed at path '") + c.path + "'");
    // A schema failure does not stop reading: the record is still sanitised, which adds the absent
    // lists and drops the unknown member.
    EXPECT_TRUE(r.contains("marks"));
    EXPECT_FALSE(r.contains("venue"));
  }
}

TEST_F(RaceInfoFile, DefaultSchemaIsTheOneBesideTheProgram) {
  // Undoes what SetUp set, so the lookup has to fall back to its default; TearDown restores the
  // earlier value.
  unsetenv("RACEINFO_SCHEMA_FILE");
  namespace fs = std::filesystem;
  const fs::path beside = fs::path(WAKELORE_CLI_PATH).parent_path() / "raceinfo.schema";
  ASSERT_TRUE(fs::exists(beside)) << "the build puts the schema next to the program";
  // Compares the files themselves, so a different spelling of the same path still passes.
  EXPECT_TRUE(fs::equivalent(raceInfoSchemaPath(), beside)) << raceInfoSchemaPath();
  // An event type outside the schema proves that the default file is really loaded and applied,
  // not just located.
  BytesFileHandle bad(R"({"legs": [{"time": "2021-06-12T10:00:00.0Z", "eventType": "Sideways"}]})");
  readJson(bad);
  ASSERT_EQ(bad.context.warnings.size(), 1u);
  EXPECT_EQ(bad.context.warnings[0].message, "JSON Schema validation failed at path 'legs.0.eventType'");
}

TEST_F(RaceInfoFile, UnreadableInputsFailClearly) {
  BytesFileHandle notJson("{\"races\": [");
  EXPECT_THROW(readJson(notJson), FileFormatError);
  // Brackets nested 100000 deep could exhaust the stack of a recursive reader, so they must end in
  // an ordinary format error.
  BytesFileHandle deep(std::string(100000, '[') + std::string(100000, ']'));
  EXPECT_THROW(readJson(deep), FileFormatError);
  // Sanitising fails here, and readJson has to report it as a FileFormatError that still names the
  // offending text.
  BytesFileHandle badTime(R"({"events": [{"time": "noon", "eventType": "Gun"}]})");
  try {
    readJson(badTime);
    ADD_FAILURE() << "no failure";
  } catch (const FileFormatError& e) {
    EXPECT_NE(std::string(e.what()).find("noon"), std::string::npos);
  }
  testutil::TempDir dir;
  // With a schema that cannot be read, even a valid document must fail instead of going through
  // unvalidated.
  setenv("RACEINFO_SCHEMA_FILE", (dir / "missing.schema").c_str(), 1);
  BytesFileHandle ok("{}");
  EXPECT_THROW(readJson(ok), WakeloreError);
  // A schema that asks for a remote document is refused, not fetched.
  setenv("RACEINFO_SCHEMA_FILE",
         dir.write("remote.schema", R"({"$ref": "http://127.0.0.1:9/raceinfo.schema"})").c_str(), 1);
  EXPECT_THROW(readJson(ok), WakeloreError);
}

}  // namespace
}  // namespace wakelore
