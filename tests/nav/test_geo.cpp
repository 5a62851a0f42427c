/*
 * Checks the geodesic helpers against distances on a sphere, where one degree of arc is R * pi /
 * 180 metres, then the folding and unwrapping of angles, and last the functions that work on a
 * whole LogTable. Many checks are round trips: direct_np moves a point, haversine_np measures the
 * move, and getAngle undoes getComponents. The table functions change their table in place, and
 * what they print is captured and compared in full, so message wording is part of what is tested.
 */
#include "nav/nav_test.h"

TEST(Geo, DistanceBearingDestination) {
  EXPECT_NEAR(haversine_np(0, 0, 0, 1), R * M_PI / 180, 1e-6);
  // The check above scales with R and would pass for any radius; this literal holds R to about
  // 6372.8 km.
  EXPECT_NEAR(haversine_np(0, 0, 0, 1), 111226.3, 0.1);
  EXPECT_NEAR(haversine_np(0, 0, 0, 180), R * M_PI, 1e-6);  // antipodal: no NaN from rounding
  // West comes out as -90, not 270, so bearings here are signed.
  EXPECT_DOUBLE_EQ(bearing_np(0, 0, 0, -1), -90);
  EXPECT_NEAR(bearing_np(0, 0, 1, 0), 0, 1e-12);
  EXPECT_TRUE(std::isnan(bearing_np(N, 0, 0, 1)));

  // Arguments run latitude, longitude, metres, bearing.
  LatLon north = direct_np(0, 0, 1000, 0);
  EXPECT_NEAR(haversine_np(0, 0, north.lat, north.lon), 1000, 1e-6);
  EXPECT_NEAR(north.lon, 0, 1e-12);
  LatLon back = direct_np(north.lat, north.lon, -1000, 0);  // negative: the other way
  EXPECT_NEAR(back.lat, 0, 1e-12);
  // Distance 0 as a plain number returns the very input, also for NaN bearings.
  LatLon same = direct_np(12.345678901234567, -3.5, 0, N);
  EXPECT_EQ(same.lat, 12.345678901234567);
  EXPECT_EQ(same.lon, -3.5);
  // Element-wise with broadcasting: a distance series holding a zero.
  NumericData d = {0, 1000};
  // The plain numbers repeat for each distance. Element 0 is compared only nearly, unlike the
  // plain zero above, which must return its input bit for bit.
  LatLonArrays many = direct_np(10.0, 20.0, d, 90.0);
  EXPECT_NEAR(many.lat[0], 10, 1e-12);
  EXPECT_NEAR(many.lon[0], 20, 1e-12);
  EXPECT_NEAR(haversine_np(10, 20, many.lat[1], many.lon[1]), 1000, 1e-6);
  NumericData lat2 = {0, 1};
  NumericData wrong = {1, 2, 3};
  expectValues(haversine_np(0.0, 0.0, lat2, 0.0), {0, haversine_np(0, 0, 1, 0)});
  // Lengths 2 and 3 cannot be broadcast, so the call throws instead of cutting the longer one
  // short.
  EXPECT_THROW(haversine_np(lat2, 0.0, wrong, 0.0), std::invalid_argument);
}

TEST(Geo, CrossTrackSign) {
  // A line running due east along the equator.
  EXPECT_GT(xte_np(0, 0, 0, 1, -0.01, 0.5), 0);  // south: right of the path
  EXPECT_LT(xte_np(0, 0, 0, 1, 0.01, 0.5), 0);
  // The perpendicular from (-0.01, 0.5) meets the equator at (0, 0.5), so the size must equal that
  // stretch of meridian, about 1112 m.
  EXPECT_NEAR(xte_np(0, 0, 0, 1, -0.01, 0.5), haversine_np(0, 0.5, -0.01, 0.5), 1e-3);
}

TEST(Geo, ComponentsRoundTrip) {
  // Angles count clockwise from the y axis: x takes the sine and y the cosine, so -45 with 10
  // gives about (-7.07, 7.07).
  XY c = getComponents(-45, 10);
  EXPECT_NEAR(c.x, -10 / std::sqrt(2.0), 1e-12);
  EXPECT_NEAR(c.y, 10 / std::sqrt(2.0), 1e-12);
  AngleMagnitude a = getAngle(c.x, c.y);
  EXPECT_NEAR(a.angle, -45, 1e-12);
  EXPECT_NEAR(a.magnitude, 10, 1e-12);
  EXPECT_NEAR(getAngle(-1, 0).angle, -90, 1e-12);
  NumericData angles = {0, 90};
  AngleMagnitudeArrays back = getAngle(getComponents(angles, 2.0).x, getComponents(angles, 2.0).y);
  expectValues(back.angle, {0, 90});
  expectValues(back.magnitude, {2, 2});
}

TEST(Geo, FoldingUsesAFlooredRemainder) {
  struct Case {
    double in, relative, absolute;
  };
  // Relative angles lie in [-180, 180), absolute ones in [0, 360). For -190: adding 180 gives -10,
  // the floored remainder is 350, and taking 180 off again leaves 170. std::fmod keeps the sign of
  // -10 and would end at -190.
  const Case cases[] = {
      {180, -180, 180}, {-190, 170, 170}, {-10, -10, 350}, {720, 0, 0},   {-180, -180, 180},
      {540, -180, 180}, {359.5, -0.5, 359.5}, {-720.25, -0.25, 359.75}, {0, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(normalizeRelativeAngle(c.in), c.relative) << c.in;
    EXPECT_DOUBLE_EQ(normalizeAbsoluteAngle(c.in), c.absolute) << c.in;
  }
  // A tiny negative angle must not round up to 360.
  double tiny = normalizeAbsoluteAngle(-1e-15);
  EXPECT_GE(tiny, 0);
  EXPECT_LT(tiny, 360);
  EXPECT_FALSE(std::signbit(normalizeAbsoluteAngle(-0.0)));
  EXPECT_TRUE(std::isnan(normalizeRelativeAngle(N)));
  EXPECT_TRUE(std::isnan(normalizeAbsoluteAngle(INFINITY)));
}

TEST(Geo, NormalizeAnglesOnlyTouchesOutOfRangeColumns) {
  LogTable t;
  t.index = {0, S, 2 * S};
  // Both ends count as in range for a column, so 180 stays here although folding it alone gives
  // -180.
  t.set("TWA", {-180, 0, 180});
  t.set("AWA", {190, N, -20});
  // The 361 gets the whole column folded, so 360 turns into 0 as well; in COG below, nothing
  // exceeds 360 and its 360 stays.
  t.set("Heading", {350, 360, 361});
  t.set("COG", {0, 10, 360});
  t.set("Other", {1000, 0, 0});
  std::string out = stdoutOf([&] { normalizeAngles(t); });
  EXPECT_EQ(out,
            "Normalizing relative angle column AWA (old min: -20.0 max: 190.0)\n"
            "Normalizing absolute angle column Heading (old min: 350.0 max: 361.0)\n");
  expectValues(t.num("TWA"), {-180, 0, 180});
  expectValues(t.num("AWA"), {-170, N, -20});
  expectValues(t.num("Heading"), {350, 0, 1});
  expectValues(t.num("COG"), {0, 10, 360});
  expectValues(t.num("Other"), {1000, 0, 0});
  LogTable quiet;
  quiet.index = {0};
  quiet.set("TWD", {-5});
  // The flag silences the message only; the -5 is still folded.
  EXPECT_EQ(stdoutOf([&] { normalizeAngles(quiet, false); }), "");
  EXPECT_DOUBLE_EQ(quiet.num("TWD")[0], 355);
}

TEST(Geo, Unwrap) {
  // The missing value is stepped over: 10 is compared with 350 and becomes 370.
  NumericData v = {350, N, 10, 20};
  unwrapAngle(v);
  expectValues(v, {350, N, 370, 380});
  // Step by step: +340 becomes -20, -180 and +180 stay, and -360 becomes 0.
  NumericData down = {10, 350, 170, 350, -10};
  unwrapAngle(down);
  expectValues(down, {10, -10, -190, -10, -10});  // steps of exactly 180 are kept
  NumericData rad = {3.0, -3.0};
  unwrapAngle(rad, 2 * M_PI);
  expectValues(rad, {3.0, 2 * M_PI - 3.0});

  LogTable t;
  t.index = {0, S};
  t.set("TWA", {170, -170});
  t.set("COG", {359, 1});
  // Same numbers as COG, but SOG is no angle column and must stay as it is.
  t.set("SOG", {359, 1});
  unwrapAngles(t);
  expectValues(t.num("TWA"), {170, 190});
  expectValues(t.num("COG"), {359, 361});
  expectValues(t.num("SOG"), {359, 1});
}

TEST(Geo, MiddleBetweenBearings) {
  // The arithmetic mean would be 180, the opposite direction. Rounding may land on either side of
  // north, so both ends are accepted, but not 360 itself.
  NumericData list = {350, 10};
  double m = getMiddleBetweenBearings(std::span<const double>(list));
  EXPECT_TRUE(m < 1e-9 || m > 360 - 1e-9) << m;
  EXPECT_LT(m, 360);
  // A plain span lets the missing value spoil the result; a SeriesView skips it.
  NumericData withMissing = {10, N};
  EXPECT_TRUE(std::isnan(getMiddleBetweenBearings(std::span<const double>(withMissing))));
  std::vector<Nanos> idx = {0, S};
  EXPECT_NEAR(getMiddleBetweenBearings(SeriesView{idx, withMissing}), 10, 1e-9);
  NumericData none = {N, N};
  EXPECT_EQ(getMiddleBetweenBearings(SeriesView{idx, none}), 0);
  NumericData east = {80, N};
  NumericData more = {100, 90};
  // The values of both series are pooled: 80, 100 and 90 give 90, while averaging the middles of
  // each series (80 and 95) would give 87.5.
  SeriesView parts[] = {{idx, east}, {idx, more}};
  EXPECT_NEAR(getMiddleBetweenBearings(std::span<const SeriesView>(parts)), 90, 1e-9);
}

TEST(Geo, BoatShapeCoords) {
  LogTable t;
  t.index = {0, S, 2 * S};
  t.set("Lat", {0, 0, 0});
  t.set("Lon", {0, 0, 0});
  t.set("Heading", {0, N, N});
  // The course in row 2 would turn the boat east, but the heading carried forward from row 0 takes
  // precedence.
  t.set("COG", {N, N, 90});
  std::vector<std::string> recorded;
  std::string out = stdoutOf([&] {
    EXPECT_TRUE(addBoatShapeCoords(t, 10, 0.5, [&](const std::string& name, const std::vector<std::string>& inputs,
                                                   const std::vector<std::pair<std::string, double>>& ctx) {
      recorded.push_back(name + ":" + inputs[2] + ":" + ctx[0].first);
    }));
  });
  EXPECT_EQ(out, "Adding boat shape coordinates with boatLength=10.0 gpsOffset=0.5\n");
  const double metre = 180 / (M_PI * R);  // degrees of arc per metre
  // Row 0 heads north; row 1 keeps the heading carried forward; row 2 also (within 10 rows).
  expectValues(t.num("LatBow"), {5 * metre, 5 * metre, 5 * metre}, 1e-12);
  expectValues(t.num("LatStern"), {-5 * metre, -5 * metre, -5 * metre}, 1e-12);
  expectValues(t.num("LatCenter"), {0, 0, 0});
  expectValues(t.num("LonCenter"), {0, 0, 0});
  EXPECT_EQ(recorded.size(), 6u);
  EXPECT_EQ(recorded.front(), "LatStern:Heading:boatLength");

  // Only a course, with a gap longer than ten rows: the rest of the gap has no bearing.
  LogTable c;
  for (int i = 0; i < 13; ++i) c.index.push_back(i * S);
  c.set("Lat", NumericData(13, 0.0));
  c.set("Lon", NumericData(13, 0.0));
  NumericData cog(13, N);
  cog[0] = 90;
  c.set("COG", cog);
  c.set("LatBow", NumericData(13, 1.0));  // an existing bow latitude blocks the bow pair
  stdoutOf([&] { addBoatShapeCoords(c, 10, 0, {}); });
  // A pair is added whole or not at all, so no new longitude is matched with the old latitude.
  EXPECT_FALSE(c.has("LonBow"));
  EXPECT_NEAR(c.num("LonCenter")[10], 5 * metre, 1e-12);
  EXPECT_TRUE(std::isnan(c.num("LonCenter")[11]));
  // Row 11 has no bearing, yet a move of zero metres returns the position itself.
  EXPECT_EQ(c.num("LatStern")[11], 0);  // the antenna is at the stern: no move needed

  LogTable noBearing;
  noBearing.index = {0};
  noBearing.set("Lat", {1});
  noBearing.set("Lon", {1});
  EXPECT_EQ(stdoutOf([&] { EXPECT_FALSE(addBoatShapeCoords(noBearing, 10, 0.5)); }), "");
  EXPECT_EQ(noBearing.cols(), 2u);
}
