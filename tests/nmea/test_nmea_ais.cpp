// Logs of a boat's whole NMEA stream hold the AIS receiver's encapsulated
// ("!") sentences between the "$" sentences, sometimes dozens before the first
// position fix.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "input/gzip_bytes.h"
#include "testutil.h"
#include "wakelore/input/detect.h"

namespace wakelore {
namespace {

using testutil::csvColumn;
using testutil::nmeaLine;
using testutil::readFile;
using testutil::runCli;
using testutil::TempDir;
using testutil::gzipBytes;

// "!" + body + "*" + checksum, newline.
std::string aisLine(const std::string& body) {
  unsigned sum = 0;
  for (char c : body) sum ^= static_cast<unsigned char>(c);
  char cs[4];
  std::snprintf(cs, sizeof cs, "%02X", sum);
  return "!" + body + "*" + cs + "\n";
}

std::string aisBlock(int count) {
  static const char* const kPayloads[] = {"13aEOK?P00PD2wVMdLDRhgvL289?", "15MgK45P3@G?fl0E`JbR0OwT0@MS",
                                          "402R3WiuHkOlL0Ht@`Fbjw700@FM"};
  std::string out;
  for (int i = 0; i < count; ++i)
    out += aisLine(std::string(i % 2 ? "AIVDO" : "AIVDM") + ",1,1,,A," + kPayloads[i % 3] + ",0");
  return out;
}

// `leading` AIS sentences, then three RMC fixes one second apart, each
// followed by two more AIS sentences.
std::string logWithLeadingAis(int leading) {
  std::string log = aisBlock(leading);
  const char* const kRmc[] = {"GPRMC,120000.00,A,4730.0000,N,00300.0000,W,5.0,90.0,020524,,,A",
                              "GPRMC,120001.00,A,4730.0010,N,00300.0020,W,5.1,91.0,020524,,,A",
                              "GPRMC,120002.00,A,4730.0020,N,00300.0040,W,5.2,92.0,020524,,,A"};
  for (const char* rmc : kRmc) log += nmeaLine(rmc) + aisBlock(2);
  return log;
}


TEST(NmeaAis, DetectionCountsEncapsulatedSentencesWithValidChecksums) {
  const std::string leading = logWithLeadingAis(40);
  ASSERT_GT(aisBlock(40).size(), 1000u);
  struct Case {
    std::string header, type;
  };
  const std::vector<Case> cases = {
      {leading.substr(0, 4096), "txt.nmea"},
      {aisBlock(80).substr(0, 4096), "txt.nmea"},
      {gzipBytes(leading), "gz.txt.nmea"},
      // A damaged checksum is not a sentence: such a file stays unknown.
      {"!AIVDM,1,1,,A,13aEOK?P00PD2wVMdLDRhgvL289?,0*00\n!AIVDM,1,1,,A,13aEOK?P00PD2wVMdLDRhgvL289?,0*00\n",
       "unknown.csv"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(detectFileHeaderType(c.header), c.type);
  }
}

TEST(NmeaAis, LogOpeningWithAisConvertsWithTheRmcPositions) {
  TempDir dir;
  // 100 leading sentences fill the whole detection head with AIS traffic.
  for (int leading : {40, 100})
  for (bool gzipped : {false, true}) {
    const std::string log = logWithLeadingAis(leading);
    const std::string name = "ais" + std::to_string(leading) + (gzipped ? ".nmea.gz" : ".nmea");
    const auto input = dir.write(name, gzipped ? gzipBytes(log) : log);
    SCOPED_TRACE(name);
    const auto out = dir / (input.filename().string() + ".csv");
    auto r = runCli({"convert", input.string(), "-o", out.string(), "--skipCalculatedMetrics"});
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    const std::string csv = readFile(out);
    EXPECT_EQ(csvColumn(csv, "ISODateTimeUTC"),
              (std::vector<std::string>{"2024-05-02T12:00:00.000000Z", "2024-05-02T12:00:01.000000Z",
                                        "2024-05-02T12:00:02.000000Z"}));
    // 47 deg 30.0010' N = 47.500016667, 3 deg 0.0020' W = -3.000033333.
    const auto lat = csvColumn(csv, "Lat"), lon = csvColumn(csv, "Lon");
    ASSERT_EQ(lat.size(), 3u);
    EXPECT_NEAR(std::stod(lat[1]), 47.500016667, 1e-6);
    EXPECT_NEAR(std::stod(lon[1]), -3.000033333, 1e-6);
    // One count for the whole file, not one warning per AIS line.
    const std::string count = "skipped " + std::to_string(leading + 6) + " AIS/encapsulated (\"!\") sentences";
    EXPECT_NE(r.out.find(count), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("AIVDM"), std::string::npos) << r.out;
  }
}

TEST(NmeaAis, AisOnlyLogFailsClearlyAndWritesNothing) {
  TempDir dir;
  const auto input = dir.write("traffic.nmea", aisBlock(30));
  const auto out = dir / "traffic.csv";
  auto r = runCli({"convert", input.string(), "-o", out.string()});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_EQ(r.err, "traffic.nmea: No valid messages found in NMEA 0183 data\n");
  EXPECT_FALSE(std::filesystem::exists(out));
}

}  // namespace
}  // namespace wakelore
