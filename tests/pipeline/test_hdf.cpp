// HDF5 output: keys, reading back, adding to a file, and the files common tools read and write.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "testutil.h"
#include "wakelore/core/errors.h"
#include "wakelore/input/handles.h"
#include "wakelore/pipeline/context.h"
#include "wakelore/pipeline/h5runtime.h"
#include "wakelore/pipeline/hdf.h"
#include "wakelore/race/extract.h"

using namespace wakelore;
using wakelore::testutil::TempDir;

namespace {

// 2022-04-15T05:20:00Z in nanoseconds.
constexpr Nanos kT0 = 1'650'000'000LL * kNanosPerSecond;

// Rows are a quarter of a second apart, and the offset shifts the latitude so that two segments
// can be told apart. The text column sits between numeric ones, so dropping it must close the gap
// without disturbing their order.
LogTable segment(std::size_t rows, double offset) {
  LogTable t;
  NumericData lat, lon, bsp;
  TextData sail;
  for (std::size_t i = 0; i < rows; ++i) {
    // The 123 microseconds show that times survive storage as floating-point seconds. Near 1.65e9
    // neighbouring doubles are about 0.24 microseconds apart, so whole microseconds come back but
    // single nanoseconds would not.
    t.index.push_back(kT0 + static_cast<Nanos>(i) * 250'000'000 + 123'000);
    lat.push_back(47.0 + offset + static_cast<double>(i) * 1e-6);
    lon.push_back(-122.0 - static_cast<double>(i) * 1e-6);
    // Rows 3, 10, 17 and so on are missing; the others cycle through 5.00 to 5.99.
    bsp.push_back(i % 7 == 3 ? kNaN : 5.0 + 0.01 * static_cast<double>(i % 100));
    sail.push_back("J2");
  }
  t.set("Lat", lat);
  t.set("Lon", lon);
  t.setText("Sail", sail);
  t.set("BoatSpeed", bsp);
  return t;
}

// Each column is read as numbers, so callers pass tables whose text columns are already gone. A
// failed ASSERT here returns from this helper only; it keeps the loops from indexing tables of
// different shape. NaN needs its own branch because it never equals itself.
void expectSameNumbers(const LogTable& want, const LogTable& got) {
  ASSERT_EQ(want.index, got.index);
  ASSERT_EQ(want.columnNames(), got.columnNames());
  for (std::size_t c = 0; c < want.cols(); ++c) {
    const auto& a = want.columns[c].numbers();
    const auto& b = got.columns[c].numbers();
    for (std::size_t r = 0; r < a.size(); ++r)
      if (std::isnan(a[r]))
        EXPECT_TRUE(std::isnan(b[r]));
      else
        EXPECT_EQ(a[r], b[r]) << want.columns[c].name << " row " << r;
  }
}

// Runs Debian's python3 with pandas on a script; empty when pandas (with PyTables) is absent.
bool havePandas() { return std::system("/usr/bin/python3 -c 'import pandas, tables' >/dev/null 2>&1") == 0; }

// Returns the status of the command, which is 0 only when the script ran to its end. Error output
// goes into the same file as normal output, so the traceback of a failed Python assertion reaches
// the caller's message.
int runPython(const TempDir& dir, const std::string& script, std::string& output) {
  auto py = dir.write("check.py", script);
  auto out = dir / "check.out";
  std::string cmd = "/usr/bin/python3 '" + py.string() + "' > '" + out.string() + "' 2>&1";
  int status = std::system(cmd.c_str());
  output = wakelore::testutil::readFile(out);
  return status;
}

}  // namespace

TEST(HdfOutput, TwoSegmentsWithMetadataAndReadBack) {
  TempDir dir;
  std::string path = (dir / "out.hdf5").string();
  // Big enough for several compressed chunks of the values and of the time index, the last one partial.
  std::vector<LogTable> segs = {segment(70000, 0.0), segment(5, 1.0)};
  // Taken before the write, as the numeric reference that "log0" is compared with.
  LogTable numeric0 = prepareDfForHdfWrite(segs[0]);
  ParseContext context;
  RaceInfo ri = sanitizeRaceInfo(Json::object());
  writeHdfSegments(segs, &ri, path, &context);

  EXPECT_FALSE(segs[0].has("Sail")) << "the caller's segment loses its text columns";
  expectSameNumbers(numeric0, readHdfFrame(path, "log0"));
  expectSameNumbers(prepareDfForHdfWrite(segment(5, 1.0)), readHdfFrame(path, "log1"));
  // The plain "meta" key describes the whole file, while a numbered one such as "meta1" belongs to
  // the segment stored under "log1".
  EXPECT_EQ(readHdfMetadata(path, "meta"), (Json{{"segmentCount", 2}}));
  // Each segment carries the race information extracted from it.
  // Five rows over one second at 5 kn with no wind: one training stretch from
  // the first row (2022-04-15T05:20:00Z plus 123 us), and the default settings.
  EXPECT_EQ(readHdfMetadata(path, "meta1"), Json::parse(R"({
    "races": [{"time": "2022-04-15T05:20:00.000123Z", "raceType": "Training", "raceDuration": 1.0}],
    "events": [], "legs": [],
    "config": {"upwindMinTWA": null, "upwindMaxTWA": 70, "downwindMinTWA": 120, "downwindMaxTWA": null,
               "reachMinTWA": 70, "reachMaxTWA": 120, "legMaxGap": 60, "upwindLegMinDuration": 60,
               "downwindLegMinDuration": 60, "reachLegMinDuration": 180, "trainingVmgPercMin": 70,
               "trainingVmgPercMax": 130, "trainingBspPercMin": 70, "trainingBspPercMax": 130, "trainingVmgMin": 2,
               "trainingBspMin": 4, "trainingUpwindMinTWA": 20, "trainingUpwindMaxTWA": 60,
               "trainingDownwindMinTWA": 120, "trainingDownwindMaxTWA": 170, "trainingReachMinTWA": null,
               "trainingReachMaxTWA": null},
    "marks": []})"));
  // The run's context as it stood: nothing read yet, only the build and the time of the run.
  auto pc = readHdfMetadata(path, "parseContext");
  // The loop and the comparison below dereference the result, so the test has to stop here if the
  // key is absent.
  ASSERT_TRUE(pc);
  // These three vary with the build and the clock. They are checked to be text and then removed,
  // so that the rest can be compared exactly.
  for (const char* key : {"gitCommitId", "gitCommitDate", "parsedAt"}) {
    ASSERT_TRUE(pc->contains(key) && (*pc)[key].is_string()) << key;
    pc->erase(key);
  }
  EXPECT_EQ(*pc, Json::parse(R"({"utcOffset": null, "warnings": [], "fileStats": [], "segmentStats": [],
                                 "parseKwArgs": {}, "calculatedMetrics": [], "columnOrigins": {}})"));
  // A missing key and a missing file both give an empty result here instead of an error, unlike
  // readHdfFrame, which throws when its key is missing.
  EXPECT_FALSE(readHdfMetadata(path, "nothing"));
  EXPECT_FALSE(readHdfMetadata((dir / "absent.h5").string(), "meta"));

  // The stored-segment reader reads "log0", from a file or from bytes.
  DataFileHandle h(path);
  auto stored = readStoredSegment(h);
  ASSERT_TRUE(stored);
  expectSameNumbers(numeric0, *stored);
  // The last argument stands in for a file name in error messages, since bytes have none of their
  // own.
  expectSameNumbers(numeric0, readHdfFrameFromBytes(wakelore::testutil::readFile(path), "log0", "mem"));
}

TEST(HdfOutput, AddingKeepsOtherKeysAndReplacesSameNames) {
  TempDir dir;
  std::string path = (dir / "add.h5").string();
  // The first call creates the file and the next two add to it. Writing "first" again has to
  // replace its value and leave "second" alone.
  writeHdfMetadata(Json{{"a", 1}}, path, "first");
  // A letter outside ASCII takes more than one byte in UTF-8, so lengths must be counted in bytes
  // for it to come back whole.
  writeHdfMetadata(Json{{"b", "ü"}}, path, "second");
  writeHdfMetadata(Json{{"a", 2}}, path, "first");
  EXPECT_EQ(readHdfMetadata(path, "first"), (Json{{"a", 2}}));
  EXPECT_EQ(readHdfMetadata(path, "second"), (Json{{"b", "ü"}}));
  // A text of many write slabs, whose last one is partial, reads back whole.
  Json long_ = Json::array();
  // Nine thousand short strings make well over 100 kB of JSON.
  for (int i = 0; i < 9000; ++i) long_.push_back("event " + std::to_string(i));
  writeHdfMetadata(long_, path, "long");
  EXPECT_EQ(readHdfMetadata(path, "long"), long_);
}

// Converting again into the same store replaces its keys: a store that holds
// nothing else is made afresh (no copy, and no room of the old keys left
// unused in it), one that holds other keys keeps them.
TEST(HdfOutput, RewritingTheSameKeysLeavesNoDeadSpace) {
  namespace fs = std::filesystem;
  TempDir dir;
  const std::string path = (dir / "again.h5").string();
  const ParseContext context;
  const RaceInfo ri = sanitizeRaceInfo(Json::object());
  auto write = [&] {
    std::vector<LogTable> segs = {segment(70000, 0.0)};
    writeHdfSegments(segs, &ri, path, &context);
  };
  write();
  const auto once = fs::file_size(path);
  write();
  write();
  EXPECT_EQ(fs::file_size(path), once);
  expectSameNumbers(prepareDfForHdfWrite(segment(70000, 0.0)), readHdfFrame(path, "log0"));

  writeHdfMetadata(Json{{"kept", true}}, path, "notes");
  write();
  EXPECT_EQ(readHdfMetadata(path, "notes"), (Json{{"kept", true}}));
  expectSameNumbers(prepareDfForHdfWrite(segment(70000, 0.0)), readHdfFrame(path, "log0"));
}

// Chunks compressed ahead on several cores give the file the library's own
// filter gives: the same bytes in the same places, with one chunk, with no
// more than the library keeps in its cache, with more, and with an edge chunk.
// Only the objects' modification times may differ, when the two writes fall
// in different seconds.
TEST(HdfOutput, ChunksCompressedAheadMakeTheLibrarysFile) {
  TempDir dir;
  for (std::size_t rows : {10, 40'000, 50'000, 200'001}) {
    SCOPED_TRACE(rows);
    std::string files[2];
    for (int ahead = 0; ahead < 2; ++ahead) {
      files[ahead] = (dir / ("ahead" + std::to_string(ahead) + ".h5")).string();
      compressHdfChunksAhead(ahead == 1);
      std::vector<LogTable> segs = {segment(rows, 0.0)};
      writeHdfSegments(segs, nullptr, files[ahead], nullptr);
    }
    compressHdfChunksAhead(true);
    const std::string library = wakelore::testutil::readFile(files[0]), ours = wakelore::testutil::readFile(files[1]);
    ASSERT_EQ(ours.size(), library.size());
    std::size_t differing = 0;
    for (std::size_t i = 0; i < ours.size(); ++i) differing += ours[i] != library[i];
    EXPECT_LT(differing, 40u);
    expectSameNumbers(prepareDfForHdfWrite(segment(rows, 0.0)), readHdfFrame(files[1], "log0"));
  }
}

// Like every output: written where a symbolic link leads (the link stays),
// keeping the permissions of the file it adds to, and nothing else left beside it.
TEST(HdfOutput, AddingThroughASymbolicLinkKeepsTheLinkAndTheMode) {
  namespace fs = std::filesystem;
  TempDir dir;
  fs::create_directory(dir / "store");
  // The target is relative, so it is resolved from the directory that holds the link. It does not
  // exist yet: the first write has to create it through the dangling link.
  fs::create_symlink("store/day.h5", dir / "day.h5");
  const std::string link = (dir / "day.h5").string();
  writeHdfMetadata(Json{{"a", 1}}, link, "first");
  // Narrowed between the two writes, so that the second one has a particular mode to preserve.
  fs::permissions(dir / "store/day.h5", fs::perms::owner_read | fs::perms::owner_write);
  writeHdfMetadata(Json{{"b", 2}}, link, "second");
  // symlink_status looks at the link itself, where status would follow it and report on the file
  // behind it.
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir / "day.h5")));
  EXPECT_EQ(readHdfMetadata((dir / "store/day.h5").string(), "first"), (Json{{"a", 1}}));
  EXPECT_EQ(readHdfMetadata((dir / "store/day.h5").string(), "second"), (Json{{"b", 2}}));
  EXPECT_EQ(fs::status(dir / "store/day.h5").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  std::size_t entries = 0;
  // Counts whatever is not day.h5, so a temporary file left in the target's directory would show
  // up.
  for (const auto& e : fs::directory_iterator(dir / "store")) entries += e.path().filename() == "day.h5" ? 0 : 1;
  EXPECT_EQ(entries, 0u);
}

TEST(HdfOutput, BadFilesFailWithTheirName) {
  TempDir dir;
  auto notHdf = dir.write("x.h5", "plain text");
  // Three ways to fail: reading a text file, adding to a text file, and reading bytes that begin
  // with the HDF5 signature but hold nothing valid after it.
  for (auto f : {std::function<void()>([&] { readHdfFrame(notHdf.string(), "log0"); }),
                 std::function<void()>([&] { writeHdfMetadata(Json::object(), notHdf.string(), "m"); }),
                 std::function<void()>([&] { readHdfFrameFromBytes("\x89HDF\r\n\x1a\n garbage", "log0", "mem.h5"); })}) {
    try {
      f();
      // ADD_FAILURE records the problem and lets the loop go on to the remaining cases, where FAIL
      // would leave the test.
      ADD_FAILURE() << "no error";
    } catch (const WakeloreError& e) {
      EXPECT_TRUE(std::string(e.what()).find("x.h5") != std::string::npos ||
                  std::string(e.what()).find("mem.h5") != std::string::npos)
          << e.what();
    }
  }
  // The refused write must leave the existing file exactly as it was.
  EXPECT_EQ(wakelore::testutil::readFile(notHdf), "plain text");
  std::string path = (dir / "m.h5").string();
  writeHdfMetadata(Json::object(), path, "meta");
  // The first key does not exist; the second does but holds metadata, which must not be taken for
  // a table.
  EXPECT_THROW(readHdfFrame(path, "log0"), WakeloreError);
  EXPECT_THROW(readHdfFrame(path, "meta"), WakeloreError);
}

TEST(HdfOutput, PandasReadsOursAndWeReadPandas) {
  if (!havePandas()) GTEST_SKIP() << "Debian's python3-pandas with python3-tables is absent; skipping";
  TempDir dir;
  std::string ours = (dir / "ours.h5").string();
  std::vector<LogTable> segs = {segment(3000, 0.0)};
  LogTable numeric = prepareDfForHdfWrite(segs[0]);
  // The race information and the context may both be null.
  writeHdfSegments(segs, nullptr, ours, nullptr);
  std::string out;
  // One script covers both directions: it asserts on our file, then writes pandas.h5 for the
  // checks that follow. A failed assertion ends Python with a nonzero status, so "ok" is printed
  // only after everything else passed. Metadata is stored as a series of byte values, which the
  // script joins back into JSON text.
  int status = runPython(dir, R"(
import json, math, pandas as pd
df = pd.read_hdf(")" + ours + R"(", "log0")
assert df.index.name == "SecondsSince1970", df.index.name
assert list(df.columns) == ["Lat", "Lon", "BoatSpeed"], list(df.columns)
assert all(str(t) == "float64" for t in df.dtypes)
assert df.shape == (3000, 3)
assert df.index[1] == 1650000000.250123, repr(df.index[1])
assert df["Lat"].iloc[2] == 47.0 + 2 * 1e-6
assert math.isnan(df["BoatSpeed"].iloc[3]) and df["BoatSpeed"].iloc[4] == 5.0 + 0.01 * 4
meta = json.loads(bytes(pd.read_hdf(")" + ours + R"(", "meta").tolist()).decode())
assert meta == {"segmentCount": 1}, meta
frame = pd.DataFrame({"Lat": [1.5, 2.5, 3.5], "Lon": [4.0, float("nan"), 6.25], "Name": ["a", "b", "c"]},
                     index=pd.Index([10.0, 11.5, 12.25], name="SecondsSince1970"))
frame.to_hdf(")" + (dir / "pandas.h5").string() + R"(", "log0", complib="blosc:lz4", complevel=9)
pd.Series(list(b'{"x": [1, 2]}')).to_hdf(")" + (dir / "pandas.h5").string() + R"(", "meta0")
# h5py reads our compressed values through Debian's Blosc plugin, when both are installed.
import glob
try:
    import h5py
except ImportError:
    h5py = None
if h5py and glob.glob("/usr/lib/*/hdf5/serial/plugins/libH5Zblosc.so"):
    with h5py.File(")" + ours + R"(", "r") as f:
        assert f["log0/block0_values"][2, 0] == 47.0 + 2 * 1e-6
        assert "32001" in f["log0/block0_values"]._filters
print("ok")
)",
                         out);
  ASSERT_EQ(status, 0) << out;
  EXPECT_EQ(out, "ok\n");

  std::string theirs = (dir / "pandas.h5").string();
  LogTable t = readHdfFrame(theirs, "log0");
  // The pandas frame also had a text column, "Name", which the reader leaves out.
  EXPECT_EQ(t.columnNames(), (std::vector<std::string>{"Lat", "Lon"}));
  // The index comes back from floating-point seconds as whole nanoseconds, so 11.5 becomes
  // 11,500,000,000.
  EXPECT_EQ(t.index, (std::vector<Nanos>{10'000'000'000, 11'500'000'000, 12'250'000'000}));
  EXPECT_EQ(t.num("Lat"), (NumericData{1.5, 2.5, 3.5}));
  EXPECT_TRUE(std::isnan(t.num("Lon")[1]));
  EXPECT_EQ(t.num("Lon")[2], 6.25);
  EXPECT_EQ(readHdfMetadata(theirs, "meta0"), Json::parse(R"({"x": [1, 2]})"));
}

// The library is loaded on first use; a name that does not load, or a library
// that is not HDF5, gives one clear error instead of a crash.
TEST(HdfOutput, LibraryThatCannotBeLoadedIsReportedClearly) {
  const std::string prefix = "HDF5 support is not available: ";
  // The first name fails when the library is opened. The second is a real library that opens but
  // lacks the HDF5 functions, so the message has to name the symbol that was not found.
  for (auto [name, detail] : {std::pair<std::string, std::string>{"libwakelore-no-such-hdf5.so.1",
                                                                   "libwakelore-no-such-hdf5.so.1"},
                              {"libz.so.1", "libz.so.1 has no H5Aclose"}}) {
    try {
      loadHdf5Library(name);
      ADD_FAILURE() << name << " loaded";
    } catch (const WakeloreError& e) {
      std::string what = e.what();
      // rfind with position 0 can match only at the very start, which makes this a test for the
      // prefix.
      EXPECT_EQ(what.rfind(prefix, 0), 0u) << what;
      EXPECT_NE(what.find(detail), std::string::npos) << what;
    }
  }
  // The library the program uses loads, and reports the version of the headers it was built with.
  const Hdf5Library& lib = hdf5Library();
  // Only the major and minor numbers have to agree. The closing point keeps 1.1 from matching
  // 1.10, and the release number after it may differ.
  EXPECT_EQ(lib.version.rfind(std::to_string(H5_VERS_MAJOR) + "." + std::to_string(H5_VERS_MINOR) + ".", 0), 0u)
      << lib.version;
  // HDF5 identifiers are negative on failure, so this shows that the native type was resolved from
  // the loaded library.
  EXPECT_GE(lib.T_NATIVE_DOUBLE, 0);
}
