/*
 * Runs the course analysis on a made-up boat whose line crossings can be worked out by hand. The
 * helpers build a northbound track and three lines across it and join them into a request, which
 * the tests alter before moving it into getCourseData. The results checked are crossing times,
 * legs, element summaries and the suggested start. Leg classification is also tested directly on
 * short angle series.
 */
#include "wakelore/race/course.h"

#include <gtest/gtest.h>

#include "wakelore/core/errors.h"

using namespace wakelore;
using namespace wakelore::course;

namespace {

constexpr Nanos kT0 = 1'700'000'000 * kNanosPerSecond;

// A boat sailing due north from 49.998 to 50.0079 at about 11 m/s, one row a second.
LogTable northboundBoat(double twaAbs) {
  LogTable t;
  NumericData lat, lon;
  for (int i = 0; i < 100; ++i) {
    t.index.push_back(kT0 + i * kNanosPerSecond);
    // The small extra step keeps rows off the lines: row 19 is at 49.99991 and row 20 at 50.00001,
    // so the start at 50.0 is crossed between them. The gate at 50.005 is likewise crossed between
    // rows 69 and 70.
    lat.push_back(49.998 + 0.0001 * i + 0.00001);
    lon.push_back(-1.0);
  }
  t.set("LatBow", lat);
  t.set("LonBow", lon);
  t.set("TWA_Abs", NumericData(100, twaAbs));
  return t;
}

// A line across the course at `lat`, first end west (left when sailing north) unless swapped.
RequestElement line(const char* type, double lat, bool swapped = false) {
  geo::MarkPoint west{lat, -1.002}, east{lat, -0.998};
  RequestElement e;
  e.members = Json{{"type", type}, {"name", type}};
  e.element = geo::CourseElement{type, swapped ? east : west, swapped ? west : east};
  return e;
}

// The finish at 50.010 lies beyond the end of the track, so it is never crossed. No start time is
// set; tests that need one add it.
CourseRequest request(bool swappedStart) {
  CourseRequest r;
  r.elements = {line("StartLine", 50.0, swappedStart), line("Gate", 50.005), line("FinishLine", 50.010)};
  RequestBoat boat;
  boat.key = "A";
  boat.table = northboundBoat(45);
  r.boats.push_back(std::move(boat));
  return r;
}

}  // namespace

TEST(Course, PassingTimesLegsAndElementSummaries) {
  CourseRequest r = request(false);
  // The given start is ten seconds before the crossing, yet the boat's own startTime below is the
  // crossing itself.
  r.startTime = kT0 + 10 * kNanosPerSecond;
  const CourseResponse out = getCourseData(std::move(r));
  ASSERT_EQ(out.boats.size(), 1u);
  const BoatResult& b = out.boats[0];
  ASSERT_EQ(b.elementTimes.size(), 2u);  // start and gate; the finish is never reached
  EXPECT_NEAR(nanosToSeconds(b.elementTimes[0] - kT0), 20, 1);
  EXPECT_NEAR(nanosToSeconds(b.elementTimes[1] - kT0), 70, 1);
  ASSERT_EQ(b.legs.size(), 1u);
  EXPECT_EQ(b.legs[0].segmentType, std::optional<std::string>("Upwind"));
  EXPECT_EQ(b.startTime, b.elementTimes[0]);
  EXPECT_EQ(b.endTime, b.elementTimes[1]);
  ASSERT_EQ(out.elements.size(), 3u);
  // With one boat the median is simply that boat's time.
  EXPECT_EQ(out.elements[1].medianBoatTime, b.elementTimes[1]);
  EXPECT_FALSE(out.elements[2].firstBoatTime);
  EXPECT_EQ(out.elements[2].coordTime, b.elementTimes[1]);  // the previous element's mark time
  EXPECT_FALSE(out.suggestedStartTime);
  const Json j = out.toJson();
  EXPECT_EQ(j["elements"][0]["name"], "StartLine");
  EXPECT_TRUE(j["elements"][2]["medianBoatTime"].is_null());
  EXPECT_EQ(j["boats"][0]["legs"][0]["segmentType"], "Upwind");
}

// Without a start time in the request, one is suggested near the crossing at 20 s. The gate
// already has its west end first and must stay that way.
TEST(Course, SwappedStartLineIsReversedAndStartTimeIsFound) {
  const CourseResponse out = getCourseData(request(true));
  ASSERT_TRUE(out.suggestedStartTime);
  EXPECT_NEAR(nanosToSeconds(*out.suggestedStartTime - kT0), 20, 1);
  const auto& start = out.elements[0].element;
  EXPECT_DOUBLE_EQ(std::get<double>(start.coord1.lon), -1.002);  // west end first again
  EXPECT_DOUBLE_EQ(std::get<double>(start.coord2->lon), -0.998);
  EXPECT_DOUBLE_EQ(std::get<double>(out.elements[1].element.coord1.lon), -1.002);
}

TEST(Course, FailuresAndSourcedMarks) {
  CourseRequest none = request(false);
  none.elements.clear();
  EXPECT_THROW(getCourseData(std::move(none)), WakeloreError);

  CourseRequest noData = request(false);
  // A boat without rows is an error even though the start time is given.
  noData.boats = {RequestBoat{}};
  noData.startTime = kT0;
  EXPECT_THROW(getCourseData(std::move(noData)), WakeloreError);

  // An unreadable mark source drops only that element.
  CourseRequest sourced = request(false);
  sourced.startTime = kT0 + 10 * kNanosPerSecond;
  sourced.elements[1].coord1Source = Json{{"file", "missing"}};
  const SourceLoader failing = [](const Json&) -> LogTable { throw WakeloreError("cannot read"); };
  const CourseResponse out = getCourseData(std::move(sourced), failing);
  ASSERT_EQ(out.elements.size(), 2u);
  EXPECT_EQ(out.elements[1].element.type, "FinishLine");
}

TEST(Course, LegClassification) {
  struct Case {
    NumericData twa;
    std::optional<std::string> expected;
  };
  const LegThresholds th;
  // Medians and 20/80 % quantiles: 45; 100 with q20 80; 100 with q20 60 and q80 150.
  for (const Case& c : {Case{{40, 45, 50}, "Upwind"},
                        Case{{80, 80, 100, 110, 110}, "Reach"},
                        Case{{60, 60, 100, 150, 150}, std::nullopt},
                        Case{{150, 160, kNaN}, "Downwind"}})
    EXPECT_EQ(classifyLeg(c.twa, th), c.expected) << c.twa[0];
}
