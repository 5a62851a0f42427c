/*
 * Checks how a data file's type is told from its first bytes, and how a text table's separator,
 * decimal sign, skipped lines and time columns are found. Small builders assemble binary headers
 * by hand, text headers come from fixture files, and the tests compare the returned type string
 * with the expected one. Headers that resemble several types are covered too, since there the
 * order of the detector's own tests decides. The last test opens real sample files through
 * handles, which carry the detected type.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <string>

#include "proto/vtk_protocol.pb.h"
#include "gzip_bytes.h"
#include "testutil.h"
#include "wakelore/core/errors.h"
#include "wakelore/input/detect.h"
#include "wakelore/input/handles.h"
#include "wakelore/input/sniff.h"

namespace fs = std::filesystem;
using namespace wakelore;
using testutil::gzipBytes;

namespace {

// Lets a header be written as a mix of numbers and characters. Each int is cut to one byte, and
// zeros are kept because the string grows by push_back, not from a C string.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s.push_back(static_cast<char>(x));
  return s;
}

// A frame is a two-byte length, low byte first, followed by the serialized record: a body of 300
// bytes would get the prefix 0x2c 0x01. Bodies must stay below 65536 bytes for the length to fit.
std::string frame(const vtk::Record& r) {
  std::string body = r.SerializeAsString();
  return bytes({static_cast<int>(body.size() & 0xff), static_cast<int>(body.size() >> 8)}) + body;
}

// A negative model id leaves out the hardware frame, so the stream opens straight with track
// points. Model 0 still writes the frame, which is how a test below gets one that is rejected.
std::string velocitekStream(int modelId, int trackpoints) {
  std::string out;
  if (modelId >= 0) {
    vtk::Record hw;
    hw.mutable_hardware_description()->set_model_id(modelId);
    hw.mutable_hardware_description()->set_serial_number(1234);
    out += frame(hw);
  }
  for (int i = 0; i < trackpoints; ++i) {
    vtk::Record tp;
    auto* p = tp.mutable_trackpoint();
    p->set_seconds(1600000000 + i);
    p->set_latitudee7(378000000);
    p->set_longitudee7(-1224000000);
    p->set_q1e3(1000);
    out += frame(tp);
  }
  return out;
}

std::string fixture(const std::string& type) { return testutil::readFile(fs::path(WAKELORE_TEST_DATA) / "detect" / (type + ".txt")); }

// Every type the detector can return, in the order of its tests.
const std::vector<std::string> kAllTypes = {
    "empty", "unknown.ff", "unknown.00", "csv.maximet", "gz", "zip.xlsx", "unknown.numbers", "unknown.quorlplayer",
    "unknown.quorlplayer2", "zip", "ydvr4", "hdf5", "binary.msoffice", "fit", "velocitek2020", "vakaros",
    "unknown.vakaros.prerelease", "sqlite", "binary.georacing", "binary.virtualeye", "binary.ebl",
    "unknown.expedition.mdb", "unknown.binary", "xml.gpx", "xml.kml", "xml.vcc", "xml.events.knd", "xml.tcx",
    "xml.sailgp.course", "xml.bravo.events", "unknown.xml", "txt.nmea", "unknown.txt.adrena.erz10",
    "txt.nmea.igtimi", "txt.nmea.skserver", "txt.nmea.sailgrib", "txt.ydwg", "csv.bravo.jjl.startfeatures",
    "csv.bravo.jjl", "txt.nke", "txt.polars.expedition", "txt.polars.deckman.perfpol", "txt.events.deckman.start",
    "json.quorl.single", "json.quorl.array", "json.quorl.raceinfo", "unknown.json.quorl.player2", "json.quorl.polar",
    "json.boatnotes", "jsonl", "json.georacing", "json.canboat", "unknown.json", "csv.expedition", "csv.generic",
    "csv.polars", "csv.rc44", "csv.virtualeye", "csv.astrayacht", "csv.deckman", "csv.f50", "csv.f50.v2",
    "csv.f50.v4", "csv.bravo.psql", "csv.adrena.fr", "csv.adrena.en", "csv.polars.bg", "csv.sled", "csv.vspars",
    "csv.am", "csv.ydvr", "csv.trusail", "csv.sensorlog", "unknown.csv.sensorlog.noheader", "csv.anemomind",
    "csv.sailmon.app", "csv.sailmon.max", "csv.sailmon.proc", "csv.sailmon", "csv.events.sailmon", "csv.faro",
    "csv.actisense", "unknown.csv.actisense.decoded", "csv.influxdb", "csv.calypso", "csv.helmsmart",
    "csv.events.expedition-txt", "csv.racegeek", "csv.polars.sailgrib", "csv.maretron", "csv.easywind.wind",
    "csv.easywind.wind-paris", "csv.easywind.current", "csv.openwind", "csv.pixel", "csv.polars.orc",
    "csv.polars.adrena", "csv.marks.adrena", "csv.marks.expedition.headers", "csv.marks.expedition",
    "csv.marksetbot", "csv.raceguide", "csv.ac40sim", "csv.noheader", "unknown.csv", "unknown"};

// Headers of the binary types (text types have a file each under tests/data/detect).
std::map<std::string, std::string> binaryHeaders() {
  // The entry name is appended right after these ten bytes, whereas a real local file header has
  // 30 bytes before it. These strings also lack a central directory, so they serve for detection
  // but cannot be opened as archives.
  std::string zipStart = bytes({'P', 'K', 3, 4, 20, 0, 0, 0, 8, 0});
  // Zeros are added through bytes() or a counted string, since a plain C string would end at the
  // first one. The fit header adds up to the 14 bytes that its first byte announces: 8, then 4 for
  // .FIT, then 2.
  return {
      {"empty", ""},
      {"unknown.ff", std::string(4096, '\xff')},
      {"unknown.00", std::string(1, '\0')},
      {"csv.maximet", "\x02MAXIMET GMX500 startup\x03\r\n<END OF STARTUP MESSAGE>\r\nQ,270,005.2\r\n"},
      {"gz", bytes({0x1f, 0x8b}) + "this is not deflate data"},
      {"zip.xlsx", zipStart + "[Content_Types].xml"},
      {"unknown.numbers", zipStart + "Index/Document.iwa"},
      {"unknown.quorlplayer", zipStart + "content.json"},
      {"unknown.quorlplayer2", zipStart + "race.sail2"},
      {"zip", zipStart + "logs/day1.csv"},
      {"ydvr4", bytes({0, 1, 2}) + "YDVR v04" + bytes({0, 0})},
      {"hdf5", std::string("\x89HDF\r\n\x1a\n") + std::string(8, '\0')},
      {"binary.msoffice", bytes({0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1, 0, 0})},
      {"fit", bytes({14, 0x10, 0x5d, 0x08, 0, 0, 0, 0}) + ".FIT" + bytes({0, 0})},
      {"velocitek2020", velocitekStream(4, 2)},
      {"vakaros", bytes({0xff, 0x05, 0x01, 0x00, 0x10})},
      {"unknown.vakaros.prerelease", bytes({0xff, 0x06, 0x01, 0x00})},
      {"sqlite", std::string("SQLite format 3", 15) + std::string(5, '\0')},
      {"binary.georacing", bytes({0x02, 0x00, 0x05, 0x02, 0x58, 0, 0, 0, 60})},
      {"binary.virtualeye", bytes({0x10, 0x01, 0x10, 0x10, 0x05, 0x10, 0x03, 0x10, 0x01})},
      {"binary.ebl", bytes({0x1b, 0x01, 0x03, 0x00, 0x05})},
      {"unknown.expedition.mdb", bytes({0, 1, 0, 0}) + "Standard Jet DB" + bytes({0})},
      {"unknown.binary", bytes({0x02, 0x00, 0x05, 0x00, 0x01})},
  };
}

// The header comes from the binary map when the type is listed there and from a fixture file named
// after the type otherwise, so a new list entry needs one or the other.
TEST(DetectTest, EveryTypeHasAFixtureThatDetectsAsIt) {
  auto binaries = binaryHeaders();
  for (const auto& type : kAllTypes) {
    std::string header = binaries.count(type) ? binaries.at(type) : fixture(type);
    EXPECT_EQ(detectFileHeaderType(header), type) << "fixture for " << type;
  }
  // A set drops repeats, so equal sizes prove that no type is listed twice.
  EXPECT_EQ(std::set<std::string>(kAllTypes.begin(), kAllTypes.end()).size(), kAllTypes.size());
}

// Each gzip layer puts one more gz. in front of the type found inside, so a doubly packed log
// starts with gz.gz.
TEST(DetectTest, GzipContentIsDetectedBehindThePrefix) {
  EXPECT_EQ(detectFileHeaderType(gzipBytes(fixture("xml.gpx"))), "gz.xml.gpx");
  EXPECT_EQ(detectFileHeaderType(gzipBytes(fixture("txt.nmea"))), "gz.txt.nmea");
  EXPECT_EQ(detectFileHeaderType(gzipBytes(gzipBytes(fixture("csv.expedition")))), "gz.gz.csv.expedition");
  // A damaged stream and a stream cut before enough bytes are unpacked both give "gz".
  std::string gz = gzipBytes(fixture("xml.kml"));
  std::string damaged = gz;
  // Without optional fields a gzip header takes ten bytes, so byte 12 lies in the deflate data:
  // the stream still looks like gzip but no longer unpacks. XOR with a nonzero value is sure to
  // change the byte.
  damaged[12] = static_cast<char>(damaged[12] ^ 0x5a);
  EXPECT_EQ(detectFileHeaderType(damaged), "gz");
  EXPECT_EQ(detectFileHeaderType(gz.substr(0, gz.size() / 2)), "gz");
  // At most 4096 decompressed bytes are looked at: a long log cut at 4096 compressed bytes still detects.
  std::string longLog = "Boat,Utc,BSP\n";
  for (int i = 0; i < 20000; ++i) longLog += "0,44000." + std::to_string(10000 + i) + ",6.1\n";
  std::string big = gzipBytes(longLog);
  // The cut proves something only if the packed log is longer than the limit; otherwise substr
  // would return the whole stream. The changing number in the rows keeps them from packing too
  // small.
  ASSERT_GT(big.size(), kDetectBytes);
  EXPECT_EQ(detectFileHeaderType(big.substr(0, kDetectBytes)), "gz.csv.expedition");
}

TEST(DetectTest, GzipNestingIsBounded) {
  std::string data = "$GPRMC,1*00\n";
  for (int i = 0; i < 20; ++i) data = gzipBytes(data);
  std::string type = detectFileHeaderType(data);
  // The type must end in gz itself, as unpacking stops before the NMEA text is reached. A result
  // shorter than three characters, such as a bare gz, would make the start position wrap round and
  // substr throw.
  EXPECT_EQ(type.substr(type.size() - 3), ".gz");
  // Unpacking all 20 layers would give 68 characters. Fewer than 40 means at most 13 levels: 13
  // make 38 characters with their dots, 14 would make 41.
  EXPECT_LT(type.size(), 40u);
}

TEST(DetectTest, OrderDecidesBetweenOverlappingTests) {
  struct Case {
    std::string header, type;
  };
  // These headers sit where tests overlap or just miss. The second one mentions kml inside an XML
  // comment and must still be xml.gpx. The two epoch tables are csv.generic with 1600000000
  // (seconds) as well as 1600000000000 (milliseconds), although the column is only called y.
  const std::vector<Case> cases = {
      {std::string(4096, '\xff'), "unknown.ff"},
      {"<?xml version=\"1.0\"?><gpx><!-- not a <kml file --></gpx>", "xml.gpx"},
      {"NMEA Data logger v1\n12:00 speed 5\n", "txt.nmea"},
      {"Logger\nTrace V1.2\n", "txt.nmea"},
      // AIS traffic ("!" sentences with valid checksums) ahead of the first "$" sentence.
      {"!AIVDM,1,1,,A,13aEOK?P00PD2wVMdLDRhgvL289?,0*26\n!AIVDM,1,1,,B,15MgK45P3@G?fl0E`JbR0OwT0@MS,0*4D\n",
       "txt.nmea"},
      // Line ends decide the gateway log test: with LF only the fourth character from the end is not a blank.
      {"17:33:21.107 R 19F51323 01 02 03 04 05\n17:33:21.108 R 19F51323 01 02 03 04 05\n"
       "17:33:21.109 R 19F51323 01 02 03 04 05\n17:33:21.110 R 19F51323 01 02 03 04 05\n",
       "unknown.csv"},
      // Dashed first line without "jjlDATE" in line 4 is still a Bravo log.
      {"#" + std::string(60, '-') + "\n#\n#\nDATE\tTIME\tLat\n", "csv.bravo.jjl"},
      {"Polar\tTwaUp\tBspUp\tTwa1\n6\t40\t5\t40\n", "txt.polars.expedition"},
      {"{\"t\": 1, \"values\": 2}\n{\"t\": 2}\n", "json.quorl.single"},
      {"UTC,Lat,Lon,BSP,HDG\n44000.5,37.8,-122.4,5.2,180\n", "csv.expedition"},
      {"GPSTime,Lat,Lon,Bsp,Hdg\n44000.5,37.8,-122.4,5.2,180\n", "csv.expedition"},
      {"!Boat,Utc,BSP\n!v11.15.0\n0,44000.5,5\n", "csv.expedition"},
      {"UTC,BSP,Leeway\n44000.5,5.2,1\n44000.6,5.3,2\n", "csv.expedition"},
      {"Utc,Lat,Lon,HDG\n1,2,3,4\n", "csv.expedition"},
      {"x,y,z\nt,1600000000,2\nu,1600000001,3\n", "csv.generic"},
      {"x,y,z\nt,1600000000000,2\nu,1600000001000,3\n", "csv.generic"},
      {"a,Date,b,Time\n1,x,2,y\n", "csv.generic"},
      // A 60 kn column is no Adrena polar, but routing programs write such tables.
      {"TWA\t6\t8\t10\t60\n40\t4.1\t4.9\t5.5\t5.9\n60\t5.1\t5.9\t6.4\t6.8\n", "txt.polars.matrix"},
      {"Mark,Comment,Latitude\nA,b,c\n", "unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(detectFileHeaderType(c.header), c.type) << c.header;
}

TEST(DetectTest, DelimitedTextErrorsGiveUnknownWithAMessage) {
  testing::internal::CaptureStdout();
  std::string type = detectFileHeaderType(fixture("unknown"));
  std::fflush(stdout);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(type, "unknown");
  EXPECT_NE(out.find("Could not parse CSV the first column 'UTC' is not numeric\n"), std::string::npos) << out;
}

// Without a hardware frame the number of track points decides: six are accepted, five are not.
// With model 4 in front, as in the header map above, two points are enough.
TEST(DetectTest, VelocitekRecordStream) {
  EXPECT_TRUE(isVelocitek2020Format(velocitekStream(-1, 6)));
  EXPECT_FALSE(isVelocitek2020Format(velocitekStream(-1, 5)));
  // A hardware description with model 0 rejects whatever follows.
  EXPECT_FALSE(isVelocitek2020Format(velocitekStream(0, 10)));
  // A zero-length frame ends the stream: the track points behind it do not count.
  std::string s = velocitekStream(-1, 3) + std::string(2, '\0') + velocitekStream(-1, 6);
  EXPECT_FALSE(isVelocitek2020Format(s));
  // A record cut short ends the stream too.
  std::string cut = velocitekStream(-1, 6);
  // The three extra bytes are the sixth frame's length and one byte of its body. If the broken
  // frame counted, the total would be six and the stream would pass.
  EXPECT_FALSE(isVelocitek2020Format(velocitekStream(-1, 5) + cut.substr(0, 3)));
}

TEST(DetectTest, BinaryRecognisersEdges) {
  EXPECT_EQ(vakarosHeaderKind(bytes({0xff})), VakarosHeader::None);
  EXPECT_EQ(vakarosHeaderKind(bytes({0xff, 0x02})), VakarosHeader::None);
  // The end marker may not be the header's last byte pair.
  EXPECT_FALSE(isVirtualEyeHeader(bytes({0x10, 0x01, 0x02, 0x10, 0x03})));
  EXPECT_TRUE(isVirtualEyeHeader(bytes({0x10, 0x01, 0x02, 0x10, 0x03, 0x00})));
  // An escaped DLE is not an end marker.
  EXPECT_FALSE(isVirtualEyeHeader(bytes({0x10, 0x01, 0x10, 0x10, 0x03, 0x00})));
  EXPECT_EQ(detectFileHeaderType(bytes({0x02, 0x00, 0x05, 0x00, 0x01})), "unknown.binary");
  EXPECT_EQ(detectFileHeaderType(bytes({0x02, 0x00, 0x50, 0x00, 0x01, 0, 0, 0, 0})), "unknown.binary");
  EXPECT_TRUE(isBinaryString(bytes({'a', 11})));
  // One byte such as 11 among letters is enough to make a string binary, while these control
  // characters may occur in text, and so may bytes from 128 up. Where char is signed, 128 and 255
  // arrive as negative values, so the test has to look at them as unsigned.
  EXPECT_FALSE(isBinaryString(bytes({'a', 7, 8, 9, 10, 12, 13, 27, 128, 255})));
  EXPECT_TRUE(isBinaryString(bytes({127})));
}

TEST(DetectTest, Latin1HeadersAndCutUtf8) {
  // Latin-1 bytes are text; a multi-byte character cut at the end makes the header Latin-1.
  EXPECT_EQ(detectFileHeaderType("Date TU;Heure TU;Speedo;Cap\xe9\n01/06;12:00;5,2;1\n"), "csv.adrena.fr");
  // 0xc3 opens a two-byte UTF-8 sequence and nothing follows it, as happens when the size limit
  // falls inside a character. The sentence before it must still decide the type.
  EXPECT_EQ(detectFileHeaderType("$GPRMC,1,2*6A\n\xc3"), "txt.nmea");
}

TEST(DetectTest, ReadsAtMost4096BytesFromAStream) {
  std::string data = fixture("csv.generic") + std::string(10000, 'x');
  auto stream = makeMemoryStream(data);
  EXPECT_EQ(detectFileTypeFromHandle(*stream), detectFileHeaderType(data.substr(0, kDetectBytes)));
  // Detection takes kDetectBytes off the stream and does not rewind it. A caller that wants the
  // content afterwards needs a new stream, or it loses the beginning.
  EXPECT_EQ(stream->readAll().size(), data.size() - kDetectBytes);
}

TEST(DetectTest, PathDetection) {
  testutil::TempDir dir;
  EXPECT_EQ(detectFileTypeFromPath(dir.write("e.csv", "").string()), "empty");
  EXPECT_EQ(detectFileTypeFromPath(dir.write("a.gpx", fixture("xml.gpx")).string()), "xml.gpx");
  try {
    detectFileTypeFromPath((dir / "missing.csv").string());
    FAIL() << "expected an error";
  } catch (const WakeloreError& e) {
    EXPECT_NE(std::string(e.what()).find("missing.csv: No such file or directory"), std::string::npos) << e.what();
  }
  try {
    // The device exists, so the refusal has to come from the kind of file and not from a missing
    // path.
    detectFileTypeFromPath("/dev/null");
    FAIL() << "expected an error";
  } catch (const WakeloreError& e) {
    EXPECT_EQ(std::string(e.what()), "/dev/null: not a regular file");
  }
}

TEST(SniffTest, SeparatorDecimalAndSkip) {
  std::vector<std::string_view> semi = {"a;b;c\n", "1,5;2,5;3\n"};
  EXPECT_EQ(detectCsvSep(semi), ';');
  EXPECT_EQ(detectCsvDecimal(semi, ';'), ',');
  // With the semicolon as separator, the comma in 1,5 is free to be the decimal sign. Once the
  // comma separates fields it cannot be that too, so the same lines give a point.
  EXPECT_EQ(detectCsvDecimal(semi, ','), '.');
  std::vector<std::string_view> tie = {"a,b;c\n"};
  // One comma against one semicolon is a tie, which goes to the semicolon; that is also the answer
  // when no separator occurs.
  EXPECT_EQ(detectCsvSep(tie), ';');
  EXPECT_EQ(detectCsvSep(std::string_view("no separators")), ';');
  EXPECT_EQ(detectCsvSep(std::string_view("a\tb\tc,d")), '\t');
  std::vector<std::string_view> preamble = {"Logger 2.1\n", "\n", "a,b,c,d\n", "1,2,3,4\n", "5,6,7,8\n"};
  // The common count is four fields. The first line and the blank one have at most one, more than
  // two away from four, so both are skipped and the header becomes the first line.
  EXPECT_EQ(detectCsvSkipLines(preamble, ','), 2u);
  // Lines within two fields of the common count are not skipped.
  std::vector<std::string_view> ragged = {"a,b\n", "1,2,3,4\n", "1,2,3,4\n"};
  // The header has two fields against four below it, a gap of exactly two, so it stays.
  EXPECT_EQ(detectCsvSkipLines(ragged, ','), 0u);
}

TEST(SniffTest, FormatFromStream) {
  // The data rows hold four semicolons and three commas, so the semicolon wins narrowly and the
  // commas are left as decimal signs. The comment line and the blank line make up the two skipped
  // lines.
  auto s = makeMemoryStream("# exported\n\nTime;Speed;Angle;Heel;Trim\n12:00;5,2;35;1,5;2,5\n12:01;5,3;36;1,5;2,5\n");
  CsvFormat f = detectCsvFormat(*s);
  EXPECT_EQ(f.sep, ';');
  EXPECT_EQ(f.decimal, ',');
  EXPECT_EQ(f.skipLines, 2u);
  EXPECT_EQ(f.encoding, "utf8");
  auto latin = makeMemoryStream("Zeit,Geschwindigkeit\xe4\n1,2\n");
  EXPECT_EQ(detectCsvFormat(*latin).encoding, "latin1");
  auto none = makeMemoryStream("");
  // An empty stream is an error here, unlike in type detection, where no bytes give the type
  // empty.
  EXPECT_THROW(detectCsvFormat(*none), WakeloreError);
}

TEST(SniffTest, TimeColumns) {
  // The index takes its length from the first column, so the columns of a table must be equally
  // long. The size is read before cols is moved from, as the vector may be empty afterwards.
  auto table = [](std::vector<Column> cols) {
    LogTable t;
    t.index.resize(cols.empty() ? 0 : cols.front().size());
    t.columns = std::move(cols);
    return t;
  };
  using V = NumericData;
  using T = TextData;
  struct Case {
    LogTable t;
    std::optional<std::string> format;
    std::vector<std::string> columns;
  };
  // The cases rank the candidates. The name SecondsSince1970 wins over an earlier column whose
  // values look like epoch seconds, even with the tiny values 1 and 2. Missing values are passed
  // over: 1.5e9 followed by NaN still gives seconds. Date and Time (UTC) come back as a pair with
  // the date first, although the table has them the other way round. 44000.5 counts as an Excel
  // day when the text column is just called Time, but loses to Time_Stamp.
  const std::vector<Case> cases = {
      {table({Column("x", V{1e9, 1.5e9}), Column("SecondsSince1970", V{1, 2})}), "seconds", {"SecondsSince1970"}},
      {table({Column("ISODateTimeUTC", T{"a", "b"})}), "string", {"ISODateTimeUTC"}},
      {table({Column("a", V{1, 2}), Column("b", V{1.5e9, kNaN})}), "seconds", {"b"}},
      {table({Column("b", V{1.5e12, 1.6e12})}), "milliseconds", {"b"}},
      {table({Column("Time (UTC)", T{"12:00"}), Column("Date", T{"2021"})}), "string", {"Date", "Time (UTC)"}},
      {table({Column("x", V{44000.5}), Column("Time_Stamp", T{"a"})}), "string", {"Time_Stamp"}},
      {table({Column("x", V{44000.5}), Column("Time", T{"a"})}), "excel", {"x"}},
      {table({Column("x", V{2.3e9}), Column("GPS Time", T{"a"})}), "string", {"GPS Time"}},
      {table({Column("x", V{kNaN}), Column("y", T{"a"})}), std::nullopt, {}},
  };
  for (const auto& c : cases) {
    auto r = detectTimeColumns(c.t);
    EXPECT_EQ(r.format, c.format) << c.t.columns.front().name;
    EXPECT_EQ(r.columns, c.columns) << c.t.columns.front().name;
  }
  // Include and exclude lists narrow the search.
  auto t = table({Column("a", V{1.5e9}), Column("b", V{1.6e9})});
  // Both columns hold epoch seconds. The second argument lists the columns that may be used and
  // the third those that may not, so excluding a leaves b, and allowing only the absent c leaves
  // nothing.
  EXPECT_EQ(detectTimeColumns(t, std::nullopt, std::vector<std::string>{"a"}).columns, std::vector<std::string>{"b"});
  EXPECT_FALSE(detectTimeColumns(t, std::vector<std::string>{"c"}).format);
}

// Types of the real sample files, checked by hand against the detection rules.
const std::map<std::string, std::string> kSampleTypes = {
    {"SOURCES.tsv", "unknown.csv"},
    {"expedition/exp_2022May31_dense_v11.15.csv", "csv.expedition"},
    {"expedition/exp_log-2022Oct27_sparse_v11.16.csv", "csv.expedition"},
    {"fit/fitparse_Activity.fit", "fit"},
    {"fit/fitparse_activity-unexpected-eof.fit", "fit"},
    {"fit/fitparse_compressed-speed-distance-records.csv", "csv.generic"},
    {"fit/fitparse_compressed-speed-distance.fit", "fit"},
    {"fit/gpsbabel_garmin-edge-800.fit", "fit"},
    {"gpx/gpsbabel_garminconnect.gpx", "xml.gpx"},
    {"gpx/maxsail_2025-06-21-ESP29375-P01.gpx", "xml.gpx"},
    {"kml/gpsbabel_Placemark-Track-1.kml", "xml.kml"},
    {"kml/gpsbabel_google_ext.kml", "xml.kml"},
    {"kml/gpsbabel_segmented_tracks.kml", "xml.kml"},
    {"n2k_actisense_ascii/canboat_actisense-format.in", "unknown.csv"},
    {"n2k_actisense_ebl/canboat_actisense1.ebl", "binary.ebl"},
    {"n2k_canboat_json/canboat_pgn-test-json.out", "json.canboat"},
    {"n2k_canboat_raw/canboat_bandg_tritonedge.raw", "csv.canboat"},
    {"n2k_canboat_raw/canboat_mixed-format.in", "csv.canboat"},
    {"n2k_canboat_raw/canboat_sample-fast.raw.txt", "csv.canboat"},
    {"n2k_canboat_raw/canboat_sample-single.raw.txt", "csv.canboat"},
    {"n2k_canboat_raw/canboat_susteranna2020.raw", "csv.canboat"},
    {"n2k_ydvr/canboatjs_00090013.DAT", "ydvr4"},
    {"n2k_ydwg_raw/canboat_merrimac-ydwg-2020.raw", "txt.ydwg"},
    {"n2k_ydwg_raw/canboat_sample-YDWG02.txt", "txt.ydwg"},
    {"nmea0183/gpsbabel_nmea.nmea", "txt.nmea"},
    {"nmea0183/gpsbabel_nmea_utf16.nmea", "unknown.binary"},
    {"nmea0183/gpsd_bundg_zeus_9.log", "txt.nmea"},
    {"nmea0183/gpsd_hemi.log", "txt.nmea"},
    {"nmea0183/gpsd_sounder.log", "txt.nmea"},
    {"nmea0183/rob_la.reveuse.01.nmea", "txt.nmea"},
    {"nmea0183/signalk_gofree-merrimac.log", "txt.nmea"},
    {"nmea0183/signalk_n2kd-183-merrimac.log", "txt.nmea"},
    {"nmea0183/signalk_plaka.log", "txt.nmea"},
    {"nmea0183_large/rob_kernevel.latrinite.nmea", "txt.nmea"},
    {"polar/rob_Centurion47_sparse.pol", "csv.polars.adrena"},
    {"polar/rob_Figaro.pol", "csv.polars.adrena"},
    {"polar/wr_Bavaria_38.pol", "txt.polars.matrix"},
    {"polar/wr_Example-6-24_semicolon.pol", "csv.polars.orc"},
    {"reference/canboat_pgns.json", "unknown"},
    {"tcx/gpsbabel_kona2013.tcx", "xml.tcx"},
    {"tcx/gpsbabel_tcxdata.tcx", "xml.tcx"},
};

// Checks the samples it knows; files added to the folder later are listed, not
// failed on, so that new samples can arrive before their expected types.
TEST(DetectSamplesTest, EverySampleHasItsExpectedType) {
  WAKELORE_REQUIRE_SAMPLES();
  fs::path root = testutil::samplesDir();
  // Counts the known samples that are present, so that a folder with none of them fails instead of
  // passing unchecked.
  std::size_t checked = 0;
  for (const auto& [rel, type] : kSampleTypes) {
    const fs::path path = root / rel;
    if (!fs::is_regular_file(path)) {
      std::cout << "[ note ] known sample absent: " << rel << "\n";
      continue;
    }
    ++checked;
    // An exception from a known sample is not caught and fails the test, while for unlisted
    // samples below it is only printed in place of the type.
    DataFileHandle h(path.string());
    EXPECT_EQ(h.fileType, type) << rel;
  }
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    // The keys of kSampleTypes use forward slashes, so the path is brought to that form whatever
    // the platform's separator.
    std::string rel = fs::relative(entry.path(), root).generic_string();
    if (kSampleTypes.count(rel)) continue;
    std::string detected;
    try {
      detected = DataFileHandle(entry.path().string()).fileType;
    } catch (const std::exception& e) {
      detected = std::string("error: ") + e.what();
    }
    std::cout << "[ note ] sample without an expected type (" << detected << "): " << rel << "\n";
  }
  EXPECT_GT(checked, 0u) << "none of the known samples is in " << root;
}

}  // namespace
