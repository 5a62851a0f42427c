/*
 * Builds VirtualEye packet streams by hand and checks the reader from framing up to finished
 * tables, then its CSV export reader. The be helper writes the numbers, courseInfo, boat and buoy
 * lay out packets with them, and frame adds the markers, so a stream is a plain concatenation.
 * Order matters within a stream: a boat packet gives a row only after a course info packet has
 * supplied the race and its day. The lower tests call the marker and packet functions directly;
 * the others go through readStreams, which reads several streams in one call.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "testutil.h"
#include "wakelore/core/errors.h"
#include "wakelore/core/messages.h"
#include "wakelore/core/time.h"
#include "wakelore/formats/virtualeye.h"
#include "wakelore/input/handles.h"

namespace wakelore {
namespace {

using ::testing::HasSubstr;
namespace ve = virtualeye;

// Writes the low n bytes, highest first; anything above them is dropped without notice.
std::string be(std::uint64_t v, int n) {
  std::string s;
  for (int i = n - 1; i >= 0; --i) s += char((v >> (8 * i)) & 0xFF);
  return s;
}

// Frames a packet: start DLE, content with every DLE doubled, DLE ETX.
std::string frame(const std::string& content) {
  // Doubling keeps a data byte 10 from being taken for a marker: content B1 10 03 goes out as 10
  // B1 10 10 03 10 03, and only the last pair ends the packet.
  std::string s = "\x10";
  for (char c : content) {
    s += c;
    if (c == '\x10') s += c;
  }
  return s + "\x10\x03";
}

std::uint32_t coord(double degrees) { return std::uint32_t(std::llround(degrees * 1e7) + 2147483648LL); }

// Race 3 starting 2021-06-12T10:00:00Z (1623492000).
std::string courseInfo(std::uint32_t start = 1623492000) {
  return frame(be(177, 1) + be(0, 1) + be(3, 2) + be(start, 4) + be(4, 1) + be(90, 2) + be(1, 1));
}

// Raw packet units. Time is in hundredths of a second since midnight, heel and trim are hundredths
// of a degree around 18,000, and speed is in hundredths of a metre per second. The distance needs
// an explicit length because its bytes include zeros.
struct Boat {
  unsigned team = 5, yacht = 1, n = 0, status = 0;
  std::uint32_t time = 360000;  // 01:00:00
  double lat = 47.3, lon = -3.5;
  unsigned heel = 18000, trim = 19000, speed = 500;
  std::string distance = std::string("\x01\x00\x00", 3);
  std::string tail;
};

std::string boat(const Boat& b) {
  // Team and yacht share two bytes, with the yacht in the low six bits: team 5, yacht 1 is 321.
  std::string c = be(179, 1) + be(b.n, 1) + be(3, 2) + be((b.team << 6) | b.yacht, 2) + be(b.time, 4) +
                  be(coord(b.lat), 4) + be(coord(b.lon), 4) + be(32768 + 1500, 2) + be(9000, 2) + be(b.heel, 2) +
                  be(b.trim, 2) + be(2, 1) + be(b.status, 1) + be(b.speed, 2) + b.distance + b.tail;
  return frame(c);
}

std::string buoy(unsigned mark, double lat, double lon, std::uint32_t time = 360000) {
  return frame(be(181, 1) + be(0, 1) + be(3, 2) + be(mark, 2) + be(0, 2) + be(0, 1) + be(time, 4) + be(coord(lat), 4) +
               be(coord(lon), 4) + be(0, 2) + be(1, 1) + be(1, 1));
}

std::vector<LogTable> readStreams(const std::vector<std::string>& files, std::string* out = nullptr,
                                  const ParseOptions& options = {}) {
  std::vector<FileHandlePtr> handles;
  for (const auto& f : files) handles.push_back(std::make_shared<BytesFileHandle>(f));
  // Errors from the reader pass through to the caller, which the tests for bad input rely on.
  return testutil::captureStdout([&] { return ve::readHandles(handles, nullptr, options); }, out);
}

TEST(VirtualEye, FramingFindsPacketsAndUndoesDoubledDle) {
  const std::string two = std::string("\x10\xB1\x01\x10\x03\x10\xB3\x02\x10\x03", 10);
  EXPECT_EQ(ve::iter_packets(two), (std::vector<std::string>{"\xB1\x01", "\xB3\x02"}));
  // The first two DLEs are a doubled data byte, so the marker is the third, at index 2.
  EXPECT_EQ(ve::find_start_marker(std::string("\x10\x10\x10\xB1", 4)), 2);
  EXPECT_EQ(ve::find_start_marker(std::string("\x10\x10", 2)), -1);
  // The result is the index of the ETX, not of its DLE. The 03 at index 3 does not count, as the
  // DLE before it is the second half of a pair.
  EXPECT_EQ(ve::find_end_marker(std::string("\xB1\x10\x10\x03\x10\x03", 6), 0), 5);
  EXPECT_EQ(ve::iter_packets(std::string("\x10\xB1\x10\x10\x03\x10\x03", 7)), (std::vector<std::string>{"\xB1\x10\x03"}));
  EXPECT_TRUE(ve::iter_packets(std::string("\x10\xB1\x01\x02", 4)).empty());  // no end marker
}

TEST(VirtualEye, BoatPacketFieldsAndTails) {
  Boat b;
  ve::Packet p = ve::parse_packet(ve::iter_packets(boat(b)).at(0));
  EXPECT_EQ(p.team, 5u);
  EXPECT_EQ(p.yacht, 1u);
  EXPECT_NEAR(*p.value("Lat"), 47.3, 1e-12);
  EXPECT_NEAR(*p.value("Lon"), -3.5, 1e-12);
  EXPECT_DOUBLE_EQ(*p.value("Altitude"), 1.5);
  EXPECT_DOUBLE_EQ(*p.value("Heading"), 90);
  EXPECT_DOUBLE_EQ(*p.value("Heel"), 0);
  // Heel and trim count in opposite directions: heel is (18000 - 17000) / 100 = 10, while a trim
  // of 19000 gives (19000 - 18000) / 100 = 10.
  EXPECT_DOUBLE_EQ(*p.value("Trim"), 10);
  EXPECT_NEAR(*p.value("SOG"), 5 * 3600.0 / 1852, 1e-12);
  EXPECT_DOUBLE_EQ(*p.value("DTL"), 65.536);
  EXPECT_FALSE(p.value("FlyTime"));

  b.heel = 17000;
  b.n = 8;
  b.tail = be(10250, 2) + std::string(3, '\0') + be(2, 1) + be(3, 1) + be(1, 1) + be(100, 1);
  p = ve::parse_packet(ve::iter_packets(boat(b)).at(0));
  EXPECT_DOUBLE_EQ(*p.value("Heel"), 10);
  // Fly time is stored 10,000 too high, in hundredths: (10250 - 10000) / 100 = 2.5.
  EXPECT_DOUBLE_EQ(*p.value("FlyTime"), 2.5);
  EXPECT_DOUBLE_EQ(*p.value("Rank"), 2);
  EXPECT_DOUBLE_EQ(*p.value("CurrentLeg"), 3);
  EXPECT_DOUBLE_EQ(*p.value("FoilState"), 1);
  EXPECT_DOUBLE_EQ(*p.value("Rudder"), 10);

  b.n = 6;
  b.tail = be(150, 1);
  p = ve::parse_packet(ve::iter_packets(boat(b)).at(0));
  // The tail is a single byte here, but the same offset applies: (150 - 10000) / 100 = -98.5.
  EXPECT_DOUBLE_EQ(*p.value("FlyTime"), -98.5);
  EXPECT_FALSE(p.value("Rank"));

  // A value holding the byte 10 hexadecimal is framed doubled and read back whole.
  b = Boat{};
  b.speed = 0x1010;
  p = ve::parse_packet(ve::iter_packets(boat(b)).at(0));
  EXPECT_NEAR(*p.value("SOG"), 0x1010 * 3600.0 / 185200, 1e-12);
  // The distance follows the speed directly, so a DLE left doubled or removed once too often would
  // shift it.
  EXPECT_DOUBLE_EQ(*p.value("DTL"), 65.536);
}

TEST(VirtualEye, StatsEntriesEndAtAnUnknownType) {
  std::string c = be(183, 1) + be(0, 1) + be(3, 2) + be((7 << 6) | 2, 2) + be(360000, 4) + be(3, 1) + be(2, 1) +
                  be(3, 1) + be(99, 1) + be(1, 1) + be(51, 1) + be(9000, 2);
  ve::Packet p = ve::parse_packet(c);
  EXPECT_EQ(p.team, 7u);
  // The rank before type 99 is kept. What follows the unknown type, the 51 and its 9000 included,
  // adds no value.
  ASSERT_EQ(p.values.size(), 1u);
  EXPECT_DOUBLE_EQ(*p.value("Rank"), 3);
  // The explicit length keeps the zero bytes, at which a plain literal would end.
  EXPECT_THROW(ve::parse_packet(std::string("\x63\x00\x00\x01", 4)), WakeloreError);
  EXPECT_THROW(ve::parse_packet(std::string("\xB3\x00\x00\x01", 4)), WakeloreError);  // shorter than its fixed part
}

TEST(VirtualEye, StreamsBecomeBoatAndMarkTables) {
  WAKELORE_REQUIRE_TZDATA();
  Boat stopped;
  stopped.status = 1;
  Boat later;
  later.time = 360100;
  later.lat = 47.31;
  std::string out;
  // The second stream carries on with the same race and team, so its boat joins the first table.
  // The buoy at 0, 0 gives no table.
  auto tables = readStreams({boat(Boat{}) + courseInfo() + boat(Boat{}) + boat(stopped) + buoy(7, 47.4, -3.6) +
                                 buoy(8, 0, 0),
                             courseInfo() + boat(later)},
                            &out);
  EXPECT_THAT(out, HasSubstr("temporary data: race at 2021-06-12 10:00:00"));
  ASSERT_EQ(tables.size(), 2u);
  EXPECT_EQ(tables[0].attrs.name, "race-3-team-5");
  EXPECT_TRUE(tables[0].attrs.avoidJoin && tables[0].attrs.avoidMerge);
  ASSERT_EQ(tables[0].rows(), 2u);  // the packet before the course info and the stopped boat add none
  // The day comes from the race start and the clock time from the packet, so a row can lie before
  // the 10:00 start.
  EXPECT_EQ(formatIsoMicros(tables[0].index[0]), "2021-06-12T01:00:00.000000Z");
  EXPECT_EQ(formatIsoMicros(tables[0].index[1]), "2021-06-12T01:00:01.000000Z");
  EXPECT_NEAR(tables[0].num("Lat")[1], 47.31, 1e-12);
  EXPECT_FALSE(tables[0].has("status"));
  EXPECT_EQ(tables[1].attrs.name, "race-3-mark-mark-7");
  EXPECT_NEAR(tables[1].num("Lon")[0], -3.6, 1e-12);

  // The race day is the start's date in the chosen zone: 23:30 UTC is the next day in Paris.
  ParseOptions paris;
  paris.values["inputTimeZone"] = "Europe/Paris";
  tables = readStreams({courseInfo(1623540600) + boat(Boat{})}, &out, paris);
  EXPECT_THAT(out, HasSubstr("race at 2021-06-13 01:30:00"));
  EXPECT_EQ(formatIsoMicros(tables.at(0).index.at(0)), "2021-06-13T01:00:00.000000Z");  // wall-clock, converted later
  // An unknown zone must throw and not fall back to UTC, even when the stream holds no boat.
  paris.values["inputTimeZone"] = "Mars/Olympus";
  EXPECT_THROW(readStreams({courseInfo()}, nullptr, paris), WakeloreError);
}

TEST(VirtualEye, ForeignFramedLogsGiveAClearErrorOrNothing) {
  // DLE-framed packets of other equipment: ids VirtualEye does not use.
  std::string other = frame("\x06\x01\x02\x03") + frame("\x41\x00\x00\x00\x00\x00") + frame("\xB1\x00");
  try {
    readStreams({other});
    ADD_FAILURE() << "no error";
  } catch (const FileFormatError& e) {
    EXPECT_THAT(e.what(), HasSubstr("temporary data: no VirtualEye packet found"));
  }
  // Course info with an impossible start, or boats off the globe, add no rows.
  Boat offGlobe;
  // 200 degrees still fits the 32-bit field, so the bad position reaches the reader unchanged.
  offGlobe.lat = 200;
  // The start of 5 lies in 1970 and spoils the first boat; the second start is good, but its boat
  // is off the globe. Known packets were found, so the result is empty and not an error.
  EXPECT_TRUE(readStreams({courseInfo(5) + boat(Boat{}) + courseInfo() + boat(offGlobe)}).empty());
}

TEST(VirtualEye, CsvExportSwapsCoordinatesAndConvertsSpeeds) {
  std::string csv =
      "Time,latitude,longitude,Speed_Through_Water(kph),Apparent_Wind_Angle,GPS_quality,Unused\n"
      "2021-06-12T10:00:00Z,-3.5,47.3,10,30,4,0\n"
      "2021-06-12T10:00:01Z,-3.6,47.4,20,-30,4,0\n";
  BytesFileHandle h(csv);
  std::string out;
  LogTable t = testutil::captureStdout([&] { return ve::readCSV(h); }, &out);
  EXPECT_THAT(out, HasSubstr("Swapping latitude/longitude columns"));
  EXPECT_EQ(t.num("Lat"), (NumericData{47.3, 47.4}));
  EXPECT_EQ(t.num("Lon"), (NumericData{-3.5, -3.6}));
  // 10 kph / 1.852 is about 5.4 knots.
  EXPECT_NEAR(t.num("BoatSpeed")[0], 5.399568034557235, 1e-12);
  EXPECT_EQ(t.num("AWA"), (NumericData{30, -30}));
  EXPECT_FALSE(t.has("GPS_quality"));
  EXPECT_FALSE(t.has("Unused"));
  EXPECT_EQ(formatIsoMicros(t.index[1]), "2021-06-12T10:00:01.000000Z");
}

}  // namespace
}  // namespace wakelore
