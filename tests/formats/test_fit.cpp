/*
 * Tests the FIT reader on two kinds of input: small files assembled in memory and sample
 * recordings from disk. The in-memory tests define message layouts, append data messages in the
 * same layout, wrap them with header and checksums, and pass the bytes to the reader while its
 * printed messages are captured. They then compare table columns, times and warnings with values
 * worked out by hand. The sample tests compare with the output of other decoders, both at the
 * level of decoded messages and of the finished table, and one goes through the command line.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testutil.h"
#include "wakelore/core/errors.h"
#include "wakelore/core/messages.h"
#include "wakelore/core/time.h"
#include "wakelore/formats/fit.h"
#include "wakelore/formats/fitdecode.h"
#include "wakelore/input/handles.h"

namespace wakelore {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// CRC-16/ARC, bit by bit: the FIT file check, written apart from the decoder's table form.
std::uint16_t arcCrc(const std::string& bytes) {
  std::uint16_t crc = 0;
  for (unsigned char b : bytes) {
    crc ^= b;
    // A 1 shifted out at the low end folds in 0xA001, which is the polynomial 0x8005 with its bits
    // reversed, because this CRC takes each byte from its low bit.
    for (int i = 0; i < 8; ++i) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
  }
  return crc;
}

// Builds FIT files byte by byte: a 14-byte header, the messages, the CRC.
struct FitBuilder {
  // Holds the messages alone. Header and CRCs are made in file(), so the size field fits whatever
  // has been appended by then.
  std::string data;
  // Set this before the first define(): the definition announces the byte order, and the values
  // that follow must be written in the same one.
  bool bigEndian = false;

  FitBuilder& byte(unsigned v) {
    data += char(v & 0xFF);
    return *this;
  }
  // Appends the low n bytes of v in the current byte order: 1000 (0x03E8) with n = 2 becomes E8
  // 03, or 03 E8 when bigEndian is set.
  FitBuilder& uint(std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) byte(unsigned(v >> (8 * (bigEndian ? n - 1 - i : i))));
    return *this;
  }
  struct Field {
    unsigned num, size, base;
  };
  // Writes a definition message: 0x40 marks it as one, 0x20 announces a developer field list, and
  // the low four bits carry the local type, so local must stay below 16. A reserved byte, the byte
  // order, the global message number and the field list follow. Later data messages name just the
  // local type and rely on this layout.
  FitBuilder& define(unsigned local, unsigned global, std::vector<Field> fields, std::vector<Field> dev = {}) {
    byte(0x40 | (dev.empty() ? 0 : 0x20) | local).byte(0).byte(bigEndian ? 1 : 0).uint(global, 2).byte(unsigned(fields.size()));
    for (auto f : fields) byte(f.num).byte(f.size).byte(f.base);
    if (!dev.empty()) {
      byte(unsigned(dev.size()));
      for (auto f : dev) byte(f.num).byte(f.size).byte(f.base);  // base holds the developer index
    }
    return *this;
  }
  // With the bits 0x80 and 0x40 clear, the header byte of a data message is simply its local type.
  // The caller must then append the values in the order and sizes of the definition, since nothing
  // here checks them.
  FitBuilder& data_(unsigned local) { return byte(local); }
  // Leaves the builder unchanged, so one builder can give a good and a damaged file from the same
  // messages.
  std::string file(bool goodCrc = true) const {
    std::string h;
    h += char(14);
    h += char(0x20);
    h += std::string("\x08\x08", 2);
    // The size counts the messages without header or final CRC, and is little-endian even when the
    // messages are big-endian.
    for (int i = 0; i < 4; ++i) h += char((data.size() >> (8 * i)) & 0xFF);
    h += ".FIT";
    // Covers the 12 header bytes written so far; the CRC at the end of the file covers the full
    // header, this value included, and the messages.
    std::uint16_t hc = arcCrc(h);
    h += char(hc & 0xFF);
    h += char(hc >> 8);
    std::string all = h + data;
    // The XOR with a nonzero constant guarantees a wrong checksum, whatever the right one is.
    std::uint16_t c = arcCrc(all) ^ (goodCrc ? 0 : 0x5A5A);
    all += char(c & 0xFF);
    all += char(c >> 8);
    return all;
  }
};

// Base type codes of the FIT protocol. The bit 0x80 marks types of more than one byte, for which
// byte order matters.
constexpr unsigned kU8 = 0x02, kS32 = 0x85, kU16 = 0x84, kU32 = 0x86, kStr = 0x07, kS8 = 0x01;
// 2021-06-12T12:00:00Z in seconds since 1989-12-31T00:00:00Z: 1623499200 - 631065600.
constexpr std::uint32_t kNoonFit = 992433600;

struct FitRead {
  LogTable table;
  std::string out;
};

// The bytes come without a file name, which is why the messages checked below speak of "temporary
// data".
FitRead read(const std::string& bytes) {
  BytesFileHandle h(bytes);
  FitRead r;
  r.table = testutil::captureStdout([&] { return fit::readFit(h); }, &r.out);
  return r;
}

std::string readSample(const std::string& name) { return testutil::readFile(testutil::samplesDir() / "fit" / name); }

TEST(Fit, CrcIsTheArcCheckOfTheProtocol) {
  EXPECT_EQ(fit::crc16("123456789"), 0xBB3D);  // published check value of CRC-16/ARC
  EXPECT_EQ(fit::crc16(""), 0);
}

// One record per row: position, speed and altitude in profile units, then metrics.
TEST(Fit, RecordFieldsScaleOffsetAndBecomeMetrics) {
  FitBuilder b;
  // Field numbers are those of the record message, and the data calls below must follow this
  // order. Semicircles become degrees by 180 / 2^31.
  b.define(0, 20, {{253, 4, kU32}, {0, 4, kS32}, {1, 4, kS32}, {6, 2, kU16}, {2, 2, kU16}, {5, 4, kU32}, {13, 1, kS8}});
  // Lat 2^30 semicircles = 90 deg; Lon -2^29 = -45; speed 5000 mm/s = 5 m/s;
  // altitude (100 m + 500) * 5 = 3000; distance 185200 cm = 1852 m = 1 NM; 21 C.
  b.data_(0).uint(kNoonFit, 4).uint(1u << 30, 4).uint(std::uint32_t(-(1 << 29)), 4).uint(5000, 2).uint(3000, 2)
      .uint(185200, 4).byte(21);
  // Invalid speed and altitude stay missing.
  b.data_(0).uint(kNoonFit + 1, 4).uint(0, 4).uint(0, 4).uint(0xFFFF, 2).uint(0xFFFF, 2).uint(0, 4).byte(0x7F);
  FitRead r = read(b.file());
  ASSERT_EQ(r.table.rows(), 2u);
  EXPECT_EQ(formatIsoMicros(r.table.index[0]), "2021-06-12T12:00:00.000000Z");
  EXPECT_DOUBLE_EQ(r.table.num("Lat")[0], 90);
  EXPECT_DOUBLE_EQ(r.table.num("Lon")[0], -45);
  EXPECT_NEAR(r.table.num("SOG")[0], 9.719222462203023, 1e-12);  // 5 * 3600 / 1852
  EXPECT_DOUBLE_EQ(r.table.num("Altitude")[0], 100);
  EXPECT_NEAR(r.table.num("Log")[0], 1.0, 1e-12);
  EXPECT_DOUBLE_EQ(r.table.num("Temperature")[0], 21);
  // The columns exist because of the first row, so missing values in the second show as NaN.
  EXPECT_TRUE(std::isnan(r.table.num("SOG")[1]));
  EXPECT_TRUE(std::isnan(r.table.num("Altitude")[1]));
  EXPECT_TRUE(std::isnan(r.table.num("Temperature")[1]));
  // The profile's own names must be gone once the values have moved to SOG and Altitude.
  EXPECT_FALSE(r.table.has("speed"));
  EXPECT_FALSE(r.table.has("altitude"));
}

TEST(Fit, EnhancedFieldsWinAndBigEndianDefinitionsRead) {
  FitBuilder b;
  b.bigEndian = true;
  // Fields 73 and 78 are the enhanced forms of 6 and 2. Each pair carries different values, so the
  // result shows which one was used.
  b.define(3, 20, {{253, 4, kU32}, {6, 2, kU16}, {73, 4, kU32}, {2, 2, kU16}, {78, 4, kU32}});
  // speed 1 m/s, enhanced 2 m/s; altitude 0 m, enhanced (10 + 500) * 5 = 2550.
  b.data_(3).uint(kNoonFit, 4).uint(1000, 2).uint(2000, 4).uint(2500, 2).uint(2550, 4);
  FitRead r = read(b.file());
  ASSERT_EQ(r.table.rows(), 1u);
  EXPECT_NEAR(r.table.num("SOG")[0], 2 * 1.9438444924406046, 1e-12);
  EXPECT_DOUBLE_EQ(r.table.num("Altitude")[0], 10);
}

TEST(Fit, CompressedTimestampsCountOnFromTheLastFullOne) {
  FitBuilder b;
  // Local type 1 has no timestamp field, so its time can come only from the header byte. That
  // header has two bits for the local type, which limits it to 0 to 3.
  b.define(0, 20, {{253, 4, kU32}, {3, 1, kU8}}).define(1, 20, {{3, 1, kU8}});
  // kNoonFit ends in the five bits 0b00000; 30 s later the low bits are 30.
  b.data_(0).uint(kNoonFit + 30, 4).byte(60);
  // 0x80 marks a compressed header, bits 5 and 6 hold the local type and the low five bits the
  // seconds.
  b.byte(0x80 | (1 << 5) | 31).byte(61);  // offset 31: one second on
  // The step is taken modulo 32 from the previous record: (2 - 31) mod 32 = 3, so 12:00:31 becomes
  // 12:00:34.
  b.byte(0x80 | (1 << 5) | 2).byte(62);   // offset 2 < 31: the five bits rolled over, three seconds on
  FitRead r = read(b.file());
  ASSERT_EQ(r.table.rows(), 3u);
  EXPECT_EQ(formatIsoMicros(r.table.index[1]), "2021-06-12T12:00:31.000000Z");
  EXPECT_EQ(formatIsoMicros(r.table.index[2]), "2021-06-12T12:00:34.000000Z");
  EXPECT_EQ(r.table.num("HeartRate"), (NumericData{60, 61, 62}));
}

TEST(Fit, PowerOnTimesNeedACorrelation) {
  auto records = [](FitBuilder& b) {
    b.define(0, 20, {{253, 4, kU32}, {3, 1, kU8}});
    // FIT takes timestamps below 0x10000000 as seconds since power-on, so 1000 is no date by
    // itself.
    b.data_(0).uint(1000, 4).byte(70);
  };
  FitBuilder dated;
  // Message 162 pairs a UTC time with a power-on time, here 900 s and 500 ms.
  dated.define(1, 162, {{253, 4, kU32}, {1, 4, kU32}, {5, 2, kU16}});
  // UTC noon is power-on second 900.5: records at power-on second 1000 lie 99.5 s after noon.
  dated.data_(1).uint(kNoonFit, 4).uint(900, 4).uint(500, 2);
  records(dated);
  FitRead r = read(dated.file());
  ASSERT_EQ(r.table.rows(), 1u);
  EXPECT_EQ(formatIsoMicros(r.table.index[0]), "2021-06-12T12:01:39.500000Z");
  // The reported instant is power-on second 0: noon minus 900.5 s.
  EXPECT_THAT(r.out, HasSubstr("Timestamp correlation: 2021-06-12T11:44:59.500000Z"));

  FitBuilder undated;
  records(undated);
  // The inner try checks the text and throws again, because EXPECT_THROW sees just the type and
  // would fail if the exception ended here.
  EXPECT_THROW(
      {
        try {
          read(undated.file());
        } catch (const FileFormatError& e) {
          EXPECT_THAT(e.what(), HasSubstr("temporary data: Zero usable messages in FIT data"));
          throw;
        }
      },
      FileFormatError);
}

TEST(Fit, DeveloperFieldsTakeTheirDescribedNameScaleAndUnits) {
  FitBuilder b;
  // Message 207 introduces developer index 0, which the description and the developer field below
  // refer to.
  b.define(0, 207, {{3, 1, kU8}}).data_(0).byte(0);
  // Message 206 describes a developer field: developer index, field number, base type, name, scale
  // and units, in the order the data follows.
  b.define(1, 206, {{0, 1, kU8}, {1, 1, kU8}, {2, 1, kU8}, {3, 16, kStr}, {6, 1, kU8}, {8, 8, kStr}});
  b.data_(1).byte(0).byte(7).byte(kU16);
  std::string name = "boat_speed";
  // Text is padded with zero bytes to its declared size; a shorter string would shift all the
  // fields after it.
  name.resize(16, '\0');
  std::string units = "kn";
  units.resize(8, '\0');
  b.data += name;
  b.byte(100);
  b.data += units;
  // The developer field names number 7, two bytes and developer 0. Its value comes after the
  // ordinary fields and is divided by the described scale: 655 / 100 = 6.55.
  b.define(2, 20, {{253, 4, kU32}}, {{7, 2, 0}});
  b.data_(2).uint(kNoonFit, 4).uint(655, 2);
  FitRead r = read(b.file());
  ASSERT_EQ(r.table.rows(), 1u);
  EXPECT_DOUBLE_EQ(r.table.num("boat_speed")[0], 6.55);
}

// A description whose byte-sized fields are declared wider may carry any
// value; one out of byte range describes nothing (and must not be cast).
TEST(Fit, DeveloperDescriptionsOutOfByteRangeDescribeNothing) {
  // 29572 is 0x7384, whose low byte is 0x84, the same as kU16. A cast to a byte would therefore
  // accept it as a valid type. 2^40 has zeros in its low 32 bits, so a narrowing cast would lose
  // it entirely.
  for (std::uint64_t baseType : {std::uint64_t{kU16}, std::uint64_t{29572}, std::uint64_t{1} << 40}) {
    FitBuilder b;
    b.define(1, 206, {{0, 1, kU8}, {1, 1, kU8}, {2, 8, 0x8F}, {3, 16, kStr}});
    b.data_(1).byte(0).byte(7).uint(baseType, 8);
    std::string name = "boat_speed";
    name.resize(16, '\0');
    b.data += name;
    // The heart rate gives the record a usable value of its own, so the row remains when the
    // developer field is dropped.
    b.define(2, 20, {{253, 4, kU32}, {3, 1, kU8}}, {{7, 2, 0}});
    b.data_(2).uint(kNoonFit, 4).byte(60).uint(655, 2);
    FitRead r = read(b.file());
    ASSERT_EQ(r.table.rows(), 1u) << baseType;
    EXPECT_EQ(r.table.has("boat_speed"), baseType == kU16) << baseType;
  }
}

TEST(Fit, DamageKeepsTheRecordsBeforeItWithAWarning) {
  FitBuilder b;
  b.define(0, 20, {{253, 4, kU32}, {3, 1, kU8}});
  for (unsigned i = 0; i < 3; ++i) b.data_(0).uint(kNoonFit + i, 4).byte(80 + i);
  struct Case {
    const char* what;
    std::string bytes;
    std::size_t rows;
    const char* warning;
  };
  // Each record takes 6 bytes and the CRC 2. Cutting 5 bytes removes the CRC and half of the last
  // record, leaving 2 rows; cutting 2 removes just the CRC and keeps all 3.
  const std::string good = b.file();
  FitBuilder undefinedType = b;
  undefinedType.data_(5).byte(1);
  const Case cases[] = {
      {"bad CRC", b.file(false), 3, "CRC mismatch"},
      {"cut inside the last record", good.substr(0, good.size() - 5), 2, "a data message is cut short"},
      {"cut before the CRC", good.substr(0, good.size() - 2), 3, "the file ends before its CRC"},
      {"undefined local type", undefinedType.file(), 3, "never defined"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FitRead r = read(c.bytes);
    EXPECT_EQ(r.table.rows(), c.rows);
    EXPECT_THAT(r.out, HasSubstr(c.warning));
    EXPECT_THAT(r.out, HasSubstr("Warning: temporary data: "));
  }
}

TEST(Fit, OtherContentFailsWithTheFileName) {
  // The lengths are given because a string built from a bare literal would end at its first zero
  // byte.
  for (std::string bytes : {std::string("\x10\xB1\x00\x03\x10\x03 this is not FIT at all", 28), std::string(".FIT"),
                            std::string(12, '\0')}) {
    EXPECT_THROW(
        {
          try {
            read(bytes);
          } catch (const FileFormatError& e) {
            EXPECT_THAT(e.what(), HasSubstr("temporary data: "));
            throw;
          }
        },
        FileFormatError);
  }
}

// The shipped expected records were written by another FIT decoder.
TEST(Fit, CompressedSpeedDistanceMatchesTheExpectedRecords) {
  WAKELORE_REQUIRE_SAMPLES();
  std::istringstream csv(readSample("fitparse_compressed-speed-distance-records.csv"));
  std::string line;
  std::getline(csv, line);
  std::vector<std::vector<double>> expected;
  while (std::getline(csv, line)) {
    std::vector<double> row;
    std::istringstream fields(line);
    std::string f;
    while (std::getline(fields, f, ',')) row.push_back(f == "null" ? kNaN : std::stod(f));
    // The comparison below indexes five columns in each row, so a short row must stop the test
    // here.
    ASSERT_EQ(row.size(), 5u) << line;
    expected.push_back(row);
  }
  ASSERT_EQ(expected.size(), 754u);

  std::vector<std::vector<double>> decoded;
  // Gives NaN for a field that is absent or not a number, to match the "null" entries of the CSV.
  auto value = [](const fit::Message& m, const char* name) {
    const fit::FieldValue* f = m.find(name);
    return f && f->kind == fit::ValueKind::Number ? f->number : kNaN;
  };
  fit::DecodeReport report = fit::decode(readSample("fitparse_compressed-speed-distance.fit"), [&](const fit::Message& m) {
    // Records with a single field are left out of the comparison. The values are pushed in the
    // column order of the CSV.
    if (m.name == "record" && m.fields.size() > 1)
      decoded.push_back({value(m, "timestamp"), value(m, "heart_rate"), value(m, "speed"), value(m, "distance"),
                         value(m, "cadence")});
  });
  EXPECT_TRUE(report.problems.empty());
  ASSERT_EQ(decoded.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i)
    for (std::size_t j = 0; j < 5; ++j) {
      // NaN is not near anything, itself included, so a missing value needs its own check.
      if (std::isnan(expected[i][j])) {
        EXPECT_TRUE(std::isnan(decoded[i][j])) << "row " << i << " field " << j;
      } else {
        EXPECT_NEAR(decoded[i][j], expected[i][j], 1e-9) << "row " << i << " field " << j;
      }
    }

  // Read as a table: dated by the activity's local time, the same rows in metrics.
  FitRead r = read(readSample("fitparse_compressed-speed-distance.fit"));
  ASSERT_EQ(r.table.rows(), expected.size());
  // Without a correlation the times rest on the activity's local clock, so the Z printed below
  // stands after a local time.
  EXPECT_THAT(r.out, HasSubstr("no timestamp_correlation message"));
  // activity: power-on second 17221751 at local 2012-02-13T12:21:03, so 17217869 is 11:16:21.
  EXPECT_EQ(formatIsoMicros(r.table.index[0]), "2012-02-13T11:16:21.000000Z");
  // The CSV holds power-on seconds, so times are compared as distances from the first row. Speed
  // goes from m/s to knots and distance from metres to nautical miles.
  for (std::size_t i : {std::size_t{1}, std::size_t{400}, expected.size() - 1}) {
    EXPECT_EQ(r.table.index[i] - r.table.index[0], secondsToNanos(expected[i][0] - expected[0][0]));
    EXPECT_DOUBLE_EQ(r.table.num("HeartRate")[i], expected[i][1]);
    EXPECT_NEAR(r.table.num("SOG")[i], expected[i][2] * 3600 / 1852, 1e-9);
    EXPECT_NEAR(r.table.num("Log")[i], expected[i][3] / 1852, 1e-12);
  }
}

TEST(Fit, EverySampleFileReads) {
  WAKELORE_REQUIRE_SAMPLES();
  struct Case {
    const char* file;
    std::size_t rows;  // gpsbabel -t -i garmin_fit lists 1286 track points for the Edge 800 file
    // Null means that the output must hold no warning at all.
    const char* warning;
  };
  const Case cases[] = {
      {"fitparse_Activity.fit", 14, nullptr},
      {"fitparse_activity-unexpected-eof.fit", 14, "a data message is cut short"},
      {"gpsbabel_garmin-edge-800.fit", 1286, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    FitRead r = read(readSample(c.file));
    EXPECT_EQ(r.table.rows(), c.rows);
    if (c.warning) EXPECT_THAT(r.out, HasSubstr(c.warning));
    else EXPECT_THAT(r.out, Not(HasSubstr("Warning")));
  }
  // First and last point as gpsbabel prints them (unicsv, 6 decimals; altitude in metres).
  FitRead edge = read(readSample("gpsbabel_garmin-edge-800.fit"));
  // The tolerance is half a unit of the sixth decimal, the precision of the printed reference; the
  // speed is turned back to m/s and allowed half a unit of its second decimal.
  EXPECT_NEAR(edge.table.num("Lat")[0], 48.189526, 5e-7);
  EXPECT_NEAR(edge.table.num("Lon")[0], 11.858895, 5e-7);
  EXPECT_DOUBLE_EQ(edge.table.num("Altitude")[0], 512.8);
  EXPECT_NEAR(edge.table.num("SOG")[0] * 1852 / 3600, 6.82, 0.005);
  EXPECT_EQ(formatIsoMicros(edge.table.index.back()), "2012-04-12T13:54:19.000000Z");
  EXPECT_DOUBLE_EQ(edge.table.num("Temperature").back(), 14);
}

TEST(Fit, ConvertsThroughTheCommandLine) {
  WAKELORE_REQUIRE_SAMPLES();
  testutil::TempDir dir;
  auto out = dir / "edge.csv";
  auto run = testutil::runCli({"convert", "-o", out.string(),
                               (testutil::samplesDir() / "fit" / "gpsbabel_garmin-edge-800.fit").string()});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("Reading files of type fit: gpsbabel_garmin-edge-800.fit"));
  std::string csv = testutil::readFile(out);
  EXPECT_THAT(csv.substr(0, csv.find('\n')), HasSubstr("Lat,Lon,Log,Temperature,SOG,Altitude"));
  // One header line and 1286 rows, each ended by a newline.
  EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 1287);
  EXPECT_THAT(csv, HasSubstr("2012-04-12T13:54:19.000000Z,48.18689"));
}

}  // namespace
}  // namespace wakelore
