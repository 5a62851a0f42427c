#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "testutil.h"
#include "wakelore/core/messages.h"
#include "wakelore/nav/startline.h"

using namespace wakelore;
using namespace wakelore::geo;

namespace {

// 2021-06-12T10:00:00Z
const Nanos kT0 = Nanos{1623492000} * kNanosPerSecond;
Nanos sec(double s) { return kT0 + secondsToNanos(s); }
double secondsAfterT0(Nanos t) { return nanosToSeconds(t - kT0); }

// One degree of arc on the earth sphere, metres.
const double kDegree = R * M_PI / 180.0;

// The start line of the examples: port end (0, 0), starboard end (0, 0.01); it
// runs east, so the pre-start side is south.
const MarkPoint kPort{0.0, 0.0};
const MarkPoint kStbd{0.0, 0.01};

struct Track {
  std::vector<Nanos> index;
  NumericData lat, lon;
  LinePositions line() const { return {lat, lon, 0.0, 0.0, 0.0, 0.01}; }
  LogTable table() const {
    LogTable t;
    t.index = index;
    t.set("LatBow", lat);
    t.set("LonBow", lon);
    return t;
  }
};

// Samples every second along straight legs between waypoints, moving 0.00005
// degrees (about 5.6 m) per second.
Track sail(std::vector<std::pair<double, double>> waypoints) {
  const double step = 0.00005;
  Track tr;
  double lat = waypoints[0].first, lon = waypoints[0].second;
  int s = 0;
  auto add = [&] {
    tr.index.push_back(sec(s++));
    tr.lat.push_back(lat);
    tr.lon.push_back(lon);
  };
  add();
  for (std::size_t w = 1; w < waypoints.size(); ++w) {
    const double dLat = waypoints[w].first - waypoints[w - 1].first, dLon = waypoints[w].second - waypoints[w - 1].second;
    const int steps = static_cast<int>(std::lround(std::hypot(dLat, dLon) / step));
    const double lat0 = waypoints[w - 1].first, lon0 = waypoints[w - 1].second;
    for (int k = 1; k <= steps; ++k) {
      lat = lat0 + dLat * k / steps;
      lon = lon0 + dLon * k / steps;
      add();
    }
  }
  return tr;
}

using wakelore::testutil::stdoutOf;

TEST(BelowLine, SignAndDistanceLimit) {
  struct Case {
    double lat, lon;
    double expected;  // NaN: no value within the limit
  } cases[] = {
      {-0.001, 0.005, 0.001 * kDegree},   // pre-start side
      {0.001, 0.005, -0.001 * kDegree},   // over the line
      {0.02, 0.005, kNaN},                // 2.2 km away
      {-0.0005, 0.0189, 0.0005 * kDegree},  // 990 m beyond the starboard end, still near
      {-0.0005, -0.0091, kNaN},           // 1012 m beyond the port end
  };
  for (const auto& c : cases) {
    const NumericData v = calculateBelowLine2(c.lat, c.lon, 0.0, 0.0, 0.0, 0.01);
    ASSERT_EQ(v.size(), 1u);
    if (std::isnan(c.expected))
      EXPECT_TRUE(std::isnan(v[0])) << c.lat << "," << c.lon << " -> " << v[0];
    else
      EXPECT_NEAR(v[0], c.expected, 0.01) << c.lat << "," << c.lon;
  }
  // Without a limit every row has a value; the same row with the limit has none.
  const NumericData lat = {0.02, -0.001}, lon = {0.005, 0.005};
  const NumericData unlimited = calculateBelowLine2(lat, lon, 0.0, 0.0, 0.0, 0.01, std::nullopt);
  EXPECT_NEAR(unlimited[0], -0.02 * kDegree, 0.5);
  EXPECT_NEAR(unlimited[1], 0.001 * kDegree, 0.01);
  EXPECT_TRUE(std::isnan(calculateBelowLine2(lat, lon, 0.0, 0.0, 0.0, 0.01)[0]));
}

TEST(BelowLine, TableCarriesPingedEndsForward) {
  LogTable t;
  t.index = {sec(0), sec(1), sec(2), sec(3)};
  t.set("LatBow", {-0.001, -0.001, 0.001, kNaN});
  t.set("LonBow", {0.005, 0.005, 0.005, 0.005});
  t.set("Portlat", {kNaN, 0.0, kNaN, kNaN});
  t.set("Portlon", {kNaN, 0.0, kNaN, kNaN});
  t.set("Stbdlat", {kNaN, 0.0, kNaN, kNaN});
  t.set("Stbdlon", {kNaN, 0.01, kNaN, kNaN});
  auto v = calculateBelowLine(t);
  ASSERT_TRUE(v.has_value());
  ASSERT_EQ(v->size(), 4u);
  EXPECT_TRUE(std::isnan((*v)[0]));  // before the first ping
  EXPECT_NEAR((*v)[1], 0.001 * kDegree, 0.01);
  EXPECT_NEAR((*v)[2], -0.001 * kDegree, 0.01);
  EXPECT_TRUE(std::isnan((*v)[3]));  // no bow position
  t.drop("Stbdlon");
  EXPECT_FALSE(calculateBelowLine(t).has_value());
}

TEST(LineCrossings, DirectionAndEnds) {
  // Northwards over the line: from the pre-start side onto the course.
  const std::vector<Nanos> index = {sec(0), sec(1), sec(2), sec(3)};
  const NumericData lat = {-0.0015, -0.0005, 0.0005, 0.0015};
  struct Case {
    double lon;
    CrossDirection direction;
    std::size_t all, inside;
  } cases[] = {
      {0.005, CrossDirection::Falling, 1, 1},  {0.005, CrossDirection::Rising, 0, 0},
      {0.005, CrossDirection::Cross, 1, 1},    {0.012, CrossDirection::Falling, 1, 0},  // east of the starboard end
      {-0.002, CrossDirection::Falling, 1, 0},                                         // west of the port end
      {0.05, CrossDirection::Falling, 0, 0},                                           // 4 km away
  };
  for (const auto& c : cases) {
    const NumericData lon(lat.size(), c.lon);
    const LinePositions line{lat, lon, 0.0, 0.0, 0.0, 0.01};
    const auto all = getLineCrossingTimes(index, line, c.direction);
    const auto inside = getLineCrossingTimesInside(index, line, c.direction);
    EXPECT_EQ(all.size(), c.all) << c.lon;
    ASSERT_EQ(inside.size(), c.inside) << c.lon;
    if (!inside.empty()) {
      EXPECT_NEAR(secondsAfterT0(inside[0]), 1.5, 1e-3);
    }
  }
  // Southwards is the rising direction.
  const NumericData south = {0.0015, 0.0005, -0.0005, -0.0015}, lon(4, 0.005);
  EXPECT_EQ(getLineCrossingTimesInside(index, {south, lon, 0.0, 0.0, 0.0, 0.01}, CrossDirection::Rising).size(), 1u);
  EXPECT_TRUE(getLineCrossingTimesInside(index, {south, lon, 0.0, 0.0, 0.0, 0.01}).empty());
}

TEST(LineCrossings, MovingEndsAreReadAtTheCrossing) {
  // The starboard end is pinged far east only after the boat crossed east of
  // the first line: at the crossing the line reaches 0.02, so it counts.
  const std::vector<Nanos> index = {sec(0), sec(1), sec(2), sec(3)};
  const NumericData lat = {-0.0015, -0.0005, 0.0005, 0.0015}, lon(4, 0.012);
  const NumericData stbdLon = {0.01, 0.02, 0.02, 0.02}, zero(4, 0.0);
  EXPECT_EQ(getLineCrossingTimesInside(index, {lat, lon, zero, zero, zero, stbdLon}).size(), 1u);
  EXPECT_TRUE(getLineCrossingTimesInside(index, {lat, lon, zero, zero, zero, 0.01}).empty());
}

TEST(LineCrossings, SlowCrossingsDroppedOnlyWhenMany) {
  // Zigzag over the line between its ends: one crossing between each pair of rows.
  auto zigzag = [](int rows) {
    Track tr;
    for (int i = 0; i < rows; ++i) {
      tr.index.push_back(sec(i));
      tr.lat.push_back(i % 2 == 0 ? -0.0005 : 0.0005);
      tr.lon.push_back(0.005);
    }
    return tr;
  };
  const Track many = zigzag(26);  // 25 crossings
  NumericData speed(26, 5.0);
  speed[10] = speed[11] = 1.0;  // 1 knot at the crossing between rows 10 and 11
  std::vector<Nanos> kept;
  const std::string out = stdoutOf([&] {
    kept = getLineCrossingTimesInside(many.index, many.line(), CrossDirection::Cross, SeriesView{many.index, speed});
  });
  EXPECT_EQ(kept.size(), 24u);
  EXPECT_EQ(out,
            "Skip cross time at 2021-06-12T10:00:10.500000Z due to many crossings (25) and low speed (1.0 kts)\n");
  for (Nanos t : kept) EXPECT_NE(t, sec(10.5));

  const Track twenty = zigzag(21);  // 20 crossings
  const NumericData slow(21, 1.0);
  const std::string quiet = stdoutOf([&] {
    kept = getLineCrossingTimesInside(twenty.index, twenty.line(), CrossDirection::Cross,
                                      SeriesView{twenty.index, slow});
  });
  EXPECT_EQ(kept.size(), 20u);
  EXPECT_EQ(quiet, "");
}

TEST(ElementCenter, FixedTextAndMovingCoordinates) {
  const CourseElement line{"StartLine", {0.0, 0.0}, MarkPoint{0.0, 0.02}};
  const CourseElement text{"StartLine", {std::string("0"), std::string(" 0.0 ")}, MarkPoint{0.0, 0.02}};
  for (const auto& el : {line, text}) {
    const ElementCenter c = getElementCenter(el);
    EXPECT_NEAR(std::get<double>(c.lat), 0.0, 1e-12);
    EXPECT_NEAR(std::get<double>(c.lon), 0.01, 1e-12);
  }
  const ElementCenter mark = getElementCenter({"Mark", {std::string("52.5"), -4.25}, std::nullopt});
  EXPECT_EQ(std::get<double>(mark.lat), 52.5);
  EXPECT_EQ(std::get<double>(mark.lon), -4.25);

  // coord1 drifts north; the centre follows on coord1's stamps.
  const Series lat1{{sec(0), sec(10)}, {0.0, 0.001}};
  const Series lon2{{sec(5)}, {0.02}};
  const ElementCenter moving = getElementCenter({"Gate", {lat1, 0.0}, MarkPoint{0.0, lon2}});
  const Series& cl = std::get<Series>(moving.lat);
  const Series& cn = std::get<Series>(moving.lon);
  ASSERT_EQ(cl.index, lat1.index);
  ASSERT_EQ(cn.index, lat1.index);
  EXPECT_NEAR(cl.values[0], 0.0, 1e-9);
  EXPECT_NEAR(cn.values[0], 0.01, 1e-9);
  EXPECT_NEAR(cl.values[1], 0.0005, 1e-6);
  EXPECT_NEAR(cn.values[1], 0.01, 1e-6);

  EXPECT_THROW(getElementCenter({"Mark", {std::string("north"), 0.0}, std::nullopt}), CourseElementError);
}

TEST(ElementCenter, FromRaceInformationJson) {
  const Json j = Json::parse(R"({"type": "Gate", "coord1": {"lat": "0", "lon": 0}, "coord2": null, "name": "G"})");
  const CourseElement el = courseElementFromJson(j);
  EXPECT_EQ(el.type, "Gate");
  EXPECT_EQ(std::get<std::string>(el.coord1.lat), "0");
  EXPECT_FALSE(el.coord2.has_value());
  for (const char* bad : {R"([1, 2])", R"({"type": "Mark"})", R"({"type": "Mark", "coord1": {"lat": 1}})",
                          R"({"type": "Mark", "coord1": {"lat": [1], "lon": 2}})"})
    EXPECT_THROW(courseElementFromJson(Json::parse(bad)), CourseElementError) << bad;
}

// North over the start line at 20 s, on past the mark at (0.01, 0.005), east
// across the mark's line at 280 s, and south over the line again at 540 s.
const Track kRound = sail({{-0.001, 0.004}, {0.012, 0.004}, {0.012, 0.006}, {-0.001, 0.006}});

TEST(CourseElementTimes, PassingTimesOfACourse) {
  const CourseElement start{"StartLine", kPort, kStbd};
  const CourseElement finish{"FinishLine", kPort, kStbd};
  const CourseElement mark{"Mark", {0.01, 0.005}, std::nullopt};
  const CourseElement elements[] = {start, mark, finish};
  const LogTable bow = kRound.table();

  const auto times = getCourseElementTimes(bow, elements, sec(20));
  ASSERT_EQ(times.size(), 3u);
  EXPECT_NEAR(secondsAfterT0(times[0]), 20, 1);
  EXPECT_NEAR(secondsAfterT0(times[1]), 280, 1);
  EXPECT_NEAR(secondsAfterT0(times[2]), 540, 1);

  // The search starts 30 s before the given start.
  const auto early = getCourseElementTimes(bow, elements, sec(45));
  ASSERT_EQ(early.size(), 3u);
  EXPECT_NEAR(secondsAfterT0(early[0]), 20, 1);

  // A mark between two elements: its line points away from both neighbours'
  // centres. With the finish to the east the line runs north-west from the
  // mark and the northward leg crosses it at 240 s.
  const CourseElement eastFinish{"FinishLine", {0.01, 0.012}, MarkPoint{0.01, 0.014}};
  const CourseElement withEastFinish[] = {start, mark, eastFinish};
  const auto northWest = getCourseElementTimes(bow, withEastFinish, sec(20));
  ASSERT_GE(northWest.size(), 2u);
  EXPECT_NEAR(secondsAfterT0(northWest[1]), 240, 2);

  // A start later than maxStartTime gives nothing at all.
  EXPECT_TRUE(getCourseElementTimes(bow, elements, sec(20), sec(15)).empty());
  EXPECT_EQ(getCourseElementTimes(bow, elements, sec(20), sec(25)).size(), 3u);

  // The search starts 30 s before the start: a start given long after the
  // line was crossed finds the finish crossing as the start.
  const auto late = getCourseElementTimes(bow, elements, sec(400));
  ASSERT_EQ(late.size(), 1u);
  EXPECT_NEAR(secondsAfterT0(late[0]), 540, 1);

  // A boat that never reaches the mark passes the start only.
  const Track shortTrack = sail({{-0.001, 0.004}, {0.005, 0.004}});
  const auto partial = getCourseElementTimes(shortTrack.table(), elements, sec(20));
  ASSERT_EQ(partial.size(), 1u);
  EXPECT_NEAR(secondsAfterT0(partial[0]), 20, 1);
}

TEST(CourseElementTimes, MarkAndOffsetLines) {
  const CourseElement start{"StartLine", kPort, kStbd};
  const LogTable bow = kRound.table();
  struct Case {
    const char* what;
    CourseElement second;
    double expected;  // seconds after T0
  } cases[] = {
      // A last mark's line continues the approach from the start line's centre (north).
      {"fixed mark", {"Mark", {0.01, 0.005}, std::nullopt}, 280},
      // A moving mark: its series are read on the bow's stamps; the line is
      // then slightly east of north from (0.01, 0.0055).
      {"moving mark",
       {"Mark", {Series{{sec(-100), sec(1000)}, {0.01, 0.01}}, Series{{sec(-100), sec(1000)}, {0.0055, 0.0055}}},
        std::nullopt},
       292},
      // An offset's line points right of the approach: east from (0.008, 0.0035),
      // crossed by the northward leg.
      {"offset east of the approach", {"Offset", {0.008, 0.0035}, std::nullopt}, 182},
      // An offset east of the northward leg: its line points east, away from
      // that leg, and is first crossed by the southward leg.
      {"offset east of the track", {"Offset", {0.008, 0.0045}, std::nullopt}, 382},
  };
  for (const auto& c : cases) {
    const CourseElement elements[] = {start, c.second};
    const auto times = getCourseElementTimes(bow, elements, sec(20));
    ASSERT_EQ(times.size(), 2u) << c.what;
    EXPECT_NEAR(secondsAfterT0(times[1]), c.expected, 4) << c.what;
  }
}

TEST(CourseElementTimes, ElementErrors) {
  const LogTable bow = kRound.table();
  auto message = [&](const CourseElement& el) -> std::string {
    const CourseElement elements[] = {el};
    try {
      getCourseElementTimes(bow, elements, sec(20));
    } catch (const CourseElementError& e) {
      return e.what();
    }
    return "no error";
  };
  EXPECT_EQ(message({"StartLine", kPort, std::nullopt}), "StartLine needs 2nd coordinate");
  EXPECT_EQ(message({"Gate", kPort, std::nullopt}), "Gate needs 2nd coordinate");
  EXPECT_EQ(message({"Buoy", {1.5, std::string("2")}, std::nullopt}),
            "Unsupported element: {'type': 'Buoy', 'coord1': {'lat': 1.5, 'lon': '2'}}");
  LogTable noBow;
  noBow.index = bow.index;
  noBow.set("Lat", kRound.lat);
  const CourseElement elements[] = {{"StartLine", kPort, kStbd}};
  EXPECT_THROW(getCourseElementTimes(noBow, elements, sec(20)), CourseElementError);
}

}  // namespace
