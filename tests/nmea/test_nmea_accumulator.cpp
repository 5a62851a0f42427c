// The NMEA record accumulator: source choice, time axis, merging, bridging and thinning.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "nmea/nmea_test_helpers.h"
#include "wakelore/core/errors.h"
#include "wakelore/nmea/nmea_common.h"
#include "wakelore/input/parse_context.h"

using namespace wakelore;

namespace {

// Elements are found by block and place: the last one and the ones before
// stay right across block ends, truncation and reuse of freed places.
TEST(BlockArray, ElementsAcrossBlocksAndTruncation) {
  nmea::BlockArray<std::uint64_t> a;
  constexpr std::size_t per = nmea::BlockArray<std::uint64_t>::kPerBlock;
  for (std::uint64_t i = 0; i < per + 10; ++i) a.push_back(i);
  EXPECT_EQ(a.back(), per + 9);
  EXPECT_EQ(a[per - 1], per - 1);
  EXPECT_EQ(a[per], per);
  a.truncate(per);
  EXPECT_EQ(a.size(), per);
  EXPECT_EQ(a.back(), per - 1);
  a.push_back(7);
  EXPECT_EQ(a.back(), 7u);
  EXPECT_EQ(a[per], 7u);
  a.truncate(1);
  EXPECT_EQ(a.back(), 0u);
  a.push_back(5);
  EXPECT_EQ(a[1], 5u);
  std::uint64_t sum = 0;
  a.forEach([&](std::uint64_t v) { sum += v; });
  EXPECT_EQ(sum, 5u);
  a.truncate(0);
  EXPECT_TRUE(a.empty());
  a.push_back(3);
  EXPECT_EQ(a.back(), 3u);
}

constexpr Nanos kS = kNanosPerSecond;
constexpr Nanos kT0 = 1'700'000'000LL * kS;

// A record of NMEA 2000 style values: time from PGN 129029, position, and extra values.
struct Msg {
  std::optional<Nanos> time;
  std::vector<std::tuple<std::string, std::string, double>> values;  // source, metric, value
  std::optional<Nanos> recorded = std::nullopt;
  std::string type = "129029";
};

LogTable build(NmeaParser& p, const std::vector<Msg>& msgs, const ParseOptions& options, std::string* out = nullptr) {
  for (const auto& m : msgs) {
    ++p.messageCount;
    p.beginRecord(m.recorded);
    if (m.time) p.addRecordTime("1", m.type, *m.time);
    for (const auto& [src, metric, v] : m.values) p.addRecordValue(src, m.type, metric, v);
    p.commitRecord();
  }
  return nmeatest::captureStdout([&] { return p.to_table(options); }, out);
}

ParseOptions rate(double seconds) { return nmeatest::maxSampleRate(seconds); }

}  // namespace

TEST(NmeaAccumulator, SourceChoiceByCoverageThenLargerSourceText) {
  std::vector<Msg> msgs;
  for (int i = 0; i < 20; ++i)
    msgs.push_back({kT0 + i * kS, {{"1", "Lat", 50}, {"1", "Lon", 1}, {"3", "BoatSpeed", 6}, {"10", "BoatSpeed", 7}}});
  ParseContext ctx;
  NmeaParser p(&ctx, "2000");
  std::string out;
  LogTable t = build(p, msgs, rate(0), &out);
  EXPECT_EQ(t.num("BoatSpeed")[5], 6);  // "3" > "10" as texts
  EXPECT_NE(out.find("BoatSpeed: using Source=3/PGN=129029/W=1.00000 (other options: Source=10/PGN=129029/W=1.00000)"),
            std::string::npos)
      << out;
  EXPECT_FALSE(t.has("BoatSpeed$3$129029"));
  EXPECT_EQ(ctx.nmeaSources["3"]["preferredForMetrics"], Json::array({"BoatSpeed"}));
  EXPECT_EQ(ctx.nmeaSources["10"]["metrics"], Json::array({"BoatSpeed"}));
  EXPECT_EQ(ctx.columnOrigins["BoatSpeed"]["origins"][0]["pgn"], 129029);
  EXPECT_EQ(ctx.columnOrigins["BoatSpeed"]["origins"][0]["source"], 3);
  EXPECT_TRUE(ctx.columnOrigins.contains("_index"));
}

TEST(NmeaAccumulator, PreferencesDiscardOrPreferSources) {
  std::vector<Msg> msgs;
  for (int i = 0; i < 20; ++i)
    msgs.push_back({kT0 + i * kS,
                    {{"1", "Lat", 50}, {"1", "Lon", 1}, {"4", "TWS", 12}, {"4", "Heading", 90}, {"7", "Heading", 95}}});
  ParseOptions o = rate(0);
  o.values["nmeaSources"] = Json::parse(R"([{"source": "", "preferredForMetrics": ["TWS"]},
                                            {"source": "5", "preferredForMetrics": ["Heading"]},
                                            {"source": "7", "preferredForMetrics": ["Heading"]}])");
  std::string out;
  NmeaParser p(nullptr, "2000");
  LogTable t = build(p, msgs, o, &out);
  // An empty source discards the metric even though it is always present.
  EXPECT_FALSE(t.has("TWS"));
  EXPECT_NE(out.find("TWS: discarding (options: Source=4/PGN=129029/W=-1.00000)"), std::string::npos) << out;
  // The preferred source 5 delivers nothing: the others stay usable with weight 0.
  EXPECT_NE(out.find("Heading: using Source=7/PGN=129029/W=0.00000 (other options: Source=4/PGN=129029/W=0.00000)"),
            std::string::npos);
  EXPECT_EQ(t.num("Heading")[0], 95);

  o.values["nmeaSources"] = Json::parse(R"([{"source": "4", "preferredForMetrics": ["Heading"]}])");
  NmeaParser q(nullptr, "2000");
  t = build(q, msgs, o, &out);
  EXPECT_EQ(t.num("Heading")[0], 90);
  EXPECT_NE(out.find("Heading: using Source=4/PGN=129029/W=10.00000"), std::string::npos);
}

TEST(NmeaAccumulator, WeightRules) {
  const Json none = Json::array();
  OptionColumn lat{"Lat", "GP", "RMC", "Lat$GP$RMC"};
  // Half the rows, an RMC position (x 1.1) from a GPS talker (x 1.5).
  EXPECT_DOUBLE_EQ(weightForMetricOption(lat, 10, 5, std::nullopt, nullptr, none, nullptr, "0183"), 0.825);
  // Every row, three bad messages from the talker: 1.65 / (1 + ln 4).
  BadMessageCounts bad{{"GP", 3}};
  EXPECT_NEAR(weightForMetricOption(lat, 10, 10, std::nullopt, nullptr, none, &bad, "0183"), 0.6914486439, 1e-10);
  OptionColumn time{"Time", "2", "126992", "Time$2$126992"};
  testing::internal::CaptureStdout();
  const double w = weightForMetricOption(time, 10, 10, std::pair{kT0, kT0 + 1826LL * 86400 * kS}, nullptr, none,
                                         nullptr, "2000");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_DOUBLE_EQ(w, 0.001);  // a clock message (x 0.1) spanning over five years (x 0.01)
  EXPECT_NE(out.find("Warning: Time data from PGN 126992 / Source 2 spans more than 5 years"), std::string::npos);
  EXPECT_FALSE(parseOptionColumn("Lat$GP$RM"));
  EXPECT_FALSE(parseOptionColumn("Lat$$RMC"));
  EXPECT_FALSE(parseOptionColumn("a$b$c$d"));
}

TEST(NmeaAccumulator, FastHeadingRidesOnPositionFixes) {
  // 1 Hz positions, 10 Hz heading: one row per fix with the latest heading.
  std::vector<Msg> msgs;
  for (int i = 0; i < 20; ++i) {
    msgs.push_back({kT0 + i * kS, {{"1", "Lat", 50 + i * 1e-4}, {"1", "Lon", 1}}});
    for (int k = 0; k < 10; ++k) msgs.push_back({std::nullopt, {{"2", "Heading", 10.0 * i + k}}});
  }
  NmeaParser p(nullptr, "2000");
  LogTable t = build(p, msgs, rate(0.2));
  ASSERT_EQ(t.rows(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(t.num("Heading")[i], 10.0 * i + 9);
}

TEST(NmeaAccumulator, TimeSteppingBackStillGivesSortedRowsWithLatestValues) {
  // Records take the latest NMEA time, which here goes back and forth; a value
  // given twice in one record keeps the second.
  const std::vector<Msg> msgs{
      {kT0, {{"1", "Lat", 50}, {"1", "Lon", 1}, {"2", "BoatSpeed", 5}}},
      {kT0 + 2 * kS, {{"1", "Lat", 51}, {"1", "Lon", 1}}},
      {std::nullopt, {{"2", "BoatSpeed", 6}}},
      {kT0 + kS, {{"1", "Lat", 52}, {"1", "Lon", 1}}},
      {std::nullopt, {{"2", "BoatSpeed", 7}, {"2", "BoatSpeed", 8}}},
      {kT0 + 2 * kS, {{"1", "Lat", 53}}},
  };
  NmeaParser p(nullptr, "2000");
  LogTable t = build(p, msgs, rate(0));
  EXPECT_EQ(t.index, (std::vector<Nanos>{kT0, kT0 + kS, kT0 + 2 * kS}));
  EXPECT_EQ(t.num("Lat"), (NumericData{50, 52, 53}));
  EXPECT_EQ(t.num("BoatSpeed"), (NumericData{5, 8, 6}));
  EXPECT_EQ(t.num("Lon"), (NumericData{1, 1, 1}));
}

TEST(NmeaAccumulator, GapsBridgedForAboutTwoSecondsAndAnglesUnwrapped) {
  std::vector<Msg> msgs;
  for (int i = 0; i < 20; ++i) {
    Msg m{kT0 + i * kS, {{"1", "Lat", 50}, {"1", "Lon", 1}}};
    if (i == 0) m.values.push_back({"2", "Heading", 359});
    if (i == 1) m.values.push_back({"2", "Heading", 1});
    if (i == 10) m.values.push_back({"2", "TWA", 170});
    if (i == 11) m.values.push_back({"2", "TWA", -170});
    msgs.push_back(m);
  }
  NmeaParser p(nullptr, "2000");
  LogTable t = build(p, msgs, rate(0));
  const auto& h = t.num("Heading");
  EXPECT_EQ(h[0], 359);
  EXPECT_EQ(h[1], 1);
  EXPECT_EQ(h[2], 1);
  EXPECT_EQ(h[3], 1);
  EXPECT_TRUE(std::isnan(h[4]));
  EXPECT_EQ(t.num("TWA")[11], -170);
  EXPECT_EQ(t.num("TWA")[13], -170);
  EXPECT_TRUE(std::isnan(t.num("TWA")[14]));
}

TEST(NmeaAccumulator, ThinningAndChunks) {
  std::vector<Msg> msgs;
  // 10 Hz fixes for 20 s, a gap, 5 s of fixes (too short, dropped), a gap, 20 s more.
  auto fixes = [&](Nanos from, int count) {
    for (int i = 0; i < count; ++i) msgs.push_back({from + i * kS / 10, {{"1", "Lat", 50}, {"1", "Lon", 1}}});
  };
  fixes(kT0, 200);
  fixes(kT0 + 60 * kS, 50);
  fixes(kT0 + 120 * kS, 200);
  NmeaParser p(nullptr, "2000");
  std::string out;
  LogTable t = build(p, msgs, rate(0.2), &out);
  EXPECT_NE(out.find("Data chunk 1: "), std::string::npos);
  EXPECT_NE(out.find("Data chunk 2: "), std::string::npos);
  EXPECT_EQ(out.find("Data chunk 3: "), std::string::npos);
  EXPECT_NE(out.find("Thinned data from ~10.0 Hz (400 rows) to max. 5.0 Hz / 5.0 Hz (200 rows)"), std::string::npos)
      << out;
  ASSERT_EQ(t.rows(), 200u);
  EXPECT_EQ(t.index[1] - t.index[0], kS / 5);  // exact in nanoseconds
  EXPECT_EQ(t.index[100], kT0 + 120 * kS);

  NmeaParser q(nullptr, "2000");
  EXPECT_EQ(build(q, msgs, rate(0)).rows(), 400u);
}

TEST(NmeaAccumulator, LoggerClockPlacesRecordsBetweenFixes) {
  // The logger clock restarts (jumps back by more than 10 s): a second piece
  // anchored on its own earliest NMEA time. Between fixes the logger clock decides.
  std::vector<Msg> msgs;
  for (int i = 0; i < 15; ++i) {
    msgs.push_back({kT0 + i * kS, {{"1", "Lat", 50}, {"1", "Lon", 1}}, 1000 * kS + i * kS});
    msgs.push_back({std::nullopt, {{"2", "BoatSpeed", double(i)}}, 1000 * kS + i * kS + kS / 2});
  }
  for (int i = 0; i < 15; ++i) {
    msgs.push_back({kT0 + (100 + i) * kS, {{"1", "Lat", 51}, {"1", "Lon", 1}}, 5 * kS + i * kS});
    msgs.push_back({std::nullopt, {{"2", "BoatSpeed", 100.0 + i}}, 5 * kS + i * kS + kS / 4});
  }
  // A third piece without any NMEA time: nothing anchors it, so none of its records get a row.
  for (int i = 0; i < 60; ++i)
    msgs.push_back({std::nullopt, {{"1", "Lat", 52}, {"1", "Lon", 1}, {"2", "BoatSpeed", 999}}, 50000 * kS + i * kS});
  NmeaParser p(nullptr, "2000");
  std::string out;
  LogTable t = build(p, msgs, rate(0), &out);
  EXPECT_NE(out.find("(3 PGN chunks)"), std::string::npos) << out;
  ASSERT_EQ(t.rows(), 30u);
  EXPECT_EQ(t.index.back(), kT0 + 114 * kS);
  EXPECT_EQ(t.index[15], kT0 + 100 * kS);
  // The boat speed half a second after fix i is carried to fix i + 1.
  EXPECT_EQ(t.num("BoatSpeed")[3], 2);
  EXPECT_EQ(t.num("BoatSpeed")[18], 102);
}

TEST(NmeaAccumulator, ValuesOverManyStorageBlocksLandOnTheirRows) {
  // Enough values to fill several storage blocks, which the merge frees as it
  // passes them: records in time order by NMEA time, by the logger's clock, and
  // by a logger clock whose neighbouring records swap places.
  constexpr int n = 150'000;
  enum class Order { NmeaTime, LoggerClock, LoggerClockSwapped };
  for (Order order : {Order::NmeaTime, Order::LoggerClock, Order::LoggerClockSwapped}) {
    std::vector<Msg> msgs;
    msgs.reserve(n);
    for (int i = 0; i < n; ++i) {
      const int at = order == Order::LoggerClockSwapped ? (i ^ 1) : i;  // the row this record belongs to
      Msg m{kT0 + at * kS / 10, {{"1", "Lat", 50}, {"1", "Lon", 1}, {"2", "BoatSpeed", double(at)}}};
      if (order != Order::NmeaTime) m.recorded = 1000 * kS + at * kS / 10;
      msgs.push_back(std::move(m));
    }
    NmeaParser p(nullptr, "2000");
    LogTable t = build(p, msgs, rate(0));
    ASSERT_EQ(t.rows(), std::size_t{n}) << static_cast<int>(order);
    const auto& speed = t.num("BoatSpeed");
    int wrong = 0;
    for (int i = 0; i < n; ++i) wrong += speed[i] != i || t.index[i] != kT0 + i * kS / 10;
    EXPECT_EQ(wrong, 0) << static_cast<int>(order);
  }
}

TEST(NmeaAccumulator, FailuresAndEvents) {
  NmeaParser empty(nullptr, "2000");
  EXPECT_THROW(build(empty, {}, rate(0)), WakeloreError);
  NmeaParser untimed(nullptr, "2000");
  try {
    build(untimed, {{std::nullopt, {{"1", "Lat", 50}}}}, rate(0));
    FAIL();
  } catch (const WakeloreError& e) {
    EXPECT_STREQ(e.what(), "No time information found in NMEA 2000 data");
  }
  NmeaParser odd(nullptr, "0184");
  EXPECT_THROW(build(odd, {{kT0, {}}}, rate(0)), WakeloreError);

  // Records before the first time are dropped; an event takes the time of the next record.
  ParseContext ctx;
  NmeaParser p(&ctx, "2000");
  std::vector<Msg> msgs{{std::nullopt, {{"1", "Lat", 1}, {"1", "Lon", 1}}}};
  for (int i = 0; i < 15; ++i) msgs.push_back({kT0 + i * kS, {{"1", "Lat", 50}, {"1", "Lon", 1}}});
  p.messageCount = 3;
  p.add_event(std::nullopt, Json{{"eventType", "PingPort"}});
  p.messageCount = 0;  // the event came with the third message
  LogTable t = build(p, msgs, rate(0));
  EXPECT_EQ(t.num("Lat")[0], 50);
  ASSERT_EQ(ctx.events.size(), 1u);
  EXPECT_EQ(ctx.events[0]["eventType"], "PingPort");
  EXPECT_EQ(ctx.events[0]["time"], "2023-11-14T22:13:21.000000Z");
  EXPECT_FALSE(ctx.events[0].contains("Sequence"));
}

TEST(NmeaAccumulator, QuotedLinesEscapeControlCharacters) {
  EXPECT_EQ(quoteForMessage("a\tb\x1b" "c'd"), "\"a\\tb\\x1bc'd\"");
  EXPECT_EQ(quoteForMessage("$GP\r"), "'$GP\\r'");
  EXPECT_EQ(escapeControlChars("x\x07y\\"), "x\\x07y\\\\");
}
