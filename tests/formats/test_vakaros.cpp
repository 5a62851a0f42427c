/*
 * These tests build VKX logs byte by byte with Rows, read them through vakaros::readFile and
 * compare the table, events, warnings and printed text that come back. Readings end up in the
 * table, one row per time stamp, while timer and ping rows end up in the parse context. Damaged
 * rows, unknown types and cut headers each have their own outcome, from a skipped row to a failed
 * read. The last test runs the whole converter, where the events turn into extra CSV columns.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/table_expect.h"
#include "testutil.h"
#include "wakelore/core/errors.h"
#include "wakelore/core/messages.h"
#include "wakelore/core/time.h"
#include "wakelore/formats/vakaros.h"
#include "wakelore/input/handles.h"
#include "wakelore/input/parse_context.h"

namespace wakelore {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// 2024-06-10T06:13:20Z in milliseconds since 1970.
constexpr std::uint64_t kT0 = 1'718'000'000'000;
// The knots of one metre per second: 3600 / 1852.
constexpr double kKnots = 1.9438444924406046;

// Little-endian row bytes, written field by field as the logger lays them out.
class Rows {
 public:
  // Eight bytes in all: the type, the version and six zeros. The first row after a header
  // therefore starts at byte 8, which the positions in the expected messages rely on.
  Rows& header(int version = 5) { return byte(0xFF).byte(version).zeros(6); }
  // The builder methods return the object itself, so rows can be chained. An int parameter lets
  // callers write 0xFF directly, and the cast keeps its low eight bits.
  Rows& byte(int b) {
    bytes_.push_back(static_cast<char>(b));
    return *this;
  }
  Rows& zeros(int n) { return fill(n, 0); }
  Rows& fill(int n, int b) {
    bytes_.append(static_cast<std::size_t>(n), static_cast<char>(b));
    return *this;
  }
  Rows& u64(std::uint64_t v) { return le(v, 8); }
  // Negative values are written as their two's complement bits, so -1 becomes four 0xFF bytes.
  Rows& i32(std::int32_t v) { return le(static_cast<std::uint32_t>(v), 4); }
  // memcpy takes the bit pattern of the float without breaking the aliasing rules, and le then
  // puts the bytes in file order. NaN goes through as well, which the ping and merge tests need.
  Rows& f32(float v) {
    std::uint32_t u;
    std::memcpy(&u, &v, 4);
    return le(u, 4);
  }
  // Neither a length nor a terminator is written, and zero bytes inside the string are kept. The
  // caller has to supply exactly as many bytes as the field holds.
  Rows& text(const std::string& s) {
    bytes_ += s;
    return *this;
  }

  // Latitude and longitude are stored as whole numbers of 1e-7 degrees, so 50.75 becomes
  // 507500000. Rounding matters because a product just below a whole number would otherwise lose
  // one unit. Speed is in metres per second, course in radians, and the attitude is a quaternion
  // with w first.
  Rows& position(std::uint64_t t, double lat, double lon, float sog, float cog, float alt, float w, float x, float y,
                 float z) {
    byte(0x02).u64(t).i32(static_cast<std::int32_t>(std::lround(lat * 1e7)));
    i32(static_cast<std::int32_t>(std::lround(lon * 1e7)));
    return f32(sog).f32(cog).f32(alt).f32(w).f32(x).f32(y).f32(z);
  }
  // As the event test expects, kind 1 is a start, 2 a sync, 3 the gun, 4 the race end and 0 a
  // reset.
  Rows& timer(std::uint64_t t, int kind, std::int32_t seconds) { return byte(0x04).u64(t).byte(kind).i32(seconds); }
  // Unlike in position rows, the coordinates are floats in plain degrees. Kind 0 is the port end
  // and 1 the starboard end.
  Rows& ping(std::uint64_t t, int kind, float lat, float lon) { return byte(0x05).u64(t).byte(kind).f32(lat).f32(lon); }
  // The angle is in degrees and the speed in metres per second, so only the speed is converted to
  // knots.
  Rows& wind(std::uint64_t t, float awa, float aws) { return byte(0x0A).u64(t).f32(awa).f32(aws); }
  Rows& speed(std::uint64_t t, float fwd, float side) { return byte(0x0B).u64(t).f32(fwd).f32(side); }
  // One type byte, eight for the time and four for the value make 13 bytes. A row after a header
  // and one depth row therefore starts at 8 + 13 = 21, and after two at 34.
  Rows& depth(std::uint64_t t, float d) { return byte(0x0C).u64(t).f32(d); }
  // The name must be exactly four bytes, padded with zeros, or every byte after it shifts.
  Rows& load(std::uint64_t t, const std::string& name4, float v) { return byte(0x0F).u64(t).text(name4).f32(v); }
  Rows& temperature(std::uint64_t t, float v) { return byte(0x10).u64(t).f32(v); }

  const std::string& str() const { return bytes_; }

 private:
  // Shifting picks the bytes by value, lowest first, so the result does not depend on the byte
  // order of the machine: 0x0102 with n = 2 is written as 02 01.
  Rows& le(std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) bytes_.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return *this;
  }
  std::string bytes_;
};

// Everything a read leaves behind, held by value so that it outlives the file handle.
struct Read {
  LogTable table;
  ParseContext context;
  std::string out;
  std::vector<FileWarning> warnings;
};

// The handle is local to this function, so its warnings are copied out before it is destroyed.
Read readBytes(const std::string& bytes) {
  Read r;
  BytesFileHandle h(bytes);
  h.fileType = "vakaros";
  r.out = testutil::stdoutOf([&] { r.table = vakaros::readFile(h, &r.context); });
  r.warnings = h.context.warnings;
  return r;
}

// The exception is caught inside the lambda, so the output capture ends normally. A read that
// succeeds returns "no failure", which cannot match an expected message.
std::string failureOf(const std::string& bytes) {
  BytesFileHandle h(bytes);
  ParseContext context;
  std::string failure = "no failure";
  testutil::stdoutOf([&] {
    try {
      vakaros::readFile(h, &context);
    } catch (const WakeloreError& e) {
      failure = e.what();
    }
  });
  return failure;
}

// The reader checks the heading with the magnetic model shipped with the sources.
[[maybe_unused]] const int kShippedModel = setenv("WMM_FILE", WAKELORE_SOURCE_DIR "/model_data/WMM.COF", 0);

// A row beyond the column throws instead of reading past its end.
double at(const LogTable& t, const char* column, std::size_t row) { return t.num(column).at(row); }

// The eight rows have eight different stamps, 100 ms apart, so none merge and each row type can be
// checked at its own index. Cells that a row type does not set stay NaN.
TEST(Vakaros, EveryMeasurementRowTypeBecomesItsColumns) {
  // A quaternion holds half angles, so the cosine of 45 degrees in both w and z is a turn of 90
  // degrees about the vertical.
  const float c45 = static_cast<float>(std::cos(M_PI / 4));
  // Slow enough (under 2 knots) for the heading check to leave the rows alone.
  Rows rows;
  // The load names are built with an explicit length of 4, because a plain literal would end at
  // its first zero byte. Padding is removed from both ends, which gives Load_fs and Load_ab.
  rows.header()
      .position(kT0, 50.75, -1.3, 1.0f, static_cast<float>(M_PI / 2), 2.5f, 1, 0, 0, 0)
      .position(kT0 + 100, 50.76, -1.31, 0.5f, static_cast<float>(M_PI), 3.0f, c45, 0, 0, c45)
      .wind(kT0 + 200, -35.5f, 5.0f)
      .speed(kT0 + 300, 2.0f, 0.7f)
      .depth(kT0 + 400, 12.5f)
      .temperature(kT0 + 500, 18.25f)
      .load(kT0 + 600, std::string("fs\0\0", 4), 1234.5f)
      .load(kT0 + 700, std::string("\0ab\0", 4), 7.0f);
  Read r = readBytes(rows.str());
  const LogTable& t = r.table;
  ASSERT_EQ(t.rows(), 8u);
  // Columns come in the order in which their values first appear. The sideways speed of the 0x0B
  // row has no column.
  EXPECT_EQ(t.columnNames(), (std::vector<std::string>{"Lat", "Lon", "SOG", "COG", "Altitude", "Heading_Mag", "Heel",
                                                       "Trim", "AWA", "AWS", "BoatSpeed", "Depth", "Temperature",
                                                       "Load_fs", "Load_ab"}));
  EXPECT_EQ(formatIsoMicros(t.index[0]), "2024-06-10T06:13:20.000000Z");
  EXPECT_EQ(formatIsoMicros(t.index[7]), "2024-06-10T06:13:20.700000Z");
  EXPECT_DOUBLE_EQ(at(t, "Lat", 0), 50.75);
  EXPECT_DOUBLE_EQ(at(t, "Lon", 1), -1.31);
  EXPECT_NEAR(at(t, "SOG", 0), 1.943844, 1e-6);
  EXPECT_NEAR(at(t, "SOG", 1), 0.5 * kKnots, 1e-9);
  EXPECT_NEAR(at(t, "COG", 0), 90, 1e-5);
  EXPECT_NEAR(at(t, "COG", 1), 180, 1e-5);  // not folded, not negated
  EXPECT_DOUBLE_EQ(at(t, "Altitude", 0), 2.5);
  for (const char* c : {"Heading_Mag", "Heel", "Trim"}) EXPECT_EQ(at(t, c, 0), 0) << c;
  EXPECT_NEAR(at(t, "Heading_Mag", 1), 90, 1e-5);
  EXPECT_DOUBLE_EQ(at(t, "AWA", 2), -35.5);
  EXPECT_NEAR(at(t, "AWS", 2), 5 * kKnots, 1e-9);
  EXPECT_NEAR(at(t, "BoatSpeed", 3), 2 * kKnots, 1e-9);
  EXPECT_DOUBLE_EQ(at(t, "Depth", 4), 12.5);
  EXPECT_DOUBLE_EQ(at(t, "Temperature", 5), 18.25);
  EXPECT_DOUBLE_EQ(at(t, "Load_fs", 6), 1234.5);
  EXPECT_DOUBLE_EQ(at(t, "Load_ab", 7), 7.0);
  EXPECT_TRUE(std::isnan(at(t, "Depth", 0)));
  EXPECT_TRUE(std::isnan(at(t, "Lat", 4)));
  EXPECT_TRUE(r.warnings.empty());
  // Messages about damaged or unknown rows contain "VKX", so its absence shows that each row was
  // understood.
  EXPECT_THAT(r.out, Not(HasSubstr("VKX")));
}

TEST(Vakaros, AttitudeAnglesFollowTheQuaternion) {
  // Roll 10, pitch 20, yaw 30 degrees as a quaternion (z-y-x intrinsic, the published conversion).
  const double cr = std::cos(M_PI / 36), sr = std::sin(M_PI / 36);
  // Each sine and cosine takes half of its angle: pi/36 is 5 degrees for the roll of 10, pi/18 is
  // 10 for the pitch of 20, and pi/12 is 15 for the yaw of 30.
  const double cp = std::cos(M_PI / 18), sp = std::sin(M_PI / 18);
  const double cy = std::cos(M_PI / 12), sy = std::sin(M_PI / 12);
  const auto f = [](double v) { return static_cast<float>(v); };
  Rows rows;
  rows.header().position(kT0, 50, -1, 0, 0, 0, f(cr * cp * cy + sr * sp * sy), f(sr * cp * cy - cr * sp * sy),
                         f(cr * sp * cy + sr * cp * sy), f(cr * cp * sy - sr * sp * cy));
  // A quaternion twice as long means the same rotation.
  rows.position(kT0 + 100, 50, -1, 0, 0, 0, 0, 0, 0, 2);
  const LogTable t = readBytes(rows.str()).table;
  // The components are stored as floats, so the angles come back with a small error and need a
  // wider tolerance than the exact half turn below.
  EXPECT_NEAR(at(t, "Heel", 0), 10, 1e-4);
  EXPECT_NEAR(at(t, "Trim", 0), 20, 1e-4);
  EXPECT_NEAR(at(t, "Heading_Mag", 0), 30, 1e-4);
  // Half a turn may come out as 180 or -180, which are the same direction, hence the absolute
  // value.
  EXPECT_NEAR(std::abs(at(t, "Heading_Mag", 1)), 180, 1e-9);  // half a turn about the vertical
  EXPECT_NEAR(at(t, "Heel", 1), 0, 1e-9);
}

TEST(Vakaros, SkippedRowTypesAreReadOverByTheirLength) {
  // Bodies of 0x02 bytes: a wrong length would surface them as position rows.
  struct Skipped {
    int type, length;
  };
  Rows rows;
  rows.header();
  // The final depth row is the check on the lengths, since it is read correctly only if every
  // skipped row ended exactly where it should. The 0xFF entry shows that a header may also appear
  // between other rows.
  for (Skipped s : {Skipped{0xFE, 2}, {0x01, 32}, {0x03, 20}, {0x06, 18}, {0x07, 12}, {0x08, 13}, {0x0E, 16},
                    {0x20, 13}, {0x21, 52}, {0xFF, 7}})
    rows.byte(s.type).fill(s.length, 0x02);
  rows.depth(kT0, 4.0f);
  Read r = readBytes(rows.str());
  ASSERT_EQ(r.table.rows(), 1u);
  EXPECT_EQ(r.table.columnNames(), (std::vector<std::string>{"Depth"}));
  EXPECT_DOUBLE_EQ(at(r.table, "Depth", 0), 4.0);
  EXPECT_EQ(r.out, "");
}

// One set of rows feeds two lists with different content: context.events keeps countdowns and
// pings as data, while context.raceInfo describes only the timer rows.
TEST(Vakaros, TimerAndPingRowsBecomeContextAndRaceInfoEvents) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  Rows rows;
  // The closing depth row is needed because a log with nothing but events is refused as having no
  // measurement rows.
  rows.header()
      .timer(kT0, 1, 300)
      .timer(kT0 + 1000, 2, 240)
      .timer(kT0 + 2000, 0, 0)
      .timer(kT0 + 3000, 3, 0)
      .timer(kT0 + 4000, 4, 0)
      .timer(kT0 + 5000, 9, 7)  // unknown kind: nothing
      .ping(kT0 + 6000, 0, 50.5f, -1.25f)
      .ping(kT0 + 7000, 1, nan, -1.25f)
      .ping(kT0 + 8000, 1, 91.0f, 0.0f)    // off the globe: no position
      .ping(kT0 + 9000, 0, -90.0f, 180.0f)  // bounds are inclusive
      .ping(kT0 + 9500, 2, 50.0f, 1.0f)     // unknown side: nothing
      .depth(kT0, 3.0f);
  Read r = readBytes(rows.str());
  // Eleven event rows give eight entries, as the race end, the unknown timer kind and the unknown
  // ping side add nothing here. The gun becomes a countdown of 0 seconds. If either coordinate is
  // unusable, both are left out but the ping itself stays.
  const Json expectedEvents = Json::parse(R"([
    {"time": "2024-06-10T06:13:20.000000Z", "eventType": "CountdownSync", "seconds": 300},
    {"time": "2024-06-10T06:13:21.000000Z", "eventType": "CountdownSync", "seconds": 240},
    {"time": "2024-06-10T06:13:22.000000Z", "eventType": "CountdownDelete"},
    {"time": "2024-06-10T06:13:23.000000Z", "eventType": "CountdownSync", "seconds": 0},
    {"time": "2024-06-10T06:13:26.000000Z", "eventType": "PingPort", "lat": 50.5, "lon": -1.25},
    {"time": "2024-06-10T06:13:27.000000Z", "eventType": "PingStbd"},
    {"time": "2024-06-10T06:13:28.000000Z", "eventType": "PingStbd"},
    {"time": "2024-06-10T06:13:29.000000Z", "eventType": "PingPort", "lat": -90.0, "lon": 180.0}
  ])");
  EXPECT_EQ(r.context.events, expectedEvents);
  // The raw string needs its own delimiter, since the text contains a closing parenthesis followed
  // by a quote, as in "(300 seconds)", which would end a plain one.
  const Json expectedRaceInfo = Json::parse(R"json({"events": [
    {"time": "2024-06-10T06:13:20.000000Z", "eventType": "Comment", "comment": "Vakaros Timer Start (300 seconds)"},
    {"time": "2024-06-10T06:13:21.000000Z", "eventType": "Comment", "comment": "Vakaros Timer Synced (240 seconds)"},
    {"time": "2024-06-10T06:13:22.000000Z", "eventType": "Comment", "comment": "Vakaros Timer Reset"},
    {"time": "2024-06-10T06:13:23.000000Z", "eventType": "Gun"},
    {"time": "2024-06-10T06:13:24.000000Z", "eventType": "RaceEnd"}
  ]})json");
  EXPECT_EQ(r.context.raceInfo, expectedRaceInfo);
  EXPECT_EQ(r.table.rows(), 1u);  // events are no table rows
}

// Within one time stamp a later value replaces an earlier one, column by column, unless it is NaN.
// The wind speed therefore goes from 4 to 3 m/s while the angle stays at 20. Rows need not be
// adjacent to merge: the last depth row joins the first stamp although a later stamp lies between
// them.
TEST(Vakaros, RowsOfOneTimeStampMergeIntoOneRow) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  Rows rows;
  rows.header()
      .position(kT0, 50.75, -1.3, 1, 0, 0, 1, 0, 0, 0)
      .wind(kT0, 20.0f, 4.0f)
      .wind(kT0, nan, 3.0f)  // a missing angle keeps the earlier one
      .depth(kT0 + 100, 9.0f)
      .depth(kT0, 7.0f);  // apart from its time stamp's other rows
  Read r = readBytes(rows.str());
  ASSERT_EQ(r.table.rows(), 2u);
  EXPECT_DOUBLE_EQ(at(r.table, "Lat", 0), 50.75);
  EXPECT_DOUBLE_EQ(at(r.table, "AWA", 0), 20.0);
  EXPECT_NEAR(at(r.table, "AWS", 0), 3 * kKnots, 1e-9);
  EXPECT_DOUBLE_EQ(at(r.table, "Depth", 0), 7.0);
  EXPECT_DOUBLE_EQ(at(r.table, "Depth", 1), 9.0);
  EXPECT_TRUE(std::isnan(at(r.table, "Lat", 1)));
}

TEST(Vakaros, DamagedRowsAreReportedAndSkipped) {
  struct Case {
    const char* what;
    std::string tail;       // after the header and one good depth row at kT0
    std::size_t rows;       // rows read in the end
    std::string message;    // printed
  };
  // Multiplied by a million, this is 9223372036855000000, above the 64-bit limit of
  // 9223372036854775807. With 9223372036854 ms the product would still fit.
  const std::uint64_t tooLate = 9'223'372'036'855ull;  // one millisecond past what nanoseconds hold
  // Every tail begins at byte 21, after the header and one depth row. The length of a damaged row
  // of a known type is still known, so the read resumes behind it, as the first two cases show
  // with their second good row. In the last case nine bytes remain: the type and 8 of the 12 body
  // bytes.
  const Case cases[] = {
      {"time past the index range", Rows().depth(tooLate, 1.0f).depth(kT0 + 100, 2.0f).str(), 2,
       "Unable to parse VKX row type 0x0C at byte position 21; skipping (time 9223372036855 ms since 1970 lies "
       "beyond the year 2262)"},
      {"load name not UTF-8", Rows().load(kT0 + 100, std::string("\xff\xfe\0\0", 4), 1.0f).depth(kT0 + 200, 2.0f).str(), 2,
       "Unable to parse VKX row type 0x0F at byte position 21; skipping (the load name is not UTF-8 text)"},
      {"load name with a line break", Rows().load(kT0 + 100, std::string("a\nb\0", 4), 1.0f).str(), 1,
       "Unable to parse VKX row type 0x0F at byte position 21; skipping (the load name is not UTF-8 text)"},
      {"row cut short", Rows().depth(kT0 + 100, 2.0f).str().substr(0, 9), 1,
       "Unable to parse VKX row type 0x0C at byte position 21; skipping (the file ends 8 bytes into its 12-byte "
       "body)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Read r = readBytes(Rows().header().depth(kT0, 1.0f).str() + c.tail);
    EXPECT_EQ(r.table.rows(), c.rows);
    // The added line break makes sure that nothing follows the message on its line.
    EXPECT_THAT(r.out, HasSubstr(c.message + "\n"));
    EXPECT_DOUBLE_EQ(at(r.table, "Depth", 0), 1.0);
  }
}

// Without a length there is no way to find the next row, so the read ends at byte 8 + 13 + 13 = 34
// and the intact third depth row is lost. The rows before it are kept, and the warning is both
// recorded on the handle and printed.
TEST(Vakaros, UnknownRowTypeEndsTheReadKeepingTheRowsBefore) {
  Rows rows;
  rows.header().depth(kT0, 1.0f).depth(kT0 + 100, 2.0f).byte(0x09).depth(kT0 + 200, 3.0f);
  Read r = readBytes(rows.str());
  ASSERT_EQ(r.table.rows(), 2u);
  EXPECT_EQ(r.table.num("Depth"), (NumericData{1.0, 2.0}));
  ASSERT_EQ(r.warnings.size(), 1u);
  EXPECT_EQ(r.warnings[0].message,
            "temporary data: unknown VKX row type 0x09 at byte position 34; its length is unknown, so reading stops "
            "there and keeps the 2 rows before it");
  EXPECT_THAT(r.out, HasSubstr(r.warnings[0].message));
}

// A cut header is fatal wherever it stands, unlike a cut measurement row, which is only skipped.
// In the last case 24 bytes are kept, so from byte 21 on there are the type and two of the seven
// body bytes.
TEST(Vakaros, FilesWithoutRowsOrWithACutHeaderFail) {
  EXPECT_EQ(failureOf(Rows().header().str()), "temporary data: no measurement rows found in the Vakaros log");
  EXPECT_EQ(failureOf(Rows().header().timer(kT0, 1, 300).str()),
            "temporary data: no measurement rows found in the Vakaros log");
  EXPECT_EQ(failureOf(Rows().header().str().substr(0, 5)),
            "temporary data: the VKX header row at byte position 0 is cut short (4 of 7 bytes)");
  EXPECT_EQ(failureOf(Rows().header().depth(kT0, 1.0f).header().str().substr(0, 24)),
            "temporary data: the VKX header row at byte position 21 is cut short (2 of 7 bytes)");
}

TEST(Vakaros, MagneticHeadingIsCheckedAgainstTheTrueCourse) {
  // Off Seattle in June 2024 the variation is about 15.2 degrees east (NOAA's
  // published value), so a magnetic heading of course - 15.2 points along the course.
  struct Case {
    const char* what;
    double headingMinusCourse;  // magnetic heading minus true course, degrees
    bool renamed;
  };
  const Case cases[] = {
      {"magnetic heading agrees with the course", -15.2, false},
      // Only 4.8 degrees apart as raw numbers: a magnetic heading compared with
      // the true course would pass, yet the true heading is 20 degrees off.
      {"true heading 20 degrees off", 4.8, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rows rows;
    rows.header();
    // Thirty rows one second apart at 3 m/s, nearly 6 knots, are fast enough for the check to use
    // them. The course turns from 40 to 69 degrees, and the heading keeps a fixed offset from it.
    for (int i = 0; i < 30; ++i) {
      const double cog = 40.0 + i;
      const double yaw = (cog + c.headingMinusCourse) * M_PI / 180;
      // For a turn about the vertical alone, w is the cosine and z the sine of half the yaw, with
      // x and y at zero.
      rows.position(kT0 + 1000 * static_cast<std::uint64_t>(i), 47.6, -122.4, 3.0f, static_cast<float>(cog * M_PI / 180),
                    0, static_cast<float>(std::cos(yaw / 2)), 0, 0, static_cast<float>(std::sin(yaw / 2)));
    }
    Read r = readBytes(rows.str());
    // The column is renamed, not copied, so exactly one of the two names exists in either case.
    EXPECT_EQ(r.table.has("Heading_Mag_Invalid"), c.renamed);
    EXPECT_EQ(r.table.has("Heading_Mag"), !c.renamed);
    if (c.renamed) {
      ASSERT_EQ(r.warnings.size(), 1u);
      // The printed difference is course minus heading, so a heading that points to the right of
      // the course gives a negative number.
      EXPECT_THAT(r.warnings[0].message, HasSubstr("Heading appears invalid (-"));
      EXPECT_THAT(r.warnings[0].message, HasSubstr(" deg off COG - should be less than 10.0 deg), renaming"));
    } else {
      EXPECT_THAT(r.out, Not(HasSubstr("Heading appears invalid")));
    }
  }
}

TEST(Vakaros, ConvertAddsTimeToGunAndPingedLineEnds) {
  testutil::TempDir dir;
  // 400 s at 1 Hz; port end pinged at 10 s, starboard end at 20 s, a 300 s countdown from 50 s.
  Rows rows;
  // The event rows come first in the file although their stamps are later than those of the first
  // positions. They are placed by time, not by their place in the file.
  rows.header().ping(kT0 + 10'000, 0, 50.5f, -1.25f).ping(kT0 + 20'000, 1, 50.5f, -1.125f).timer(kT0 + 50'000, 1, 300);
  for (int i = 0; i < 400; ++i)
    rows.position(kT0 + 1000 * static_cast<std::uint64_t>(i), 50.49 + i * 1e-5, -1.23, 3.0f, 0, 0, 1, 0, 0, 0);
  const auto in = dir.write("start.vkx", rows.str());
  const auto out = dir / "start.csv";
  auto run = testutil::runCli({"convert", in.string(), "-o", out.string(), "--boatLength", "8", "--gpsOffset", "0.5"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const std::string csv = testutil::readFile(out);
  std::vector<std::string> lines;
  // Only lines that end in a line break are collected, so the 401 expected below are the header
  // and 400 rows, the last one terminated as well.
  for (std::size_t p = 0, q; (q = csv.find('\n', p)) != std::string::npos; p = q + 1) lines.push_back(csv.substr(p, q - p));
  ASSERT_EQ(lines.size(), 401u);
  // Empty fields are kept, since the checks look for empty cells. The part after the last comma is
  // added separately because the loop stops there.
  auto split = [](const std::string& line) {
    std::vector<std::string> f;
    std::size_t p = 0;
    for (std::size_t q; (q = line.find(',', p)) != std::string::npos; p = q + 1) f.push_back(line.substr(p, q - p));
    f.push_back(line.substr(p));
    return f;
  };
  const auto header = split(lines[0]);
  // Positions start at second 0 and come once a second, so the row for a given second is one line
  // further down, after the header. A missing column returns an empty string, which could match an
  // expected empty cell, so a failure is recorded as well.
  auto field = [&](int second, const std::string& name) {
    for (std::size_t i = 0; i < header.size(); ++i)
      if (header[i] == name) return split(lines[static_cast<std::size_t>(second) + 1]).at(i);
    ADD_FAILURE() << "no column " << name;
    return std::string();
  };
  // Counts down from the sync, through 0 at the gun (350 s) to just above -60.
  EXPECT_EQ(field(49, "TimeToGun"), "");
  EXPECT_EQ(field(50, "TimeToGun"), "300");
  // The countdown runs on from its last sync: 300 - (200 - 50) = 150. It reaches 0 at second 50 +
  // 300 = 350 and is at -49 in the last row.
  EXPECT_EQ(field(200, "TimeToGun"), "150");
  EXPECT_EQ(field(350, "TimeToGun"), "0");
  EXPECT_EQ(field(399, "TimeToGun"), "-49");
  // Each end holds from its ping on.
  EXPECT_EQ(field(9, "Portlat"), "");
  EXPECT_EQ(field(10, "Portlat"), "50.5");
  EXPECT_EQ(field(399, "Portlon"), "-1.25");
  EXPECT_EQ(field(19, "Stbdlon"), "");
  EXPECT_EQ(field(20, "Stbdlon"), "-1.125");
  EXPECT_EQ(field(399, "Stbdlat"), "50.5");
}

}  // namespace
}  // namespace wakelore
