#include "wakelore/nav/calculated.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "wakelore/nav/geo.h"
#include "wakelore/input/parse_context.h"
#include "wakelore/pipeline/core.h"
#include "testutil.h"

using namespace wakelore;
using wakelore::geo::addCalculatedMetrics;

namespace {

constexpr double kDeg = 3.14159265358979323846 / 180.0;

LogTable tableOf(std::size_t rows, std::initializer_list<std::pair<const char*, NumericData>> cols) {
  LogTable t;
  for (std::size_t i = 0; i < rows; ++i) t.index.push_back(1'700'000'000 * kNanosPerSecond + i * kNanosPerSecond);
  for (const auto& [name, values] : cols) t.set(name, values);
  return t;
}

// Positions one second apart along a constant bearing at a constant speed (knots).
LogTable track(std::size_t rows, double bearing, double knots) {
  LogTable t = tableOf(rows, {});
  NumericData lat{50.0}, lon{-1.0};
  for (std::size_t i = 1; i < rows; ++i) {
    auto p = geo::direct_np(lat.back(), lon.back(), knots * 1852.0 / 3600.0, bearing);
    lat.push_back(p.lat);
    lon.push_back(p.lon);
  }
  t.set("Lat", lat);
  t.set("Lon", lon);
  return t;
}

const Json* recordFor(const ParseContext& ctx, const std::string& output) {
  for (const auto& r : ctx.calculatedMetrics)
    if (r["output"] == output) return &r;
  return nullptr;
}

std::vector<std::string> inputsOf(const ParseContext& ctx, const std::string& output) {
  const Json* r = recordFor(ctx, output);
  return r ? (*r)["inputs"].get<std::vector<std::string>>() : std::vector<std::string>{"<not recorded>"};
}

}  // namespace

TEST(MapStandardMetrics, RenamesUniqueNearMissesOnly) {
  LogTable t = tableOf(2, {{"lat ", {1, 2}}, {"LON", {3, 4}}, {"boatspeed", {5, 6}}, {"sog", {1, 1}}, {"SoG", {2, 2}}});
  t = geo::mapStandardMetrics(std::move(t));
  EXPECT_EQ(t.columnNames(), (std::vector<std::string>{"Lat", "Lon", "BoatSpeed", "sog", "SoG"}));
  EXPECT_EQ(t.num("BoatSpeed"), (NumericData{5, 6}));
}

TEST(TrueWind, MatchesHandComputation) {
  // x = 10 sin 45 = 7.0711, y = 10 cos 45 - 5 = 2.0711: TWA = atan2(x, y), TWS = hypot(x, y).
  const double x = 10 * std::sin(45 * kDeg), y = 10 * std::cos(45 * kDeg) - 5;
  const double twa = std::atan2(x, y) / kDeg, tws = std::hypot(x, y);
  EXPECT_NEAR(twa, 73.68, 0.01);
  EXPECT_NEAR(tws, 7.368, 0.001);
  for (const char* speed : {"SOG", "BoatSpeed"}) {
    ParseContext ctx;
    LogTable t = tableOf(2, {{"AWA", {45, -45}}, {"AWS", {10, 10}}, {speed, {5, 5}}});
    t = addCalculatedMetrics(std::move(t), nullptr, nullptr, &ctx);
    EXPECT_NEAR(t.num("TWA")[0], twa, 1e-9) << speed;
    EXPECT_NEAR(t.num("TWA")[1], -twa, 1e-9) << speed;
    EXPECT_NEAR(t.num("TWS")[0], tws, 1e-9) << speed;
    EXPECT_EQ(inputsOf(ctx, "TWA"), (std::vector<std::string>{"AWA", "AWS", speed}));
    EXPECT_EQ(inputsOf(ctx, "TWS"), (std::vector<std::string>{"AWA", "AWS", speed}));
    // The apparent-wind kernel inverts it.
    auto aw = geo::calculateApparentWindInternal(twa, tws, 5.0);
    EXPECT_NEAR(aw.angle, 45, 1e-9);
    EXPECT_NEAR(aw.magnitude, 10, 1e-9);
  }
  // A file's own TWS is kept while the missing TWA is added.
  LogTable t = tableOf(1, {{"AWA", {45}}, {"AWS", {10}}, {"SOG", {5}}, {"TWS", {99}}});
  t = addCalculatedMetrics(std::move(t));
  EXPECT_EQ(t.num("TWS")[0], 99);
  EXPECT_NEAR(t.num("TWA")[0], twa, 1e-9);
}

TEST(CalculatedMetrics, SpeedCourseAndLogFromTrack) {
  ParseContext ctx;
  LogTable t = track(4, 0.0, 1.0);
  t.set("MagneticVariation", NumericData(4, 0.0));
  t = addCalculatedMetrics(std::move(t), nullptr, nullptr, &ctx);
  const auto &sog = t.num("SOG"), &cog = t.num("COG"), &log = t.num("Log");
  EXPECT_TRUE(std::isnan(sog[0]) && std::isnan(cog[0]) && std::isnan(log[0]));
  for (std::size_t i = 1; i < 4; ++i) {
    EXPECT_NEAR(sog[i], 1.0, 1e-6);
    EXPECT_NEAR(geo::normalizeRelativeAngle(cog[i]), 0.0, 1e-6);
    EXPECT_NEAR(log[i], 0.5144 * i, 1e-3);
  }
  EXPECT_EQ(inputsOf(ctx, "SOG"), (std::vector<std::string>{"Lat", "Lon"}));
  EXPECT_EQ(inputsOf(ctx, "COG_Mag"), (std::vector<std::string>{"COG", "MagneticVariation"}));
  EXPECT_EQ(ctx.columnOrigins["COG_Mag"]["formula"], Json::parse(R"(["-", "COG", "MagneticVariation"])"));
}

TEST(CalculatedMetrics, CourseReferenceFromTrackComparison) {
  // The file's COG is either the true course of the track or the true course
  // minus the 10 degree (east) variation; a small variation decides nothing.
  struct Case {
    double variation, cogOffset;
    const char* added;        // the course variant that should appear, or ""
    const char* headingAdded; // the heading variant that should appear, or ""
  };
  for (const Case& c : {Case{10, 0, "COG_Mag", "Heading_Mag"}, Case{10, -10, "COG_True", "Heading_True"},
                        Case{1, 0, "", ""}}) {
    LogTable t = track(20, 60.0, 6.0);
    t.set("MagneticVariation", NumericData(20, c.variation));
    t.set("COG", NumericData(20, 60.0 + c.cogOffset));
    t.set("Heading", NumericData(20, 62.0));
    t = addCalculatedMetrics(std::move(t));
    for (const char* name : {"COG_Mag", "COG_True", "Heading_Mag", "Heading_True"})
      EXPECT_EQ(t.has(name), std::string(name) == c.added || std::string(name) == c.headingAdded)
          << name << " variation " << c.variation << " offset " << c.cogOffset;
    if (std::string(c.added) == "COG_Mag") {
      EXPECT_NEAR(t.num("COG_Mag")[5], 50.0, 1e-9);
      EXPECT_NEAR(t.num("Heading_Mag")[5], 52.0, 1e-9);
    }
    if (std::string(c.added) == "COG_True") {
      EXPECT_NEAR(t.num("COG_True")[5], 60.0, 1e-9);
    }
  }
}

// One row in, the derived values out: each expected value worked out by hand.
TEST(CalculatedMetrics, OneRowDerivations) {
  using Values = std::vector<std::pair<const char*, double>>;
  const struct {
    const char* what;
    Values in, out;
  } cases[] = {
      {"wind direction from heading and angle; a file's VMG made positive",
       {{"Heading", 350}, {"TWA", 20}, {"BoatSpeed", 6}, {"VMG", -3}},
       {{"TWD", 10}, {"VMG", 3}}},
      {"wind angle from heading and direction; VMG = 6 kn x cos 20 deg",
       {{"Heading", 350}, {"TWD", 10}, {"BoatSpeed", 6}},
       {{"TWA", 20}, {"VMG", 5.6381557247}, {"TWA_Abs", 20}}},
      {"forestay load cell moves aside for the pressure-derived load",
       {{"Forestay", 1}, {"FsyFromPress", 2}, {"ForestayPres", 3}},
       {{"ForestayLoadCell", 1}, {"Forestay", 2}, {"ForestayPres", 3}}},
      {"forestay swap not repeated when the load cell column exists",
       {{"Forestay", 1}, {"ForestayLoadCell", 5}, {"ForestayPres", 3}},
       {{"Forestay", 1}, {"ForestayLoadCell", 5}}},
      // Target VMG 8 x cos 40 = 6.1284 kn; VMG 6 x cos 42 = 4.4588 kn.
      {"start timing and percentages of the targets",
       {{"TimeToGun", 60}, {"TimeToLine", 45}, {"BoatSpeed", 6}, {"TargetBoatSpeed", 8}, {"TargetTWA", 40}, {"TWA", -42}},
       {{"TimeToBurn", 15}, {"BoatSpeedPercOfTarget", 75}, {"TargetVMG", 6.1283555450},
        {"VMGPercOfTarget", 72.7580004156}, {"TargetTWADelta", 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogTable t = tableOf(1, {});
    for (const auto& [name, value] : c.in) t.set(name, NumericData{value});
    t = addCalculatedMetrics(std::move(t));
    for (const auto& [name, value] : c.out) {
      ASSERT_TRUE(t.hasNumeric(name)) << name;
      EXPECT_NEAR(t.num(name)[0], value, 1e-9) << name;
    }
  }
  // The swap adds no column of its own.
  LogTable swapped = tableOf(1, {{"Forestay", {1}}, {"FsyFromPress", {2}}, {"ForestayPres", {3}}});
  EXPECT_EQ(addCalculatedMetrics(std::move(swapped)).cols(), 3u);
}

// The formulas recorded for derived columns name their inputs.
TEST(CalculatedMetrics, FormulasAreRecorded) {
  ParseContext ctx;
  LogTable b = tableOf(1, {{"Heading", {350}}, {"TWD", {10}}, {"BoatSpeed", {6}}, {"TargetBoatSpeed", {8}}});
  b = addCalculatedMetrics(std::move(b), nullptr, nullptr, &ctx);
  EXPECT_EQ(ctx.columnOrigins["VMG"]["formula"], Json::parse(R"(["*", "BoatSpeed", ["COS", "TWA"]])"));
  EXPECT_EQ(inputsOf(ctx, "TWA_Abs"), (std::vector<std::string>{"TWA"}));
  EXPECT_EQ(ctx.columnOrigins["BoatSpeedPercOfTarget"]["formula"],
            Json::parse(R"(["*", ["/", "BoatSpeed", "TargetBoatSpeed"], 100])"));
}

TEST(CalculatedMetrics, LeewardWindwardPairsAndAbsoluteColumns) {
  const double nan = kNaN;
  // Rows: inside the +-10 band, port, starboard, no wind angle, beyond 170.
  LogTable t = tableOf(5, {{"AWA", {5, -45, 45, nan, 175}},
                           {"TWA", {5, -45, 45, nan, 175}},
                           {"V1_Port", {1, 2, 3, 4, 5}},
                           {"V1_Stbd", {10, 20, 30, 40, 50}},
                           {"Heel", {0, -8, 9, 1, 1}},
                           {"Rudder", {1, 2, 3, 4, 5}},
                           {"TWA_Abs", {99, 99, 99, 99, 99}}});
  ParseContext ctx;
  t = addCalculatedMetrics(std::move(t), nullptr, nullptr, &ctx);
  auto missing = [](const NumericData& v, std::initializer_list<std::size_t> rows) {
    for (std::size_t r : rows)
      if (!std::isnan(v[r])) return false;
    return true;
  };
  const auto &lwd = t.num("V1_Lwd"), &wwd = t.num("V1_Wwd");
  EXPECT_TRUE(missing(lwd, {0, 3, 4}) && missing(wwd, {0, 3, 4}));
  EXPECT_EQ(lwd[1], 20);  // port tack: starboard side is leeward
  EXPECT_EQ(wwd[1], 2);
  EXPECT_EQ(lwd[2], 3);
  EXPECT_EQ(wwd[2], 30);
  EXPECT_EQ(inputsOf(ctx, "V1_Lwd"), (std::vector<std::string>{"V1_Port", "V1_Stbd", "AWA"}));
  EXPECT_DOUBLE_EQ(t.num("V1_LwdPercOfWwd")[1], 1000);
  // Heel negative on port and positive on starboard: negated so leeward heel is positive.
  EXPECT_EQ(t.num("Heel_Lwd")[1], 8);
  EXPECT_EQ(t.num("Heel_Lwd")[2], 9);
  EXPECT_EQ(t.num("Rudder_Lwd")[1], -2);
  EXPECT_EQ(t.num("Rudder_Lwd")[2], 3);
  // _Abs columns are recomputed even when present; Trim never gets one.
  EXPECT_EQ(t.num("TWA_Abs")[1], 45);
  EXPECT_EQ(t.num("Heel_Abs")[1], 8);
  EXPECT_FALSE(t.has("Trim_Abs"));
}

TEST(CalculatedMetrics, PositionsFromBowAndBoatShapeKeepFileColumns) {
  const double nan = kNaN;
  ParseOptions options;
  options.set("gpsOffset", 0.3);
  options.set("boatLength", 10.0);
  LogTable t = tableOf(3, {{"LatBow", {50, 50.001, 50.002}},
                           {"LonBow", {-1, -1, -1}},
                           {"Heading", {0, 0, 0}},
                           {"MagneticVariation", {0, 0, 0}},
                           {"LatStern", {1, 2, 3}}});
  t = addCalculatedMetrics(std::move(t), nullptr, &options);
  EXPECT_EQ(t.num("Lat"), t.num("LatBow"));
  EXPECT_EQ(t.num("Lon"), t.num("LonBow"));
  // The offset implied by the bow position is this table's only.
  EXPECT_EQ(options.get<double>("gpsOffset", nan), 0.3);
  // The file's half stern pair stays as it is and no LonStern is made up;
  // the centre, absent entirely, is placed 5 m aft of the bow (antenna at the bow).
  EXPECT_EQ(t.num("LatStern"), (NumericData{1, 2, 3}));
  EXPECT_FALSE(t.has("LonStern"));
  ASSERT_TRUE(t.has("LatCenter"));
  EXPECT_NEAR(geo::haversine_np(50, -1, t.num("LatCenter")[0], t.num("LonCenter")[0]), 5.0, 1e-3);
  EXPECT_LT(t.num("LatCenter")[0], 50);
}

// Through the read pipeline: every calculated column lands in the segment and
// is recorded with inputs the segment has; true wind comes from apparent wind.
TEST(CalculatedMetrics, PipelineRecordsEveryDerivedColumn) {
  std::vector<std::string> paths = {std::string(WAKELORE_TEST_DATA) + "/../../examples/sample.nmea"};
  if (std::filesystem::exists(testutil::samplesDir() / "expedition/exp_2022May31_dense_v11.15.csv"))
    paths.push_back((testutil::samplesDir() / "expedition/exp_2022May31_dense_v11.15.csv").string());
  // The magnetic model beside the sources (the program finds it beside itself).
  const char* old = std::getenv("WMM_FILE");
  const std::string saved = old ? old : "";
  setenv("WMM_FILE", WAKELORE_SOURCE_DIR "/model_data/WMM.COF", 1);
  for (const auto& path : paths) {
    ReadFilesResult result = readFiles({path});
    ASSERT_FALSE(result.segments.empty()) << path;
    const LogTable& seg = result.segments.front();
    std::set<std::string> outputs;
    for (const auto& rec : result.context->calculatedMetrics) {
      const std::string out = rec["output"];
      outputs.insert(out);
      EXPECT_TRUE(seg.has(out)) << path << ": " << out;
      for (const auto& in : rec["inputs"]) EXPECT_TRUE(seg.has(in.get<std::string>())) << out << " input " << in;
    }
    for (const char* derived : {"TWA_Abs", "AWA_Abs", "VMG"}) EXPECT_TRUE(outputs.count(derived)) << path << derived;
  }
  if (old)
    setenv("WMM_FILE", saved.c_str(), 1);
  else
    unsetenv("WMM_FILE");
}

// Long arrays are computed on several threads: every element must be the one
// the single-value form gives, across the joins between the threads' ranges,
// with plain numbers mixed in as arguments.
TEST(CalculatedMetrics, LongArraysMatchSingleValues) {
  const std::size_t n = 250001;
  NumericData awa(n), aws(n), lat(n), lon(n);
  for (std::size_t i = 0; i < n; ++i) {
    awa[i] = std::fmod(i * 7.3, 360.0) - 180.0;
    aws[i] = 3 + std::fmod(i * 0.37, 25.0);
    lat[i] = 47 + i * 1e-6;
    lon[i] = -3 + i * 1.3e-6;
  }
  const auto wind = geo::calculateTrueWindInternal(awa, aws, 6.5);
  const auto dist = geo::haversine_np(lat, lon, 47.0, -3.0);
  ASSERT_EQ(wind.angle.size(), n);
  ASSERT_EQ(dist.size(), n);
  for (std::size_t i = 0; i < n; i += 997) {
    const auto one = geo::calculateTrueWindInternal(awa[i], aws[i], 6.5);
    ASSERT_EQ(wind.angle[i], one.angle) << i;
    ASSERT_EQ(wind.magnitude[i], one.magnitude) << i;
    ASSERT_EQ(dist[i], geo::haversine_np(lat[i], lon[i], 47.0, -3.0)) << i;
  }
  for (std::size_t i : {n / 2 - 1, n / 2, n / 2 + 1, n - 1})
    ASSERT_EQ(wind.angle[i], geo::calculateTrueWindInternal(awa[i], aws[i], 6.5).angle) << i;

  // Track-derived speed and course use the previous row, also across joins.
  LogTable t = tableOf(n, {{"Lat", lat}, {"Lon", lon}});
  const NumericData speed = geo::addBoatSpeedFromLatLon(t);
  const NumericData course = geo::addHeadingFromLatLon(t);
  EXPECT_TRUE(std::isnan(speed[0]));
  EXPECT_TRUE(std::isnan(course[0]));
  // Steps of a few decimetres are flat: north and east offsets on the
  // 6372797.56 m sphere give distance and course to well below 1e-6.
  for (std::size_t i : {std::size_t{1}, n / 2 - 1, n / 2, n / 2 + 1, n - 1}) {
    const double north = (lat[i] - lat[i - 1]) * kDeg;
    const double east = (lon[i] - lon[i - 1]) * kDeg * std::cos((lat[i] + lat[i - 1]) / 2 * kDeg);
    const double knots = 6372797.560856 * std::hypot(north, east) * 3600.0 / 1852.0;  // one second apart
    EXPECT_NEAR(speed[i], knots, knots * 1e-6) << i;
    EXPECT_NEAR(course[i], std::atan2(east, north) / kDeg, 1e-4) << i;
  }
}
