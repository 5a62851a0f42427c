/*
 * Checks how a ParseContext gathers facts about the input files, turns timed events into table
 * columns, and is written out as JSON or merged with another. The column tests share one path:
 * build a table with one row per second on a fixed day, add events to the context, run
 * augmentTableConcatenated, then look values up by clock time. Columns are often filled
 * beforehand, so that a replaced column can be told from one left alone. JSON is mostly compared
 * as dumped text, which pins key order and number formatting as well as content.
 */
#include "wakelore/pipeline/context.h"

#include <gtest/gtest.h>

#include <cmath>

#include "wakelore/nav/geo.h"

namespace wakelore {
namespace {

// Goes through raceInfoTime with the same date and "Z" suffix that text() gives the events, so
// equal clock strings mean the same instant in the table index and in an event.
Nanos at(const std::string& hms) { return raceInfoTime(Json("2021-06-12T" + hms + "Z")); }
std::string text(const std::string& hms) { return "2021-06-12T" + hms + "Z"; }

// One row per second from `from` for `count` seconds.
LogTable secondsTable(const std::string& from, std::size_t count) {
  LogTable t;
  for (std::size_t i = 0; i < count; ++i) t.index.push_back(at(from) + static_cast<Nanos>(i) * kNanosPerSecond);
  return t;
}

// Needs an exact timestamp match. A missing row records a failure before returning NaN, so a wrong
// clock string cannot pass as an expected missing value.
double valueAt(const LogTable& t, const std::string& column, const std::string& hms) {
  const Nanos stamp = at(hms);
  for (std::size_t i = 0; i < t.rows(); ++i)
    if (t.index[i] == stamp) return t.num(column)[i];
  ADD_FAILURE() << "no row at " << hms;
  return kNaN;
}

// The size is set by hand and no file name is given, which is why the expected stats below show
// fileSize 1 and "temporary data".
std::shared_ptr<BytesFileHandle> handle(const std::string& type, std::optional<int> offset) {
  auto h = std::make_shared<BytesFileHandle>("x");
  h->fileType = type;
  h->fileSize = 1;
  h->context.utcoffset = offset;
  return h;
}

TEST(ParseContextFiles, FileStatsAndSharedOffset) {
  struct Case {
    std::vector<std::optional<int>> offsets;
    std::optional<int> expected;
  };
  // The context takes an offset only when every handle has the same one: 60, 60, 60 gives 60,
  // while 0, 0 and one unknown gives none, as does 0 with 60.
  for (const Case& c : {Case{{0, 0, std::nullopt}, std::nullopt}, Case{{60, 60, 60}, 60}, Case{{0, 60}, std::nullopt},
                        Case{{std::nullopt}, std::nullopt}}) {
    ParseContext ctx;
    std::vector<FileHandlePtr> handles;
    for (auto o : c.offsets) handles.push_back(handle("csv", o));
    ctx.setFileHandles(handles);
    EXPECT_EQ(ctx.utcoffset, c.expected);
    EXPECT_EQ(ctx.fileStats.size(), c.offsets.size());
  }
  ParseContext ctx;
  auto h = handle("nmea.0183", 120);
  h->context.warnings.push_back({"bad line"});
  h->context.selectedBoatId = "7";
  h->context.availableBoatIds = std::vector<std::string>{"7", "9"};
  ctx.setFileHandles({h, handle("csv", std::nullopt)});
  // The second handle has no offset, warnings or boat ids, and its record must leave those keys
  // out rather than write null or empty lists.
  EXPECT_EQ(dumpJson(ctx.fileStats),
            R"([{"fileType": "nmea.0183", "fileName": "temporary data", "fileSize": 1, "utcOffset": 120, )"
            R"("warnings": [{"message": "bad line"}], "selectedBoatId": "7", "availableBoatIds": ["7", "9"]}, )"
            R"({"fileType": "csv", "fileName": "temporary data", "fileSize": 1}])");
}

ParseContext withEvents(std::initializer_list<Json> events) {
  ParseContext ctx;
  for (const auto& e : events) ctx.addContextEvent(e);
  return ctx;
}

// `seconds` is the time left at `hms`, so a sync at 12:00:00 with 300 puts the gun at 12:05:00.
Json sync(const std::string& hms, double seconds) {
  return {{"time", text(hms)}, {"eventType", "CountdownSync"}, {"seconds", seconds}};
}
Json stop(const std::string& hms) { return {{"time", text(hms)}, {"eventType", "CountdownDelete"}}; }

TEST(ParseContextCountdown, TimeToGunFromSyncsAndDeletes) {
  struct Case {
    const char* name;
    std::vector<Json> events;
    std::vector<std::pair<const char*, double>> expect;  // NaN = missing
  };
  // Each value is the gun time minus the row time, and it ends 60 s after the gun: 12:05:59 gives
  // -59 and 12:06:00 is missing. A stop before the gun clears its own row and those after it,
  // while one 0.4 s after the gun leaves the last minute running. With the resync, rows before
  // 12:02:00 still count to 12:05:00 (12:01:00 gives 240) and later rows count to 12:06:00
  // (12:03:00 gives 180).
  const Case cases[] = {
      {"sync runs through the gun for a minute",
       {sync("12:00:00.0", 300)},
       {{"11:59:59.0", kNaN}, {"12:00:00.0", 300}, {"12:05:00.0", 0}, {"12:05:59.0", -59}, {"12:06:00.0", kNaN}, {"12:07:00.0", kNaN}}},
      {"stop at the gun lets the minute run",
       {sync("12:00:00.0", 300), stop("12:05:00.4")},
       {{"12:05:01.0", -1}, {"12:05:59.0", -59}, {"12:06:00.0", kNaN}}},
      {"reset ends it",
       {sync("12:00:00.0", 300), stop("12:03:00.0")},
       {{"12:02:59.0", 121}, {"12:03:00.0", kNaN}, {"12:05:00.0", kNaN}}},
      {"events in any order; a resync moves the gun",
       {sync("12:02:00.0", 240), sync("12:00:00.0", 300)},
       {{"12:01:00.0", 240}, {"12:02:00.0", 240}, {"12:03:00.0", 180}, {"12:06:00.0", 0}}},
      {"same instant: the later event wins",
       {sync("12:01:00.0", 300), stop("12:01:00.0")},
       {{"12:01:00.0", kNaN}, {"12:02:00.0", kNaN}}},
  };
  for (const auto& c : cases) {
    ParseContext ctx;
    for (const auto& e : c.events) ctx.addContextEvent(e);
    // The 600 rows end at 12:08:59, which covers the latest time looked up, 12:07:00.
    LogTable t = secondsTable("11:59:00.0", 600);
    t.set("TimeToGun", NumericData(t.rows(), 1234.0));  // replaced
    augmentTableConcatenated(ctx, t, nullptr);
    for (const auto& [hms, v] : c.expect) {
      const double got = valueAt(t, "TimeToGun", hms);
      // NaN never compares equal to itself, so missing values need a branch of their own.
      if (std::isnan(v)) {
        EXPECT_TRUE(std::isnan(got)) << c.name << " at " << hms << ": " << got;
      } else {
        EXPECT_DOUBLE_EQ(got, v) << c.name << " at " << hms;
      }
    }
  }
  // Without countdown events the column is left alone.
  LogTable t = secondsTable("12:00:00.0", 3);
  // These values do not match any gun time and must come back unchanged.
  t.set("TimeToGun", NumericData{5, 4, 3});
  augmentTableConcatenated(ParseContext(), t, nullptr);
  EXPECT_EQ(t.num("TimeToGun"), (NumericData{5, 4, 3}));
}

ParseOptions boatOptions() {
  ParseOptions o;
  o.set("boatLength", 10.0);
  o.set("gpsOffset", 0.5);
  return o;
}

TEST(ParseContextPings, PingsWithPositionsCarryForward) {
  ParseContext ctx = withEvents({
      {{"time", text("12:00:02.0")}, {"eventType", "PingPort"}, {"lat", 54.1}, {"lon", 10.1}},
      {{"time", text("12:00:04.0")}, {"eventType", "PingPort"}},  // no position: keeps the earlier one
      {{"time", text("12:00:06.0")}, {"eventType", "PingPort"}, {"lat", 54.2}, {"lon", 10.2}},
  });
  // Both latitude columns start with dummy values. Portlat must lose its 2.0 even before the first
  // ping, where it becomes NaN, while Stbdlat keeps its 1.0.
  LogTable t = secondsTable("12:00:00.0", 10);
  t.set("Stbdlat", NumericData(10, 1.0));
  t.set("Portlat", NumericData(10, 2.0));
  const ParseOptions options = boatOptions();
  augmentTableConcatenated(ctx, t, &options);
  EXPECT_TRUE(std::isnan(valueAt(t, "Portlat", "12:00:01.0")));
  EXPECT_EQ(valueAt(t, "Portlat", "12:00:02.0"), 54.1);
  EXPECT_EQ(valueAt(t, "Portlon", "12:00:05.0"), 10.1);
  EXPECT_EQ(valueAt(t, "Portlat", "12:00:09.0"), 54.2);
  EXPECT_EQ(valueAt(t, "Stbdlat", "12:00:09.0"), 1.0);  // no starboard pings: left alone
}

TEST(ParseContextPings, PingsWithoutPositionsTakeTheBow) {
  LogTable t = secondsTable("12:00:00.0", 5);
  t.set("Lat", NumericData{54.0, 54.0001, 54.0002, 54.0003, 54.0004});
  t.set("Lon", NumericData{10.0, 10.0, 10.0, 10.0, 10.0});
  t.set("Heading", NumericData{0, 0, 90, 90, 90});
  // The ping falls between rows 1 and 2, so the bow position has to be interpolated in time,
  // across a 90 degree turn.
  ParseContext ctx = withEvents({{{"time", text("12:00:01.5")}, {"eventType", "PingStbd"}}});
  const ParseOptions options = boatOptions();
  augmentTableConcatenated(ctx, t, &options);
  // The bow lies 5 m ahead of the antenna (10 m boat, antenna amidships): 5 m
  // is 4.4953397e-5 degrees on the 6372797.56 m sphere. Row 1 heads north
  // (bow at 54.0001449534, 10), row 2 east (bow at 54.0002,
  // 10 + 4.4953397e-5 / cos 54.0002 = 10.0000764796); the ping at 1.5 s is
  // halfway between the two.
  EXPECT_TRUE(std::isnan(t.num("Stbdlat")[1]));
  // Row 2 is the first row after the ping, and the position holds from there to the end. The
  // latitude is (54.0001449534 + 54.0002) / 2 = 54.0001724767. A tolerance of 1e-9 degrees is
  // about 0.1 mm on the ground.
  for (std::size_t row : {2u, 3u, 4u}) {
    EXPECT_NEAR(t.num("Stbdlat")[row], 54.0001724767, 1e-9);
    EXPECT_NEAR(t.num("Stbdlon")[row], 10.0000382398, 1e-9);
  }
  EXPECT_GT(t.num("Stbdlon")[4], 10.0);  // the bow lies east of the antenna after the turn
  EXPECT_FALSE(t.has("Portlat"));
}

TEST(ParseContextPings, MissingInputsLeaveTheTableAndSaySo) {
  const Json ping = {{"time", text("12:00:01.0")}, {"eventType", "PingPort"}};
  LogTable plain = secondsTable("12:00:00.0", 3);
  plain.set("Lat", NumericData{54, 54, 54});
  plain.set("Lon", NumericData{10, 10, 10});
  const ParseOptions options = boatOptions();
  ParseOptions noLength;
  noLength.set("gpsOffset", 0.5);
  // The three passes lack, in turn, all options, the boat length, and only the heading. Each must
  // print the same single message and add no column, not even an empty one.
  for (const ParseOptions* o : std::vector<const ParseOptions*>{nullptr, &noLength, &options}) {
    LogTable t = plain;  // no heading either
    testing::internal::CaptureStdout();
    augmentTableConcatenated(withEvents({ping}), t, o);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "Missing boatLength/gpsOffset/heading to add pinged coordinates\n");
    EXPECT_EQ(t, plain);
  }
}

TEST(ParseContextStats, SegmentRecord) {
  LogTable t = secondsTable("12:00:00.0", 5);
  t.set("TWD", NumericData{80, 100, kNaN, 90, 90});
  t.set("BoatSpeed", NumericData{1, 2, 3, 4, 5});
  t.set("Lat", NumericData{54, 54.5, 54.1234567, 54, 54});
  t.set("TWS", NumericData{10, kNaN, 12, 14, kNaN});
  // The 80 % quantile of 1 to 5 sits at position 0.8 * 4 = 3.2, giving 4.2. The averages skip
  // missing values: TWS is (10 + 12 + 14) / 3 = 12.0. The midpoint is the row at 12:00:02, where
  // TWD is missing and so reads "nan", and the latitude is rounded to six decimals. Results are
  // strings, not numbers.
  EXPECT_EQ(dumpJson(statsForDf(t)),
            R"({"startTime": "2021-06-12T12:00:00.000000Z", "endTime": "2021-06-12T12:00:04.000000Z", )"
            R"("metrics": ["BoatSpeed", "Lat", "TWD", "TWS"], "records": 5, "BoatSpeed_q80": "4.2", "TWS_Avg": "12.0", )"
            R"("TWD_Avg": "90.0", "midpoint": {"time": "2021-06-12T12:00:02.000000Z", "Lat": "54.123457", "TWD": "nan", "TWS": "12.0"}})");

  // Unlike the averages, the quantile does not skip missing values: one NaN makes it "nan".
  t.num("BoatSpeed")[3] = kNaN;
  EXPECT_EQ(statsForDf(t)["BoatSpeed_q80"], "nan");
  t.drop("BoatSpeed");
  // With BoatSpeed gone the quantile comes from SOG and is named after it: position 3.2 lies
  // between 5 and 6, giving 5.2.
  t.set("SOG", NumericData{5, 5, 5, 5, 6});
  EXPECT_EQ(statsForDf(t)["SOG_q80"], "5.2");
  // An empty table has no first, last or middle row, so the times and the midpoint are left out.
  EXPECT_EQ(dumpJson(statsForDf(LogTable{})), R"({"metrics": [], "records": 0})");
}

TEST(ParseContextJson, RecordsAndDocument) {
  ParseOptions options;
  options.set("boatLength", 12.0);
  ParseContext ctx(options);
  testing::internal::CaptureStdout();
  ctx.addCalculatedMetricInfo("TWD", {"TWA", "Heading"}, std::nullopt, Json::array({"+", "TWA", "Heading"}));
  // The last argument keeps this metric out of the printed output, but it is still recorded in
  // calculatedMetrics and columnOrigins.
  ctx.addCalculatedMetricInfo("VMG", {"BoatSpeed", "TWA"}, Json{{"k", 1}}, std::nullopt, true);
  ctx.addWarning("Something odd");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Adding calculated TWD from TWA, Heading\nSomething odd\n");
  auto h = handle("csv", std::nullopt);
  // A factor of 1.0 is left out of the JSON, while the 1.94 below is written. The second mapping
  // names no file, so its "files" is null.
  ctx.addColumnNameMapping("speed", "BoatSpeed", 1.0, h.get());
  ctx.addColumnNameMapping("wind", "TWS", 1.9438444924406046);
  ctx.addRaceInfoEvent(Json{{"time", text("12:00:00.0")}, {"eventType", "Gun"}});
  // In the document this map becomes a list: the key moves into "source", metrics are sorted, and
  // an absent list is written as null, whereas an absent modelId is dropped.
  ctx.nmeaSources = {{"12", {{"modelId", "GPS"}, {"metrics", {"SOG", "Lat"}}}}, {"GP", {{"preferredForMetrics", {"COG"}}}}};
  ctx.utcoffset = 60;

  const Json doc = contextToJson(ctx);
  std::vector<std::string> keys;
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"gitCommitId", "gitCommitDate", "parsedAt", "utcOffset", "warnings", "fileStats",
                                            "segmentStats", "parseKwArgs", "calculatedMetrics", "columnOrigins", "nmeaSources"}));
  EXPECT_EQ(doc["utcOffset"], 60);
  // The parse time differs on every run, so only its format can be checked.
  EXPECT_TRUE(parseRaceInfoTimeMicros(doc["parsedAt"].get<std::string>()).has_value());
  EXPECT_EQ(dumpJson(doc["parseKwArgs"]), R"({"boatLength": 12.0})");
  EXPECT_EQ(dumpJson(doc["calculatedMetrics"]),
            R"([{"output": "TWD", "inputs": ["TWA", "Heading"]}, {"output": "VMG", "inputs": ["BoatSpeed", "TWA"]}])");
  EXPECT_EQ(dumpJson(doc["columnOrigins"]),
            R"({"TWD": {"origins": [{"column": "TWA"}, {"column": "Heading"}], "formula": ["+", "TWA", "Heading"]}, )"
            R"("VMG": {"origins": [{"column": "BoatSpeed"}, {"column": "TWA"}], "context": {"k": 1}}, )"
            R"("BoatSpeed": {"origins": [{"fileColumn": "speed", "files": [{"fileName": "temporary data", "fileType": "csv", "fileSize": 1}]}]}, )"
            R"("TWS": {"origins": [{"fileColumn": "wind", "files": null}], "factor": 1.9438444924406046}})");
  EXPECT_EQ(dumpJson(doc["nmeaSources"]),
            R"([{"modelId": "GPS", "source": "12", "metrics": ["Lat", "SOG"], "preferredForMetrics": null}, )"
            R"({"source": "GP", "metrics": null, "preferredForMetrics": ["COG"]}])");
  EXPECT_FALSE(contextToJson(ParseContext()).contains("nmeaSources"));

  // The result holds the events passed in together with the context's own, here the 11:00 comment
  // followed by the 12:00 gun.
  const RaceInfo ri = augmentRaceInfo(ctx, Json{{"events", Json::array({{{"time", text("11:00:00.0")}, {"eventType", "Comment"}}})}});
  ASSERT_EQ(ri["events"].size(), 2u);
  EXPECT_EQ(ri["events"][1]["eventType"], "Gun");
}

TEST(ParseContextMerge, MergesOrPassesThrough) {
  auto empty = std::make_shared<ParseContext>();
  auto a = std::make_shared<ParseContext>();
  a->fileStats.push_back(Json{{"fileName", "a"}});
  a->warnings.push_back(Json{{"message", "wa"}});
  a->columnOrigins = {{"X", "from a"}, {"Y", "from a"}};
  a->nmeaSources = {{"1", {{"modelId", "A"}, {"metrics", {"Lat", "SOG"}}}}};
  a->raceInfo = {{"events", Json::array({{{"time", text("10:00:00.0")}, {"eventType", "Gun"}}})}};
  a->utcoffset = 120;
  auto b = std::make_shared<ParseContext>();
  b->segmentStats.push_back(Json{{"records", 3}});
  b->warnings.push_back(Json{{"message", "wb"}});
  b->columnOrigins = {{"Y", "from b"}, {"Z", "from b"}};
  b->nmeaSources = {{"1", {{"modelId", "B"}, {"metrics", {"COG", "Lat"}}}}, {"2", {{"metrics", {"AWA"}}}}};
  b->raceInfo = {{"events", Json::array({{{"time", text("09:00:00.0")}, {"eventType", "Gun"}}})}};

  // With one side empty or null, the very same pointer comes back, not a copy, so a later change
  // to the result also changes that input.
  EXPECT_EQ(mergeContexts(a, empty), a);
  EXPECT_EQ(mergeContexts(empty, a), a);
  EXPECT_EQ(mergeContexts(nullptr, b), b);
  EXPECT_EQ(mergeContexts(a, nullptr), a);
  EXPECT_EQ(mergeContexts(nullptr, nullptr), nullptr);

  // The list names columns that must appear in columnOrigins: Y is there already and keeps its
  // value, W is in neither input and gets null.
  auto m = mergeContexts(a, b, {"Y", "W"});
  ASSERT_NE(m, a);
  EXPECT_EQ(m->utcoffset, 120);
  EXPECT_EQ(dumpJson(m->warnings), R"([{"message": "wa"}, {"message": "wb"}])");
  EXPECT_EQ(m->fileStats.size(), 1u);
  EXPECT_EQ(m->segmentStats.size(), 1u);
  // The two maps settle clashes differently. For column origins the first context wins, so Y stays
  // "from a". For NMEA sources the second wins on modelId, while the metric lists are united and
  // sorted.
  EXPECT_EQ(dumpJson(m->columnOrigins), R"({"X": "from a", "Y": "from a", "Z": "from b", "W": null})");
  EXPECT_EQ(dumpJson(m->nmeaSources), R"({"1": {"modelId": "B", "metrics": ["COG", "Lat", "SOG"]}, "2": {"metrics": ["AWA"]}})");
  // Merged events are in time order, so the 09:00 gun from b comes before the 10:00 gun from a.
  EXPECT_EQ(m->raceInfo["events"][0]["time"], text("09:00:00.0"));
  // The inputs are not changed.
  EXPECT_EQ(a->warnings.size(), 1u);
  EXPECT_EQ(a->nmeaSources["1"]["modelId"], "A");
}

}  // namespace
}  // namespace wakelore
