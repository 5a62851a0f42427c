// Wind direction from tracks alone: one tack-shaped turn read against several
// starting directions, the pause that is too long to be a maneuver, the target
// angles, and the command's files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "testutil.h"
#include "wakelore/pipeline/twddetect.h"

namespace wakelore::twd {
namespace {

using ::testing::HasSubstr;

// The derived metrics of the outputs read the magnetic model.
[[maybe_unused]] const int kShippedModel = setenv("WMM_FILE", WAKELORE_SOURCE_DIR "/model_data/WMM.COF", 0);

constexpr Nanos kStart = Nanos{1718352000} * kNanosPerSecond;  // 2024-06-14T08:00:00Z

struct Leg {
  int seconds;
  double fromCog, toCog;  // turned through evenly over the leg
  double sog = 6.0;
};

// A 1 Hz track of the legs, positions advanced by dead reckoning.
LogTable track(const std::vector<Leg>& legs) {
  LogTable t;
  NumericData lat, lon, sog, cog;
  double la = 50.0, lo = -1.0;
  Nanos now = kStart;
  for (const auto& leg : legs)
    for (int i = 0; i < leg.seconds; ++i) {
      double c = leg.fromCog + (leg.toCog - leg.fromCog) * (i + 1) / (leg.seconds + 1);
      if (leg.fromCog == leg.toCog) c = leg.fromCog;
      c = std::fmod(c + 360.0, 360.0);
      t.index.push_back(now);
      lat.push_back(la);
      lon.push_back(lo);
      sog.push_back(leg.sog);
      cog.push_back(c);
      const double metres = leg.sog * 1852.0 / 3600.0;
      la += metres * std::cos(c * M_PI / 180) / 111120.0;
      lo += metres * std::sin(c * M_PI / 180) / (111120.0 * std::cos(la * M_PI / 180));
      now += kNanosPerSecond;
    }
  t.set("Lat", lat);
  t.set("Lon", lon);
  t.set("SOG", sog);
  t.set("COG", cog);
  return t;
}

// Three minutes at 045, a 20 s turn, three minutes at 315: a tack in a northerly.
LogTable tackTrack() { return track({{180, 45, 45}, {20, 45, -45}, {180, 315, 315}}); }

TwdDetectResult detect(const LogTable& t, std::optional<double> initial, const char* mode, std::string* out) {
  TwdDetectOptions o;
  o.mode = mode;
  o.initialTwd = initial;
  return testutil::captureStdout([&] { return twdDetect({t}, o); }, out);
}

TEST(TwdDetect, OneTurnIsFoundBetweenTheStraightStretches) {
  const LogTable t = tackTrack();
  const TrackManeuvers m = findManeuvers(t, 0, t.index.front(), t.index.back());
  ASSERT_EQ(m.stretches.size(), 2u);
  ASSERT_EQ(m.candidates.size(), 1u);
  EXPECT_NEAR(m.candidates[0].maneuverAngle, 90, 1.0);
  EXPECT_NEAR(std::fmod(m.candidates[0].maneuverHeading + 180, 360) - 180, 0, 1.0);
  // The turn starts at 180 s and ends at 200 s; the maneuver lies between.
  EXPECT_GT(m.candidates[0].time, kStart + 170 * kNanosPerSecond);
  EXPECT_LT(m.candidates[0].time, kStart + 210 * kNanosPerSecond);
}

TEST(TwdDetect, StartingDirectionDecidesTackGybeOrNeither) {
  struct Case {
    double initial;
    std::optional<double> twd;  // everywhere in the output; none when the maneuver is ignored
  };
  const Case cases[] = {{10, 0.0}, {180, 180.0}, {90, std::nullopt}};
  const LogTable t = tackTrack();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.initial);
    std::string out;
    const TwdDetectResult r = detect(t, c.initial, TWDModeManeuvers, &out);
    EXPECT_THAT(out, HasSubstr("Found 1 maneuvers (1 candidates)"));
    ASSERT_EQ(r.outputs.size(), 1u);
    const NumericData& twd = r.outputs[0].num("TWD");
    for (std::size_t i = 0; i < twd.size(); i += 60) {
      if (!c.twd) {
        EXPECT_TRUE(std::isnan(twd[i])) << i;
        continue;
      }
      EXPECT_NEAR(std::fmod(twd[i] - *c.twd + 540, 360) - 180, 0, 1.0) << i;
    }
    if (c.twd) {
      // TWA follows from the new direction: 045 on starboard, 315 on port for the tack.
      const double twa = r.outputs[0].num("TWA")[10];
      EXPECT_NEAR(std::fabs(twa), *c.twd == 0 ? 45 : 135, 1.0);
    }
  }
}

TEST(TwdDetect, WithoutAStartingDirectionTheCandidatesAreSuggested) {
  std::string out;
  try {
    detect(tackTrack(), std::nullopt, TWDModeManeuvers, &out);
    FAIL() << "expected the missing direction to be reported";
  } catch (const MissingInitialTWDException& e) {
    EXPECT_STREQ(e.what(), "Specify initial TDW (suggestions: 0 or 180 deg)");
    ASSERT_EQ(e.suggestedInitialTWDs.size(), 2u);
    EXPECT_NEAR(std::fmod(e.suggestedInitialTWDs[0] + 180, 360) - 180, 0, 1.0);
  }
  // A straight track has no maneuver and nothing to suggest.
  try {
    detect(track({{400, 45, 45}}), std::nullopt, TWDModeManeuvers, &out);
    FAIL() << "expected the missing direction to be reported";
  } catch (const MissingInitialTWDException& e) {
    EXPECT_STREQ(e.what(), "Specify initial TDW");
    EXPECT_TRUE(e.suggestedInitialTWDs.empty());
  }
}

TEST(TwdDetect, APauseLongerThanAMinuteIsNoManeuver) {
  // 130 s slow between the legs: the padded ends of the stretches lie about
  // 90 s apart (with 100 s they lie 60 s apart, which still counts).
  for (const auto& [slow, found] : {std::pair{130, 0u}, std::pair{100, 1u}}) {
    const LogTable t = track({{180, 45, 45}, {slow, 45, -45, 1.0}, {180, 315, 315}});
    const TrackManeuvers m = findManeuvers(t, 0, t.index.front(), t.index.back());
    EXPECT_EQ(m.stretches.size(), 2u) << slow;
    EXPECT_EQ(m.candidates.size(), found) << slow;
  }
}

TEST(TwdDetect, TargetAnglesFromGybesAloneUseFortyDegreesUpwind) {
  std::string out;
  const TwdDetectResult r = detect(tackTrack(), 180, TWDModeTargetTWA, &out);
  EXPECT_THAT(out, HasSubstr("Warning: no tacks detected"));
  EXPECT_THAT(out, HasSubstr("Gybe angles from 1 gybes"));
  // A 90 degree gybe gives a downwind target of 180 - 45: both legs point the wind at 180.
  const NumericData& twd = r.outputs[0].num("TWD");
  EXPECT_NEAR(twd[60], 180, 1.0);
  EXPECT_NEAR(twd[330], 180, 1.0);
  EXPECT_FALSE(r.twd.index.empty());
}

TEST(TwdDetect, BadInputsAreNamed) {
  LogTable noCog = tackTrack();
  noCog.drop("COG");
  LogTable oneRow = sliceRows(tackTrack(), 0, 1);
  for (const LogTable* t : {&noCog, &oneRow}) {
    TwdDetectOptions o;
    o.initialTwd = 0;
    std::string out;
    EXPECT_THROW(testutil::captureStdout([&] { return twdDetect({*t}, o); }, &out), WakeloreError);
  }
  TwdDetectOptions o;
  o.mode = "Sideways";
  o.initialTwd = 0;
  std::string out;
  try {
    testutil::captureStdout([&] { return twdDetect({tackTrack()}, o); }, &out);
    FAIL();
  } catch (const WakeloreError& e) {
    EXPECT_STREQ(e.what(), "Unknown TWD inference mode: Sideways");
  }
}

TEST(TwdDetectCommand, WritesOneCsvPerInputAndRefusesCollidingNames) {
  testutil::TempDir dir;
  const LogTable t = tackTrack();
  std::string csv = "SecondsSince1970,Lat,Lon,SOG,COG\n";
  for (std::size_t i = 0; i < t.rows(); ++i)
    csv += fmt::format("{},{:.7f},{:.7f},{},{}\n", t.index[i] / kNanosPerSecond, t.num("Lat")[i], t.num("Lon")[i],
                       t.num("SOG")[i], t.num("COG")[i]);
  std::filesystem::create_directories(dir / "a");
  std::filesystem::create_directories(dir / "out");
  const auto track = dir.write("track.csv", csv);
  const auto again = dir.write("a/track.csv", csv);
  const auto noCog = dir.write("plain.csv", "SecondsSince1970,Depth\n1718352000,5\n1718352001,6\n");
  const std::string out = (dir / "out").string();

  auto r = testutil::runCli({"twdDetect", "-o", out, "--twdMode", "Maneuvers", track.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, HasSubstr("Specify initial TDW (suggestions: 0 or 180 deg) with --initialTwd"));

  r = testutil::runCli({"twdDetect", "-o", out, "--twdMode", "Maneuvers", "--initialTwd", "10", "--tws", "12",
                        track.string(), noCog.string()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("Error: no COG/SOG in " + noCog.string() + ", skipping"));
  const std::string written = testutil::readFile(dir / "out" / "track.csv.csv");
  EXPECT_EQ(testutil::csvColumn(written, "TWS").front(), "12");
  EXPECT_EQ(testutil::csvColumn(written, "TWD").size(), t.rows());
  EXPECT_FALSE(std::filesystem::exists(dir / "out" / "plain.csv.csv"));

  r = testutil::runCli(
      {"twdDetect", "-o", out, "--twdMode", "Maneuvers", "--initialTwd", "10", track.string(), again.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("would both be written to track.csv.csv"));
}

}  // namespace
}  // namespace wakelore::twd
