/*
 * These tests feed Training Center XML to readTcx and check the table it returns, one row for each
 * track point that has a time. Sample files and a local file with laps cover the normal path, and
 * short in-memory documents cover the failures. The reads go through quietRead, which hides what
 * the reader prints or hands it to the test. Missing optional values are expected as NaN, while a
 * document with no usable point or with an unreadable time must throw.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "testutil.h"
#include "wakelore/core/errors.h"
#include "wakelore/core/messages.h"
#include "wakelore/core/time.h"
#include "wakelore/formats/tcx.h"
#include "wakelore/input/handles.h"

namespace wakelore {
namespace {

using ::testing::HasSubstr;
using testutil::readFile;

// The printed text is stored only if the caller passes a string. An exception from readTcx is not
// caught here, and the failure test depends on receiving it.
LogTable quietRead(FileHandle& h, std::string* out = nullptr) {
  return testutil::captureStdout([&] { return readTcx(h); }, out);
}

TEST(Tcx, SampleFilesKeepEveryTrackPoint) {
  WAKELORE_REQUIRE_SAMPLES();
  struct Case {
    const char* file;
    std::size_t points;  // counted with grep -c "<Trackpoint>"
    double firstLat;
  };
  // The loop runs over a braced list, so another sample needs only one more Case. SCOPED_TRACE
  // adds the file name to any failure inside the loop.
  for (const Case& c : {Case{"tcx/gpsbabel_kona2013.tcx", 5, 19.640107546001673},
                        Case{"tcx/gpsbabel_tcxdata.tcx", 4, 40.0}}) {
    SCOPED_TRACE(c.file);
    DataFileHandle h((testutil::samplesDir() / c.file).string());
    LogTable t = quietRead(h);
    ASSERT_EQ(t.rows(), c.points);
    EXPECT_DOUBLE_EQ(t.num("Lat")[0], c.firstLat);
    // kNaT marks a missing time. A point without one must never enter the index.
    for (Nanos v : t.index) EXPECT_NE(v, kNaT);
  }
  // Heart rate comes from the nested Value; the lap's distance stays out.
  DataFileHandle h((testutil::samplesDir() / "tcx/gpsbabel_tcxdata.tcx").string());
  LogTable t = quietRead(h);
  // The vectors are compared exactly, and NaN equals nothing, so this also proves that none of the
  // four points lacks a heart rate.
  EXPECT_EQ(t.num("HeartRate"), (NumericData{100, 110, 120, 130}));
  // The first point has no distance of its own and stays NaN, neither zero nor filled from the
  // lap.
  EXPECT_TRUE(std::isnan(t.num("Log")[0]));
  EXPECT_DOUBLE_EQ(t.num("Log")[1], 11.16);
  EXPECT_EQ(formatIsoMicros(t.index[0]), "2026-02-23T23:40:52.000000Z");
}

// A track point without a time is dropped with a warning and the read goes on, unlike an
// unreadable time, which ends it. The heart rate and distance of a lap must not leak into the
// points, as the NaN in the first Log value shows.
TEST(Tcx, LapValuesOffsetsAndPointsWithoutTime) {
  BytesFileHandle h(readFile(std::string(WAKELORE_TEST_DATA) + "/tracks/laps.tcx"));
  std::string out;
  LogTable t = quietRead(h, &out);
  ASSERT_EQ(t.rows(), 2u);
  EXPECT_EQ(t.columnNames(), (std::vector<std::string>{"Lat", "Lon", "HeartRate", "Log"}));
  EXPECT_EQ(formatIsoMicros(t.index[1]), "2021-06-12T12:00:01.000000Z");
  EXPECT_DOUBLE_EQ(t.num("HeartRate")[0], 101);
  EXPECT_TRUE(std::isnan(t.num("Log")[0]));
  EXPECT_DOUBLE_EQ(t.num("Log")[1], 12.5);
  EXPECT_TRUE(std::isnan(t.num("Lat")[1]));  // position is optional
  EXPECT_THAT(out, HasSubstr("Warning: found Trackpoint element without time, skipping"));
}

TEST(Tcx, FailsWithoutTrackPointsOrWithAnUnreadableTime) {
  // The namespace is declared as the default one, so the unprefixed child elements in the
  // documents below belong to it too.
  const std::string ns = "xmlns='http://www.garmin.com/xmlschemas/TrainingCenterDatabase/v2'";
  struct Case {
    std::string doc, error;
  };
  const Case cases[] = {
      {"<TrainingCenterDatabase " + ns + "><Lap><DistanceMeters>5</DistanceMeters></Lap></TrainingCenterDatabase>",
       "Zero valid <Trackpoint> elements found in TCX data"},
      // Elements of another namespace are not Training Center elements.
      {"<TrainingCenterDatabase><Trackpoint><Time>2021-06-12T12:00:00Z</Time></Trackpoint></TrainingCenterDatabase>",
       "Zero valid <Trackpoint> elements found in TCX data"},
      {"<TrainingCenterDatabase " + ns + "><Trackpoint><Time>yesterday</Time></Trackpoint></TrainingCenterDatabase>",
       "cannot read the track point time 'yesterday'"},
  };
  for (const auto& c : cases) {
    BytesFileHandle h(c.doc);
    // EXPECT_THROW would not give access to the message, so the exception is caught by hand.
    // ADD_FAILURE is reached only if nothing was thrown, and it lets the remaining cases run.
    try {
      quietRead(h);
      ADD_FAILURE() << "no error for " << c.doc;
    } catch (const FileFormatError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.error));
      // In-memory data has no path, and errors name it "temporary data" instead.
      EXPECT_THAT(e.what(), HasSubstr("temporary data"));
    }
  }
}

}  // namespace
}  // namespace wakelore
