#pragma once
// Shared helpers for the tests: temporary folders, running the built program,
// capturing what the code prints, reading files and finding the real sample
// files.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "wakelore/core/errors.h"
#include "wakelore/core/messages.h"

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

// The fields of column `name` in a CSV text written by the program (no quoted
// fields), header not included; empty when there is no such column.
std::vector<std::string> csvColumn(const std::string& csv, const std::string& name);

// Runs f() with standard output captured and returns f's result; the output,
// with the program's buffered messages flushed into it, goes to *out when
// given. The capture ends also when f throws, so a failing call cannot leave
// standard output swallowed for the tests after it.
template <class F>
auto captureStdout(F&& f, std::string* out = nullptr) -> decltype(f()) {
  struct EndCapture {
    std::string* out;
    ~EndCapture() {
      flushMessages();
      std::string printed = testing::internal::GetCapturedStdout();
      if (out) *out = std::move(printed);
    }
  };
  testing::internal::CaptureStdout();
  EndCapture end{out};
  return f();
}

// The message of the WakeloreError f() throws (its output captured), or ""
// when it does not fail.
template <class F>
std::string failureMessageOf(F&& f) {
  try {
    captureStdout([&] {
      f();
      return 0;
    });
  } catch (const WakeloreError& e) {
    return e.what();
  }
  return "";
}

// What f() prints on standard output.
template <class F>
std::string stdoutOf(F&& f) {
  std::string out;
  captureStdout(std::forward<F>(f), &out);
  return out;
}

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

// Skips the current test with a message when the system's time-zone data,
// which zone names are looked up in, is absent.
#define WAKELORE_REQUIRE_TZDATA()                                                                       \
  do {                                                                                                  \
    if (!std::filesystem::exists("/usr/share/zoneinfo/Europe/Paris"))                                   \
      GTEST_SKIP() << "system time-zone data (/usr/share/zoneinfo, Debian package tzdata) is absent; " \
                      "skipping";                                                                       \
  } while (0)
