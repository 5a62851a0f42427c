// NMEA 2000: field codecs, decoding of each PGN (expected values worked out
// by hand from the bytes), fast-packet reassembly and the PGN table.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <numbers>
#include <set>
#include <string>
#include <vector>

#include "nmea/nmea_test_helpers.h"
#include "wakelore/input/canlines.h"
#include "wakelore/nmea/n2k_logs.h"
#include "wakelore/nmea/nmea_2000.h"
#include "wakelore/nmea/pgn.h"

using namespace wakelore;
using Buf = std::vector<std::uint8_t>;

namespace {

// Checks the decoding of NMEA 2000 messages from single fields up to whole messages, with each
// expected number derived from the payload bytes. Decoding alone is tested by calling
// decodeMessage and comparing the values it returns, while parseMessage is used where records,
// warnings or the source registry matter. The raw parser is fed single frames and has to assemble
// them before a record can appear. The last tests cover what the parsers rest on: the PGN table
// with its lengths, the split of CAN identifiers, and the text lines that carry frames.
constexpr double kKn = 1.9438444924406046;        // knots per m/s
constexpr double kDeg = 180.0 / std::numbers::pi;  // degrees per radian

// Collects the decoded values under their names. A name given twice would keep only the last
// value, so the size of the map counts distinct names.
std::map<std::string, double> values(const N2kValues& v) {
  std::map<std::string, double> out;
  for (const auto& [k, x] : v.values) out[std::string(k)] = x;
  return out;
}

// Uses a new parser for each call, so no state carries over from one case to the next.
std::map<std::string, double> decode(std::uint32_t pgn, const Buf& payload, ParseContext* ctx = nullptr) {
  Nmea2000Parser parser(ctx);
  return values(parser.decodeMessage(7, pgn, payload, std::nullopt));
}

// 129029 with the given packed type/method byte (byte 31); 43 bytes.
Buf gnss(std::uint8_t packed) {
  // Bytes that are not set below stay zero, which counts as a real value and not as missing data.
  Buf p(43, 0);
  p[0] = 1;
  // 19000 days after 1970-01-01 = 2022-01-08; 36000 s = 360,000,000 ticks of 0.1 ms = 0x15752A00
  p[1] = 0x38, p[2] = 0x4A;
  p[3] = 0x00, p[4] = 0x2A, p[5] = 0x75, p[6] = 0x15;
  // latitude 45.5° = 455,000,000,000,000,000 × 1e-16
  const std::int64_t lat = 455'000'000'000'000'000LL, lon = -1'230'000'000'000'000'000LL;  // -123.0°
  for (int i = 0; i < 8; ++i) p[7 + i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(lat) >> (8 * i));
  // The cast to unsigned gives the two's complement bits of the negative longitude, so the shifts
  // yield the eight bytes as they are sent.
  for (int i = 0; i < 8; ++i) p[15 + i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(lon) >> (8 * i));
  p[31] = packed;
  return p;
}

constexpr Nanos k2022_01_08_10h = (Nanos{1641600000} + 36000) * kNanosPerSecond;  // 2022-01-08T10:00:00Z

}  // namespace

TEST(Nmea2000Codecs, NotAvailableAndSignedValues) {
  EXPECT_FALSE(decodeNumericValue(Buf{0xFF, 0xFF}));
  // 0xFFFE is one below the mark for missing data and is still returned as a number.
  EXPECT_EQ(decodeNumericValue(Buf{0xFE, 0xFF}), 0xFFFEu);
  EXPECT_FALSE(decodeNumericValue(Buf{1, 2, 3}));  // not a codec length
  EXPECT_FALSE(decodeSignedInt(Buf{0xFF, 0x7F}));  // largest positive: not available
  // Only the largest positive number means missing, so the most negative one is a valid value.
  EXPECT_EQ(decodeSignedInt(Buf{0x00, 0x80}), -32768);
  // 0xFE0C is 65036, and 65036 - 65536 = -500.
  EXPECT_EQ(decodeSignedInt(Buf{0x0C, 0xFE}), -500);
  // Masking 0xFA with 7 keeps the low three bits, 010, which is 2.
  EXPECT_EQ(decodeNumericValueMask(Buf{0xFA}, 7), 2u);
  EXPECT_DOUBLE_EQ(*decodeKnotsUnsigned(Buf{0xE8, 0x03}), 10.0 * kKn);
  // 0x2710 is 10000, in steps of 0.0001 rad, so exactly 1 rad before conversion.
  EXPECT_DOUBLE_EQ(*decodeAngleDegrees(Buf{0x10, 0x27}), 1.0 * kDeg);
  EXPECT_DOUBLE_EQ(*decodeLatLon(Buf{0x80, 0xC3, 0xC9, 0x01}), 3.0);  // 30,000,000 × 1e-7
  EXPECT_EQ(decodeDateTime(Buf{0x38, 0x4A}, Buf{0x00, 0x2A, 0x75, 0x15}), k2022_01_08_10h);
  // A missing date makes the whole result empty, even though the time of day is valid.
  EXPECT_FALSE(decodeDateTime(Buf{0xFF, 0xFF}, Buf{0, 0, 0, 0}));
  // Leading and trailing spaces and the closing zero bytes go, the two tabs become one space, and
  // the byte outside ASCII is dropped.
  EXPECT_EQ(decodeStripString(Buf{' ', 'P', 'r', 'e', '\t', '\t', 'c', 0xC3, 'i', ' ', 0, 0}), "Pre ci");
  // The limit is 1990-01-01T00:00:00Z, itself included: one second earlier is refused.
  EXPECT_TRUE(isValidTimestamp(Nanos{631152000} * kNanosPerSecond));
  EXPECT_FALSE(isValidTimestamp(Nanos{631151999} * kNanosPerSecond));
}

TEST(Nmea2000Decode, EachPgnGivesItsValuesFromTheBytes) {
  struct Case {
    std::uint32_t pgn;
    Buf payload;
    std::map<std::string, double> expected;
  };
  // In the wind cases the low three bits of byte 5 give the reference: 0xFA is 2, 0xF8 is 0, 0xFB
  // is 3 and 0xF9 is 1. In the magnetic heading case the deviation is added, so 1.0 - 0.05 = 0.95
  // rad. The depth offset is reported beside the depth and not added to it.
  const std::vector<Case> cases = {
      {128259, {0, 0xE8, 0x03, 0xFF, 0xFF, 0, 0xFF, 0xFF}, {{"BoatSpeed", 10.0 * kKn}}},
      // 3.00 m/s at 1.0 rad, reference 2 (apparent)
      {130306, {0, 0x2C, 0x01, 0x10, 0x27, 0xFA, 0xFF, 0xFF}, {{"AWS", 3.0 * kKn}, {"AWA", 1.0 * kDeg}}},
      {130306, {0, 0x2C, 0x01, 0x10, 0x27, 0xF8, 0xFF, 0xFF}, {{"TWS", 3.0 * kKn}, {"TWD", 1.0 * kDeg}}},
      {130306, {0, 0x2C, 0x01, 0x10, 0x27, 0xFB, 0xFF, 0xFF}, {{"TWS", 3.0 * kKn}, {"TWA", 1.0 * kDeg}}},
      {130306, {0, 0x2C, 0x01, 0x10, 0x27, 0xF9, 0xFF, 0xFF}, {}},  // magnetic: nothing
      // heading 1.0 rad, deviation -0.05 rad, variation 0.02 rad, magnetic
      {127250,
       {0, 0x10, 0x27, 0x0C, 0xFE, 0xC8, 0x00, 0xFD},
       {{"Heading_Mag", 0.95 * kDeg}, {"MagneticDeviation", -0.05 * kDeg}, {"MagneticVariation", 0.02 * kDeg}}},
      {127250, {0, 0x10, 0x27, 0xFF, 0x7F, 0xFF, 0x7F, 0xFC}, {{"Heading", 1.0 * kDeg}}},
      // COG 1.0 rad, SOG 2.00 m/s; true, then magnetic reference
      {129026, {0, 0xFC, 0x10, 0x27, 0xC8, 0x00, 0xFF, 0xFF}, {{"COG", 1.0 * kDeg}, {"SOG", 2.0 * kKn}}},
      {129026, {0, 0xFD, 0x10, 0x27, 0xC8, 0x00, 0xFF, 0xFF}, {{"COG_Mag", 1.0 * kDeg}, {"SOG", 2.0 * kKn}}},
      {129025, {0x80, 0xC3, 0xC9, 0x01, 0x00, 0x79, 0x6C, 0xFC}, {{"Lat", 3.0}, {"Lon", -6.0}}},
      {127245, {0, 0xFF, 0xFF, 0x7F, 0x0C, 0xFE, 0xFF, 0xFF}, {{"Rudder", -0.05 * kDeg}}},
      {127257, {0, 0x10, 0x27, 0xC8, 0x00, 0x0C, 0xFE, 0xFF}, {{"Yaw", 1.0 * kDeg}, {"Trim", 0.02 * kDeg}, {"Heel", -0.05 * kDeg}}},
      {127258, {0, 0xF1, 0xFF, 0xFF, 0x0C, 0xFE, 0xFF, 0xFF}, {{"MagneticVariation", -0.05 * kDeg}}},
      // 29315 × 0.01 K = 293.15 K = 20 °C
      {130312, {0, 0, 0, 0x83, 0x72, 0xFF, 0xFF, 0xFF}, {{"Temperature_Sea", 293.15 - 273.15}}},
      {130312, {0, 0, 4, 0x83, 0x72, 0xFF, 0xFF, 0xFF}, {{"Temperature_Source4", 293.15 - 273.15}}},
      // rate 32000 × 3.125e-08 rad/s = 0.001 rad/s
      {127251, {0, 0x00, 0x7D, 0x00, 0x00, 0xFF, 0xFF, 0xFF}, {{"ROT", 0.001 * kDeg}}},
      // instance 1 (backstay), 1500 × 0.001; an unknown instance keeps its own column
      {65293, {0x41, 0x9F, 1, 0, 0xDC, 0x05, 0xFF, 0xFF}, {{"Backstay", 1.5}}},
      {65293, {0x41, 0x9F, 9, 0, 0xDC, 0x05, 0xFF, 0xFF}, {{"Load_9", 1.5}}},
      // depth 1234 × 0.01 m, offset -500 × 0.001 m
      {128267, {0, 0xD2, 0x04, 0, 0, 0x0C, 0xFE, 0xFF}, {{"Depth", 12.34}, {"DepthOffset", -0.5}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pgn);
    const auto got = decode(c.pgn, c.payload);
    // Equal sizes make an unexpected extra column fail, so fields marked as missing must give no
    // entry at all.
    ASSERT_EQ(got.size(), c.expected.size());
    for (const auto& [k, x] : c.expected) {
      ASSERT_TRUE(got.count(k)) << k;
      EXPECT_NEAR(got.at(k), x, 1e-9) << k;
    }
  }
}

// 19000 days after 1970-01-01 is 2022-01-08; 36000 s of the day are 360,000,000
// ticks of 0.1 ms = 0x15752A00. The B&G event code sits in byte 6.
TEST(Nmea2000Decode, TimeMessagesAndEventsFromTheirBytes) {
  Nmea2000Parser parser(nullptr);
  // Both messages carry the same date and time bytes, here from byte 0 and in 126992 from byte 2,
  // so they must give the same instant.
  const auto timeAndDate = parser.decodeMessage(3, 129033, Buf{0x38, 0x4A, 0x00, 0x2A, 0x75, 0x15, 0x3C, 0x00}, std::nullopt);
  const auto systemTime = parser.decodeMessage(3, 126992, Buf{0, 0xF0, 0x38, 0x4A, 0x00, 0x2A, 0x75, 0x15}, std::nullopt);
  for (const N2kValues* m : {&timeAndDate, &systemTime}) {
    ASSERT_EQ(m->times.size(), 1u);
    EXPECT_EQ(m->times[0], k2022_01_08_10h);
  }
  EXPECT_TRUE(parser.decodeMessage(3, 126992, Buf{0, 0xF0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, std::nullopt).times.empty());

  Buf event(12, 0xFF);
  event[6] = 112;
  parser.decodeMessage(3, 130850, event, 5 * kNanosPerSecond);
  event[6] = 61;
  parser.decodeMessage(3, 130850, event, 6 * kNanosPerSecond);
  // This code is passed over without adding an event, which is why only two are expected after
  // three messages.
  event[6] = 1;  // not an event this program knows
  parser.decodeMessage(3, 130850, event, 7 * kNanosPerSecond);
  ASSERT_EQ(parser.events().size(), 2u);
  EXPECT_EQ(parser.events()[0]["eventType"], "PingPort");
  EXPECT_EQ(parser.events()[1]["eventType"], "CountdownSync");
  EXPECT_EQ(parser.events()[1]["seconds"], 300);
}

TEST(Nmea2000Decode, NavigationDataBearingIsUnsigned) {
  // Filling with 0xFF marks the unsigned fields as missing, so only what is set below can produce
  // a value.
  Buf p(34, 0xFF);
  p[0] = 0;
  p[1] = 0x10, p[2] = 0x27, p[3] = 0, p[4] = 0;  // 10000 × 0.01 m
  p[5] = 0xF0;                                     // reference true
  // Read as signed, 50000 would be -15536 and the bearing about -1.55 rad.
  p[14] = 0x50, p[15] = 0xC3;                      // 50000 × 0.0001 rad = 5 rad (negative if read signed)
  p[32] = 0xC8, p[33] = 0x00;                      // 2.00 m/s
  // The mark position is signed, so 0xFFFFFFFF would be a valid -1. Setting the top byte of each
  // number to 0x7F gives 0x7FFFFFFF, the signed mark for missing.
  p[27] = 0x7F, p[31] = 0x7F;                      // mark position not available
  const auto got = decode(129284, p);
  EXPECT_NEAR(got.at("DTW"), 100.0, 1e-9);
  EXPECT_NEAR(got.at("BRG"), 5.0 * kDeg, 1e-9);
  EXPECT_NEAR(got.at("VMC"), 2.0 * kKn, 1e-9);
  EXPECT_FALSE(got.count("MkLat"));
}

TEST(Nmea2000Decode, GnssTypeIsTheLowNibbleAndMethodTheHigh) {
  // The two packed bytes, 0x10 and 0x01, mirror each other, so a decoder that swapped the nibbles
  // would fail both checks.
  Nmea2000Parser parser(nullptr);
  // type 0 (GPS), method 1 (GNSS fix): time and position
  auto fix = parser.decodeMessage(3, 129029, gnss(0x10), std::nullopt);
  ASSERT_EQ(fix.times.size(), 1u);
  EXPECT_EQ(fix.times[0], k2022_01_08_10h);
  EXPECT_NEAR(values(fix).at("Lat"), 45.5, 1e-9);
  EXPECT_NEAR(values(fix).at("Lon"), -123.0, 1e-9);
  // type 1, method 0 (no fix): nothing
  EXPECT_TRUE(parser.decodeMessage(3, 129029, gnss(0x01), std::nullopt).empty());
}

TEST(Nmea2000Decode, ShortPayloadIsReportedAndSkipped) {
  Nmea2000Parser parser(nullptr);
  const std::string out = testutil::stdoutOf([&] {
    // parseMessage must catch the short payload itself, print a warning naming PGN and source, and
    // return, so that the second bad message is still reached.
    parser.parseMessage(128259, 35, Buf{0, 0xE8}, std::nullopt);
    parser.parseMessage(129029, 35, Buf(20, 0), std::nullopt);
  });
  EXPECT_NE(out.find("Warning: error parsing NMEA 2000 message, skipping (PGN 128259, Source 35): payload of 2 bytes"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("(PGN 129029, Source 35)"), std::string::npos);
  // Neither message may leave a partial record behind.
  EXPECT_EQ(parser.recordCount(), 0u);
}

TEST(Nmea2000Decode, ProductInformationIsMergedIntoTheRegistry) {
  ParseContext ctx;
  Nmea2000Parser parser(&ctx);
  // The speed message comes first so that the source already has an entry with a metric, which the
  // product information must add to and not replace.
  parser.parseMessage(128259, 35, Buf{0, 0xE8, 0x03, 0xFF, 0xFF, 0, 0xFF, 0xFF}, std::nullopt);
  // Text fields that stay blank are all spaces, and so is the padding after the model name, which
  // must be stripped.
  Buf info(134, ' ');
  // 0x3039, low byte first, is 12345.
  info[2] = 0x39, info[3] = 0x30;  // product code 12345
  const std::string model = "Precision-9 Compass";
  std::copy(model.begin(), model.end(), info.begin() + 4);
  parser.parseMessage(126996, 35, info, std::nullopt);
  // The registry is keyed by the source address written as text.
  const auto& entry = ctx.nmeaSources["35"];
  EXPECT_EQ(entry["productCode"], 12345);
  EXPECT_EQ(entry["modelId"], "Precision-9 Compass");
  EXPECT_EQ(entry["metrics"], nlohmann::ordered_json::array({"BoatSpeed"}));
}

TEST(Nmea2000Decode, MessagesWithin50msShareARecord) {
  Nmea2000Parser parser(nullptr);
  const Buf speed{0, 0xE8, 0x03, 0xFF, 0xFF, 0, 0xFF, 0xFF};
  parser.parseMessage(128259, 35, speed, Nanos{1'000'000'000});
  parser.parseMessage(128259, 35, speed, Nanos{1'030'000'000});  // 30 ms later: merged
  EXPECT_EQ(parser.recordCount(), 1u);
  // This is 60 ms after the previous message and 90 ms after the first, so it is past the window
  // whichever of the two the gap is measured from.
  parser.parseMessage(128259, 35, speed, Nanos{1'090'000'000});  // 60 ms later: new
  EXPECT_EQ(parser.recordCount(), 2u);
}

namespace {
// The frames of a fast-packet message with sequence id `seq`.
std::vector<Buf> frames(const Buf& message, std::uint8_t seq) {
  std::vector<Buf> out;
  // The top three bits of a frame's first byte hold the sequence id and the low five the frame
  // number, here 0. The second byte gives the message length, which leaves six bytes for data. The
  // sequence id must be 0 to 7 to fit.
  Buf first{static_cast<std::uint8_t>(seq << 5), static_cast<std::uint8_t>(message.size())};
  std::size_t i = 0;
  for (; i < 6 && i < message.size(); ++i) first.push_back(message[i]);
  out.push_back(first);
  for (std::uint8_t n = 1; i < message.size(); ++n) {
    // Later frames have no length byte and carry seven data bytes each. With five bits the frame
    // number ends at 31, so a message can hold at most 6 + 31 × 7 = 223 bytes.
    Buf f{static_cast<std::uint8_t>((seq << 5) | n)};
    for (int k = 0; k < 7 && i < message.size(); ++k, ++i) f.push_back(message[i]);
    while (f.size() < 8) f.push_back(0xFF);
    out.push_back(f);
  }
  return out;
}
}  // namespace

TEST(Nmea2000Raw, FastPacketReassemblyDropsAMessageWithALostFrame) {
  const Buf msg = gnss(0x10);
  const auto fs = frames(msg, 2);
  // After the first six bytes 37 remain: five full frames and a sixth with two bytes, padded to
  // eight.
  ASSERT_EQ(fs.size(), 7u);  // 43 bytes: 6 + 6 × 7
  Nmea2000ParserRaw parser(nullptr);
  Nanos t = 0;
  // Time advances by 1 s with each frame, so finished messages are too far apart to merge and the
  // record count equals the number of messages completed.
  for (const auto& f : fs) parser.parseMessageRaw(129029, 3, f, t += 1'000'000'000);
  EXPECT_EQ(parser.recordCount(), 1u);
  // Frame 3 lost: that message goes; the next one, with another sequence id, is whole.
  const auto second = frames(msg, 3);
  for (std::size_t i = 0; i < second.size(); ++i)
    if (i != 3) parser.parseMessageRaw(129029, 3, second[i], t += 1'000'000'000);
  EXPECT_EQ(parser.recordCount(), 1u);
  // The gap shows when frame 4 arrives where 3 was due. The message must be counted once, although
  // more of its frames follow.
  EXPECT_EQ(parser.incompleteMessages, 1);
  // A continuation of another sequence id does not join a pending message.
  const auto third = frames(msg, 4), fourth = frames(msg, 5);
  // Only the first frame with id 4 is sent, followed by the later frames with id 5, whose own
  // first frame is missing. Neither can be completed, so the count stays at 1.
  parser.parseMessageRaw(129029, 3, third[0], t += 1'000'000'000);
  for (std::size_t i = 1; i < fourth.size(); ++i) parser.parseMessageRaw(129029, 3, fourth[i], t += 1'000'000'000);
  EXPECT_EQ(parser.recordCount(), 1u);
  // A first frame must start afresh after the abandoned pieces, and this complete message brings
  // the count to 2.
  for (const auto& f : frames(msg, 6)) parser.parseMessageRaw(129029, 3, f, t += 1'000'000'000);
  EXPECT_EQ(parser.recordCount(), 2u);
}

TEST(PgnTable, FastPacketRuleTakesTheLastRowOfANumber) {
  const auto rows = pgnDefinitionList();
  EXPECT_EQ(rows.size(), 317u);
  std::set<std::uint32_t> numbers, multi;
  for (const auto& r : rows) numbers.insert(r.pgn);
  // With 317 rows for 237 numbers, 80 rows repeat a number already listed, so which row a lookup
  // picks makes a difference.
  EXPECT_EQ(numbers.size(), 237u);
  for (auto n : numbers) {
    EXPECT_EQ(pgnByteLength(n), pgnDefinitionsByID(n)->length) << n;
    // A CAN frame holds eight bytes, so a longer length marks a message sent as a fast packet.
    if (pgnByteLength(n) > 8) multi.insert(n);
  }
  EXPECT_EQ(multi.size(), 69u);
  std::vector<const PgnDefinition*> group126208;
  for (const auto& r : rows)
    if (r.pgn == 126208) group126208.push_back(&r);
  ASSERT_EQ(group126208.size(), 7u);
  EXPECT_EQ(group126208.front()->length, 12u);
  // The first of the seven rows says 12 and the lookup says 8, so the number is treated as fitting
  // in one frame.
  EXPECT_EQ(pgnByteLength(126208), 8u);
  EXPECT_EQ(pgnByteLength(130850), 12u);
  EXPECT_EQ(pgnByteLength(65300), 8u);
  EXPECT_EQ(pgnByteLength(129029), 51u);
  EXPECT_EQ(pgnDefinitionsByID(129029)->repeating, 3);
  EXPECT_EQ(pgnDefinitionsByID(130306)->description, "Wind Data");
  // Row order: ascending numbers.
  for (std::size_t i = 1; i < rows.size(); ++i) ASSERT_LE(rows[i - 1].pgn, rows[i].pgn) << i;
}

TEST(N2kIdentifiers, GatewayAndRecorderLayouts) {
  // Shifting right by 26 bits gives priority 2, the last byte 0x15 gives source 21, and the 17
  // bits between hold 0x1F801 = 129025. PF is 0xF8, at least 240, so the message goes to everyone
  // and the destination is 255.
  const CanId a = decodeMsgId(0x09F80115);
  EXPECT_EQ(a.pgn, 129025u);
  EXPECT_EQ(a.source, 21);
  EXPECT_EQ(a.priority, 2);
  EXPECT_EQ(a.destination, 255);
  const CanId b = decodeMsgId(0x18EA2301);  // PF 0xEA < 240: addressed to 0x23
  // For an addressed message the PS byte is the destination and is cleared from the number: 0xEA23
  // becomes 0xEA00 = 59904.
  EXPECT_EQ(b.pgn, 59904u);
  EXPECT_EQ(b.destination, 0x23);
  EXPECT_EQ(ydvr4::decodePgn(0x18EA2301).pgn, 59904u);
  // The same request sent to everyone must give the same PGN as the one addressed to 0x23.
  EXPECT_EQ(ydvr4::decodePgn(0x18EAFF01).pgn, 59904u);
  EXPECT_EQ(ydvr4::decodePgn(0x0DF11313).pgn, 127251u);
}

TEST(CanLines, CanboatRawAndCandump) {
  CanLine l;
  ASSERT_TRUE(parseCanboatRawLine("2020-08-22T13:52:52.882Z,7,130817,40,255,3,00,71,8c", l));
  EXPECT_EQ(l.time, (Nanos{1598104372} * 1000 + 882) * 1'000'000);
  EXPECT_EQ(l.pgn, 130817u);
  EXPECT_EQ(l.source, 40);
  EXPECT_EQ(l.data, (Buf{0x00, 0x71, 0x8c}));
  // The second stamp form has a dash before the time and no Z, and a carriage return at the end of
  // the line is accepted.
  ASSERT_TRUE(parseCanboatRawLine("2011-04-25-10:16:43.004,2,127250,3,255,2,ff,8b\r", l));
  EXPECT_EQ(l.time, (Nanos{1303726603} * 1000 + 4) * 1'000'000);
  // Each line breaks one rule, such as a byte count that differs from the stated size in either
  // direction, a stamp of another form, a digit that is not hex, a byte of one or three digits, a
  // trailing comma or a wrong separator.
  for (const char* bad : {"2011-04-25-10:16:43.004,2,127250,3,255,3,ff,8b", "2011-04-25 10:16:43,2,127250,3,255,1,ff",
                          "12,2,127250,3,255,1,ff", "2011-04-25-10:16:43.004,2,127250,3,255,1,fg",
                          "2011-04-25-10:16:43.004,2,127250,3,255,1,ff,00", "2011-04-25-10:16:43.004,2,127250,3,255,2,ff,8bb",
                          "2011-04-25-10:16:43.004,2,127250,3,255,2,ff,8b,", "2011-04-25-10:16:43.004,2,127250,3,255,2,f,8b",
                          "2011-04-25-10:16:43.004,2,127250,3,255,2,ff;8b"})
    EXPECT_FALSE(parseCanboatRawLine(bad, l)) << bad;
  ASSERT_TRUE(parseCandumpLine("(1436509053.650713) can0 09F8027F#00FC4F06FFFF0000", l));
  // The six decimals are microseconds, so 1436509053.650713 s is compared to the exact nanosecond.
  EXPECT_EQ(l.time, Nanos{1436509053650713000});
  EXPECT_EQ(l.id, 0x09F8027Fu);
  EXPECT_EQ(l.data.size(), 8u);
  // A three-digit identifier is the short 11-bit kind, which has no room for a PGN.
  EXPECT_FALSE(parseCandumpLine("(1436509053.650713) can0 1F8#00FC", l));
  EXPECT_FALSE(parseCandumpLine("1436509053.650713 can0 09F8027F#00FC", l));
}
