// NMEA text-log readers: the real sample logs, and small logs of each container kind.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "testutil.h"
#include "wakelore/core/errors.h"
#include "wakelore/input/detect.h"
#include "wakelore/input/handles.h"
#include "wakelore/nmea/nmea.h"

namespace fs = std::filesystem;
using namespace wakelore;

namespace {

std::size_t present(const LogTable& t, std::string_view col) {
  const auto* v = t.numOrNull(col);
  if (!v) return 0;
  std::size_t n = 0;
  for (double x : *v) n += !std::isnan(x);
  return n;
}

FileHandlePtr bytesHandle(const std::string& bytes, const std::string& type) {
  auto h = std::make_shared<BytesFileHandle>(bytes);
  h->fileType = type;
  return h;
}

struct SampleExpectation {
  const char* file;
  std::vector<const char*> columns;  // each present (speed over ground in most rows)
  const char* error;                 // or the error the read ends with
  bool timeOfDay = false;
};

// What each sample log holds, read off its sentences.
const SampleExpectation kSamples[] = {
    {"nmea0183/gpsbabel_nmea.nmea", {"Lat", "Lon", "SOG", "COG"}, nullptr},
    {"nmea0183/gpsd_bundg_zeus_9.log",
     {"Lat", "Lon", "SOG", "COG", "BoatSpeed", "Heading", "Heading_Mag", "AWA", "AWS", "TWA", "TWS", "TWD", "Depth",
      "Heel", "Trim", "Rudder"},
     nullptr},
    {"nmea0183/gpsd_hemi.log", {"Lat", "Lon", "SOG", "Heading"}, nullptr},
    {"nmea0183/rob_la.reveuse.01.nmea",
     {"Lat", "Lon", "SOG", "BoatSpeed", "Heading_Mag", "AWA", "AWS", "Heel", "Rudder"},
     nullptr},
    {"nmea0183/signalk_gofree-merrimac.log",
     {"Lat", "Lon", "SOG", "COG", "BoatSpeed", "Heading_Mag", "AWA", "AWS", "TWD", "TWS", "Depth"},
     nullptr},
    // Times of day without a date: the table is indexed by offsets into an unknown day.
    {"nmea0183/signalk_plaka.log", {"Lat", "Lon", "SOG", "BoatSpeed", "AWA", "AWS", "TWA", "TWS", "Depth"}, nullptr, true},
    {"nmea0183/gpsd_sounder.log", {"Lat", "Lon", "Depth"}, nullptr, true},
    {"nmea0183_large/rob_kernevel.latrinite.nmea", {"Lat", "Lon", "SOG", "COG"}, nullptr},
    // Wind, heading and depth without any time or position.
    {"nmea0183/signalk_n2kd-183-merrimac.log", {}, "No time information found in NMEA 0183 data"},
};

}  // namespace

TEST(NmeaLogs, SampleLogsGivePositionsSpeedsAndInstrumentData) {
  WAKELORE_REQUIRE_SAMPLES();
  for (const auto& s : kSamples) {
    SCOPED_TRACE(s.file);
    auto handle = std::make_shared<DataFileHandle>((testutil::samplesDir() / s.file).string());
    ASSERT_NE(handle->fileType.find("txt.nmea"), std::string::npos) << handle->fileType;
    ParseContext context;
    ParseOptions options;
    testing::internal::CaptureStdout();
    if (s.error) {
      try {
        readTSVs({handle}, &context, options);
        testing::internal::GetCapturedStdout();
        ADD_FAILURE() << "no error";
      } catch (const WakeloreError& e) {
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(std::string(e.what()), s.error);
      }
      continue;
    }
    auto result = readTSVs({handle}, &context, options);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(handle->nameOrEmpty() + ": parsed "), std::string::npos);
    ASSERT_EQ(result.tables.size(), 1u);
    const LogTable& t = result.tables[0];
    ASSERT_GT(t.rows(), 10u);
    for (std::size_t i = 1; i < t.rows(); ++i) ASSERT_LT(t.index[i - 1], t.index[i]);
    for (const char* col : s.columns) EXPECT_GT(present(t, col), 0u) << col;
    if (t.has("SOG")) EXPECT_GT(present(t, "SOG"), t.rows() / 2);
    EXPECT_EQ(t.indexKind, s.timeOfDay ? IndexKind::TimeOfDay : IndexKind::Instant);
    // Every row is a fix with a plausible position.
    for (std::size_t i = 0; i < t.rows(); ++i) {
      ASSERT_LE(std::fabs(t.num("Lat")[i]), 90.0);
      ASSERT_LE(std::fabs(t.num("Lon")[i]), 180.0);
    }
  }
}

TEST(NmeaLogs, Utf16LogIsNotTypedAsNmea) {
  WAKELORE_REQUIRE_SAMPLES();
  DataFileHandle h((testutil::samplesDir() / "nmea0183/gpsbabel_nmea_utf16.nmea").string());
  EXPECT_EQ(h.fileType.find("nmea"), std::string::npos) << h.fileType;
}
