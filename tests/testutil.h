#pragma once
// Shared helpers for the tests: temporary folders, running the built program,
// reading files and finding the real sample files.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace wakelore::testutil {

// A fresh folder under the system temporary folder, removed when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
  // Writes `content` to a file in the folder and returns its path.
  std::filesystem::path write(const std::string& name, const std::string& content) const;

 private:
  std::filesystem::path path_;
};

std::string readFile(const std::filesystem::path& path);

struct RunResult {
  int status = -1;  // exit status
  std::string out;  // standard output
  std::string err;  // standard error
};
// Runs the built wakelore-cli with the given arguments (no shell involved).
RunResult runCli(const std::vector<std::string>& args);
// Runs a program (argv[0] a path) with standard input from /dev/null, in
// `dir` when one is given, with `env` added to the environment.
RunResult runProcess(const std::vector<std::string>& argv, const std::filesystem::path& dir = {},
                     const std::vector<std::pair<std::string, std::string>>& env = {});

// One NMEA 0183 sentence: "$" body "*" checksum in hexadecimal.
std::string nmeaSentence(const std::string& body);
// The sentence as a line: nmeaSentence(body) and a newline.
std::string nmeaLine(const std::string& body);

enum class NmeaFix { GGA, RMC };
// A log of `count` position fixes at 1 Hz from `startSecondOfDay` (UTC), off
// the Isle of Wight and moving south: GGA lines carry the time of day only,
// RMC lines are dated 2024-06-14.
std::string nmeaFixLog(NmeaFix kind, int startSecondOfDay, int count);

// The samples folder, or empty when it is absent (tests then GTEST_SKIP()).
std::filesystem::path samplesDir();

}  // namespace wakelore::testutil

// Skips the current test with a message when the real sample files are absent.
#define WAKELORE_REQUIRE_SAMPLES()                                                      \
  do {                                                                                  \
    if (::wakelore::testutil::samplesDir().empty())                                     \
      GTEST_SKIP() << "sample folder " WAKELORE_SAMPLES_DIR " is absent; skipping";     \
  } while (0)
