// NMEA text-log readers: the real sample logs, and small logs of each container kind.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "nmea/nmea_test_helpers.h"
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
    std::string out;
    auto read = [&] { return nmeatest::captureStdout([&] { return readTSVs({handle}, &context, options); }, &out); };
    if (s.error) {
      try {
        read();
        ADD_FAILURE() << "no error";
      } catch (const WakeloreError& e) {
        EXPECT_EQ(std::string(e.what()), s.error);
      }
      continue;
    }
    auto result = read();
    EXPECT_NE(out.find(handle->nameOrEmpty() + ": parsed "), std::string::npos);
    ASSERT_EQ(result.tables.size(), 1u);
    const LogTable& t = result.tables[0];
    ASSERT_GT(t.rows(), 10u);
    for (std::size_t i = 1; i < t.rows(); ++i) ASSERT_LT(t.index[i - 1], t.index[i]);
    for (const char* col : s.columns) EXPECT_GT(present(t, col), 0u) << col;
    if (t.has("SOG")) {
      EXPECT_GT(present(t, "SOG"), t.rows() / 2);
    }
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

namespace {

using nmeatest::captureStdout;
using testutil::nmeaSentence;

// 2024-05-01 10:00:00 + s, at 4700.000 N.
std::string fix(int s) {
  char body[128];
  std::snprintf(body, sizeof body, "GPRMC,%02d%02d%02d.00,A,4700.000,N,00300.000,W,5.0,90.0,010524,,", 10 + s / 3600,
                s / 60 % 60, s % 60);
  return nmeaSentence(body);
}
constexpr Nanos kT0 = 1714557600LL * kNanosPerSecond;

std::string vhw(double bsp) { return nmeaSentence("VWVHW,,T,,M," + std::to_string(bsp) + ",N,,K"); }

ParseOptions noThinning() { return nmeatest::maxSampleRate(0); }

}  // namespace

TEST(NmeaLogs, NkeLinesCarryLoggerSeconds) {
  // The logger clock puts the boat speed after the second fix although it comes first.
  const std::string log = "==> start of log\n"
                          "100.0 " + fix(0) + "\n"
                          "17\n"
                          "101.6 " + vhw(4.5) + " trailing\n"
                          "101.0 " + fix(1) + "\n"
                          "abc " + vhw(9.0) + "\n"
                          "102.0 " + fix(2) + "\n";
  ParseContext ctx;
  auto h = bytesHandle(log, "txt.nke");
  std::string out;
  LogTable t = captureStdout([&] { return readNKE(h, &ctx, noThinning()); }, &out);
  EXPECT_NE(out.find("temporary data: parsed 5 NMEA 0183 records"), std::string::npos) << out;
  ASSERT_EQ(t.rows(), 3u);
  EXPECT_EQ(t.index[0], kT0);
  EXPECT_TRUE(std::isnan(t.num("BoatSpeed")[0]));
  // The line without a logger time takes the clock of the line before it (the
  // second fix); the earlier line's 4.5, logged at 101.6, belongs after that fix.
  EXPECT_EQ(t.num("BoatSpeed")[1], 9.0);
  EXPECT_EQ(t.num("BoatSpeed")[2], 4.5);
  EXPECT_EQ(h->context.utcoffset, 0);
}

TEST(NmeaLogs, SignalKServerLinesInMilliseconds) {
  const std::string log = "1714557600000;N;" + fix(0) + "\n" +
                          "1714557600500;N;" + vhw(6.25) + "\n" +
                          "1714557600600;N;x;" + vhw(9.0) + "\n" +  // four parts: skipped
                          "1714557601000;N;" + fix(1) + "\n";
  auto h = bytesHandle(log, "txt.nmea.skserver");
  auto r = captureStdout([&] { return readSkserver({h}, nullptr, noThinning()); });
  const LogTable& t = r.tables.at(0);
  ASSERT_EQ(t.rows(), 2u);
  EXPECT_EQ(t.num("BoatSpeed")[1], 6.25);
}

TEST(NmeaLogs, SailgribLinesEchoedAndCheckedForShape) {
  const std::string log = "2024-05-01T10:00:00.000Z " + fix(0) + "\n" +
                          "2024-05-01T10:00:00.750Z " + vhw(6.5) + "\n" +
                          "2024-05-01T10:00:01.000Z " + fix(1) + "\n";
  auto h = bytesHandle(log, "txt.nmea.sailgrib");
  std::string out;
  auto r = captureStdout([&] { return readSailgrib({h}, nullptr, noThinning()); }, &out);
  EXPECT_NE(out.find("1714557600.75 " + vhw(6.5) + "\n"), std::string::npos) << out;
  EXPECT_EQ(r.tables.at(0).num("BoatSpeed")[1], 6.5);

  auto bad = bytesHandle(log + "2024-05-01T10:00:02.000Z $GPTXT,a b\n", "txt.nmea.sailgrib");
  EXPECT_THROW(captureStdout([&] { return readSailgrib({bad}, nullptr, noThinning()); }), FileFormatError);
}

TEST(NmeaLogs, LinesAcrossReadChunksAndLongerThanOne) {
  // Over 64 KiB of fixes (read in pieces), a line of 100 kB in the middle, a
  // non-ASCII byte late in the log and a last line without its line end.
  std::string log;
  const int fixes = 3000;
  for (int s = 0; s < fixes; ++s) {
    if (s == 1500) log += "$GPTXT," + std::string(100000, 'x') + "\n";
    if (s == 2900) log += "\xff";
    log += fix(s);
    if (s + 1 < fixes) log += "\n";
  }
  auto h = bytesHandle(log, "txt.nmea");
  std::string out;
  auto r = captureStdout([&] { return readTSVs({h}, nullptr, noThinning()); }, &out);
  EXPECT_NE(out.find("temporary data: parsed 3,001 NMEA 0183 records"), std::string::npos) << out;
  EXPECT_EQ(out.find("Warning"), std::string::npos) << out;
  const LogTable& t = r.tables.at(0);
  ASSERT_EQ(t.rows(), static_cast<std::size_t>(fixes));
  for (int s = 0; s < fixes; ++s) ASSERT_EQ(t.index[s], kT0 + s * kNanosPerSecond) << s;
}

TEST(NmeaLogs, PlainLogsReadTogetherGzippedWithRaces) {
  testutil::TempDir dir;
  // The first file holds the Adrena race and marks; the second, gzip-compressed, goes on.
  const std::string first = fix(0) + "\r\n" + nmeaSentence("PAWPA,4700.600,N,00300.000,W,L,Pin") + "\r\n" +
                            nmeaSentence("PAWPA,4700.600,N,00259.400,W,C,Committee") + "\r\n" +
                            "Seg,Race;2024-05-01 10:00:00;2024-05-01 10:30:00\r\n" + fix(1) + "\r\n";
  const std::string second = vhw(7.0) + "\n" + fix(2) + "\n\xc3\xa9" + fix(3) + "\n";
  const auto plainPath = dir.write("a.nmea", first);
  const auto gzPath = dir / "b.nmea.gz";
  gzFile gz = gzopen(gzPath.c_str(), "wb");
  gzwrite(gz, second.data(), static_cast<unsigned>(second.size()));
  gzclose(gz);
  std::vector<FileHandlePtr> handles{std::make_shared<DataFileHandle>(plainPath.string()),
                                     std::make_shared<DataFileHandle>(gzPath.string())};
  EXPECT_EQ(handles[1]->fileType, "gz.txt.nmea");
  ParseContext ctx;
  std::string out;
  auto r = captureStdout([&] { return readTSVs(handles, &ctx, noThinning()); }, &out);
  EXPECT_NE(out.find("b.nmea.gz: parsed 3 NMEA 0183 records"), std::string::npos) << out;
  const LogTable& t = r.tables.at(0);
  ASSERT_EQ(t.rows(), 4u);
  EXPECT_EQ(t.index[3], kT0 + 3 * kNanosPerSecond);  // the non-ASCII bytes were dropped
  EXPECT_EQ(t.num("BoatSpeed")[2], 7.0);
  ASSERT_EQ(r.raceInfo["races"].size(), 1u);
  EXPECT_EQ(r.raceInfo["races"][0]["course"]["elements"][0]["type"], "StartLine");
  // Both files are named as origins of the decoded columns.
  EXPECT_EQ(ctx.columnOrigins["BoatSpeed"]["origins"][0]["files"].size(), 2u);
}
