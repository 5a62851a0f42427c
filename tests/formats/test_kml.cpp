/*
 * Checks how readKml sorts the points of a KML document into one table per folder and a list of
 * marks, and how kmlSplit writes those tables out as CSV files. Small helpers build documents
 * (kmlDoc, trackFolder), read them with stdout captured (quietRead) and look up the results by
 * folder name. Sample files are compared with counts taken from their raw text, and built
 * documents with values known from their construction. The split tests work inside a temporary
 * folder and also look at what was left on disk.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>

#include "testutil.h"
#include "wakelore/core/errors.h"
#include "wakelore/core/messages.h"
#include "wakelore/core/time.h"
#include "wakelore/formats/kml.h"
#include "wakelore/pipeline/kmlsplit.h"
#include "wakelore/input/handles.h"

namespace wakelore {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testutil::readFile;

// Gives expected counts straight from the file's text, independent of the XML parser. Each search
// starts one character after the previous hit.
std::size_t countOf(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

using testutil::captureStdout;

// Leave out at null when the messages do not matter to the test.
KmlReadResult quietRead(FileHandle& h, std::string* out = nullptr) {
  return captureStdout([&] { return readKml(h); }, out);
}

std::vector<std::string> folderNames(const KmlReadResult& r) {
  std::vector<std::string> names;
  for (const auto& f : r.tables) names.push_back(f.folder);
  return names;
}

// Returns the first table with that name, as a reference into r, so r must outlive its use. A
// missing folder throws, which ends the test with the name in the message.
const LogTable& folder(const KmlReadResult& r, const std::string& name) {
  for (const auto& f : r.tables)
    if (f.folder == name) return f.table;
  throw std::runtime_error("no folder " + name);
}

// Declares both namespaces, because the bodies passed in use the gx prefix.
std::string kmlDoc(const std::string& body) {
  return "<kml xmlns='http://www.opengis.net/kml/2.2' xmlns:gx='http://www.google.com/kml/ext/2.2'><Document>" +
         body + "</Document></kml>";
}

// A folder with one track of `n` points one second apart, from `lon0`.
std::string trackFolder(const std::string& name, int n, double lon0) {
  // Times and positions are collected apart, so the track has the layout with all times first. The
  // name goes in unescaped: a character reference in it is resolved by the parser, and markup in
  // it would change the document.
  std::string whens, coords;
  for (int i = 0; i < n; ++i) {
    // The first time, 1,600,000,000 s, is 2020-09-13T12:26:40Z. The cut-short test searches for
    // times that begin with 2020 and depends on this.
    whens += "<when>" + formatIsoMicros((1'600'000'000LL + i) * kNanosPerSecond) + "</when>";
    // std::to_string prints six decimals, enough to keep the steps of 0.0001 degrees apart.
    coords += "<gx:coord>" + std::to_string(lon0 + i * 1e-4) + " 47 0</gx:coord>";
  }
  return "<Folder><name>" + name + "</name><Placemark><gx:Track>" + whens + coords + "</gx:Track></Placemark></Folder>";
}

TEST(Kml, SampleFilesKeepEveryTrackPoint) {
  WAKELORE_REQUIRE_SAMPLES();
  const fs::path dir = testutil::samplesDir() / "kml";
  {
    // gx:Track in its standard layout: all times, then all positions.
    std::string text = readFile(dir / "gpsbabel_google_ext.kml");
    DataFileHandle h((dir / "gpsbabel_google_ext.kml").string());
    KmlReadResult r = quietRead(h);
    ASSERT_EQ(folderNames(r), (std::vector<std::string>{"Track-140525-133057"}));
    const LogTable& t = r.tables[0].table;
    ASSERT_EQ(t.rows(), countOf(text, "<gx:coord>"));
    EXPECT_EQ(t.rows(), 451u);
    EXPECT_EQ(formatIsoMicros(t.index.front()), "2014-05-25T18:30:59.000000Z");
    EXPECT_EQ(formatIsoMicros(t.index.back()), "2014-05-25T20:13:09.000000Z");
    for (Nanos v : t.index) EXPECT_NE(v, kNaT);
    for (double v : t.num("Lat")) ASSERT_FALSE(std::isnan(v));
  }
  {
    // A Track in the core namespace with its when and coord elements.
    DataFileHandle h((dir / "gpsbabel_Placemark-Track-1.kml").string());
    KmlReadResult r = quietRead(h);
    // Placemarks outside any folder are collected under this fixed name.
    ASSERT_EQ(folderNames(r), (std::vector<std::string>{"no folder"}));
    const LogTable& t = r.tables[0].table;
    ASSERT_EQ(t.rows(), 7u);
    EXPECT_DOUBLE_EQ(t.num("Lon")[0], -122.207881);
    EXPECT_DOUBLE_EQ(t.num("Lat")[6], 37.374857);
    EXPECT_DOUBLE_EQ(t.num("Altitude")[3], 142.199997);
    EXPECT_EQ(formatIsoMicros(t.index[6]), "2010-05-28T02:02:56.000000Z");
  }
  {
    // Timed placemarks become rows, untimed ones marks; paths of several tuples are refused.
    std::string text = readFile(dir / "gpsbabel_segmented_tracks.kml");
    DataFileHandle h((dir / "gpsbabel_segmented_tracks.kml").string());
    std::string out;
    KmlReadResult r = quietRead(h, &out);
    ASSERT_EQ(folderNames(r), (std::vector<std::string>{"Points"}));
    std::size_t timed = countOf(text, "<TimeStamp>");
    EXPECT_EQ(r.tables[0].table.rows(), timed);
    // Every point has to end up either as a row or as a mark, so the marks are the points left
    // after the timed ones.
    EXPECT_EQ(r.marks.size(), countOf(text, "<Point>") - timed);
    EXPECT_EQ(r.marks.front().name, "No Times-0");
    EXPECT_DOUBLE_EQ(*r.marks.front().lat, 35.826146);
    EXPECT_THAT(out, HasSubstr("cannot read coordinates"));
  }
}

TEST(Kml, TrackLayoutsPairTimesAndPositionsByPosition) {
  const std::string w1 = "<when>2021-06-12T12:00:00Z</when>", w2 = "<when>2021-06-12T12:00:01Z</when>",
                    w3 = "<when>2021-06-12T12:00:02Z</when>";
  const std::string c1 = "<gx:coord>8.1 47.1 1</gx:coord>", c2 = "<gx:coord>8.2 47.2 2</gx:coord>",
                    c3 = "<gx:coord>8.3,47.3</gx:coord>";
  // The same three pairs come once grouped and once interleaved, and both must give the same
  // table.
  for (const std::string& track : {w1 + w2 + w3 + c1 + c2 + c3, w1 + c1 + w2 + c2 + w3 + c3}) {
    SCOPED_TRACE(track);
    BytesFileHandle h(kmlDoc("<Placemark><gx:Track>" + track + "</gx:Track></Placemark>"));
    std::string out;
    KmlReadResult r = quietRead(h, &out);
    ASSERT_EQ(r.tables.size(), 1u);
    const LogTable& t = r.tables[0].table;
    ASSERT_EQ(t.rows(), 3u);
    EXPECT_EQ(t.num("Lon"), (NumericData{8.1, 8.2, 8.3}));
    EXPECT_EQ(t.num("Lat"), (NumericData{47.1, 47.2, 47.3}));
    EXPECT_DOUBLE_EQ(t.num("Altitude")[1], 2);
    // The third position is written with commas and without an altitude. It is accepted without a
    // warning, and only its altitude is missing.
    EXPECT_TRUE(std::isnan(t.num("Altitude")[2]));
    EXPECT_EQ(formatIsoMicros(t.index[2]), "2021-06-12T12:00:02.000000Z");
    EXPECT_THAT(out, ::testing::Not(HasSubstr("Warning")));
  }
  // A bad value keeps its place: the pairs after it stay aligned.
  BytesFileHandle h(kmlDoc("<Placemark><gx:Track>" + w1 + "<when>soon</when>" + w3 + c1 +
                           "<gx:coord>8.2</gx:coord>" + c3 + "</gx:Track></Placemark>"));
  std::string out;
  KmlReadResult r = quietRead(h, &out);
  const LogTable& t = r.tables.at(0).table;
  EXPECT_EQ(t.num("Lon"), (NumericData{8.1, 8.3}));
  EXPECT_EQ(formatIsoMicros(t.index[1]), "2021-06-12T12:00:02.000000Z");
  EXPECT_THAT(out, HasSubstr("Unsupported coordinate format in http://www.google.com/kml/ext/2.2:coord tag: '8.2'"));
  EXPECT_THAT(out, HasSubstr("Warning: could not parse date 'soon', skipping"));
}

TEST(Kml, FoldersMarksAndNesting) {
  BytesFileHandle h(readFile(std::string(WAKELORE_TEST_DATA) + "/tracks/folders.kml"));
  KmlReadResult r = quietRead(h);
  // The order of the tables is checked as well. The slash in "Boat A/1" is kept here; it is
  // replaced only when a file name is made from it.
  ASSERT_EQ(folderNames(r), (std::vector<std::string>{"Marks", "Leg", "Boat A/1", "Boat B"}));
  EXPECT_EQ(folder(r, "Marks").rows(), 1u);  // the placemark with a time
  EXPECT_EQ(folder(r, "Leg").num("Lon"), (NumericData{8.1, 8.2}));
  // Points after a nested folder belong to the enclosing folder.
  EXPECT_EQ(folder(r, "Boat A/1").num("Lon"), (NumericData{9.1, 9.2, 9.3}));
  EXPECT_EQ(folder(r, "Boat B").rows(), 2u);
  // The name of a timed placemark does not label the next, unnamed mark.
  ASSERT_EQ(r.marks.size(), 2u);
  EXPECT_EQ(r.marks[0], (TrackMark{47.5, 8.25, std::nullopt, "Pin end"}));
  EXPECT_EQ(r.marks[1], (TrackMark{47.51, 8.26, std::nullopt, std::nullopt}));
}

TEST(Kml, BackupPositionsDroppedOnlyWhenUsedPositionsAreEnough) {
  struct Case {
    int used, backup;
    bool dropped;
  };
  // 1200 backup positions against 1000 used ones (1.2 times) are dropped. 5000 against 1000 (5
  // times) and 34 against 10 (3.4 times) are kept.
  for (const Case& c : {Case{1000, 1200, true}, Case{1000, 5000, false}, Case{10, 34, false}}) {
    SCOPED_TRACE(c.backup);
    BytesFileHandle h(kmlDoc(trackFolder("Used positions", c.used, 8) + trackFolder("Backup positions", c.backup, 9)));
    std::string out;
    KmlReadResult r = quietRead(h, &out);
    EXPECT_EQ(folder(r, "Used positions").rows(), static_cast<std::size_t>(c.used));
    EXPECT_EQ(r.tables.size(), c.dropped ? 1u : 2u);
    // The message must appear exactly when the folder was dropped.
    EXPECT_EQ(out.find("Discarding backup positions (TracTrac)") != std::string::npos, c.dropped);
  }
}

// A file cut short (a logger or a download that stopped) keeps every point
// read before the cut, in the folder it was read in.
TEST(Kml, CutShortKeepsThePointsBeforeTheCut) {
  std::string placemarks;
  for (int i = 0; i < 10; ++i)
    placemarks += "<Placemark><TimeStamp><when>" + formatIsoMicros((1'600'000'000LL + i) * kNanosPerSecond) +
                  "</when></TimeStamp><Point><coordinates>8." + std::to_string(i) + ",47</coordinates></Point></Placemark>";
  // The track comes first with 50 points, then ten timed placemarks at longitudes 8.0 to 8.9. The
  // occurrence numbers used below depend on this order.
  const std::string doc = kmlDoc(trackFolder("Boat A", 50, 8) + "<Folder><name>Points</name>" + placemarks + "</Folder>");
  // Gives the start of the n-th occurrence, counted from 1. There must be at least n of them:
  // after a failed search npos + 1 wraps to 0 and the next search would begin at the front again.
  auto nth = [&](const std::string& what, int n) {
    std::size_t p = 0;
    for (int i = 0; i < n; ++i) p = doc.find(what, p) + 1;
    return p - 1;
  };
  struct Case {
    std::string name;
    std::size_t cut, stop;  // where the file ends, where parsing stopped
    std::size_t trackRows, pointRows;
  };
  // The 21st position is cut inside its opening tag, which leaves 20 complete ones although all 50
  // times were read. The 56th time is the sixth placemark's, after the track's 50, and + 9 skips
  // the six characters of the tag and three of the year. The + 8 is the length of the closing
  // Point tag, so that cut falls after the point but before its placemark ends.
  const std::size_t inTag = nth("<gx:coord>", 21), inText = nth("<when>2020", 56) + 9,
                    afterPoint = nth("</Point>", 6) + 8, beforeEnd = doc.find("</Folder>", nth("</Point>", 10));
  for (const Case& c : {Case{"inside a track's positions", inTag + 5, inTag, 20, 0},
                        Case{"inside a placemark's time", inText, inText, 50, 5},
                        Case{"after a point's position", afterPoint, afterPoint, 50, 6},
                        Case{"before the folder's end", beforeEnd, beforeEnd, 50, 10}}) {
    SCOPED_TRACE(c.name);
    BytesFileHandle h(doc.substr(0, c.cut));
    std::string out;
    KmlReadResult r = quietRead(h, &out);
    EXPECT_EQ(folder(r, "Boat A").rows(), c.trackRows);
    // With no rows expected the folder may not exist at all, and looking it up would throw.
    EXPECT_EQ(c.pointRows ? folder(r, "Points").rows() : 0u, c.pointRows);
    if (c.pointRows) {
      // The last row must be the last point before the cut: with 5 rows its longitude is 8.4.
      EXPECT_DOUBLE_EQ(folder(r, "Points").num("Lon").back(), 8 + 0.1 * static_cast<double>(c.pointRows - 1));
    }
    EXPECT_THAT(out, HasSubstr("Encountered error when parsing XML data, aborting (XmlParseError: temporary data:"));
    // The reported byte is where parsing stopped, which for the cut inside a tag is the start of
    // that tag, five bytes before the end of the data.
    EXPECT_THAT(out, HasSubstr("; keeping what was read before byte " + std::to_string(c.stop) + "\n"));
  }
}

TEST(Kml, SplitWritesOneCsvPerFolder) {
  testutil::TempDir tmp;
  fs::path in = tmp.write("race.kml", readFile(std::string(WAKELORE_TEST_DATA) + "/tracks/folders.kml"));
  fs::create_directory(tmp / "out");
  auto written = captureStdout([&] { return kmlSplit(in.string(), (tmp / "out").string()); });
  ASSERT_EQ(written.size(), 4u);
  // The slash of "Boat A/1" becomes an underscore, since it would otherwise name a subfolder.
  EXPECT_EQ(fs::path(written[2]).filename(), "race.kml.Boat A_1.csv");
  EXPECT_EQ(fs::path(written[3]).filename(), "race.kml.Boat B.csv");
  std::string csv = readFile(written[3]);
  EXPECT_EQ(csv.substr(0, csv.find('\n')), "SecondsSince1970,ISODateTimeUTC,Lon,Lat,Altitude");
  // One header line and the two rows of the folder.
  EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 3);

  // The output folder has to exist beforehand; kmlSplit does not create it.
  EXPECT_THROW(kmlSplit(in.string(), (tmp / "missing").string()), WakeloreError);

  // A folder's file that is a link to the input is not written through.
  fs::create_directory(tmp / "linked");
  // The link carries the name of the last of the four files, so a check made just before writing
  // each file would come too late for the other three.
  fs::create_symlink(in, tmp / "linked" / "race.kml.Boat B.csv");
  const std::string kml = readFile(in);
  try {
    captureStdout([&] { return kmlSplit(in.string(), (tmp / "linked").string()); });
    ADD_FAILURE() << "the input was written over";
  } catch (const WakeloreError& e) {
    EXPECT_NE(std::string(e.what()).find("is the input file " + in.string()), std::string::npos) << e.what();
  }
  EXPECT_EQ(readFile(in), kml);
  // The single entry is the link itself, so the refusal has to come before the first file is
  // written.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp / "linked"), fs::directory_iterator()), 1);  // nothing else either
}

TEST(Kml, SplitFileNamesStayInsideTheOutputFolder) {
  testutil::TempDir tmp;
  const std::vector<std::string> hostile = {
      "../../escape", "/etc/passwd", "..", ".", "", "a&#10;b&#9;c", "back\\slash\\..\\..",
      "A/B", "A_B",  // the same file name after replacement
      std::string(400, 'x'), "\xc3\xa9t\xc3\xa9" + std::string(300, 'y')};
  std::string body;
  for (std::size_t i = 0; i < hostile.size(); ++i) body += trackFolder(hostile[i], 2, static_cast<double>(i));
  fs::path in = tmp.write("race.kml", kmlDoc(body));
  // Two levels down, so that a name climbing up by two still lands in the temporary folder, where
  // the walk below finds it.
  fs::path out = tmp / "deep" / "out";
  fs::create_directories(out);
  auto written = captureStdout([&] { return kmlSplit(in.string(), out.string()); });

  EXPECT_EQ(written.size(), hostile.size());
  std::size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(tmp.path())) {
    if (!e.is_regular_file() || e.path() == in) continue;
    ++files;
    EXPECT_EQ(e.path().parent_path(), out) << e.path();
    std::string name = e.path().filename().string();
    EXPECT_LE(name.size(), 240u);
    // The cast matters where char is signed: the bytes of the accented letters would be negative
    // and fail the comparison.
    for (char c : name) EXPECT_GE(static_cast<unsigned char>(c), 0x20) << name;
  }
  // "A/B" and "A_B" turn into the same name, so a full count shows that neither file replaced the
  // other.
  EXPECT_EQ(files, hostile.size());
  EXPECT_EQ(kmlSplitFileName("race.kml", ".."), "race.kml....csv");
  EXPECT_EQ(kmlSplitFileName("race.kml", ""), "race.kml.folder.csv");
  // The explicit length keeps the zero byte in the string; a plain literal would end at "a".
  EXPECT_EQ(kmlSplitFileName("r", std::string("a\0b", 3)), "r.a_b.csv");
}

}  // namespace
}  // namespace wakelore
