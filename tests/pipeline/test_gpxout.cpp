// GPX track output.
#include <gtest/gtest.h>

#include "wakelore/pipeline/gpxout.h"

using namespace wakelore;

TEST(GpxOutput, OneTrackSegmentPerTableWithPositionsAndTimes) {
  LogTable a;
  // The nanoseconds .123456789 come out as .123456: digits past the microsecond are cut off, not
  // rounded up to .123457.
  a.index = {1'650'000'000'123'456'789LL, 1'650'000'001'000'000'000LL};
  // A missing latitude does not drop the point; it is written as "nan" with its longitude and
  // time.
  a.set("Lat", {47.5, kNaN});
  a.set("Lon", {-122.25, 0.1});
  // BoatSpeed has no place in the expected text, so further columns must not leak into the
  // document.
  a.set("BoatSpeed", {7.0, 8.0});
  LogTable b;
  b.index = {0};
  b.set("Lat", {1e-05});
  b.set("Lon", {2.0});
  std::string want =
      "<?xml version=\"1.0\"?><gpx xmlns=\"http://www.topografix.com/GPX/1/1\" "
      "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" version=\"1.1\" "
      "xsi:schemaLocation=\"http://www.topografix.com/GPX/1/1 http://www.topografix.com/GPX/1/1/gpx.xsd\" "
      "creator=\"Quorl Analytics\"><trk>"
      "<trkseg><trkpt lat=\"47.5\" lon=\"-122.25\"><time>2022-04-15T05:20:00.123456Z</time></trkpt>"
      "<trkpt lat=\"nan\" lon=\"0.1\"><time>2022-04-15T05:20:01.000000Z</time></trkpt></trkseg>"
      "<trkseg><trkpt lat=\"1e-05\" lon=\"2.0\"><time>1970-01-01T00:00:00.000000Z</time></trkpt></trkseg>"
      "</trk></gpx>";
  EXPECT_EQ(gpxDocument({a, b}), want);
}

// A long track is made a block of points at a time on several cores: each
// point arrives once and in order, across the block edges.
TEST(GpxOutput, LongTracksKeepEveryPointInOrder) {
  LogTable t;
  NumericData lat, lon;
  for (int i = 0; i < 5000; ++i) {
    t.index.push_back(1'650'000'000'000'000'000LL + static_cast<Nanos>(i) * 1'000'000'000);
    lat.push_back(i);
    lon.push_back(-i);
  }
  t.set("Lat", lat);
  t.set("Lon", lon);
  const std::string doc = gpxDocument({t});
  std::size_t at = 0;
  for (int i = 0; i < 5000; ++i) {
    // Row 0 has no minus sign, because negating the integer 0 gives plain 0 before it becomes a
    // double.
    const std::string point = "<trkpt lat=\"" + std::to_string(i) + ".0\" lon=\"" + (i ? "-" : "") +
                              std::to_string(i) + ".0\">";
    // Each search starts where the previous point was found, so a point written too early is not
    // found.
    at = doc.find(point, at);
    ASSERT_NE(at, std::string::npos) << "point " << i;
  }
  // The ordered search would pass over repeated points, so the total is counted as well.
  std::size_t points = 0;
  for (std::size_t p = doc.find("<trkpt"); p != std::string::npos; p = doc.find("<trkpt", p + 1)) ++points;
  EXPECT_EQ(points, 5000u);
}
