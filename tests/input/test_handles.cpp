/*
 * Checks the handles that input is read through: files on disk, pipes and standard input, bytes in
 * memory and ZIP entries. A handle knows its type and stored size once it is made, then gives out
 * independent streams, with gzip content unpacked unless the raw stream is asked for. Damaged gzip
 * data is an error for a bare gzip stream, but a file handle keeps what came before the damage and
 * records a warning. The parse context, which holds the time offset and the warnings, is tested
 * last.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "gzip_bytes.h"
#include "testutil.h"
#include "wakelore/core/errors.h"
#include "wakelore/core/messages.h"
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
  // An ASSERT leaves only this helper, not the test that called it, so after a failure the caller
  // goes on with a missing or incomplete archive.
  ASSERT_NE(z, nullptr);
  for (const auto& [name, data] : entries) {
    // The data is not copied here: libzip reads it in zip_close, so entries must stay alive until
    // then and write errors show up there.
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

// Every kind of handle over the same log: the type of the content, the size
// of what is stored, whether the path can be opened as it is, and the content.
TEST(HandlesTest, EachKindOfHandleTypesAndReadsTheContent) {
  testutil::TempDir dir;
  const std::string gz = gzipBytes(kExpedition);
  auto zipPath = dir / "logs.zip";
  writeZip(zipPath, {{"logs/day1.csv", kExpedition}, {"old.csv.gz", gz}});
  const DataFileHandle archive(zipPath.string());
  auto zip = openZipArchive(archive);
  // Only the uncompressed file on disk is direct, as its path leads to the plain content. For gzip
  // data the size is that of the packed bytes, and for a ZIP entry that of the entry once taken
  // out of the archive.
  const struct {
    const char* kind;
    std::shared_ptr<FileHandle> handle;
    const char* type;
    std::size_t size;
    bool direct;
  } cases[] = {
      {"file", std::make_shared<DataFileHandle>(dir.write("sub/log.csv", kExpedition).string()), "csv.expedition",
       kExpedition.size(), true},
      {"gzip file", std::make_shared<DataFileHandle>(dir.write("log.csv.gz", gz).string()), "gz.csv.expedition",
       gz.size(), false},
      {"bytes", std::make_shared<BytesFileHandle>(kExpedition), "csv.expedition", kExpedition.size(), false},
      {"gzip bytes", std::make_shared<BytesFileHandle>(gz), "gz.csv.expedition", gz.size(), false},
      {"ZIP entry", std::make_shared<ZipFileEntryHandle>(zip, "logs/day1.csv"), "csv.expedition", kExpedition.size(),
       false},
      {"gzip ZIP entry", std::make_shared<ZipFileEntryHandle>(zip, "old.csv.gz"), "gz.csv.expedition", gz.size(),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    EXPECT_EQ(c.handle->fileType, c.type);
    EXPECT_EQ(c.handle->fileSize, static_cast<std::int64_t>(c.size));
    EXPECT_EQ(c.handle->isPathReadableDirectly(), c.direct);
    EXPECT_EQ(c.handle->getHandle()->readAll(), kExpedition);
    EXPECT_EQ(c.handle->readAll(), kExpedition);
  }
}

TEST(HandlesTest, PlainFile) {
  testutil::TempDir dir;
  auto path = dir.write("sub/log.csv", kExpedition).string();
  DataFileHandle h(path);
  EXPECT_EQ(h.getName(), "log.csv");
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
  EXPECT_EQ(h.getHandle(true)->readAll(), kExpedition);
  EXPECT_EQ(h.getRawHandle()->readAll(), gz);
}

TEST(HandlesTest, GzipMembersPaddingAndDamage) {
  testutil::TempDir dir;
  // Gzip allows several members in a row, and they read as one content. The eight zero bytes
  // behind them are padding and are ignored, whereas the word trailing further down is an error.
  std::string two = gzipBytes("first\n") + gzipBytes("second\n") + std::string(8, '\0');
  auto stream = makeGzipStream(makeMemoryStream(two), "two.gz");
  EXPECT_EQ(stream->readAll(), "first\nsecond\n");

  std::string big(200000, 'a');
  for (std::size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>('a' + i % 26);
  std::string gz = gzipBytes(big);
  // A gzip trailer is 8 bytes long, so cutting 20 also removes the end of the deflate data.
  auto cut = makeGzipStream(makeMemoryStream(gz.substr(0, gz.size() - 20)), "cut.gz");
  try {
    cut->readAll();
    FAIL() << "expected an error for a truncated stream";
  } catch (const FileFormatError& e) {
    EXPECT_NE(std::string(e.what()).find("cut.gz: "), std::string::npos);
  }
  auto garbage = makeGzipStream(makeMemoryStream(gzipBytes("x") + "trailing"), "g.gz");
  EXPECT_THROW(garbage->readAll(), FileFormatError);
  // Making a stream over data without a gzip header does not fail; the error comes with the read.
  auto notGzip = makeGzipStream(makeMemoryStream("plain"), "p.gz");
  EXPECT_THROW(notGzip->readAll(), FileFormatError);
}

// A pipe's read end as a path, the way a shell passes a process substitution;
// a writer thread feeds it, so content larger than the pipe's buffer flows too.
class PipeSource {
 public:
  explicit PipeSource(std::string content) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    read_ = fds[0];
    // The thread has its own copy of the content and of the write end's descriptor. Closing that
    // end gives the reader its end of file; left open, a read to the end would never return.
    writer_ = std::thread([fd = fds[1], content = std::move(content)] {
      for (std::size_t done = 0; done < content.size();) {
        ssize_t k = ::write(fd, content.data() + done, content.size() - done);
        if (k <= 0) break;
        done += static_cast<std::size_t>(k);
      }
      ::close(fd);
    });
  }
  // The writer is joined before the read end is closed, as writing to a pipe without a reader
  // raises SIGPIPE. The content must have been read by then, or a writer stuck on a full pipe
  // would make join hang.
  ~PipeSource() {
    writer_.join();
    ::close(read_);
  }
  int fd() const { return read_; }
  std::string path() const { return "/dev/fd/" + std::to_string(read_); }

 private:
  int read_ = -1;
  std::thread writer_;
};

// Points TMPDIR at a folder of the test's own while it lives.
class ScopedTmpDir {
 public:
  explicit ScopedTmpDir(const fs::path& dir) {
    // Copied into a string, as the pointer from getenv may become invalid with the setenv that
    // follows.
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", dir.c_str(), 1);
  }
  ~ScopedTmpDir() {
    if (old_)
      ::setenv("TMPDIR", old_->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }

 private:
  std::optional<std::string> old_;
};

TEST(HandlesTest, PipesAndStandardInputAreReadThroughAPrivateCopy) {
  testutil::TempDir dir, spoolDir;
  // Locals are destroyed in reverse order, so the old TMPDIR is back before the folder it pointed
  // to goes away.
  ScopedTmpDir tmp(spoolDir.path());
  std::string big;
  while (big.size() < 300000) big += "0,44000.5,6.1,35\n";
  // At over 300000 bytes this is more than a Linux pipe holds by default (64 KiB), so it arrives
  // in pieces.
  big = "Boat,Utc,BSP,AWA\n" + big;
  struct Case {
    std::string content, type;
  };
  for (const Case& c : {Case{kExpedition, "csv.expedition"}, Case{big, "csv.expedition"},
                        Case{gzipBytes(kExpedition), "gz.csv.expedition"}, Case{"", "empty"}}) {
    SCOPED_TRACE(c.type + " of " + std::to_string(c.content.size()) + " bytes");
    PipeSource pipe(c.content);
    // Construction takes in the pipe's whole content, which is why the size is known at once and
    // later streams can start from the beginning.
    DataFileHandle h(pipe.path());
    EXPECT_EQ(h.fileType, c.type);
    EXPECT_EQ(h.fileSize, static_cast<std::int64_t>(c.content.size()));
    EXPECT_EQ(h.getName(), std::to_string(pipe.fd()));
    // Its path names the pipe, which holds nothing more: readers must take the streams.
    EXPECT_FALSE(h.isPathReadableDirectly());
    EXPECT_FALSE(h.isPathSupportedByZip());
    const std::string expected = c.type.rfind("gz.", 0) == 0 ? kExpedition : c.content;
    EXPECT_EQ(h.readAll(), expected);
    EXPECT_EQ(h.getRawHandle()->readAll(), c.content);
    auto a = h.getHandle();
    EXPECT_EQ(a->readUpTo(3), expected.substr(0, 3));
    EXPECT_EQ(h.readAll(), expected);  // streams are independent
    // substr throws when its start lies beyond the end, so the start is capped for the empty
    // content.
    EXPECT_EQ(a->readAll(), expected.substr(std::min<std::size_t>(3, expected.size())));
    // The copy never has a name in the temporary folder.
    EXPECT_TRUE(fs::is_empty(spoolDir.path()));
  }

  // "-" is standard input, whether a pipe or a redirected file.
  int saved = ::dup(STDIN_FILENO);
  {
    PipeSource pipe(kExpedition);
    ::dup2(pipe.fd(), STDIN_FILENO);
    // Standard input is the pipe only while the handle is made. It is put back before the first
    // read, so the content checked below must come from the handle's own copy.
    DataFileHandle h("-");
    ::dup2(saved, STDIN_FILENO);
    EXPECT_EQ(h.getName(), "standard input");
    EXPECT_EQ(h.fileType, "csv.expedition");
    EXPECT_EQ(h.readAll(), kExpedition);
  }
  {
    auto file = dir.write("redirected.csv", kExpedition);
    int fd = ::open(file.c_str(), O_RDONLY);
    ::dup2(fd, STDIN_FILENO);
    ::close(fd);
    DataFileHandle h("-");
    ::dup2(saved, STDIN_FILENO);
    EXPECT_EQ(h.fileSize, static_cast<std::int64_t>(kExpedition.size()));
    EXPECT_EQ(h.readAll(), kExpedition);
    EXPECT_EQ(h.readAll(), kExpedition);
  }
  ::close(saved);
}

TEST(HandlesTest, DevicesAndFoldersAreRefusedByName) {
  testutil::TempDir dir;
  struct Case {
    std::string path, message;
  };
  // /dev/zero never ends, so it must be refused by its kind; reading it to the end would not
  // return.
  for (const Case& c : {Case{"/dev/null", "/dev/null: not a regular file"},
                        Case{"/dev/zero", "/dev/zero: not a regular file"},
                        Case{dir.path().string(), dir.path().string() + ": Is a directory"}}) {
    try {
      DataFileHandle h(c.path);
      ADD_FAILURE() << "expected an error for " << c.path;
    } catch (const WakeloreError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

// A logger that loses power leaves compressed data cut short; damage elsewhere
// ends the content just the same. What came before is kept, with one warning.
TEST(HandlesTest, DamagedGzipKeepsTheContentBeforeTheDamage) {
  std::string text;
  // Both constants are prime, so no number repeats within the run. The loop ends after about 37000
  // lines, which keeps i * 7919 near 3e8, inside the range of int.
  for (int i = 0; text.size() < 400000; ++i) text += "line " + std::to_string(i * 7919 % 100003) + "\n";
  const std::string gz = gzipBytes(text);
  std::string flipped = gz;
  // Inverting 64 bytes in the middle changes neither the length nor the gzip header, so only
  // unpacking can bring the damage to light.
  for (std::size_t i = gz.size() / 2; i < gz.size() / 2 + 64; ++i) flipped[i] = static_cast<char>(~flipped[i]);
  const std::size_t cut = gz.size() / 3;
  struct Case {
    std::string name, bytes, what;
    std::size_t intact;  // content bytes that must come through unchanged (all: nothing is lost)
  };
  // The last field is a floor, not the exact amount: a third of the packed data must yield at
  // least a fifth of the text, and damage at the middle must leave at least a quarter. Losing
  // three bytes touches only the 8-byte trailer, so there the whole text must come through.
  for (const Case& c :
       {Case{"cut short", gz.substr(0, cut), "compressed data ends early at byte " + std::to_string(cut), text.size() / 5},
        Case{"cut in its trailer", gz.substr(0, gz.size() - 3), "compressed data ends early", text.size()},
        Case{"corrupt", flipped, "damaged compressed data", text.size() / 4},
        Case{"followed by other bytes", gz + "trailing",
             "unexpected data after the compressed stream at byte " + std::to_string(gz.size()), text.size()}}) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    DataFileHandle h(dir.write("log.gz", c.bytes).string());
    EXPECT_TRUE(h.fileType.rfind("gz.", 0) == 0) << h.fileType;
    std::string got, again;
    testing::internal::CaptureStdout();
    try {
      // The second read meets the same damage and must return the same content as the first.
      got = h.readAll();
      again = h.readAll();
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
    // Pending messages are written out while the capture still runs, or they could be missing from
    // printed.
    flushMessages();
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(got, again);
    ASSERT_GE(got.size(), c.intact);
    EXPECT_EQ(got.substr(0, c.intact), text.substr(0, c.intact));
    // Where nothing is lost, nothing may be added either, such as the bytes behind the stream.
    if (c.intact == text.size()) {
      EXPECT_EQ(got.size(), text.size());
    }
    ASSERT_EQ(h.context.getWarnings().size(), 1u) << "reported once however often it is read";
    const std::string& w = h.context.getWarnings()[0].message;
    EXPECT_EQ(w.rfind("Warning: " + h.path + ": ", 0), 0u) << w;
    EXPECT_NE(w.find(c.what), std::string::npos) << w;
    EXPECT_NE(w.find("keeping the " + std::to_string(got.size()) + " bytes"), std::string::npos) << w;
    EXPECT_NE(printed.find(w), std::string::npos);
  }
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
  // Handles compare by their shown name, not by path or content: these two files lie in different
  // folders and hold different data, while the same path under another display name is unequal.
  EXPECT_TRUE(ha == hb);  // same base name
  EXPECT_FALSE(ha == named);
  EXPECT_TRUE(named < ha);
  auto origin = named.originFileInfo();
  EXPECT_EQ(origin.dump(), "{\"fileName\":\"Race day.csv\",\"fileType\":\"csv.expedition\",\"fileSize\":" +
                               std::to_string(kExpedition.size()) + "}");
  BytesFileHandle bytes(kExpedition);
  EXPECT_EQ(bytes.path, "temporary data");
  EXPECT_EQ(bytes.getName(), "temporary data");
}

TEST(HandlesTest, ZipEntriesFromPathAndFromMemory) {
  testutil::TempDir dir;
  auto zipPath = dir / "logs.zip";
  std::string gpx = "<?xml version=\"1.0\"?>\n<gpx></gpx>\n";
  writeZip(zipPath, {{"logs/day1.csv", kExpedition}, {"track.gpx", gpx}, {"old.csv.gz", gzipBytes(kExpedition)}});
  DataFileHandle archiveHandle(zipPath.string());
  EXPECT_EQ(archiveHandle.fileType, "zip");

  // Runs on an archive opened by path and on one opened from memory, which must behave alike.
  // Names come in the order of writing, not sorted.
  auto checkArchive = [&](const ZipArchivePtr& zip) {
    auto names = zipEntryNames(*zip);
    EXPECT_EQ(names, (std::vector<std::string>{"logs/day1.csv", "track.gpx", "old.csv.gz"}));
    ZipFileEntryHandle e(zip, "logs/day1.csv");
    EXPECT_EQ(e.path, "ZIP#logs/day1.csv");
    EXPECT_EQ(e.getName(), "day1.csv");
    EXPECT_FALSE(e.isPathSupportedByZip());
    EXPECT_EQ(e.getHandle()->readAll(), kExpedition);
    ZipFileEntryHandle g(zip, "track.gpx");
    EXPECT_EQ(g.fileType, "xml.gpx");
    EXPECT_THROW(ZipFileEntryHandle(zip, "absent.csv"), WakeloreError);
  };
  checkArchive(openZipArchive(archiveHandle));
  // An archive that is not a plain file on disk is opened over its bytes.
  BytesFileHandle inMemory(testutil::readFile(zipPath));
  checkArchive(openZipArchive(inMemory));
  // Entry handles keep the archive alive on their own.
  std::unique_ptr<ZipFileEntryHandle> kept;
  {
    auto zip = openZipArchive(inMemory);
    // The local zip pointer ends with this block, so the entry needs its own share of the archive,
    // or the read below would use a closed one.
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
  WAKELORE_REQUIRE_TZDATA();
  // One context runs through the whole test, so the order of calls matters: several checks expect
  // a value set by an earlier one.
  FileParseContext c;
  EXPECT_FALSE(c.local);
  EXPECT_FALSE(c.utcoffset);
  c.setLocal();
  EXPECT_TRUE(c.local);
  // A sample time with an offset clears local, and Z counts as an offset of 0, which differs from
  // having no offset.
  c.setSampleTimeString(std::string("2021-06-01T12:00:00Z"));
  EXPECT_FALSE(c.local);
  EXPECT_EQ(c.utcoffset, 0);
  c.setSampleTimeString(std::string("2021-06-01T12:00:00+02:00"));
  EXPECT_EQ(c.utcoffset, 120);
  // Text that is no time leaves the earlier offset alone, as a missing one does, but a valid time
  // without an offset clears it.
  c.setSampleTimeString(std::string("not a time"));
  EXPECT_EQ(c.utcoffset, 120);
  c.setSampleTimeString(std::nullopt);
  EXPECT_EQ(c.utcoffset, 120);
  c.setSampleTimeString(std::string("2021-06-01 12:00:00"));
  EXPECT_FALSE(c.utcoffset);
  // Offsets are whole minutes, cut toward zero.
  c.setSampleTimeOffset(-(3 * 3600 + 30 * 60 + 59));
  EXPECT_EQ(c.utcoffset, -210);
  // The missing entry and the x are passed over, and -05:00 gives -300 minutes.
  c.setSampleTimeStringColumn({std::nullopt, std::string("2021-06-01T12:00:00-05:00"), std::string("x")});
  EXPECT_EQ(c.utcoffset, -300);
  c.setSampleTimeStringColumn({std::nullopt});
  EXPECT_EQ(c.utcoffset, -300);
  // Zones: summer and winter offsets of the same zone; a missing instant changes nothing.
  const std::int64_t summer = 1625140800LL * 1000000000LL;  // 2021-07-01T12:00Z
  const std::int64_t winter = 1609502400LL * 1000000000LL;  // 2021-01-01T12:00Z
  // The instant picks the offset: Paris is two hours ahead of UTC in July and one in January. St.
  // John's shows an offset that is not whole hours.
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
  // The flush pushes the printed copy of the warning into the capture before it is read.
  std::fflush(stdout);
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_EQ(c.getWarnings().size(), 1u);
  EXPECT_EQ(c.getWarnings()[0].message, "Heading disagrees with COG");
  EXPECT_NE(out.find("Heading disagrees with COG\n"), std::string::npos);
}

}  // namespace
