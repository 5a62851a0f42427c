// GPX track output.
#include <gtest/gtest.h>

#include "wakelore/pipeline/gpxout.h"

using namespace wakelore;

TEST(GpxOutput, OneTrackSegmentPerTableWithPositionsAndTimes) {
  LogTable a;
  // The time's fraction .123456789 is cut to microseconds, not rounded, which would give .123457.
  a.index = {1'650'000'000'123'456'789LL, 1'650'000'001'000'000'000LL};
  // A row without a latitude still becomes a track point, written as "nan", so points and rows
  // stay equal in number.
  a.set("Lat", {47.5, kNaN});
  a.set("Lon", {-122.25, 0.1});
  a.set("BoatSpeed", {7.0, 8.0});
  LogTable b;
  b.index = {0};
  // Coordinates use the shortest form, so this one appears with its exponent, and index 0 is the
  // start of 1970.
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
