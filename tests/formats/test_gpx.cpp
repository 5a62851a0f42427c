/*
 * Runs readGpx and addRootNamespace on sample logs, stored test tracks and documents built in
 * place, and compares the table, the marks and the printed messages with expected values. A read
 * starts from a file handle, either on a path or on bytes in memory, and happens while stdout is
 * captured, because the wording of the warnings is checked too. Documents given as bytes mostly
 * pass through readBytes, which keeps the result and the messages of one read together. Where a
 * read is expected to throw and its output still matters, the test captures stdout by hand.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <zlib.h>

#include <cmath>
#include <string>

#include "testutil.h"
#include "wakelore/core/errors.h"
#include "wakelore/core/messages.h"
#include "wakelore/core/time.h"
#include "wakelore/formats/gpx.h"
#include "wakelore/input/handles.h"

namespace wakelore {
namespace {

using ::testing::HasSubstr;
using testutil::readFile;

// The search resumes one character after the start of each hit, so overlapping matches count
// separately: "aa" is found twice in "aaa".
std::size_t countOf(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// Result and messages of the same read, so a test can tie a missing value to the warning that
// explains it.
struct Captured {
  GpxReadResult result;
  std::string out;
};

// The handle lives only for this call, so checks on the returned value must not need it. A
// FileFormatError from readGpx passes through to the caller, which the test for documents without
// points relies on.
Captured readBytes(std::string bytes) {
  BytesFileHandle h(std::move(bytes));
  Captured c;
  c.result = testutil::captureStdout([&] { return readGpx(h); }, &c.out);
  return c;
}

TEST(Gpx, SampleFilesKeepEveryTimedTrackPoint) {
  WAKELORE_REQUIRE_SAMPLES();
  for (const char* name : {"gpx/gpsbabel_garminconnect.gpx", "gpx/maxsail_2025-06-21-ESP29375-P01.gpx"}) {
    SCOPED_TRACE(name);
    auto path = testutil::samplesDir() / name;
    // The text is also read apart from the handle, so that the expected row count comes from a
    // plain search and not from the parser being tested.
    std::string text = readFile(path);
    DataFileHandle h(path.string());
    GpxReadResult r = testutil::captureStdout([&] { return readGpx(h); });
    // Every track point of these files carries a time.
    EXPECT_EQ(r.table.rows(), countOf(text, "<trkpt "));
    EXPECT_TRUE(r.marks.empty());
    // Fatal on purpose: the loop below asks for this column by name.
    ASSERT_TRUE(r.table.hasNumeric("HeartRate"));
    for (Nanos t : r.table.index) EXPECT_NE(t, kNaT);
    for (const char* col : {"Lat", "Lon", "Altitude", "HeartRate"})
      for (double v : r.table.num(col)) ASSERT_FALSE(std::isnan(v)) << col;
  }
  // First point of the Garmin Connect file, as written.
  DataFileHandle h((testutil::samplesDir() / "gpx/gpsbabel_garminconnect.gpx").string());
  GpxReadResult r = testutil::captureStdout([&] { return readGpx(h); });
  EXPECT_EQ(r.table.columnNames(), (std::vector<std::string>{"Lat", "Lon", "Altitude", "HeartRate"}));
  // The literal has more digits than a double can hold. EXPECT_DOUBLE_EQ compares within four
  // units in the last place, so the parsed value has to be the nearest double or a close
  // neighbour.
  EXPECT_DOUBLE_EQ(r.table.num("Lat")[0], 40.18894976936280727386474609375);
  EXPECT_DOUBLE_EQ(r.table.num("Lon")[0], -105.178360976278781890869140625);
  EXPECT_DOUBLE_EQ(r.table.num("HeartRate")[0], 82);
  EXPECT_EQ(formatIsoMicros(r.table.index[0]), "2023-01-16T18:02:26.000000Z");
}

TEST(Gpx, ExtensionsRoutePointsWaypointsAndSkippedValues) {
  Captured c = readBytes(readFile(std::string(WAKELORE_TEST_DATA) + "/tracks/extensions.gpx"));
  // Only a reference into c, which therefore has to stay alive for the rest of the checks.
  const LogTable& t = c.result.table;
  // The prefix used without declaration is declared before parsing.
  EXPECT_THAT(c.out, HasSubstr("Inserting Novasail XML namespace to make the XML document valid"));
  EXPECT_THAT(c.out, HasSubstr("Warning: could not parse number for Temperature = 'not a number', skipping"));
  EXPECT_THAT(c.out, HasSubstr("Warning: found trkpt element without lat/lon, skipping"));
  EXPECT_THAT(c.out, HasSubstr("Warning: could not parse date 'not a date', skipping"));

  // Rows: the timed route point, then the two complete track points.
  ASSERT_EQ(t.rows(), 3u);
  // Row 0 is four seconds later than row 2, so the reader must keep its reading order and not sort
  // by time.
  EXPECT_EQ(formatIsoMicros(t.index[0]), "2021-06-12T12:00:05.000000Z");
  EXPECT_EQ(formatIsoMicros(t.index[2]), "2021-06-12T12:00:01.000000Z");
  EXPECT_DOUBLE_EQ(t.num("Lat")[0], 47.51);
  EXPECT_DOUBLE_EQ(t.num("SOG")[1], 5 * 3600.0 / 1852);  // GPX speed is metres per second
  // The line above repeats the conversion formula; this one pins the plain number, 5 * 3600 / 1852
  // = 9.7192 knots.
  EXPECT_NEAR(t.num("SOG")[1], 9.7192, 1e-4);
  EXPECT_DOUBLE_EQ(t.num("SOG")[2], 5);  // gpxdata speed is taken as written
  EXPECT_DOUBLE_EQ(t.num("Course")[1], 270.5);
  EXPECT_DOUBLE_EQ(t.num("Heel")[1], -12.5);
  EXPECT_DOUBLE_EQ(t.num("Heading_Mag")[1], 181);
  EXPECT_DOUBLE_EQ(t.num("HeartRate")[1], 123);
  EXPECT_DOUBLE_EQ(t.num("TWD")[1], 200);
  EXPECT_DOUBLE_EQ(t.num("BoatSpeed")[1], 6.5);
  // A column exists for the whole table once one row has a value; rows without one hold NaN.
  EXPECT_TRUE(std::isnan(t.num("TWD")[2]));
  // The unreadable Temperature was skipped with a warning, and no empty column may remain for it.
  EXPECT_FALSE(t.has("Temperature"));

  // Marks: the waypoint (its time in UTC) and both route points.
  ASSERT_EQ(c.result.marks.size(), 3u);
  EXPECT_EQ(c.result.marks[0], (TrackMark{47.5, 8.25, "2021-06-12T12:00:00.000000Z", "Pin"}));
  EXPECT_EQ(c.result.marks[1], (TrackMark{47.51, 8.26, "2021-06-12T12:00:05.000000Z", "Mark 1"}));
  // A route point without a time still gives a mark but no row, which is why two route points add
  // only one row above.
  EXPECT_EQ(c.result.marks[2], (TrackMark{47.52, 8.27, std::nullopt, "Mark 2"}));
  ASSERT_EQ(c.result.raceInfo["marks"].size(), 3u);
  EXPECT_EQ(c.result.raceInfo["marks"][0]["time"], "2021-06-12T12:00:00.000000Z");
  EXPECT_EQ(c.result.raceInfo["marks"][2]["name"], "Mark 2");
  // In the JSON copy of the marks an unknown time is an absent key, not a null or an empty string.
  EXPECT_FALSE(c.result.raceInfo["marks"][2].contains("time"));

  // Heart rate as an attribute of an undeclared "st" element.
  Captured st = readBytes(readFile(std::string(WAKELORE_TEST_DATA) + "/tracks/gpsar.gpx"));
  EXPECT_THAT(st.out, HasSubstr("Inserting Gpsar/st XML namespace to make the XML document valid"));
  ASSERT_EQ(st.result.table.rows(), 1u);
  EXPECT_DOUBLE_EQ(st.result.table.num("HeartRate")[0], 88);
}

// Numbers that are not finite are no readings: skipped with the usual warning.
TEST(Gpx, NonFiniteNumbersAreSkipped) {
  // Covers a spelled-out infinity, a number too large for a double (1e999) and a NaN. A skipped
  // speed leaves its row in place with NaN, while a skipped latitude costs the whole point.
  Captured c = readBytes(
      "<gpx version=\"1.1\" xmlns=\"http://www.topografix.com/GPX/1/1\"><trk><trkseg>"
      "<trkpt lat=\"47.5\" lon=\"8.25\"><time>2021-06-12T12:00:00Z</time><speed>INF</speed></trkpt>"
      "<trkpt lat=\"47.6\" lon=\"8.3\"><time>2021-06-12T12:00:01Z</time><speed>1e999</speed></trkpt>"
      "<trkpt lat=\"nan\" lon=\"8.3\"><time>2021-06-12T12:00:02Z</time><speed>1</speed></trkpt>"
      "<trkpt lat=\"47.7\" lon=\"8.35\"><time>2021-06-12T12:00:03Z</time><speed>2</speed></trkpt>"
      "</trkseg></trk></gpx>");
  const LogTable& t = c.result.table;
  ASSERT_EQ(t.rows(), 3u);  // the point without a latitude is dropped
  EXPECT_TRUE(std::isnan(t.num("SOG")[0]));
  EXPECT_TRUE(std::isnan(t.num("SOG")[1]));
  // Index 2 is the fourth point of the document, because the third was dropped: 2 m/s is about
  // 3.888 knots.
  EXPECT_NEAR(t.num("SOG")[2], 2 * 3600.0 / 1852, 1e-12);
  EXPECT_THAT(c.out, HasSubstr("Warning: could not parse number for SOG = 'INF', skipping"));
  EXPECT_THAT(c.out, HasSubstr("Warning: could not parse number for Lat = 'nan', skipping"));
}

TEST(Gpx, WaypointsOnlyGiveAnEmptyTableAndNoPointsFail) {
  // This document declares the GPX 1.0 namespace, while the others here declare 1.1 or none.
  Captured c = readBytes(R"(<gpx xmlns="http://www.topografix.com/GPX/1/0"><wpt lat="1.5" lon="2.5"><name>A</name></wpt></gpx>)");
  EXPECT_TRUE(c.result.table.empty());
  EXPECT_EQ(c.result.table.cols(), 0u);
  ASSERT_EQ(c.result.marks.size(), 1u);
  EXPECT_EQ(c.result.marks[0].name, "A");

  // A track point without a time, an empty document and text that is not XML must end in the same
  // error.
  for (std::string doc : {std::string("<gpx><trk><trkseg><trkpt lat='1' lon='2'/></trkseg></trk></gpx>"),
                          std::string(""), std::string("not xml at all")}) {
    try {
      readBytes(doc);
      ADD_FAILURE() << "no error for: " << doc;
    } catch (const FileFormatError& e) {
      EXPECT_THAT(e.what(), HasSubstr("Zero valid <trkpt> or <rtept> or <wpt> elements found in GPX data"));
    }
  }
}

TEST(Gpx, MalformedDocumentKeepsWhatCameBeforeTheError) {
  std::string doc = "<gpx><trk><trkseg>";
  for (int i = 0; i < 3; ++i)
    doc += "<trkpt lat='1' lon='2'><time>2021-06-12T12:00:0" + std::to_string(i) + "Z</time></trkpt>";
  // The time is readable, but neither its element nor the point is closed, so this fourth point
  // must not become a row.
  doc += "<trkpt lat='1' lon='2'><time>2021-06-12T12:01:00Z</tim";  // cut off
  Captured c = readBytes(doc);
  EXPECT_EQ(c.result.table.rows(), 3u);
  EXPECT_THAT(c.out, HasSubstr("Encountered error when parsing XML data, aborting ("));
}

TEST(Gpx, EntityDeclarationsAreRefused) {
  // Exponential entity expansion must not run; the document is refused at its DTD.
  std::string doc = R"(<?xml version="1.0"?>
<!DOCTYPE gpx [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;"><!ENTITY c "&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;">]>
<gpx><wpt lat="1" lon="2"><name>&c;</name></wpt></gpx>)";
  // Captured by hand because the read throws: readBytes would never return its messages.
  testing::internal::CaptureStdout();
  BytesFileHandle h(doc);
  EXPECT_THROW(readGpx(h), FileFormatError);
  // Must come before the captured text is fetched, so that messages still held back are included.
  flushMessages();
  EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("entity declarations are not allowed"));

  // A declaration of the prefix beyond the first kilobyte is not added a second time.
  std::string late = "<gpx creator='novasail " + std::string(1100, 'x') +
                     "' xmlns:novasail='http://www.novasail.com/gpx'><trk><trkseg><trkpt lat='1' lon='2'>"
                     "<time>2021-06-12T12:00:00Z</time><novasail:pitchangle>3</novasail:pitchangle></trkpt>"
                     "</trkseg></trk></gpx>";
  // The creator attribute mentions the prefix early, and 1100 filler characters push its
  // declaration past byte 1024. Adding the declaration again would repeat an attribute, which XML
  // does not allow.
  Captured c = readBytes(late);
  EXPECT_THAT(c.out, ::testing::Not(HasSubstr("Inserting")));
  ASSERT_EQ(c.result.table.rows(), 1u);
  EXPECT_DOUBLE_EQ(c.result.table.num("Trim")[0], 3);
}

TEST(Gpx, ReadsCompressedFilesAndTakesZonelessTimesAsUtc) {
  testutil::TempDir tmp;
  const std::string doc =
      "<gpx xmlns='http://www.topografix.com/GPX/1/1'><trk><trkseg>"
      "<trkpt lat='1' lon='2'><time>2021-06-12T12:00:00</time></trkpt>"
      "<trkpt lat='1' lon='2'><time>2021-06-12T14:00:00.5+02:00</time></trkpt>"
      "</trkseg></trk></gpx>";
  std::string path = (tmp / "track.gpx.gz").string();
  gzFile gz = gzopen(path.c_str(), "wb");
  ASSERT_NE(gz, nullptr);
  ASSERT_EQ(gzwrite(gz, doc.data(), static_cast<unsigned>(doc.size())), static_cast<int>(doc.size()));
  // Closing writes out the rest of the compressed data, so it has to happen before the file is
  // opened for reading.
  gzclose(gz);
  DataFileHandle h(path);
  // The type lists the compression first and the format inside it last.
  EXPECT_EQ(h.fileType, "gz.xml.gpx");
  GpxReadResult r = testutil::captureStdout([&] { return readGpx(h); });
  ASSERT_EQ(r.table.rows(), 2u);
  EXPECT_EQ(formatIsoMicros(r.table.index[0]), "2021-06-12T12:00:00.000000Z");
  // An explicit offset is applied: 14:00:00.5 at +02:00 is 12:00:00.5 UTC, half a second after the
  // zoneless point.
  EXPECT_EQ(formatIsoMicros(r.table.index[1]), "2021-06-12T12:00:00.500000Z");
}

TEST(Gpx, RootNamespaceInsertion) {
  struct Case {
    std::string doc, expected;
    bool added;
  };
  // The root tag has to be told apart from a tag inside a comment and from the DTD's own use of
  // the name. A declaration with spaces around the equals sign counts as present, and the longer
  // prefix stx does not count as st.
  const Case cases[] = {
      {"<?xml version='1.0'?><!-- <gpx> --><gpx a='>'><x/></gpx>",
       "<?xml version='1.0'?><!-- <gpx> --><gpx xmlns:st=\"U\" a='>'><x/></gpx>", true},
      {"<!DOCTYPE gpx [<!ELEMENT gpx ANY>]><gpx/>", "<!DOCTYPE gpx [<!ELEMENT gpx ANY>]><gpx xmlns:st=\"U\"/>", true},
      {"<gpx xmlns:st = 'V'/>", "<gpx xmlns:st = 'V'/>", false},
      {"<gpx xmlns:stx='V'/>", "<gpx xmlns:st=\"U\" xmlns:stx='V'/>", true},
      {"no tag", "no tag", false},
  };
  for (const auto& c : cases) {
    // addRootNamespace edits its argument in place, so it works on a copy and the original stays
    // available for the failure text.
    std::string doc = c.doc;
    EXPECT_EQ(addRootNamespace(doc, "st", "U"), c.added) << c.doc;
    // Checked for both outcomes: when nothing is added, the document must be unchanged.
    EXPECT_EQ(doc, c.expected);
  }
}

}  // namespace
}  // namespace wakelore
