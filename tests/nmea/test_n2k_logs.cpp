// NMEA 2000 log containers: small fixtures built byte by byte, detection of
// the raw CAN text formats, and every sample log through the program.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <tuple>
#include <vector>

#include "nmea/nmea_test_helpers.h"
#include "testutil.h"
#include "wakelore/core/errors.h"
#include "wakelore/input/handles.h"
#include "wakelore/nmea/n2k_logs.h"

using namespace wakelore;
using Buf = std::vector<std::uint8_t>;

namespace {

// Builds log files in memory or takes samples from disk, reads them back through the readers or
// the whole convert program, and checks the dates, columns and messages that result. The small
// builders stack up: one writes little-endian numbers, others make message payloads from it, and
// further ones wrap a payload in a container's framing. Each test writes the bytes to a temporary
// directory, opens a DataFileHandle, whose detected type is often checked first, and captures what
// the reader prints. A shared start instant, 19000 days and 36000 s after 1970, lets payloads and
// expected rows be compared exactly.
constexpr Nanos k2022_01_08_10h = (Nanos{1641600000} + 36000) * kNanosPerSecond;  // 2022-01-08T10:00:00Z

// Appends the lowest n bytes of v, least significant first, and drops higher bits without notice,
// so callers must choose n wide enough. For example, 19000 is 0x4A38 and with n = 2 gives 38 4A.
void le(Buf& b, std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// 126992 at 2022-01-08T10:00:00Z + seconds (0.1 ms ticks).
Buf systemTime(int seconds) {
  Buf p{0, 0xF0};
  le(p, 19000, 2);
  // The date stays fixed and only the ticks move, so seconds must keep the time within the day.
  // For seconds = 3 this is 36003 × 10000 = 360,030,000, which fits in four bytes and makes a
  // payload of eight.
  le(p, static_cast<std::uint64_t>(36000 + seconds) * 10000, 4);
  return p;
}

// 129025 latitude 2.9999899 (raw 0x01C9C31B, holding an ESC byte), longitude -6.0.
const Buf kPosition{0x1B, 0xC3, 0xC9, 0x01, 0x00, 0x79, 0x6C, 0xFC};
// 0x01C9C31B is 29,999,899, and the unit is 1e-7 degrees. The value sits just below 3.0 so that
// its low byte is 0x1B, which makes every frame carrying this position exercise the escape
// handling.
constexpr double kLat = 2.9999899;

// An Actisense serial frame for message 0x93, with DLE and ESC escaped as the logger writes them.
std::string serialFrame(std::uint32_t pgn, int source, std::uint32_t millis, const Buf& data, bool spoilChecksum = false) {
  // The second byte is a placeholder for the length, which is known only once the data has been
  // added.
  Buf c{0x93, 0, 2};
  le(c, pgn, 3);
  c.push_back(255);
  c.push_back(static_cast<std::uint8_t>(source));
  le(c, millis, 4);
  c.push_back(static_cast<std::uint8_t>(data.size()));
  c.insert(c.end(), data.begin(), data.end());
  // The length leaves out the message id and the length byte itself. With eight data bytes c holds
  // 13 + 8 = 21 bytes here, so 19 is stored. It must be set before the sum below, which covers it.
  c[1] = static_cast<std::uint8_t>(c.size() - 2);
  unsigned sum = 0;
  for (auto b : c) sum += b;
  // The checksum brings the sum of all bytes to a multiple of 256: a sum of 419 leaves 163, so 93
  // is added. The outer modulo turns 256 into 0 when the sum is already a multiple. Spoiling adds
  // one, which leaves the framing intact and only the sum wrong.
  c.push_back(static_cast<std::uint8_t>((256 - sum % 256) % 256 + (spoilChecksum ? 1 : 0)));
  std::string out = "\x10\x02";
  for (auto b : c) {
    // Escaping comes after the checksum, so the sum covers the plain bytes and the checksum byte
    // is itself escaped if needed. The start and end markers are added outside this loop because
    // their 0x10 must stay single.
    if (b == 0x10 || b == 0x1B) out += static_cast<char>(b);
    out += static_cast<char>(b);
  }
  return out + "\x10\x03";
}

// Wraps content in the logger's own record marks, ESC 0x01 and ESC 0x0A. An ESC inside the content
// is doubled, so a 0x0A in the data cannot be mistaken for the end of the record.
std::string eblRecord(const Buf& content) {
  std::string out = "\x1b\x01";
  for (auto b : content) {
    if (b == 0x1B) out += '\x1b';
    out += static_cast<char>(b);
  }
  return out + "\x1b\x0a";
}

// Counts the rows that hold a value in this column, NaN being the mark for a missing one.
std::size_t present(const LogTable& t, std::string_view col) {
  std::size_t n = 0;
  for (double v : t.num(col)) n += !std::isnan(v);
  return n;
}

}  // namespace

TEST(ActisenseEbl, ReadsLoggerRecordsAndSerialFramesAndSkipsDamage) {
  testutil::TempDir dir;
  // The time record holds zero, so it offers no usable date and the rows below must get theirs
  // from the 126992 messages.
  std::string bytes = eblRecord({3, 0, 0, 0, 0, 0, 0, 0, 0}) + eblRecord({1, 0xE9, 0x03, 0, 0});  // time, version 1001
  // Each round puts time, position and speed at 0, 10 and 20 ms, close enough to share a record,
  // so four rounds are expected to give four rows.
  for (int i = 0; i < 4; ++i) {
    bytes += serialFrame(126992, 5, 1000 * i, systemTime(i));
    bytes += serialFrame(129025, 5, 1000 * i + 10, kPosition);
    // A type-7 CAN frame: speed 10.00 m/s from source 35 (time, source, PGN low 16 bits, flags, data).
    Buf frame{7, 0, 0};
    le(frame, 1000 * i + 20, 2);
    frame.push_back(35);
    // 128259 is 0x1F503, so the mask leaves 0xF503 for the two-byte field.
    le(frame, 128259 & 0xFFFF, 2);
    frame.push_back(1);
    for (auto b : Buf{0, 0xE8, 0x03, 0xFF, 0xFF, 0, 0xFF, 0xFF}) frame.push_back(b);
    bytes += eblRecord(frame);
  }
  // Its stamp lies 480 ms after the last speed frame, too far to merge, so a reader that accepted
  // it would show a fifth row.
  bytes += serialFrame(129025, 5, 3500, kPosition, true);  // damaged: skipped
  // These bytes belong to no frame or record, so the reader has to report them and search for the
  // next start marker.
  bytes += "garbage";
  bytes += serialFrame(0x11, 5, 0, {});  // another message id: reported once
  const auto path = dir.write("log.ebl", bytes);
  auto handle = std::make_shared<DataFileHandle>(path.string());
  ASSERT_EQ(handle->fileType, "binary.ebl");
  ParseContext ctx;
  std::string out;
  const LogTable t = testutil::captureStdout(
      [&] { return actisense::readEBL(handle, &ctx, nmeatest::maxSampleRate(0)); }, &out);
  EXPECT_NE(out.find("Could not parse packet at byte position"), std::string::npos) << out;
  EXPECT_NE(out.find("checksum"), std::string::npos);
  EXPECT_NE(out.find("Expected start marker at byte offset"), std::string::npos);
  // The row count is asserted first because the loop below indexes the columns without further
  // checks.
  ASSERT_EQ(t.rows(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(t.index[i], k2022_01_08_10h + static_cast<Nanos>(i) * kNanosPerSecond);
    EXPECT_NEAR(t.num("Lat")[i], kLat, 1e-12);
    EXPECT_NEAR(t.num("Lon")[i], -6.0, 1e-12);
  }
  // Speed appears only in the type-7 records, so one value is enough to show that this second kind
  // of frame is decoded along with the serial ones.
  EXPECT_GT(present(t, "BoatSpeed"), 0u);
}

// A log without NMEA time is dated by the logger's time records: the first
// frame after each one ties the frames' clock to it, and frames before the
// first count back from it. A clock that was never set dates nothing.
TEST(ActisenseEbl, LogWithoutNmeaTimeIsDatedByItsTimeRecords) {
  const auto timeRecord = [](Nanos utc) {
    Buf c{3};
    // The record counts 100 ns ticks from 1601-01-01, as Windows file times do. The constant is
    // the 11,644,473,600 s from there to 1970, in ticks, so utc = 0 writes the constant itself and
    // not zero.
    le(c, static_cast<std::uint64_t>(utc / 100) + 116'444'736'000'000'000ULL, 8);
    return eblRecord(c);
  };
  const auto position = [](std::uint32_t millis) { return serialFrame(129025, 5, millis, kPosition); };
  testutil::TempDir dir;
  // The order matters: one position comes before the first time record, and the second record
  // jumps ahead by 10 s while the frames' clock moves on by only 1 s.
  const std::string bytes = position(500) + timeRecord(k2022_01_08_10h) + position(1000) + position(2000) +
                            timeRecord(k2022_01_08_10h + 10 * kNanosPerSecond) + position(3000) + position(4000);
  auto handle = std::make_shared<DataFileHandle>(dir.write("clock.ebl", bytes).string());
  std::string out;
  const LogTable t = testutil::captureStdout(
      [&] { return actisense::readEBL(handle, nullptr, nmeatest::maxSampleRate(0)); }, &out);
  EXPECT_NE(out.find("dating records by the log's own time stamps"), std::string::npos) << out;
  // Offsets from the start in milliseconds. The first record ties frame time 1000 to offset 0, so
  // 500 becomes -500 and 2000 becomes 1000. The second ties 3000 to 10000, so 4000 becomes 11000.
  const std::vector<Nanos> seconds{-500, 0, 1000, 10000, 11000};
  ASSERT_EQ(t.rows(), seconds.size());
  for (std::size_t i = 0; i < seconds.size(); ++i) {
    EXPECT_EQ(t.index[i], k2022_01_08_10h + seconds[i] * 1'000'000) << i;
    EXPECT_NEAR(t.num("Lat")[i], kLat, 1e-12);
  }

  // Here the time record says 1970-01-01. With no time message in the log either, nothing is left
  // to date the position, and the reader must throw instead of returning rows with a false date.
  auto unset = std::make_shared<DataFileHandle>(dir.write("unset.ebl", timeRecord(0) + position(1000)).string());
  EXPECT_THROW(testutil::captureStdout([&] { return actisense::readEBL(unset, nullptr, nmeatest::maxSampleRate(0)); }),
               WakeloreError);
}

TEST(ActisenseEbl, OverlongRecordIsCappedAndTheRestRead) {
  testutil::TempDir dir;
  // Without a limit on record length, the open record would take the serial frames after it as its
  // own content. The three rows expected below show that reading resumes before the first of them.
  std::string bytes = "\x1b\x01\x07" + std::string(5000, 'x');  // never closed
  for (int i = 0; i < 3; ++i) {
    bytes += serialFrame(126992, 5, 1000 * i, systemTime(i));
    bytes += serialFrame(129025, 5, 1000 * i + 10, kPosition);
  }
  auto handle = std::make_shared<DataFileHandle>(dir.write("long.ebl", bytes).string());
  std::string out;
  const LogTable t = testutil::captureStdout(
      [&] { return actisense::readEBL(handle, nullptr, nmeatest::maxSampleRate(0)); }, &out);
  EXPECT_NE(out.find("record longer than"), std::string::npos) << out;
  EXPECT_EQ(t.rows(), 3u);
}

namespace {
// Appends one recorder record: a two-byte clock in milliseconds, a four-byte identifier and the
// body. No length is written, so the caller must pass a body of the size that the reader expects
// for that identifier.
void ydvrRecord(std::string& out, std::uint32_t internal, std::uint32_t id, const Buf& body) {
  Buf r;
  le(r, internal, 2);
  le(r, id, 4);
  r.insert(r.end(), body.begin(), body.end());
  out.append(r.begin(), r.end());
}
// Makes the body exactly eight bytes, filling a short one with 0xFF and cutting a long one.
Buf padded(Buf b) {
  b.resize(8, 0xFF);
  return b;
}
}  // namespace

TEST(VoyageRecorder, ClockWrapsAreFoundByTimeGoingBackAndTruncationIsReported) {
  testutil::TempDir dir;
  std::string bytes;
  // This opening record, with all identifier bits set and the version text as its body, precedes
  // the data, and the file is expected to be detected as ydvr4.
  ydvrRecord(bytes, 0, 0xFFFFFFFF, Buf{'Y', 'D', 'V', 'R', ' ', 'v', '0', '4'});
  // Identifiers: priority 3, PF/PS of 126992 (0x1F010) and 129025 (0x1F801), source 5.
  const std::uint32_t timeId = 0x0DF01005, posId = 0x09F80105;
  // The internal clock wraps at 60,000 ms: 59,000 -> 500.
  const std::uint32_t internal[] = {57000, 58000, 59000, 500, 1500};
  // From 59,000 to 500 the recorder's clock advances 1,500 ms once the wrap is undone, while the
  // system time advances 1 s. The rows must follow the system time, so the expected step stays 1 s
  // there too.
  for (int i = 0; i < 5; ++i) {
    ydvrRecord(bytes, internal[i], timeId, padded(systemTime(i)));
    ydvrRecord(bytes, internal[i] + 10, posId, kPosition);
  }
  // The clock reads 0x2710 = 10,000 ms and the identifier is again that of a position, so the
  // reader gets a whole header but not the eight body bytes it calls for. The five earlier rows
  // must survive this.
  bytes += "\x10\x27\x05\x01\xf8\x09\x00";  // a record cut inside its body
  auto handle = std::make_shared<DataFileHandle>(dir.write("00010001.DAT", bytes).string());
  ASSERT_EQ(handle->fileType, "ydvr4");
  std::string out;
  const LogTable t = testutil::captureStdout(
      [&] { return ydvr4::readYDVR(handle, nullptr, nmeatest::maxSampleRate(0)); }, &out);
  EXPECT_NE(out.find("Could not read body, aborting"), std::string::npos) << out;
  ASSERT_EQ(t.rows(), 5u);
  for (std::size_t i = 0; i < 5; ++i)
    EXPECT_EQ(t.index[i], k2022_01_08_10h + static_cast<Nanos>(i) * kNanosPerSecond) << i;
  // No parse context is passed to the reader, so the warning is looked for in the handle's own
  // context, and it must appear there exactly once.
  ASSERT_EQ(handle->context.getWarnings().size(), 1u);
  EXPECT_NE(handle->context.getWarnings()[0].message.find("Voyage Recorder file not terminated cleanly - power lost? "
                                                        "(fileSize="),
            std::string::npos);
}

TEST(RawCanText, DetectionNeedsEveryLineToMatch) {
  testutil::TempDir dir;
  struct Case {
    const char* name;
    std::string content;
    // Null marks content that must not be taken for either raw CAN text format, whatever else it
    // is detected as.
    const char* type;
  };
  // The table of plain numbers is the trap: its lines are comma-separated like canboat raw lines
  // but lack the timestamp. The first case also shows that a leading # line does not spoil a
  // match.
  const std::vector<Case> cases = {
      {"a.raw", "# comment\n2020-08-22T13:52:36.950Z,2,130306,33,255,8,b7,3a,04,28,9e,fa,ff,ff\n"
                "2020-08-22T13:52:36.951Z,2,128259,33,255,8,00,e8,03,ff,ff,00,ff,ff\n", "csv.canboat"},
      {"b.log", "(1436509053.650713) can0 09F8027F#00FC4F06FFFF0000\n(1436509053.660713) can0 09F80115#0102\n",
       "txt.candump"},
      {"c.txt", "0,0,0,0,0,0,0\n6,4.5,5.2,5.9,6.1,6.2,6.3\n8,5.1,5.9,6.5,6.8,7.0,7.1\n12,5.5,6.3,7.0,7.3,7.5,7.6\n",
       nullptr},
      {"d.json", "{\"timestamp\":\"2011-04-25T06:25:03.603Z\",\"prio\":3,\"src\":36,\"dst\":255,\"pgn\":128259,"
                 "\"fields\":{\"Speed Water Referenced\":1.5}}\n", "json.canboat"},
  };
  for (const auto& c : cases) {
    auto h = std::make_shared<DataFileHandle>(dir.write(c.name, c.content).string());
    if (c.type) {
      EXPECT_EQ(h->fileType, c.type) << c.name;
    } else {
      EXPECT_NE(h->fileType, "csv.canboat") << c.name;
      EXPECT_NE(h->fileType, "txt.candump") << c.name;
    }
  }
}

TEST(RawCanText, CanboatRawWithoutTimeMessagesIsDatedByItsStamps) {
  testutil::TempDir dir;
  // The bad second line comes after a good one, so the file is read up to it. It must be reported
  // by its number and skipped, leaving the four frames at seconds 36 to 39.
  std::string text = "2020-08-22T13:52:36.950Z,2,129025,33,255,8,80,c3,c9,01,00,79,6c,fc\nnot a frame\n";
  for (int i = 1; i < 4; ++i)
    text += "2020-08-22T13:52:3" + std::to_string(6 + i) + ".950Z,2,129025,33,255,8,80,c3,c9,01,00,79,6c,fc\n";
  auto h = std::make_shared<DataFileHandle>(dir.write("x.raw", text).string());
  std::string out;
  const auto tables = testutil::captureStdout(
      [&] { return canboat::readRawHandles({h}, nullptr, nmeatest::maxSampleRate(0)); }, &out);
  EXPECT_NE(out.find("line 2: not a canboat raw line"), std::string::npos) << out;
  ASSERT_EQ(tables.size(), 1u);
  ASSERT_EQ(tables[0].rows(), 4u);
  // The stamp is 1598104356 s plus 950 ms, scaled to nanoseconds in integers so that the
  // comparison is exact.
  EXPECT_EQ(tables[0].index[0], (Nanos{1598104356} * 1000 + 950) * 1'000'000);
  EXPECT_NEAR(tables[0].num("Lat")[0], 3.0, 1e-12);
}

// The gateway stamps times of day only: without a time message the date
// must be given, and a log running past midnight keeps going forward.
TEST(GatewayRaw, LogWithoutTimeMessagesNeedsTheDate) {
  testutil::TempDir dir;
  // Identifier 09F50323 splits into priority 2, PGN 0x1F503 and source 0x23.
  const std::string speed = " R 09F50323 FF E8 03 FF FF 00 FF FF\r\n";  // 128259 from source 0x23: 10.00 m/s
  // The lines are 400 ms apart, beyond the merging window, so each gets its own row, and the last
  // one falls after midnight.
  const auto path = dir.write("gw.txt", "23:59:59.100" + speed + "23:59:59.500" + speed + "23:59:59.900" + speed +
                                            "00:00:00.300" + speed);
  const auto output = dir / "out.csv";
  const auto undated = testutil::runCli({"convert", "-o", output.string(), path.string()});
  EXPECT_EQ(undated.status, 1);
  EXPECT_NE((undated.out + undated.err).find("gw.txt holds times of day but no valid date); give the date with --inputDate"),
            std::string::npos)
      << undated.out << undated.err;
  // A run that fails for want of a date must leave no output file. The next run writes to the same
  // path, so this check has to come before it.
  EXPECT_FALSE(std::filesystem::exists(output));

  const auto dated = testutil::runCli({"convert", "--inputDate", "2021-05-01", "-o", output.string(), path.string()});
  ASSERT_EQ(dated.status, 0) << dated.out << dated.err;
  const std::string csv = testutil::readFile(output);
  // The given date applies to the first line. The step from 23:59:59.900 back to 00:00:00.300 is
  // read as a new day, so the last row is dated 2 May.
  EXPECT_EQ(testutil::csvColumn(csv, "ISODateTimeUTC"),
            (std::vector<std::string>{"2021-05-01T23:59:59.100000Z", "2021-05-01T23:59:59.500000Z",
                                      "2021-05-01T23:59:59.900000Z", "2021-05-02T00:00:00.300000Z"}));
  // 10.00 m/s × 1.94384 is 19.438 knots at the three decimals written.
  EXPECT_EQ(testutil::csvColumn(csv, "BoatSpeed"), (std::vector<std::string>(4, "19.438")));
}

TEST(CanboatJson, AnalyzerLinesWithTimestampAndFields) {
  testutil::TempDir dir;
  std::string text;
  for (int i = 0; i < 3; ++i)
    text += "{\"timestamp\":\"2011-04-25T06:25:0" + std::to_string(i) +
            ".000Z\",\"prio\":3,\"src\":36,\"dst\":255,\"pgn\":129029,\"fields\":{\"Date\":\"2011.04.25\",\"Time\":\"06:25:0" +
            std::to_string(i) + ".0000\",\"Latitude\":52.5,\"Longitude\":5.25}}\n"
            "{\"timestamp\":\"2011-04-25T06:25:0" + std::to_string(i) +
            ".100Z\",\"src\":36,\"pgn\":130306,\"fields\":{\"Wind Speed\":2.0,\"Wind Angle\":1.0,\"Reference\":\"Apparent\"}}\n";
  text += "{broken\n";
  auto h = std::make_shared<DataFileHandle>(dir.write("x.json", text).string());
  ASSERT_EQ(h->fileType, "json.canboat");
  std::string out;
  const auto tables = testutil::captureStdout(
      [&] { return canboat::readJsonHandles({h}, nullptr, nmeatest::maxSampleRate(0)); }, &out);
  EXPECT_NE(out.find("could not read canboat JSON line"), std::string::npos) << out;
  // Six messages give three rows: the wind message, stamped 100 ms after the position, is expected
  // in the row of the same second, and the broken line adds nothing.
  ASSERT_EQ(tables[0].rows(), 3u);
  EXPECT_EQ(tables[0].index[1], Nanos{1303712701} * kNanosPerSecond);  // 2011-04-25T06:25:01Z
  EXPECT_NEAR(tables[0].num("Lat")[1], 52.5, 1e-12);
  // The JSON fields are in SI units, so 2.0 m/s must come out in knots and the angle of 1.0 rad in
  // degrees.
  EXPECT_NEAR(tables[0].num("AWS")[1], 2.0 * 1.9438444924406046, 1e-9);
  EXPECT_NEAR(tables[0].num("AWA")[1], 57.29577951308232, 1e-9);
}

TEST(ActisenseCsv, FieldsSplitAtTheFirstNineCommasOutsideQuotes) {
  struct Case {
    const char* line;
    std::size_t maxSplits;
    std::vector<std::string> fields;
  };
  // A message list has ten columns with the data bytes last, so nine splits keep their commas
  // together. The fourth case shows this on a small scale: after two splits the rest stays one
  // field, and its quotes go but its commas stay. An empty line still gives one empty field.
  const Case cases[] = {
      {"1,2,3", 9, {"1", "2", "3"}},
      {R"(a,"b,c",d)", 9, {"a", "b,c", "d"}},
      {R"("x\"y",z)", 9, {"x\"y", "z"}},
      {R"(a,b,"1,2",3)", 2, {"a", "b", "1,2,3"}},
      {"", 9, {""}},
  };
  for (const auto& c : cases) EXPECT_EQ(actisense::parseFields(c.line, c.maxSplits), c.fields) << c.line;
}

namespace {
// Writes bytes as decimal numbers joined by commas, so {0, 0xE8, 3} becomes 0,232,3. The caller
// must quote the result, since its commas are also the column separator.
std::string decimalBytes(const Buf& data) {
  std::string out;
  for (auto b : data) out += (out.empty() ? "" : ",") + std::to_string(b);
  return out;
}
}  // namespace

// The three delimited exports of NMEA 2000 traffic, each through the program.
TEST(N2kDelimitedExports, MessageListAndDecodedValuesConvert) {
  testutil::TempDir dir;
  // The rows written below show 10:00:0i.500, but the dates expected are whole seconds: they must
  // come from the 126992 payload and not from the Time column.
  std::string messages = "Line,Time,Rx/Tx,PGN,Name,Src,Dest,Priority,Size,Data\r\n";
  const Buf speed{0, 0xE8, 0x03, 0xFF, 0xFF, 0, 0xFF, 0xFF};  // 10.00 m/s through the water
  int line = 1;
  for (int i = 0; i < 4; ++i)
    for (const auto& [pgn, source, data] : {std::tuple{126992, 5, systemTime(i)}, std::tuple{129025, 5, kPosition},
                                             std::tuple{128259, 35, speed}})
      messages += std::to_string(line++) + ",10:00:0" + std::to_string(i) + ".500,Rx," + std::to_string(pgn) +
                  ",\"Name, with comma\"," + std::to_string(source) + ",255,2,8,\"" + decimalBytes(data) + "\"\r\n";
  // The value 300 does not fit in a byte, so the whole message must be skipped with a notice and
  // not cut down to 44.
  messages += "13,10:00:03.900,Rx,129025,Position,5,255,2,8,\"1,2,300\"\r\n";
  dir.write("msgs.csv", messages);
  // Two columns share one name, so the second must come out as BoatSpeed_1. The row without a
  // readable time is dropped, and a column with no known meaning keeps its own name.
  dir.write("maretron.csv",
            "DATE/TIME(UTC),Lat. , Long.,Speed (knots),Speed (knots),Roll (Degrees),Memory Used (GBytes)\n"
            "2022-01-08 10:00:00,50.5,-1.25,6.1,6.2,-10,0.5\n"
            "not a time,50.6,-1.26,6.3,6.4,-11,0.5\n"
            "2022-01-08 10:00:02,50.7,-1.27,6.5,6.6,-12,0.5\n");
  // The wind speed statistics beside the plain AWS column must not reach the output, and the
  // differing values show which column was used: AWS is 10.5 where the average is 10.
  dir.write("yd.csv",
            "Time,Latitude,Longitude,STW,AWS(max),AWS(min),AWS(avg),AWS(med),AWS,Pitch,Roll,ROT(d/m)\n"
            "2022-01-08 10:00:00,50.5,-1.25,5.5,12,8,10,10,10.5,1.5,-10,3\n"
            "2022-01-08 10:00:01,50.5001,-1.2501,5.6,12,8,10,10,11.5,1.6,-11,4\n");
  struct Case {
    const char* file;
    const char* type;
    std::vector<std::pair<const char*, std::vector<std::string>>> columns;
    std::vector<const char*> absent;
    // Text the program must print for this file, or null when none is checked.
    const char* said = nullptr;
  };
  const Case cases[] = {
      {"msgs.csv", "csv.actisense",
       {{"ISODateTimeUTC", {"2022-01-08T10:00:00.000000Z", "2022-01-08T10:00:01.000000Z", "2022-01-08T10:00:02.000000Z",
                            "2022-01-08T10:00:03.000000Z"}},
        {"Lat", {"2.9999899", "2.9999899", "2.9999899", "2.9999899"}},
        {"BoatSpeed", {"19.438", "19.438", "19.438", "19.438"}}},
       {},
       "skipping: data byte 300 out of range"},
      {"maretron.csv", "csv.maretron",
       {{"ISODateTimeUTC", {"2022-01-08T10:00:00.000000Z", "2022-01-08T10:00:02.000000Z"}},
        {"Lat", {"50.5", "50.7"}},
        {"Lon", {"-1.25", "-1.27"}},
        {"BoatSpeed", {"6.1", "6.5"}},
        {"BoatSpeed_1", {"6.2", "6.6"}},
        {"Heel", {"-10", "-12"}},
        {"Memory Used (GBytes)", {"0.5", "0.5"}}},
       {}},
      {"yd.csv", "csv.ydvr",
       {{"ISODateTimeUTC", {"2022-01-08T10:00:00.000000Z", "2022-01-08T10:00:01.000000Z"}},
        {"Lat", {"50.5", "50.5001"}},
        {"BoatSpeed", {"5.5", "5.6"}},
        {"AWS", {"10.5", "11.5"}},
        {"Trim", {"1.5", "1.6"}},
        {"Heel", {"-10", "-11"}},
        {"ROT", {"3", "4"}}},
       {"AWS(max)", "AWS(min)", "AWS(avg)", "AWS(med)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto output = dir / (std::string(c.file) + ".out.csv");
    const auto r = testutil::runCli({"convert", "-o", output.string(), (dir / c.file).string()});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(std::string(c.type) + ": " + c.file), std::string::npos) << r.out;
    // The guard is needed because searching a string for a null pointer is undefined.
    if (c.said) {
      EXPECT_NE(r.out.find(c.said), std::string::npos) << r.out;
    }
    const std::string csv = testutil::readFile(output);
    for (const auto& [name, values] : c.columns) EXPECT_EQ(testutil::csvColumn(csv, name), values) << name;
    const std::string header = csv.substr(0, csv.find('\n'));
    // A plain substring search is enough here, since the parentheses in these names keep them from
    // matching the AWS column that stays.
    for (const char* name : c.absent) EXPECT_EQ(header.find(name), std::string::npos) << name;
  }
}

TEST(N2kSamples, EverySampleLogConvertsOrSaysWhyNot) {
  WAKELORE_REQUIRE_SAMPLES();
  struct Sample {
    const char* file;
    // An empty list goes with an error text; otherwise these columns must be present, though
    // others may be as well.
    std::vector<const char*> columns;  // empty: the error below
    const char* error = nullptr;
  };
  const std::vector<Sample> samples = {
      {"n2k_ydvr/canboatjs_00090013.DAT", {"Lat", "Lon", "AWA", "AWS", "TWS", "BoatSpeed", "Heading_Mag", "COG", "SOG"}},
      {"n2k_ydwg_raw/canboat_merrimac-ydwg-2020.raw", {"Lat", "Lon", "AWA", "AWS", "BoatSpeed", "Heading_Mag"}},
      {"n2k_canboat_raw/canboat_susteranna2020.raw", {"Lat", "Lon", "AWA", "AWS", "BoatSpeed", "Heading_Mag", "SOG"}},
      {"n2k_canboat_raw/canboat_bandg_tritonedge.raw", {"AWA", "AWS", "BoatSpeed"}},
      {"n2k_canboat_raw/canboat_mixed-format.in", {"Lat", "Lon", "Heel", "Trim"}},
      {"n2k_canboat_raw/canboat_sample-single.raw.txt", {"Lat", "Lon"}},
      {"n2k_canboat_json/canboat_pgn-test-json.out", {"Lat", "Lon"}},
      // Route and waypoint data only, dated by the logger's time records.
      {"n2k_actisense_ebl/canboat_actisense1.ebl", {"BRG", "DTW", "MkLat", "MkLon", "VMC"}},
      {"n2k_ydwg_raw/canboat_sample-YDWG02.txt", {}, "holds times of day but no valid date"},
      // Product information frames only.
      {"n2k_canboat_raw/canboat_sample-fast.raw.txt", {}, "No valid messages found in NMEA 2000 data"},
  };
  testutil::TempDir dir;
  for (const auto& s : samples) {
    SCOPED_TRACE(s.file);
    const auto output = dir / "out.csv";
    const auto r = testutil::runCli({"convert", "-o", output.string(), (testutil::samplesDir() / s.file).string()});
    if (s.error) {
      EXPECT_EQ(r.status, 1);
      EXPECT_NE((r.out + r.err).find(s.error), std::string::npos) << r.out << r.err;
      // A sample that is meant to fail has no output to read, so the header checks are passed
      // over.
      continue;
    }
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string csv = testutil::readFile(output);
    const std::string header = csv.substr(0, csv.find('\n'));
    // The commas put around both header and name make this a whole-name match, first and last
    // columns included, so Lat is not found inside MkLat.
    for (const char* c : s.columns) EXPECT_NE(("," + header + ",").find(std::string(",") + c + ","), std::string::npos) << c;
    // If the first line break is also the last character, there is only a header. An empty file
    // fails as well, because both sides then equal npos.
    EXPECT_NE(csv.find('\n'), csv.size() - 1);  // at least one row
  }
}
