/*
 * Writes small tables out as folders of binary columns and checks the result from outside, as raw
 * bytes, file sizes, directory listings and unpacked gzip copies. The tests that call
 * writeDfBinaryCols directly pass a fixed version, so the expected bytes can be spelled out, and
 * write below a fresh temporary folder. The naming rule is tested without touching the disk, while
 * the last test goes through the command line and has numpy read the columns. No test depends on
 * what another one left behind.
 */
#include "wakelore/pipeline/bincols.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testutil.h"
#include "wakelore/core/errors.h"

namespace wakelore {
namespace {

namespace fs = std::filesystem;
using testutil::readFile;
using testutil::TempDir;

// The default version has four different bytes, so a header written in the wrong byte order shows
// up: it must read 1, 2, 3, 4, high byte first, although the values after it are little-endian.
BinColsOptions quiet(std::uint32_t version = 0x01020304) {
  BinColsOptions o;
  o.version = version;
  o.printTotalStats = false;
  return o;
}

// A file that cannot be opened is recorded as a failure and read as empty text, so the calling
// test carries on.
std::string gunzip(const fs::path& path) {
  gzFile f = gzopen(path.c_str(), "rb");
  EXPECT_NE(f, nullptr) << path;
  if (!f) return {};
  std::string out;
  char buf[4096];
  // gzread gives 0 at the end and a negative number on an error. Both stop the loop, so a damaged
  // file comes back short and fails the caller's comparison.
  for (int n; (n = gzread(f, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  gzclose(f);
  return out;
}

std::string bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s += static_cast<char>(v);
  return s;
}

std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // Directory iteration has no set order. Sorting by byte value puts capitals before the
  // underscore and that before small letters, the order expected lists must follow: Z.dat,
  // _index.dat, notes.txt.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(BinCols, BytesOfEachFileWorkedOutByHand) {
  LogTable t;
  t.index = {0, 2'000'000'000};  // 0 and 2000 ms
  t.set("BoatSpeed", {1.5, kNaN});
  t.set("Lat", {-33.5, 0});
  TempDir dir;
  const fs::path out = dir / "bc";
  RaceInfo ri = Json{{"races", Json::array()}};
  writeDfBinaryCols(&t, out.string(), &ri, quiet());
  const std::string version = bytes({1, 2, 3, 4});
  // 1.5f = 0x3FC00000, NaN as float = 0x7FC00000, both little-endian.
  EXPECT_EQ(readFile(out / "BoatSpeed.dat"), version + bytes({0, 0, 0xC0, 0x3F, 0, 0, 0xC0, 0x7F}));
  // -33.5 = 0xC040C00000000000.
  EXPECT_EQ(readFile(out / "Lat.dat"), version + bytes({0, 0, 0, 0, 0, 0xC0, 0x40, 0xC0, 0, 0, 0, 0, 0, 0, 0, 0}));
  // 2000.0 = 0x409F400000000000.
  EXPECT_EQ(readFile(out / "_index.dat"), version + bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x40, 0x9F, 0x40}));
  // The text is compared exactly, spacing included. 16909060 is 0x01020304 in decimal, and a
  // four-byte column such as BoatSpeed has no dtype entry, while Lat names its float64.
  EXPECT_EQ(readFile(out / "_metadata.json"),
            R"({"version": 16909060, "columns": {"BoatSpeed": {}, "Lat": {"dtype": "float64"}}, "length": 2, )"
            R"("index": {"href": "./_index.dat"}})");
  EXPECT_EQ(readFile(out / "_raceinfo.json"), R"({"races": []})");
  for (const char* name : {"BoatSpeed.dat", "Lat.dat", "_index.dat", "_metadata.json", "_raceinfo.json"})
    EXPECT_EQ(gunzip(out / (std::string(name) + ".gz")), readFile(out / name)) << name;
}

TEST(BinCols, SizesFollowTheRowCountAndTheValueWidth) {
  LogTable t;
  for (int i = 0; i < 1000; ++i) t.index.push_back(Nanos(i) * 100'000'000);
  t.set("Lat", NumericData(1000, 47.5));
  t.set("Lon", NumericData(1000, -3.25));
  t.set("BoatSpeed", NumericData(1000, 6.5));
  t.set("TWS (kn)", NumericData(1000, 12));
  TempDir dir;
  const fs::path out = dir / "bc";
  writeDfBinaryCols(&t, out.string(), nullptr, quiet());
  // Four bytes of version, then 1000 rows of 8 bytes for the positions and the index, or of 4
  // bytes for the other columns.
  EXPECT_EQ(fs::file_size(out / "Lat.dat"), 4u + 8000u);
  EXPECT_EQ(fs::file_size(out / "Lon.dat"), 4u + 8000u);
  EXPECT_EQ(fs::file_size(out / "BoatSpeed.dat"), 4u + 4000u);
  EXPECT_EQ(fs::file_size(out / "TWSkn.dat"), 4u + 4000u);
  EXPECT_EQ(fs::file_size(out / "_index.dat"), 4u + 8000u);
  // A null race information pointer leaves this file out altogether, which is why the count below
  // has one description instead of two.
  EXPECT_FALSE(fs::exists(out / "_raceinfo.json"));
  EXPECT_EQ(listing(out).size(), 12u);  // five .dat files and the description, each with its .gz
  // The raw string needs its own delimiter x, because the column name is followed by a parenthesis
  // and a quote, which would end a plain one. The href appears where the file name differs from
  // the column name.
  EXPECT_NE(readFile(out / "_metadata.json").find(R"x("TWS (kn)": {"href": "./TWSkn.dat"})x"), std::string::npos);
}

// The files are made several at a time and gzipped a stretch at a time; each
// .gz must be the very member one call of the library over the whole file
// makes (the same header, the same stream), for files of many stretches.
TEST(BinCols, GzipOfLongFilesIsTheOneShotMember) {
  LogTable t;
  // A fixed seed gives the same rows on every run. It must not be zero, since the shifts and xors
  // below would then yield zero forever.
  std::uint64_t x = 88172645463325252ull;
  NumericData lat, speed;
  for (int i = 0; i < 300'000; ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    t.index.push_back(Nanos(i) * 100'000'000);
    lat.push_back(47.0 + static_cast<double>(x % 100000) * 1e-7);
    speed.push_back(static_cast<double>(x % 2000) / 100.0);
  }
  t.set("Lat", lat);
  t.set("BoatSpeed", speed);
  TempDir dir;
  const fs::path out = dir / "bc";
  writeDfBinaryCols(&t, out.string(), nullptr, quiet());
  for (const auto& [name, width] : {std::pair{"Lat.dat", 8u}, {"BoatSpeed.dat", 4u}, {"_index.dat", 8u}}) {
    SCOPED_TRACE(name);
    const std::string plain = readFile(out / name), packed = readFile(out / (std::string(name) + ".gz"));
    ASSERT_EQ(plain.size(), 4u + 300'000u * width);
    // The modification time is taken from bytes 4 to 7 further down, so the fixed ten-byte gzip
    // header has to be there first.
    ASSERT_GT(packed.size(), 10u);
    z_stream z{};
    // Adding 16 to the window bits makes zlib write a gzip wrapper instead of its own. Level,
    // memory level and strategy all shape the stream, so they must match the writer's for the
    // bytes to agree.
    ASSERT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
    gz_header header{};
    // zlib keeps only a pointer to the name, so this copy has to live until deflate is done. The
    // stored name is the plain one, without .gz.
    std::string headerName = name;
    header.name = reinterpret_cast<Bytef*>(headerName.data());
    // The time is copied from the packed file, low byte first, because it can differ between runs.
    // The unsigned casts keep a byte of 0x80 or more from spreading its sign over the others.
    header.time = static_cast<std::uint8_t>(packed[4]) | static_cast<std::uint8_t>(packed[5]) << 8 |
                  static_cast<std::uint8_t>(packed[6]) << 16 | static_cast<uLong>(static_cast<std::uint8_t>(packed[7])) << 24;
    header.os = 3;
    deflateSetHeader(&z, &header);
    std::string whole(deflateBound(&z, plain.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
    z.avail_in = static_cast<uInt>(plain.size());
    z.next_out = reinterpret_cast<Bytef*>(whole.data());
    z.avail_out = static_cast<uInt>(whole.size());
    // Z_STREAM_END from a single call means the whole member fitted, which is what the roomy
    // buffer above is for.
    ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    whole.resize(z.total_out);
    deflateEnd(&z);
    EXPECT_EQ(packed.size(), whole.size());
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing both binary strings.
    EXPECT_TRUE(packed == whole);
  }
}

// Characters such as the dash, blank and brackets are dropped, and a name already taken gets a
// number. So "a-b" becomes ab and the real "ab" moves to ab_1. The name _index is reserved for the
// time index, and a name with nothing left becomes col.
TEST(BinCols, FileNamesAreDistinct) {
  struct Case {
    std::vector<std::string> columns, files;
  } cases[] = {
      {{"a-b", "ab"}, {"ab", "ab_1"}},
      {{"_index", "_index_1"}, {"_index_1", "_index_1_1"}},
      {{"%%", "", "col"}, {"col", "col_1", "col_2"}},
      {{"TWS (kn)", "Wind ä"}, {"TWSkn", "Wind"}},
  };
  for (const auto& c : cases) EXPECT_EQ(binColsFileNames(c.columns), c.files);
}

TEST(BinCols, RewriteRemovesOnlyThePreviousOutput) {
  TempDir dir;
  const fs::path out = dir / "bc";
  LogTable first;
  first.index = {0, 1};
  first.set("X", {1, 2});
  first.set("Odd name", {1, 2});
  writeDfBinaryCols(&first, out.string(), nullptr, quiet());
  // Added after the first write, so the folder holds both earlier output and a file the writer did
  // not make.
  std::ofstream(out / "notes.txt") << "mine";
  LogTable second;
  second.index = {0, 1, 2};
  second.set("Z", {1, 2, 3});
  writeDfBinaryCols(&second, out.string(), nullptr, quiet());
  EXPECT_EQ(listing(out), (std::vector<std::string>{"Z.dat", "Z.dat.gz", "_index.dat", "_index.dat.gz",
                                                    "_metadata.json", "_metadata.json.gz", "notes.txt"}));
  EXPECT_EQ(readFile(out / "notes.txt"), "mine");
  // No staging folder is left beside the output.
  EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"bc"});
}

TEST(BinCols, ForeignDirectoriesAndFilesAreRefused) {
  TempDir dir;
  LogTable t;
  t.index = {0};
  t.set("X", {1});
  fs::create_directory(dir / "full");
  std::ofstream(dir / "full" / "X.dat") << "not ours";
  // The folder holds a file with the very name the writer would use, but no earlier output, so it
  // is refused and left as it was.
  EXPECT_THROW(writeDfBinaryCols(&t, (dir / "full").string(), nullptr, quiet()), WakeloreError);
  EXPECT_EQ(readFile(dir / "full" / "X.dat"), "not ours");
  EXPECT_EQ(listing(dir / "full"), std::vector<std::string>{"X.dat"});

  std::ofstream(dir / "file") << "x";
  EXPECT_THROW(writeDfBinaryCols(&t, (dir / "file").string(), nullptr, quiet()), WakeloreError);
  // Only the last folder of the path may be new; a missing parent is an error.
  EXPECT_THROW(writeDfBinaryCols(&t, (dir / "missing" / "bc").string(), nullptr, quiet()), WakeloreError);

  // A new directory named with a trailing slash.
  writeDfBinaryCols(&t, (dir / "slash").string() + "/", nullptr, quiet());
  EXPECT_TRUE(fs::exists(dir / "slash" / "X.dat"));

  // An empty directory is fine.
  fs::create_directory(dir / "empty");
  writeDfBinaryCols(&t, (dir / "empty").string(), nullptr, quiet());
  EXPECT_TRUE(fs::exists(dir / "empty" / "X.dat"));
}

TEST(BinCols, TextColumnsKeepTheirNumbersOrAreLeftOut) {
  LogTable t;
  t.index = {0, 1};
  t.setText("Mixed", {std::string("1.5"), std::string("n/a")});
  t.setText("Note", {std::string("tack"), std::nullopt});
  TempDir dir;
  const std::string printed = testutil::stdoutOf([&] { writeDfBinaryCols(&t, (dir / "bc").string(), nullptr, quiet()); });
  // "1.5" is kept as a number and "n/a" becomes NaN, giving the same eight value bytes as
  // BoatSpeed in the first test.
  EXPECT_EQ(readFile(dir / "bc" / "Mixed.dat"), bytes({1, 2, 3, 4, 0, 0, 0xC0, 0x3F, 0, 0, 0xC0, 0x7F}));
  EXPECT_FALSE(fs::exists(dir / "bc" / "Note.dat"));
  EXPECT_NE(printed.find("column Note holds text only"), std::string::npos) << printed;
}

// A null table still produces a description, with length 0 and no index entry.
TEST(BinCols, NoSegmentWritesAnEmptyDescription) {
  TempDir dir;
  writeDfBinaryCols(nullptr, (dir / "bc").string(), nullptr, quiet(7));
  EXPECT_EQ(readFile(dir / "bc" / "_metadata.json"), R"({"version": 7, "columns": {}, "length": 0})");
}

// The files read back by numpy, as a client would: the values after the 4-byte version.
TEST(BinCols, ConvertOutputReadsBackInNumpy) {
  if (std::system("/usr/bin/python3 -c 'import numpy' >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "Debian's python3-numpy is absent; skipping";
  TempDir dir;
  const fs::path out = dir / "bc";
  auto r = testutil::runCli({"convert", std::string(WAKELORE_TEST_DATA) + "/bravo/log.txt", "--outFormat", "bincols",
                             "-o", out.string()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const fs::path script = dir / "read.py";
  // offset=4 steps over the version, which is read separately as a big-endian integer. No version
  // is passed to the command, so the script only checks a lower bound.
  std::ofstream(script) << R"py(import sys, numpy as np
d = sys.argv[1]
lat = np.fromfile(d + "/Lat.dat", dtype="<f8", offset=4)
bs = np.fromfile(d + "/BoatSpeed.dat", dtype="<f4", offset=4)
t = np.fromfile(d + "/_index.dat", dtype="<f8", offset=4)
version = int.from_bytes(open(d + "/Lat.dat", "rb").read(4), "big")
print(len(lat), len(bs), len(t), version > 1600000000)
print(" ".join("%.9f" % v for v in lat[:3]))
print(" ".join("%.2f" % v for v in bs[:3]))
print("%.1f %.1f" % (t[0], t[-1]))
)py";
  auto py = testutil::runProcess({"/usr/bin/python3", script.string(), out.string()});
  ASSERT_EQ(py.status, 0) << py.err;
  // Lat 5030.0000, 5030.0100, ... ddmm: 50.5 + i * 0.01 / 60; BS 6.5 + 0.1 i; 12 rows from
  // 2023-05-14 13:05:00.25 UTC (1684069500250 ms) one second apart.
  EXPECT_EQ(py.out,
            "12 12 12 True\n"
            "50.500000000 50.500166667 50.500333333\n"
            "6.50 6.60 6.70\n"
            "1684069500250.0 1684069511250.0\n");
}

}  // namespace
}  // namespace wakelore
