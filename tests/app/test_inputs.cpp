// End-to-end runs with inputs as users have them: pipes, standard input,
// process substitution, devices, and compressed logs cut short.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "input/gzip_bytes.h"
#include "testutil.h"

namespace fs = std::filesystem;
using wakelore::testutil::readFile;
using wakelore::testutil::RunResult;
using wakelore::testutil::TempDir;

namespace {

const std::string kSample = WAKELORE_SOURCE_DIR "/examples/sample.nmea";
const std::string kGolden = WAKELORE_TEST_DATA "/expected/sample.nmea.csv";

// Runs a bash command line in `dir` with the built program as $CLI and TMPDIR
// pointing at dir/tmp, so that anything left behind there shows.
RunResult runShell(const TempDir& dir, const std::string& script) {
  fs::create_directories(dir / "tmp");
  return wakelore::testutil::runProcess({"/bin/bash", "-c", script}, dir.path(),
                                        {{"CLI", WAKELORE_CLI_PATH}, {"TMPDIR", (dir / "tmp").string()}});
}

TEST(Inputs, PipesStandardInputAndProcessSubstitutionConvertLikeTheFile) {
  const std::string golden = readFile(kGolden);
  for (const std::string& command :
       {"cat '" + kSample + "' | \"$CLI\" convert - -o out.csv", "cat '" + kSample + "' | \"$CLI\" convert /dev/stdin -o out.csv",
        "\"$CLI\" convert <(cat '" + kSample + "') -o out.csv", "\"$CLI\" convert <(gzip -c '" + kSample + "') -o out.csv",
        "\"$CLI\" convert - -o out.csv < '" + kSample + "'"}) {
    SCOPED_TRACE(command);
    TempDir dir;
    RunResult r = runShell(dir, command);
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    EXPECT_EQ(readFile(dir / "out.csv"), golden);
    EXPECT_TRUE(fs::is_empty(dir / "tmp")) << "the private copy is gone";
  }
  TempDir dir;
  RunResult types = runShell(dir, "\"$CLI\" getFileTypes <(cat '" + kSample + "') - < '" + kSample + "'");
  ASSERT_EQ(types.status, 0) << types.err;
  EXPECT_EQ(types.out, "txt.nmea\ntxt.nmea\n");
}

TEST(Inputs, DevicesAreRefusedByName) {
  TempDir dir;
  RunResult r = runShell(dir, "\"$CLI\" convert /dev/null -o out.csv");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("/dev/null: not a regular file"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(dir / "out.csv"));
}

// A compressed log whose logger lost power converts up to where it ends.
TEST(Inputs, CompressedLogCutShortKeepsItsRecords) {
  TempDir dir;
  std::string gz = wakelore::testutil::gzipBytes(readFile(kSample));
  const std::size_t cut = gz.size() - 40;
  dir.write("cut.nmea.gz", gz.substr(0, cut));
  RunResult r = runShell(dir, "\"$CLI\" convert cut.nmea.gz -o out.csv");
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_NE(r.out.find("Warning: cut.nmea.gz: compressed data ends early at byte " + std::to_string(cut)),
            std::string::npos)
      << r.out;
  std::string csv = readFile(dir / "out.csv");
  std::string golden = readFile(kGolden);
  EXPECT_LT(csv.size(), golden.size());
  EXPECT_GT(std::count(csv.begin(), csv.end(), '\n'), 10);
  EXPECT_EQ(csv.substr(0, csv.find('\n')), golden.substr(0, golden.find('\n')));
}

}  // namespace
