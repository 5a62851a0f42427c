/*
 * Checks the steps that clean a log table and then read from it: stamps are sorted and merged,
 * impossible positions removed, values resampled or looked up at a time, crossings and time chunks
 * found, and a heading chosen. Stamps are whole nanoseconds, kNaT marks a missing stamp and NaN a
 * missing value. The cleaning functions work in place and report whether, or how often, they
 * changed something. The lookups read a SeriesView over stamps in time order, which is the order
 * sanitizeDf leaves behind.
 */
#include "nav/nav_test.h"
#include "wakelore/input/handles.h"
#include "wakelore/core/hygiene.h"
#include "wakelore/nav/heading.h"

namespace {

// At about 1.7e18 ns, neighbouring doubles are 256 ns apart, so a stamp that passes through a
// double loses its last digits; tests based on T0 can reveal that.
constexpr Nanos T0 = 1714564800 * S;  // 2024-05-01T12:00:00Z

// Each offset is converted while it is still small and then added as an integer, so T0 costs it no
// precision. The order given is kept, which lets callers build unsorted indexes.
std::vector<Nanos> secondsIndex(std::initializer_list<double> secs) {
  std::vector<Nanos> out;
  for (double s : secs) out.push_back(T0 + secondsToNanos(s));
  return out;
}

}  // namespace

// Fills the columns directly because set() replaces a column of the same name, and the case with a
// repeated name needs both.
LogTable tableOf(std::vector<Nanos> index, std::vector<Column> columns, std::string name = "") {
  LogTable t;
  t.index = std::move(index);
  t.columns = std::move(columns);
  t.attrs.name = std::move(name);
  return t;
}

// A null pointer stands for a missing text; it has to be tested first, since a std::string must
// not be built from null.
TextData texts(std::initializer_list<const char*> values) {
  TextData out;
  for (const char* v : values) out.push_back(v ? std::optional<std::string>(v) : std::nullopt);
  return out;
}

// Each way a table arrives out of order: what sanitizing says, and the table
// it leaves (the same table whether or not it is silent).
TEST(SanitizeDf, RepairsAndWhatTheySay) {
  // In the merging case the stamp T0 + 5 s has BoatSpeed 1, N, 3 and SOG N, 2, N, giving 3 and 2:
  // a merged row can combine values of several input rows. The 4 in its message counts the rows
  // that disappear, 7 in and 3 out, including the one without a stamp, while the listed times name
  // only the three repeats with a valid stamp, in input order.
  const struct Case {
    const char* what;
    LogTable in;
    std::string says;
    LogTable out;
  } cases[] = {
      {"clean", tableOf(secondsIndex({0, 1, 2}), {{"A", NumericData{1, 2, 3}}}, "seg"), "",
       tableOf(secondsIndex({0, 1, 2}), {{"A", NumericData{1, 2, 3}}}, "seg")},
      {"repeated column names keep the last",
       tableOf(secondsIndex({0, 1}), {{"A", NumericData{1, 2}}, {"B", NumericData{3, 4}}, {"A", NumericData{5, 6}}}),
       "From 3 columns dropping 1 duplicate columns\n",
       tableOf(secondsIndex({0, 1}), {{"B", NumericData{3, 4}}, {"A", NumericData{5, 6}}})},
      // Unsorted, a stamp three times, another twice, a missing stamp: the last
      // valid value of each column wins, text included.
      {"repeated stamps merge",
       tableOf({T0 + 5 * S, T0, T0 + 5 * S, kNaT, T0, T0 + 5 * S, T0 + 1 * S},
               {{"BoatSpeed", NumericData{1, 5, N, 9, N, 3, 7}},
                {"SOG", NumericData{N, N, 2, 9, 6, N, 8}},
                {"Event", texts({"a", nullptr, "b", "x", "c", nullptr, nullptr})}},
               "keep me"),
       "Picking last non-null column values for 4 duplicated index value rows of 7 rows total (first 10 "
       "duplicated times: 2024-05-01T12:00:05.000000Z, 2024-05-01T12:00:00.000000Z, "
       "2024-05-01T12:00:05.000000Z)\n",
       tableOf({T0, T0 + S, T0 + 5 * S},
               {{"BoatSpeed", NumericData{5, 7, 3}}, {"SOG", NumericData{6, 8, 2}}, {"Event", texts({"c", nullptr, "b"})}},
               "keep me")},
      {"unsorted unique stamps are only sorted",
       tableOf(secondsIndex({2, 0, 1}), {{"A", NumericData{20, 0, 10}}, {"E", texts({"c", "a", nullptr})}}),
       "Sorting non-monotonic data\n",
       tableOf(secondsIndex({0, 1, 2}), {{"A", NumericData{0, 10, 20}}, {"E", texts({"a", nullptr, "c"})}})},
      {"missing stamps sort last and are dropped", tableOf({T0 + S, kNaT, T0}, {{"A", NumericData{1, 99, 0}}}),
       "Sorting non-monotonic data\nFrom 3 rows dropping 1 NA index value(s)\n",
       tableOf({T0, T0 + S}, {{"A", NumericData{0, 1}}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each run starts from a new copy, since sanitizing changes the table in place.
    for (bool silent : {false, true}) {
      LogTable t = c.in;
      bool changed = false;
      EXPECT_EQ(stdoutOf([&] { changed = sanitizeDf(t, silent); }), silent ? "" : c.says);
      EXPECT_EQ(t, c.out);
      // The return value is true exactly when there is something to say, and it must stay true
      // when silent suppresses the text.
      EXPECT_EQ(changed, !c.says.empty());
    }
  }
}

TEST(SanitizeDf, CleanTableKeepsItsStorage) {
  LogTable t = tableOf(secondsIndex({0, 1, 2}), {{"A", NumericData{1, 2, 3}}});
  // Comparing addresses shows that the column was not rebuilt; comparing values could not tell.
  const double* data = t.num("A").data();
  EXPECT_FALSE(sanitizeDf(t));
  EXPECT_EQ(t.num("A").data(), data);  // nothing was copied
}

TEST(SanitizeDf, TimeOfDayStampsAndSeries) {
  LogTable t;
  t.indexKind = IndexKind::TimeOfDay;
  // Time-of-day stamps count from midnight: 3600.5 s prints as 01:00:00.500000 after a day count.
  t.index = {3600 * S + S / 2, 3600 * S + S / 2};
  t.set("A", {1, 2});
  EXPECT_EQ(stdoutOf([&] { sanitizeDf(t); }),
            "Picking last non-null column values for 1 duplicated index value rows of 2 rows total (first 10 "
            "duplicated times: 0 days 01:00:00.500000)\n");
  EXPECT_EQ(t.num("A"), (NumericData{2}));
  // Days are floored and the clock part counts upwards, so one second before midnight is day -1
  // plus 86399 s.
  EXPECT_EQ(formatStamp(-S, IndexKind::TimeOfDay), "-1 days +23:59:59");
  EXPECT_EQ(formatStamp(1, IndexKind::TimeOfDay), "0 days 00:00:00.000000001");
  // The smallest stamp that is not kNaT: -9223372036.854775807 s is -106752 days plus
  // 763.145224193 s. Multiplying that floored day count back into nanoseconds would overflow 64
  // bits.
  EXPECT_EQ(formatStamp(kNaT + 1, IndexKind::TimeOfDay), "-106752 days +00:12:43.145224193");

  // A Series follows the same rules: at 1 s the missing value gives way to the valid 1, and the
  // stamps end up sorted.
  Series s{{2 * S, 1 * S, 1 * S}, {2, kNaN, 1}};
  EXPECT_TRUE(sanitizeDf(s, true));
  EXPECT_EQ(s, (Series{{1 * S, 2 * S}, {1, 2}}));
}

TEST(SanitizeLatLon, DropsOnlyRowsWithBothZero) {
  LogTable t;
  t.index = secondsIndex({0, 1, 2, 3});
  // A single zero is a real place on the equator or the zero meridian, so rows 1 and 2 stay; row 3
  // stays because a missing longitude is not zero.
  t.set("Lat", {0, 0, 5, 0});
  t.set("Lon", {0, 3, 0, kNaN});
  EXPECT_TRUE(sanitizeLatLon(t));
  EXPECT_EQ(t.index, secondsIndex({1, 2, 3}));
  // Without a longitude column no row can be judged, so even a zero latitude is kept.
  LogTable noLon;
  noLon.index = secondsIndex({0});
  noLon.set("Lat", {0});
  EXPECT_FALSE(sanitizeLatLon(noLon));
  EXPECT_EQ(noLon.rows(), 1u);
}

TEST(BlankPositionsOffTheGlobe, BothHalvesOfAnImpossiblePositionGo) {
  LogTable t;
  t.index = secondsIndex({0, 1, 2, 3, 4, 5, 6});
  // Row 0 sits on the limits, which are still valid. In the other bad rows one impossible half is
  // enough, even when its partner is plausible (row 1) or already missing (rows 4 and 5).
  t.set("Lat", {90, -90.5, 45, 12, kNaN, 95, INFINITY});
  t.set("Lon", {-180, 10, 181, -179.5, 500, kNaN, 3});
  // Another pair of the vocabulary, and one column of a pair alone.
  t.set("MkLat", {1, 1, 1, 1, 1, 1, -91});
  t.set("MkLon", {2, 2, 2, 2, 2, 2, 2});
  t.set("LatBow", {1, 100, 1, 1, 1, 1, 1});
  t.set("Depth", {200, 200, 200, 200, 200, 200, 200});  // not a position
  // The 7 is made up of five rows of Lat/Lon, one of MkLat/MkLon and one of LatBow, which is
  // checked without a partner. Each pair is judged by itself, so a bad mark does not blank the
  // boat.
  const std::string out = stdoutOf([&] { EXPECT_EQ(blankPositionsOffTheGlobe(t, "a.nmea"), 7u); });
  expectValues(t.num("Lat"), {90, kNaN, kNaN, 12, kNaN, kNaN, kNaN});
  expectValues(t.num("Lon"), {-180, kNaN, kNaN, -179.5, kNaN, kNaN, kNaN});
  expectValues(t.num("MkLat"), {1, 1, 1, 1, 1, 1, kNaN});
  expectValues(t.num("MkLon"), {2, 2, 2, 2, 2, 2, kNaN});
  expectValues(t.num("LatBow"), {1, kNaN, 1, 1, 1, 1, 1});
  expectValues(t.num("Depth"), {200, 200, 200, 200, 200, 200, 200});
  EXPECT_NE(out.find("Warning: 7 position(s) out of range in a.nmea"), std::string::npos) << out;
  // Nothing to do: silent.
  EXPECT_EQ(stdoutOf([&] { EXPECT_EQ(blankPositionsOffTheGlobe(t, "a.nmea"), 0u); }), "");
}

TEST(ReindexAlign, InterpolatesInTimeAndHoldsEnds) {
  std::vector<Nanos> idx = secondsIndex({0, 10});
  NumericData v = {10, 20};
  std::vector<Nanos> ref = secondsIndex({15, -5, 5});  // the reference's own order is kept
  // 15 s lies past the end and holds 20, -5 s lies before the start and holds 10, and 5 s is
  // halfway. LimitArea::Inside turns the two held values into missing ones.
  expectValues(reindexAlign(SeriesView{idx, v}, ref), {20, 10, 15});
  expectValues(reindexAlign(SeriesView{idx, v}, ref, LimitArea::Inside), {kNaN, kNaN, 15});
  EXPECT_EQ(reindexAlign(42.5, ref), 42.5);
  // A missing value at a shared stamp is filled from its valid neighbours; the weights are times, not rows.
  std::vector<Nanos> idx2 = secondsIndex({0, 1, 4});
  NumericData v2 = {0, kNaN, 8};
  // From 0 at 0 s to 8 at 4 s is 2 per second, so 1 s gives 2 and 3 s gives 6. Weights by row
  // would give 4 at 1 s.
  expectValues(reindexAlign(SeriesView{idx2, v2}, secondsIndex({1, 3})), {2, 6});
  // One valid value fills everything; none leaves everything missing.
  NumericData one = {kNaN, 7, kNaN};
  expectValues(reindexAlign(SeriesView{idx2, one}, secondsIndex({-1, 3, 9})), {7, 7, 7});
  NumericData none = {kNaN, kNaN, kNaN};
  expectValues(reindexAlign(SeriesView{idx2, none}, secondsIndex({1})), {kNaN});
}

TEST(ReindexAlign, TableKeepsTextAtExactStamps) {
  LogTable t;
  t.index = secondsIndex({0, 10});
  t.set("A", {0, 10});
  t.setText("E", {std::string("x"), std::string("y")});
  t.attrs.uuid = "u";
  LogTable r = reindexAlign(t, secondsIndex({0, 4}));
  EXPECT_EQ(r.index, secondsIndex({0, 4}));
  expectValues(r.num("A"), {0, 4});
  // Text cannot be interpolated: 0 s matches a stamp and keeps its text, while 4 s matches none
  // and becomes missing.
  EXPECT_EQ(*r.textOrNull("E"), (TextData{std::string("x"), std::nullopt}));
  EXPECT_EQ(r.attrs.uuid, "u");
}

TEST(ShiftSeconds, MovesLaterAndHoldsTheFirstValue) {
  std::vector<Nanos> idx = secondsIndex({0, 1, 2, 3});
  NumericData v = {0, 1, 2, 3};
  // The stamps stay and the values move: the result at t is the input at t minus the shift. With 1
  // s, the first row asks for -1 s and holds 0; with -0.5 s, the last asks for 3.5 s and holds 3.
  expectValues(shiftSeconds({idx, v}, 1), {0, 0, 1, 2});
  expectValues(shiftSeconds({idx, v}, -0.5), {0.5, 1.5, 2.5, 3});
  EXPECT_THROW(shiftSeconds({idx, v}, kNaN), std::invalid_argument);
}

TEST(NearestAtTime, HalfwayTakesTheLaterAndToleranceIsInclusive) {
  std::vector<Nanos> idx = secondsIndex({0, 10});
  // The later sample is missing on purpose, so the result shows which one was picked. An optional
  // holding NaN means a sample was found without a value; an empty optional means no sample was
  // near enough.
  NumericData v = {1, kNaN};
  SeriesView s{idx, v};
  auto halfway = nearestAtTime(s, T0 + 5 * S);
  ASSERT_TRUE(halfway.has_value());
  EXPECT_TRUE(std::isnan(*halfway));  // the sample at 10 s, whose value is missing
  EXPECT_EQ(nearestAtTime(s, T0 + 4 * S), 1.0);
  // The default tolerance is 10 s: 30 s is 20 s from the last stamp and finds nothing.
  EXPECT_FALSE(nearestAtTime(s, T0 + 30 * S).has_value());
  EXPECT_TRUE(nearestAtTime(s, T0 + 20 * S).has_value());  // exactly 10 s away
  EXPECT_FALSE(nearestAtTime(s, T0 - 2 * S, S).has_value());
  EXPECT_FALSE(nearestAtTime(SeriesView{}, T0).has_value());
}

// A walk gives what a search of the whole series gives, whatever the order
// of the times asked: rising, repeated, going back, outside the series,
// halfway between stamps, at the edge of the tolerance, over repeated stamps.
TEST(NearestWalk, SameAsNearestAtTimeInAnyOrder) {
  std::vector<Nanos> idx = secondsIndex({0, 1, 1, 2.5, 4, 10, 10.5, 30, 31, 31, 32, 100});
  NumericData v(idx.size());
  // The values are row numbers, so equal results mean the same row, even among repeated stamps.
  // None is NaN, which would not compare equal to itself.
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<double>(i);
  const SeriesView s{idx, v};
  // Jumps back, such as 20 to 10.2 and 200 to 0.9, matter as much as the rising runs: a walk that
  // only moved forward would fail on them.
  const std::vector<double> asked = {-5, -2, 0, 0.4, 0.5, 1, 1, 1.75, 3.25, 3.9, 7, 20, 10.2, 25, 31, 31, 29.5,
                                     33, 35, 60, 100, 99, 103, 104, 200, 0.9, 50, 51, 52, 5, 6, 7, 8, 9};
  for (Nanos tolerance : {Nanos{0}, S, 3 * S, 30 * S}) {
    // One walk answers the whole list, so whatever it keeps from one call must not disturb the
    // next; a new walk for each time would not test that.
    NearestWalk walk(s, tolerance);
    for (double a : asked) {
      const Nanos t = T0 + secondsToNanos(a);
      SCOPED_TRACE(testing::Message() << "t " << a << " tolerance " << tolerance);
      EXPECT_EQ(walk.at(t), nearestAtTime(s, t, tolerance));
    }
  }
  NearestWalk empty(SeriesView{}, S);
  EXPECT_FALSE(empty.at(T0).has_value());
  // Twelve stamps with three values are refused at construction, before any lookup could read past
  // the values.
  EXPECT_THROW(NearestWalk(SeriesView{idx, std::span<const double>(v.data(), 3)}, S), std::invalid_argument);
}

TEST(InterpolatedAtTime, SeriesAndTable) {
  std::vector<Nanos> idx = secondsIndex({0, 10, 20});
  NumericData v = {10, kNaN, 30};
  SeriesView s{idx, v};
  EXPECT_TRUE(std::isnan(interpolatedAtTime(s, T0 + 10 * S)));  // exact stamp: as it is
  // The neighbours are 10 at 0 s and a missing value at 10 s, so the one valid neighbour is held;
  // the gap is not bridged to the 30 at 20 s.
  EXPECT_DOUBLE_EQ(interpolatedAtTime(s, T0 + 5 * S), 10);      // only the neighbours take part
  EXPECT_TRUE(std::isnan(interpolatedAtTime(s, T0 + 5 * S, LimitArea::Inside)));
  EXPECT_DOUBLE_EQ(interpolatedAtTime(s, T0 - 5 * S), 10);
  EXPECT_TRUE(std::isnan(interpolatedAtTime(s, T0 - 5 * S, LimitArea::Inside)));
  EXPECT_DOUBLE_EQ(interpolatedAtTime(s, T0 + 25 * S), 30);
  NumericData full = {10, 20, 30};
  // 2.5 s in whole nanoseconds; a quarter of the way from 10 to 20 is 12.5.
  EXPECT_DOUBLE_EQ(interpolatedAtTime(SeriesView{idx, full}, T0 + 2500 * S / 1000), 12.5);
  EXPECT_DOUBLE_EQ(interpolatedAtTime(7.0, T0), 7.0);

  LogTable t;
  t.index = idx;
  t.set("A", v);
  LogTable row = interpolatedAtTime(t, T0 + 5 * S);
  ASSERT_EQ(row.rows(), 1u);
  EXPECT_EQ(row.index[0], T0 + 5 * S);
  // Unlike the series lookup above, which gives 10 for the same data and time, the table form does
  // bridge the gap.
  EXPECT_DOUBLE_EQ(row.num("A")[0], 15);  // the whole column: between 10 at 0 s and 30 at 20 s
  // A stamp present in the table returns its row as it stands, so the missing value is not filled.
  EXPECT_TRUE(std::isnan(interpolatedAtTime(t, T0 + 10 * S).num("A")[0]));
}

TEST(Cross, DirectionsAndValuesAtTheLevel) {
  std::vector<Nanos> idx = secondsIndex({0, 1, 2});
  // The middle sample lies exactly on the level. It counts once, at its own stamp, though the
  // steps on both sides touch 0.
  NumericData down = {1, 0, -1};
  EXPECT_EQ(cross({idx, down}, 0, CrossDirection::Falling), (std::vector<Nanos>{T0 + S}));
  EXPECT_TRUE(cross({idx, down}, 0, CrossDirection::Rising).empty());
  NumericData up = {-1, 0, 1};
  EXPECT_EQ(cross({idx, up}, 0, CrossDirection::Rising), (std::vector<Nanos>{T0 + S}));
  // Missing values are skipped; the instant is exact to the nanosecond at a modern epoch.
  std::vector<Nanos> idx3 = secondsIndex({0, 1, 4});
  NumericData gap = {-1, kNaN, 2};
  // The valid neighbours are -1 at 0 s and 2 at 4 s, so the level is a third of the way along: 4 *
  // S / 3 is 1333333333 ns in integer division.
  EXPECT_EQ(cross({idx3, gap}), (std::vector<Nanos>{T0 + 4 * S / 3}));
  NumericData wave = {-1, 1, -1, 1};
  std::vector<Nanos> idx4 = secondsIndex({0, 1, 2, 3});
  // Without a direction both kinds count: up at 0.75 s, down at 1.25 s, up at 2.75 s. From -1 to
  // 1, the level 0.5 is three quarters of the way.
  EXPECT_EQ(cross({idx4, wave}, 0.5),
            (std::vector<Nanos>{T0 + 750'000'000, T0 + S + 250'000'000, T0 + 2 * S + 750'000'000}));
  EXPECT_EQ(parseCrossDirection("falling"), CrossDirection::Falling);
  EXPECT_FALSE(parseCrossDirection("up").has_value());
}

TEST(ChunkRanges, GapsAndMinimumSize) {
  std::vector<Nanos> idx = {0, 1 * S, 2 * S, 20 * S, 21 * S};
  // Only the 18 s between 2 s and 20 s exceeds the limit, so the index splits there; each range
  // runs from its first stamp to its last.
  EXPECT_EQ(getChunkRanges(idx, 10 * S), (std::vector<TimeRange>{{0, 2 * S}, {20 * S, 21 * S}}));
  EXPECT_EQ(getChunkRanges(idx, 10 * S, 2 * S), (std::vector<TimeRange>{{0, 2 * S}}));  // exactly 2 s is kept
  EXPECT_EQ(getChunkRanges(idx, 18 * S), (std::vector<TimeRange>{{0, 21 * S}}));     // a gap equal to the limit
  EXPECT_TRUE(getChunkRanges({}, S).empty());
  std::vector<Nanos> single = {5 * S};
  // A lone stamp makes a range of zero length, which a minimum of 0 still admits.
  EXPECT_EQ(getChunkRanges(single, S, 0), (std::vector<TimeRange>{{5 * S, 5 * S}}));
}

TEST(ChunkRanges, GroupingRepeatsUntilStable) {
  std::vector<TimeRange> r = {{0, 10 * S}, {15 * S, 20 * S}, {100 * S, 101 * S}};
  // The gap of 5 s is within 10 s and joins the first two ranges; the gap of 80 s is not, and the
  // last range, 1 s long, is below the minimum of 5 s.
  EXPECT_EQ(groupChunkRanges(r, 10 * S, 5 * S), (std::vector<TimeRange>{{0, 20 * S}}));
  // Gaps equal to the limit join; a group must be strictly longer than the minimum.
  std::vector<TimeRange> r2 = {{0, 10 * S}, {18 * S, 19 * S}, {27 * S, 40 * S}, {100 * S, 105 * S}};
  // Two gaps of exactly 8 s chain three ranges into one, while the last range, exactly 5 s long,
  // is dropped.
  EXPECT_EQ(groupChunkRangesRec(r2, 8 * S, 5 * S), (std::vector<TimeRange>{{0, 40 * S}}));
  // The range of zero length still extends the first group to 18 s, so short ranges may be dropped
  // only after joining; dropping them first would end that group at 10 s. The next gap is 12 s and
  // stays open.
  std::vector<TimeRange> r3 = {{0, 10 * S}, {18 * S, 18 * S}, {30 * S, 40 * S}};
  EXPECT_EQ(groupChunkRangesRec(r3, 8 * S, 5 * S), (std::vector<TimeRange>{{0, 18 * S}, {30 * S, 40 * S}}));
  EXPECT_EQ(groupChunkRanges(r3, 8 * S, 5 * S), (std::vector<TimeRange>{{0, 18 * S}, {30 * S, 40 * S}}));
  EXPECT_TRUE(groupChunkRanges({}, S, S).empty());
}

TEST(DropHeadingIfInvalid, RenamesWhenFarOffCourse) {
  LogTable t;
  t.index = secondsIndex({0, 1, 2});
  t.set("COG", {10, 355, 180});
  t.set("Heading", {350, 335, 160});  // 20 degrees off, across north too
  t.set("Heading_Mag", {1, 2, 3});
  t.set("SOG", {6, 6, 6});
  LogTable slow = t;
  // The same headings at a speed of 1: when a boat hardly moves, its course says little about
  // where it points, so the table must come back unchanged.
  slow.set("SOG", {1, 1, 1});

  FileParseContext ctx;
  std::string out = stdoutOf([&] { EXPECT_TRUE(dropHeadingIfInvalid(t, 10, &ctx)); });
  const std::string warning = "Heading appears invalid (20.0 deg off COG - should be less than 10.0 deg), renaming";
  ASSERT_EQ(ctx.warnings.size(), 1u);
  EXPECT_EQ(ctx.warnings[0].message, warning);
  // Despite the function's name the data is kept: both heading columns get a suffix and stay in
  // place, so code looking for the usual names no longer finds them.
  EXPECT_EQ(t.columnNames(), (std::vector<std::string>{"COG", "Heading_Invalid", "Heading_Mag_Invalid", "SOG"}));

  LogTable before = slow;
  EXPECT_FALSE(dropHeadingIfInvalid(slow));
  EXPECT_EQ(slow, before);
}

TEST(DropHeadingIfInvalid, MixedReferencesNeedTheVariation) {
  LogTable t;
  t.index = secondsIndex({0, 1});
  t.set("COG", {100, 100});
  t.set("Heading_Mag", {95, 95});
  t.set("SOG", {5, 5});
  // A magnetic heading cannot be compared with a true course without the variation, so no verdict
  // is given.
  EXPECT_FALSE(dropHeadingIfInvalid(t, 10));  // no variation: unchanged
  // A variation of 20 in each row: 95 + 20 is 115, which is 15 off the course and over the limit
  // of 10. The raw difference of 5 would have passed.
  auto farEast = [](const LogTable& x) { return std::optional<NumericData>(NumericData(x.rows(), 20.0)); };
  std::vector<std::string> warnings;
  EXPECT_TRUE(dropHeadingIfInvalid(t, 10, [&](const std::string& w) { warnings.push_back(w); }, farEast));
  EXPECT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(t.has("Heading_Mag_Invalid"));
}

TEST(GetBestHeading, CoveragePasses) {
  LogTable t;
  t.index = secondsIndex({0, 1, 2, 3});
  // Half of the rows have a value, too few while the complete COG is there. Once COG is dropped, a
  // later pass accepts the same column.
  t.set("Heading_True", {1, 2, kNaN, kNaN});
  t.set("COG", {5, 6, 7, 8});
  auto best = getBestHeading(t);
  ASSERT_TRUE(best);
  EXPECT_EQ(best->source, "COG");
  t.drop("COG");
  best = getBestHeading(t);
  ASSERT_TRUE(best);
  EXPECT_EQ(best->source, "Heading_True");
  // The magnetic pair is counted on the sum and folded.
  LogTable m;
  m.index = secondsIndex({0, 1});
  m.set("Heading_Mag", {355, 10});
  // The sum needs both parts: row 0 gives 355 + 10, folded to 5, but row 1 has no variation,
  // although Heading_Mag alone is complete.
  m.set("MagneticVariation", {10, kNaN});
  m.set("COG", {1, 2});
  best = getBestHeading(m);
  ASSERT_TRUE(best);
  EXPECT_EQ(best->source, "COG");  // the sum has 50 % coverage only
  // With both rows covered, the magnetic heading is preferred to COG, which is just as complete.
  m.set("MagneticVariation", {10, 10});
  best = getBestHeading(m);
  ASSERT_TRUE(best);
  EXPECT_EQ(best->source, "Heading_Mag");
  expectValues(best->values, {5, 20});
  EXPECT_FALSE(getBestHeading(LogTable{}));
}
