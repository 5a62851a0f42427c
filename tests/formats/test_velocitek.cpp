/*
 * Builds Velocitek recordings byte by byte, and small Control Center XML documents, in memory,
 * runs the wakelore readers on them and compares tables, events, messages and errors with values
 * worked out by hand. The byte helpers stack: varint writes numbers, the field helpers add tags,
 * message wraps a body and frame puts the length in front, so tests join whole records with +.
 * Most such strings then go through file and readFiles, which returns table, context and printed
 * text together. The XML tests use readVcc instead, which also keeps the text of a format error.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/table_expect.h"
#include "testutil.h"
#include "proto/vtk_protocol.pb.h"
#include "wakelore/core/errors.h"
#include "wakelore/core/messages.h"
#include "wakelore/core/time.h"
#include "wakelore/formats/vcc.h"
#include "wakelore/formats/velocitek2020.h"
#include "wakelore/input/handles.h"
#include "wakelore/input/parse_context.h"

namespace wakelore {
namespace {

using ::testing::HasSubstr;

// Protocol Buffers wire format written by hand, so the field numbers and
// encodings of the schema are checked rather than assumed.
std::string varint(std::uint64_t v) {
  // The body runs before the test, so zero still gives one byte. Seven bits go out at a time,
  // lowest first, with the top bit set while more follow: 300 becomes AC 02.
  std::string out;
  do {
    std::uint8_t b = v & 0x7F;
    v >>= 7;
    out.push_back(static_cast<char>(v ? b | 0x80 : b));
  } while (v);
  return out;
}
// The low three bits of a tag are the wire type, here 0 for varint. A field number of 16 or more
// makes the tag two bytes long, which is why the tag goes through varint too.
std::string field(int number, std::uint64_t value) { return varint(static_cast<std::uint64_t>(number) << 3) + varint(value); }
std::string signedField(int number, std::int32_t v) {  // sint32: zigzag
  // Shifting the unsigned copy avoids signed overflow, and v >> 31 is all ones for a negative
  // number, so -3 becomes 5 while 3 becomes 6.
  return field(number, static_cast<std::uint32_t>((static_cast<std::uint32_t>(v) << 1) ^ static_cast<std::uint32_t>(v >> 31)));
}
std::string int32Field(int number, std::int32_t v) {  // int32: negative values sign-extended to 64 bits
  // Going through int64 first copies the sign into the upper half, so -3 takes ten varint bytes
  // where zigzag takes one.
  return field(number, static_cast<std::uint64_t>(static_cast<std::int64_t>(v)));
}
std::string message(int number, const std::string& body) {
  // Wire type 2 says that a byte count comes before the body.
  return varint((static_cast<std::uint64_t>(number) << 3) | 2) + varint(body.size()) + body;
}
std::string frame(const std::string& record) {
  // The length is two bytes, low byte first, and does not count those two bytes. A record must
  // stay below 65,536 bytes for the high part to fit in one char.
  const auto n = record.size();
  return std::string{static_cast<char>(n & 0xFF), static_cast<char>(n >> 8)} + record;
}

// Raw units as they go on the wire. Tests fill this by position, so the member order matters, and
// what they leave out keeps its default; the quaternion 1000, 0, 0, 0 means no rotation. Latitude
// and longitude are in ten-millionths of a degree and speed is in tenths, so 15 reads back as 1.5.
struct Point {
  std::uint32_t seconds, centis = 0;
  std::int32_t latE7 = 0, lonE7 = 0;
  std::uint32_t sogE1 = 0, cog = 0;
  std::int32_t q1 = 1000, q2 = 0, q3 = 0, q4 = 0;
};
std::string trackpoint(const Point& p) {
  // Position and quaternion parts are zigzag fields; time, speed and course are plain ones. Mixing
  // up the two would still decode, but to other numbers: a zigzag 10 read as plain is 20.
  return frame(message(1, field(1, p.seconds) + field(2, p.centis) + signedField(3, p.latE7) + signedField(4, p.lonE7) +
                              field(5, p.sogE1) + field(6, p.cog) + signedField(7, p.q1) + signedField(8, p.q2) +
                              signedField(9, p.q3) + signedField(10, p.q4)));
}
// The seconds can be below zero, as in the -3 tick of the event test, so they need the
// sign-extended form.
std::string timer(int type, std::int32_t seconds) { return frame(message(2, field(1, type) + int32Field(2, seconds))); }
std::string button(int type) { return frame(message(16, field(1, type))); }
std::string hardware(std::int32_t model) { return frame(message(17, int32Field(1, model) + int32Field(4, 12345))); }
std::string declination(std::int32_t d) { return frame(message(18, signedField(1, d))); }

// 1,600,000,000 is 44,800 seconds into its day; taking those off and adding 43,200 gives
// 1,599,998,400.
constexpr std::uint32_t kNoon = 1'600'000'000 - 1'600'000'000 % 86'400 + 12 * 3600;  // 2020-09-13T12:00:00Z

enum { TIMER_STARTED = 1, TIMER_STOPPED = 2, TIMER_EXPIRED = 3, TIMER_TICK = 4 };
enum { BUTTON_RC = 1, BUTTON_PIN = 2, BUTTON_LINE_CLEARED = 3 };

std::shared_ptr<BytesFileHandle> file(const std::string& bytes) {
  auto h = std::make_shared<BytesFileHandle>(bytes);
  h->fileType = "velocitek2020";
  return h;
}

struct Read {
  LogTable table;
  ParseContext context;
  std::string out;
};

Read readFiles(const std::vector<FileHandlePtr>& handles) {
  Read r;
  r.out = testutil::stdoutOf([&] {
    auto tables = velocitek2020::readFiles(handles, &r.context);
    // ASSERT_EQ returns from this lambda only. After a failure the caller still gets a Read, with
    // its table empty, so a test has to check the row count before it indexes a column.
    ASSERT_EQ(tables.size(), 1u);
    r.table = std::move(tables[0]);
  });
  return r;
}

// The reader checks the heading with the magnetic model shipped with the sources.
[[maybe_unused]] const int kShippedModel = setenv("WMM_FILE", WAKELORE_SOURCE_DIR "/model_data/WMM.COF", 0);

double deg(double radians) { return radians * 180 / M_PI; }

TEST(Velocitek, QuaternionAngles) {
  // Expected angles from the rotation each quaternion describes, worked by hand.
  const double h = std::sqrt(0.5);
  struct Case {
    double w, x, y, z;
    double roll, pitch, yaw;  // degrees
  };
  // The angles follow from the normalised parts. For (1, 1, 1, -1) the squared length is 4 and the
  // sine of the pitch is 2 * (w*y - z*x) / 4 = 2 * (1 + 1) / 4 = 1, hence 90 degrees. In the
  // fourth row it is the squared length, 1e-18, that lies below four epsilons (about 8.9e-16);
  // 1e-9 itself does not.
  const Case cases[] = {
      {1, 0, 0, 0, 0, 0, 0},        // no rotation
      {3, 0, 0, 0, 0, 0, 0},        // length does not matter
      {0, 0, 0, 0, 0, 0, 0},        // no length: all zero
      {1e-9, 0, 0, 0, 0, 0, 0},     // below four machine epsilons
      {h, 0, 0, h, 0, 0, 90},       // quarter turn about z
      {h, h, 0, 0, 90, 0, 0},       // quarter turn about x
      {0, 0, 0, 1, 0, 0, 180},      // half turn about z
      {1, 0, 1, 0, 0, 90, 0},       // pitch 90: gimbal lock, yaw 0
      {1, 1, 1, -1, 90, 90, 0},     // gimbal lock: the roll takes the turn
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << " " << c.x << " " << c.y << " " << c.z);
    const EulerAngles a = euler_from_quaternion(c.w, c.x, c.y, c.z);
    EXPECT_NEAR(deg(a.roll), c.roll, 1e-9);
    EXPECT_NEAR(deg(a.pitch), c.pitch, 1e-9);
    EXPECT_NEAR(deg(a.yaw), c.yaw, 1e-9);
  }
}

TEST(Velocitek, TrackPointsBecomeRows) {
  // Pitch 20 degrees: (cos 10, 0, sin 10, 0) in thousandths = (985, 0, 174, 0).
  const std::string bytes = hardware(4) + declination(-3) +
                            trackpoint({1'600'000'000, 50, -337'654'321, 1'512'345'678, 15, 271}) +
                            trackpoint({1'600'000'001, 0, 0, 0, 0, 0, 707, 0, 0, 707}) +
                            trackpoint({1'600'000'002, 0, 0, 0, 0, 0, 985, 0, 174, 0});
  Read r = readFiles({file(bytes)});
  const LogTable& t = r.table;
  ASSERT_EQ(t.rows(), 3u);
  // The hardware and declination records add no column, and the four quaternion parts show up only
  // as the three angles.
  EXPECT_EQ(t.columnNames(),
            (std::vector<std::string>{"Lat", "Lon", "SOG", "COG", "Heading_Mag", "Heel", "Trim"}));
  // The hundredths join the seconds: 50 becomes half a second.
  EXPECT_EQ(formatIsoMicros(t.index[0]), "2020-09-13T12:26:40.500000Z");
  EXPECT_DOUBLE_EQ(t.num("Lat")[0], -33.7654321);
  EXPECT_DOUBLE_EQ(t.num("Lon")[0], 151.2345678);
  EXPECT_DOUBLE_EQ(t.num("SOG")[0], 1.5);  // slow: the heading check leaves it
  EXPECT_DOUBLE_EQ(t.num("COG")[0], 271);
  // Without rotation the heading must come out as 0, not 360.
  for (const char* c : {"Heading_Mag", "Heel", "Trim"}) EXPECT_EQ(t.num(c)[0], 0) << c;
  // Yaw +90 (counter-clockwise about z) is a compass heading of 270.
  EXPECT_NEAR(t.num("Heading_Mag")[1], 270, 1e-9);
  // Bow-up pitch is a negative trim: 2 atan(174 / 985) is 20.035 degrees.
  EXPECT_NEAR(t.num("Trim")[2], -20.035, 0.002);
  EXPECT_NEAR(t.num("Heel")[2], 0, 1e-9);
  EXPECT_TRUE(r.context.events.empty());
}

TEST(Velocitek, EventsTakeTheTimeOfTheLatestTrackPoint) {
  const std::string bytes = timer(TIMER_EXPIRED, 0)  // before any track point: dropped
                            + trackpoint({kNoon}) + button(BUTTON_RC) + button(BUTTON_PIN) +
                            button(BUTTON_LINE_CLEARED) + trackpoint({kNoon + 1}) + timer(TIMER_STARTED, 300) +
                            timer(TIMER_TICK, 240) + timer(0, 5) + timer(TIMER_STOPPED, 200) +
                            trackpoint({kNoon + 2}) + timer(TIMER_EXPIRED, 17) + timer(TIMER_TICK, -3);
  Read r = readFiles({file(bytes)});
  // The three buttons give two events, as the cleared line adds none. Timer type 0 and
  // TIMER_STOPPED together give a single CountdownDelete. An expired timer becomes a sync to 0
  // whatever seconds it carries, here 17, while a tick passes its seconds on unchanged, even below
  // zero.
  EXPECT_EQ(r.context.events, Json::parse(R"([
    {"time": "2020-09-13T12:00:00.000000Z", "eventType": "PingStbd"},
    {"time": "2020-09-13T12:00:00.000000Z", "eventType": "PingPort"},
    {"time": "2020-09-13T12:00:01.000000Z", "eventType": "CountdownSync", "seconds": 300},
    {"time": "2020-09-13T12:00:01.000000Z", "eventType": "CountdownSync", "seconds": 240},
    {"time": "2020-09-13T12:00:01.000000Z", "eventType": "CountdownDelete"},
    {"time": "2020-09-13T12:00:02.000000Z", "eventType": "CountdownSync", "seconds": 0},
    {"time": "2020-09-13T12:00:02.000000Z", "eventType": "CountdownSync", "seconds": -3}
  ])"));
  // Only the second expiry fires a gun. The first one came before there was a track point to take
  // a time from.
  EXPECT_EQ(r.context.raceInfo,
            Json::parse(R"({"events": [{"time": "2020-09-13T12:00:02.000000Z", "eventType": "Gun"}]})"));
}

TEST(Velocitek, FilesOfARunMergeButKeepTheirOwnLastTime) {
  // The latitudes 10, 20 and 30 mark the rows, so the merged order shows that the row of the
  // second file lands between the two of the first.
  auto a = file(trackpoint({kNoon, 0, 10}) + trackpoint({kNoon + 2, 0, 30}));
  // The second file's first events come before its own first track point.
  auto b = file(timer(TIMER_EXPIRED, 0) + button(BUTTON_PIN) + trackpoint({kNoon + 1, 0, 20}) +
                timer(TIMER_STARTED, 60));
  Read r = readFiles({a, b});
  EXPECT_EQ(r.table.num("Lat"), (NumericData{10e-7, 20e-7, 30e-7}));
  // Were the latest time shared between files, the expiry and the pin button at the start of the
  // second file would take kNoon + 2 from the first and appear here.
  EXPECT_EQ(r.context.events, Json::parse(R"([
    {"time": "2020-09-13T12:00:01.000000Z", "eventType": "CountdownSync", "seconds": 60}
  ])"));
  EXPECT_FALSE(r.context.raceInfo.contains("events"));
}

TEST(Velocitek, StreamEndsAtTheFirstDamagedFrame) {
  const std::string two = trackpoint({kNoon}) + trackpoint({kNoon + 1});
  struct Case {
    const char* what;
    std::string tail;
  };
  // Two of the tails put an intact track point after the damage, to show that the reader stops
  // there and does not search for the next good frame. The cut record keeps its two length bytes
  // and only seven bytes of content. The four FF bytes have a correct length but are a tag varint
  // that never ends.
  const Case cases[] = {
      {"zero length", std::string(2, '\0') + trackpoint({kNoon + 2})},
      {"record cut short", trackpoint({kNoon + 2}).substr(0, 9)},
      {"length byte alone", std::string(1, '\x05')},
      {"record that does not decode", frame("\xff\xff\xff\xff") + trackpoint({kNoon + 2})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto in = makeMemoryStream(two + c.tail);
    const auto records = velocitek2020::read_vtk(*in);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].trackpoint().seconds(), kNoon + 1);
    EXPECT_EQ(readFiles({file(two + c.tail)}).table.rows(), 2u);
  }
}

TEST(Velocitek, RunWithoutTrackPointsFails) {
  std::string failure = "no failure";
  ParseContext context;
  testutil::stdoutOf([&] {
    try {
      velocitek2020::readFiles({file(hardware(4) + timer(TIMER_STARTED, 300)), file("")}, &context);
    } catch (const FileFormatError& e) {
      failure = e.what();
    }
  });
  // The message lists both handles, the empty one included; a handle made from bytes goes by the
  // name "temporary data".
  EXPECT_EQ(failure, "temporary data, temporary data: no track points found in the Velocitek records");
}

TEST(Velocitek, MagneticHeadingIsCheckedAgainstTheTrueCourse) {
  // Off Seattle the variation is about 15.2 degrees east: a magnetic heading
  // 4.8 degrees right of the true course is a true heading 20 degrees off it.
  for (bool off : {false, true}) {
    SCOPED_TRACE(off ? "true heading 20 degrees off" : "magnetic heading agrees");
    std::string bytes;
    for (std::uint32_t i = 0; i < 30; ++i) {
      // At i = 0 the course is 100. A magnetic heading of 84.8 plus 15.2 is a true 100, which
      // agrees; 104.8 plus 15.2 is 120, which is 20 off. Heading and course turn together by one
      // degree a second, so the difference stays the same.
      const double heading = 100.0 + i + (off ? 4.8 : -15.2);
      // A quaternion holds half the angle, hence 360 and not 180. Heading 84.8 gives thousandths
      // of (738, 0, 0, -674).
      const double half = -heading * M_PI / 360;  // the device's yaw turns against the compass
      bytes += trackpoint({kNoon + i, 0, 476'000'000, -1'224'000'000, 60, 100 + i,
                           static_cast<std::int32_t>(std::lround(1000 * std::cos(half))), 0, 0,
                           static_cast<std::int32_t>(std::lround(1000 * std::sin(half)))});
    }
    auto h = file(bytes);
    Read r = readFiles({h});
    EXPECT_EQ(r.table.has("Heading_Mag_Invalid"), off);
    // The warning lands on the context of the file's own handle, not on the one passed to
    // readFiles.
    EXPECT_EQ(h->context.warnings.size(), off ? 1u : 0u);
    if (off) {
      // The open bracket must be followed by a negative number, which fits course less true
      // heading: 100 - 120 = -20.
      EXPECT_THAT(r.out, HasSubstr("Heading appears invalid (-"));
    }
  }
}

// ---------------------------------------------------------------- Control Center XML

const char* kVccOpen = R"(<?xml version="1.0" encoding="utf-8"?>
<VelocitekControlCenter xmlns="http://www.velocitekspeed.com/VelocitekControlCenter"><CapturedTrack><Trackpoints>
)";

// The table (empty after a failure), the messages and the failure.
struct VccRead {
  LogTable table;
  std::string out;
  std::string failure;
};

VccRead readVcc(const std::string& doc) {
  BytesFileHandle h(doc);
  h.fileType = "xml.vcc";
  VccRead r;
  r.out = testutil::stdoutOf([&] {
    // The error is caught inside the lambda so that stdoutOf returns normally and the text printed
    // before the failure is kept as well.
    try {
      r.table = vcc::readVcc(h);
    } catch (const FileFormatError& e) {
      r.failure = e.what();
    }
  });
  return r;
}

TEST(Vcc, TrackPointsWithTimeAndPositionBecomeRows) {
  const std::string doc = std::string(kVccOpen) +
                          R"(<Trackpoint dateTime="2019-05-04T13:00:00-07:00" heading="180" speed="5.5" latitude="37.8" longitude="-122.4" />
<Trackpoint dateTime="2019-05-04T20:00:01Z" speed="6" latitude="37.81" longitude="-122.41" />
<Trackpoint dateTime="2019-05-04T20:00:02" heading="190" speed="6" longitude="-122.41" />
<Trackpoint dateTime="2019-05-04T20:00:03" heading="200" speed="6.5" latitude="37.82" longitude="-122.42" />
<Trackpoint xmlns="urn:other" dateTime="2019-05-04T20:00:04Z" latitude="1" longitude="2" />
</Trackpoints></CapturedTrack></VelocitekControlCenter>)";
  VccRead r = readVcc(doc);
  const LogTable& t = r.table;
  // Of the five elements, the third has no latitude and the last belongs to another XML namespace,
  // so neither becomes a row.
  ASSERT_EQ(t.rows(), 3u);
  EXPECT_EQ(formatIsoMicros(t.index[0]), "2019-05-04T20:00:00.000000Z");  // offset converted
  EXPECT_EQ(formatIsoMicros(t.index[2]), "2019-05-04T20:00:03.000000Z");  // no zone: UTC
  EXPECT_EQ(t.num("Lat"), (NumericData{37.8, 37.81, 37.82}));
  EXPECT_EQ(t.num("SOG"), (NumericData{5.5, 6, 6.5}));
  EXPECT_DOUBLE_EQ(t.num("Heading")[0], 180);
  // A missing heading leaves a gap in its column but keeps the row; only time and position are
  // required.
  EXPECT_TRUE(std::isnan(t.num("Heading")[1]));
  EXPECT_THAT(r.out, HasSubstr("Warning: found Trackpoint element without lat/lon, skipping"));
}

TEST(Vcc, FailuresNameTheFile) {
  struct Case {
    std::string doc, error;
  };
  // An unreadable time stops the whole read, unlike a missing position, which skips one point. The
  // second document is never closed, yet the error reported is the one about the time.
  const Case cases[] = {
      {std::string(kVccOpen) + "</Trackpoints></CapturedTrack></VelocitekControlCenter>",
       "temporary data: Zero valid <Trackpoint> elements found in VCC data"},
      {std::string(kVccOpen) + R"(<Trackpoint dateTime="soon" latitude="1" longitude="2" />)",
       "temporary data: cannot read the track point time 'soon'"},
  };
  for (const Case& c : cases) EXPECT_EQ(readVcc(c.doc).failure, c.error);
}

TEST(Vcc, DamagedDocumentKeepsTheTrackPointsBeforeTheDamage) {
  const std::string doc = std::string(kVccOpen) +
                          R"(<Trackpoint dateTime="2019-05-04T20:00:00Z" latitude="37.8" longitude="-122.4" />
<Trackpoint dateTime="2019-05-04T20:00:01Z" latitude="37.9" longitude="-122.4" /><Trackpoint dateTi)";
  VccRead r = readVcc(doc);
  // The text breaks off inside the third tag. The reader reports that as a message and returns the
  // two complete points instead of throwing.
  EXPECT_EQ(r.table.rows(), 2u);
  EXPECT_THAT(r.out, HasSubstr("Encountered error when parsing XML data, aborting ("));
}

}  // namespace
}  // namespace wakelore
