// The ./wakelore-cli launcher builds the program on its first run: it shows
// how far the build has got, and the compiler's messages when it fails. A
// stand-in cmake plays the build, so the test takes no time.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "testutil.h"

namespace fs = std::filesystem;
using wakelore::testutil::readFile;
using wakelore::testutil::RunResult;
using wakelore::testutil::TempDir;

namespace {

// Configures by creating build.ninja; builds in four steps, printing what
// ninja prints, then writes a program that echoes its arguments (or fails
// when FAKE_BUILD_ERROR is not empty).
const char* kFakeCmake = R"(#!/bin/bash
if [ "$1" = "-S" ]; then mkdir -p "$4"; touch "$4/build.ninja"; exit 0; fi
if [ "$1" = "--build" ]; then
  for i in 1 2 3 4; do echo "[$i/4] Building CXX object unit$i.o"; done
  if [ -n "$FAKE_BUILD_ERROR" ]; then
    echo "unit4.cpp:1:1: error: $FAKE_BUILD_ERROR"; echo "ninja: build stopped: subcommand failed."; exit 1
  fi
  printf '#!/bin/sh\necho "ran $*"\n' > "$2/wakelore-cli"; chmod +x "$2/wakelore-cli"; exit 0
fi
exit 2
)";

void writeExecutable(const TempDir& root, const std::string& name, const std::string& content) {
  fs::permissions(root.write(name, content), fs::perms::owner_all, fs::perm_options::add);
}

// A copy of the launcher and its shared script in a tree of their own.
void makeTree(const TempDir& root) {
  const fs::path source = WAKELORE_SOURCE_DIR;
  writeExecutable(root, "wakelore-cli", readFile(source / "wakelore-cli"));
  writeExecutable(root, "scripts/common.sh", readFile(source / "scripts/common.sh"));
  writeExecutable(root, "scripts/install-deps", "#!/bin/sh\nexit 0\n");
  writeExecutable(root, "bin/cmake", kFakeCmake);
  root.write("src/main.cpp", "");
  root.write("CMakeLists.txt", "");
  fs::create_directories(root / "model_data");
}

RunResult runLauncher(const TempDir& root, const std::string& buildError) {
  return wakelore::testutil::runProcess({"/bin/bash", (root / "wakelore-cli").string(), "version"}, {},
                                        {{"PATH", (root / "bin").string() + ":" + std::getenv("PATH")},
                                         {"FAKE_BUILD_ERROR", buildError}});
}

TEST(Launcher, FirstRunShowsTheBuildProgressThenRuns) {
  TempDir root;
  makeTree(root);
  RunResult r = runLauncher(root, "");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "ran version\n");
  EXPECT_NE(r.err.find("Building wakelore-cli"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("wakelore-cli: 50% (2/4)"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("wakelore-cli: 100% (4/4)"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Building CXX object"), std::string::npos) << "no compiler chatter:\n" << r.err;

  // Built and up to date: nothing more is said.
  RunResult again = runLauncher(root, "");
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.err, "");
}

TEST(Launcher, FailedBuildShowsTheCompilerMessages) {
  TempDir root;
  makeTree(root);
  RunResult r = runLauncher(root, "boom");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("unit4.cpp:1:1: error: boom"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Building wakelore-cli failed"), std::string::npos) << r.err;
}

}  // namespace
