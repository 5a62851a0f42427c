#include <gtest/gtest.h>
#include <zip.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "gzip_bytes.h"
#include "testutil.h"
#include "wakelore/core/errors.h"
#include "wakelore/input/handles.h"

namespace fs = std::filesystem;
using namespace wakelore;
using testutil::gzipBytes;

namespace {

const std::string kExpedition = "Boat,Utc,BSP,AWA\n0,44000.5,6.1,35\n0,44000.50001,6.2,36\n";

// Writes a ZIP archive with the given entries (stored compressed by libzip).
void writeZip(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& entries) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(z, nullptr);
  for (const auto& [name, data] : entries) {
    zip_source_t* src = zip_source_buffer(z, data.data(), data.size(), 0);
    ASSERT_GE(zip_file_add(z, name.c_str(), src, ZIP_FL_OVERWRITE), 0);
  }
  ASSERT_EQ(zip_close(z), 0);
}

TEST(HandlesTest, EmptyFileIsEmptyWithSizeZero) {
  testutil::TempDir dir;
  DataFileHandle h(dir.write("nothing.csv", "").string());
  EXPECT_EQ(h.fileType, "empty");
  EXPECT_EQ(h.fileSize, 0);
  EXPECT_EQ(h.readAll(), "");
}

TEST(HandlesTest, PlainFile) {
  testutil::TempDir dir;
  auto path = dir.write("sub/log.csv", kExpedition).string();
  DataFileHandle h(path);
  EXPECT_EQ(h.fileType, "csv.expedition");
  EXPECT_EQ(h.fileSize, static_cast<std::int64_t>(kExpedition.size()));
  EXPECT_EQ(h.getName(), "log.csv");
  EXPECT_TRUE(h.isPathReadableDirectly());
  EXPECT_TRUE(h.isPathSupportedByZip());
  // Each stream starts at the beginning, independently of the others.
  auto a = h.getHandle();
  EXPECT_EQ(a->readUpTo(4), "Boat");
  EXPECT_EQ(h.getHandle()->readAll(), kExpedition);
  EXPECT_EQ(a->readAll(), kExpedition.substr(4));
}

TEST(HandlesTest, GzipFileDecompressesInProcess) {
  testutil::TempDir dir;
  std::string gz = gzipBytes(kExpedition);
  auto path = dir.write("log.csv.gz", gz).string();
  DataFileHandle h(path);
  EXPECT_EQ(h.fileType, "gz.csv.expedition");
  EXPECT_EQ(h.fileSize, static_cast<std::int64_t>(gz.size()));
  EXPECT_FALSE(h.isPathReadableDirectly());
  EXPECT_EQ(h.getHandle()->readAll(), kExpedition);
  EXPECT_EQ(h.getHandle(true)->readAll(), kExpedition);
  EXPECT_EQ(h.getRawHandle()->readAll(), gz);
}

TEST(HandlesTest, GzipMembersPaddingAndDamage) {
  testutil::TempDir dir;
  std::string two = gzipBytes("first\n") + gzipBytes("second\n") + std::string(8, '\0');
  auto stream = makeGzipStream(makeMemoryStream(two), "two.gz");
  EXPECT_EQ(stream->readAll(), "first\nsecond\n");

  std::string big(200000, 'a');
  for (std::size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>('a' + i % 26);
  std::string gz = gzipBytes(big);
  auto cut = makeGzipStream(makeMemoryStream(gz.substr(0, gz.size() - 20)), "cut.gz");
  try {
    cut->readAll();
    FAIL() << "expected an error for a truncated stream";
  } catch (const FileFormatError& e) {
    EXPECT_NE(std::string(e.what()).find("cut.gz: "), std::string::npos);
  }
  auto garbage = makeGzipStream(makeMemoryStream(gzipBytes("x") + "trailing"), "g.gz");
  EXPECT_THROW(garbage->readAll(), FileFormatError);
  auto notGzip = makeGzipStream(makeMemoryStream("plain"), "p.gz");
  EXPECT_THROW(notGzip->readAll(), FileFormatError);
}

TEST(HandlesTest, MissingPathNamesThePath) {
  testutil::TempDir dir;
  auto path = (dir / "nope.csv").string();
  try {
    DataFileHandle h(path);
    FAIL() << "expected an error";
  } catch (const WakeloreError& e) {
    EXPECT_EQ(std::string(e.what()), path + ": No such file or directory");
  }
  EXPECT_THROW(DataFileHandle(dir.path().string()), WakeloreError);
}

TEST(HandlesTest, DisplayNameComparisonAndOrigin) {
  testutil::TempDir dir;
  auto a = dir.write("a/log.csv", kExpedition).string();
  auto b = dir.write("b/log.csv", "x,y\n1,2\n").string();
  DataFileHandle ha(a), hb(b), named(a, std::string("Race day.csv"));
  EXPECT_TRUE(ha == hb);  // same base name
  EXPECT_FALSE(ha == named);
  EXPECT_TRUE(named < ha);
  auto origin = named.originFileInfo();
  EXPECT_EQ(origin.dump(), "{\"fileName\":\"Race day.csv\",\"fileType\":\"csv.expedition\",\"fileSize\":" +
                               std::to_string(kExpedition.size()) + "}");
  BytesFileHandle bytes(kExpedition);
  EXPECT_EQ(bytes.path, "temporary data");
  EXPECT_EQ(bytes.getName(), "temporary data");
  EXPECT_EQ(bytes.fileType, "csv.expedition");
  EXPECT_EQ(bytes.fileSize, static_cast<std::int64_t>(kExpedition.size()));
  EXPECT_EQ(bytes.getHandle()->readAll(), kExpedition);
  EXPECT_FALSE(bytes.isPathReadableDirectly());
  BytesFileHandle packed(gzipBytes(kExpedition));
  EXPECT_EQ(packed.fileType, "gz.csv.expedition");
  EXPECT_EQ(packed.readAll(), kExpedition);
}

TEST(HandlesTest, ZipEntriesFromPathAndFromMemory) {
  testutil::TempDir dir;
  auto zipPath = dir / "logs.zip";
  std::string gpx = "<?xml version=\"1.0\"?>\n<gpx></gpx>\n";
  writeZip(zipPath, {{"logs/day1.csv", kExpedition}, {"track.gpx", gpx}, {"old.csv.gz", gzipBytes(kExpedition)}});
  DataFileHandle archiveHandle(zipPath.string());
  EXPECT_EQ(archiveHandle.fileType, "zip");

  auto checkArchive = [&](const ZipArchivePtr& zip) {
    auto names = zipEntryNames(*zip);
    EXPECT_EQ(names, (std::vector<std::string>{"logs/day1.csv", "track.gpx", "old.csv.gz"}));
    ZipFileEntryHandle e(zip, "logs/day1.csv");
    EXPECT_EQ(e.path, "ZIP#logs/day1.csv");
    EXPECT_EQ(e.getName(), "day1.csv");
    EXPECT_EQ(e.fileType, "csv.expedition");
    EXPECT_EQ(e.fileSize, static_cast<std::int64_t>(kExpedition.size()));
    EXPECT_FALSE(e.isPathReadableDirectly());
    EXPECT_FALSE(e.isPathSupportedByZip());
    EXPECT_EQ(e.getHandle()->readAll(), kExpedition);
    ZipFileEntryHandle g(zip, "track.gpx");
    EXPECT_EQ(g.fileType, "xml.gpx");
    EXPECT_THROW(ZipFileEntryHandle(zip, "absent.csv"), WakeloreError);
    // A compressed entry reads as its content, like a compressed file on disk.
    ZipFileEntryHandle old(zip, "old.csv.gz");
    EXPECT_EQ(old.fileType, "gz.csv.expedition");
    EXPECT_EQ(old.getHandle()->readAll(), kExpedition);
  };
  checkArchive(openZipArchive(archiveHandle));
  // An archive that is not a plain file on disk is opened over its bytes.
  BytesFileHandle inMemory(testutil::readFile(zipPath));
  checkArchive(openZipArchive(inMemory));
  // Entry handles keep the archive alive on their own.
  std::unique_ptr<ZipFileEntryHandle> kept;
  {
    auto zip = openZipArchive(inMemory);
    kept = std::make_unique<ZipFileEntryHandle>(zip, "track.gpx");
  }
  EXPECT_EQ(kept->readAll(), gpx);

  BytesFileHandle notZip("just text\n");
  try {
    openZipArchive(notZip);
    FAIL() << "expected an error";
  } catch (const WakeloreError& e) {
    EXPECT_NE(std::string(e.what()).find("temporary data: cannot open ZIP archive"), std::string::npos);
  }
}

TEST(HandlesTest, ParseContextTimeInterpretation) {
  FileParseContext c;
  EXPECT_FALSE(c.local);
  EXPECT_FALSE(c.utcoffset);
  c.setLocal();
  EXPECT_TRUE(c.local);
  c.setSampleTimeString(std::string("2021-06-01T12:00:00Z"));
  EXPECT_FALSE(c.local);
  EXPECT_EQ(c.utcoffset, 0);
  c.setSampleTimeString(std::string("2021-06-01T12:00:00+02:00"));
  EXPECT_EQ(c.utcoffset, 120);
  c.setSampleTimeString(std::string("not a time"));
  EXPECT_EQ(c.utcoffset, 120);
  c.setSampleTimeString(std::nullopt);
  EXPECT_EQ(c.utcoffset, 120);
  c.setSampleTimeString(std::string("2021-06-01 12:00:00"));
  EXPECT_FALSE(c.utcoffset);
  // Offsets are whole minutes, cut toward zero.
  c.setSampleTimeOffset(-(3 * 3600 + 30 * 60 + 59));
  EXPECT_EQ(c.utcoffset, -210);
  c.setSampleTimeStringColumn({std::nullopt, std::string("2021-06-01T12:00:00-05:00"), std::string("x")});
  EXPECT_EQ(c.utcoffset, -300);
  c.setSampleTimeStringColumn({std::nullopt});
  EXPECT_EQ(c.utcoffset, -300);
  // Zones: summer and winter offsets of the same zone; a missing instant changes nothing.
  const std::int64_t summer = 1625140800LL * 1000000000LL;  // 2021-07-01T12:00Z
  const std::int64_t winter = 1609502400LL * 1000000000LL;  // 2021-01-01T12:00Z
  c.setTzInfo("Europe/Paris", summer);
  EXPECT_EQ(c.utcoffset, 120);
  c.setTzInfo("Europe/Paris", winter);
  EXPECT_EQ(c.utcoffset, 60);
  c.setTzInfo("America/St_Johns", winter);
  EXPECT_EQ(c.utcoffset, -210);
  c.setTzInfo("Europe/Paris", std::nullopt);
  EXPECT_EQ(c.utcoffset, -210);
  EXPECT_THROW(c.setTzInfo("Nowhere/Special", summer), WakeloreError);
  c.setUtc();
  EXPECT_EQ(c.utcoffset, 0);
  EXPECT_FALSE(c.local);
}

TEST(HandlesTest, WarningsAreRecordedAndPrinted) {
  FileParseContext c;
  testing::internal::CaptureStdout();
  c.addWarning("Heading disagrees with COG");
  std::fflush(stdout);
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_EQ(c.getWarnings().size(), 1u);
  EXPECT_EQ(c.getWarnings()[0].message, "Heading disagrees with COG");
  EXPECT_NE(out.find("Heading disagrees with COG\n"), std::string::npos);
}

}  // namespace
