// Hostile and damaged inputs end-to-end: bounded messages, memory exhaustion
// that ends the run once, and failed runs that leave nothing half-written.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/cli.h"
#include "testutil.h"

namespace fs = std::filesystem;
using wakelore::testutil::nmeaLine;
using wakelore::testutil::readFile;
using wakelore::testutil::runCli;
using wakelore::testutil::TempDir;

namespace {

// Feeds the program damaged, oversized and very long logs and checks the exit status, the size and
// number of its messages and the files it leaves behind. Small helpers build NMEA and KML text,
// and others split and count what was printed. Most tests run a command through runCli, but the
// memory test runs the command class in a child process, so that its address-space limit does not
// bind the test program. Each test works in a temporary directory of its own.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The search resumes one character after each match, so overlapping matches count: "aa" occurs
// twice in "aaa".
std::size_t countOf(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

std::size_t linesStartingWith(const std::string& text, const std::string& prefix) {
  std::size_t n = 0;
  // compare cuts the range at the end of the line, so a line shorter than the prefix is simply
  // unequal.
  for (const auto& line : lines(text)) n += line.compare(0, prefix.size(), prefix) == 0;
  return n;
}

// A valid NMEA 0183 log: position fixes and wind, one second apart.
std::string nmeaLog(int seconds) {
  std::string out;
  for (int i = 0; i < seconds; ++i) {
    char rmc[128], mwv[64];
    // The hour runs from 10 to 21 and then starts over while the date stays the same, so second
    // 43200 is stamped 10:00:00 again. Logs longer than twelve hours therefore repeat their times.
    std::snprintf(rmc, sizeof rmc, "GPRMC,%02d%02d%02d,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W",
                  10 + i / 3600 % 12, i / 60 % 60, i % 60);
    std::snprintf(mwv, sizeof mwv, "IIMWV,%d.0,R,10.5,N,A", i % 360);
    out += nmeaLine(rmc) + nmeaLine(mwv);
  }
  return out;
}

// The body goes in unescaped, so a caller can pass broken markup on purpose. The gx prefix must be
// declared here because the tracks use it.
std::string kmlDoc(const std::string& body) {
  return "<kml xmlns='http://www.opengis.net/kml/2.2' xmlns:gx='http://www.google.com/kml/ext/2.2'><Document>" +
         body + "</Document></kml>";
}

// All times and then all coordinates are written, to be paired by position. The index is used as
// the seconds of one minute, so points must not exceed 60.
std::string trackFolder(const std::string& name, int points) {
  std::string whens, coords;
  for (int i = 0; i < points; ++i) {
    whens += "<when>2020-09-13T12:00:" + std::string(i < 10 ? "0" : "") + std::to_string(i) + "Z</when>";
    coords += "<gx:coord>" + std::to_string(2.0 + i * 1e-4) + " 47 0</gx:coord>";
  }
  return "<Folder><name>" + name + "</name><Placemark><gx:Track>" + whens + coords + "</gx:Track></Placemark></Folder>";
}

// The order of a directory listing is unspecified and the names are not sorted, so compare the
// result only with lists of at most one name.
std::vector<std::string> filesIn(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

TEST(Robustness, WarningsEchoLittleInputAndStopRepeating) {
  TempDir dir;
  std::string badChecksums;
  for (int i = 0; i < 100; ++i) {
    std::string line = nmeaLine("IIMWV," + std::to_string(i) + ".0,R,10.5,N,A");
    // Choosing '1' when the digit is already '0' makes sure that the digit really changes.
    line[line.size() - 2] = line[line.size() - 2] == '0' ? '1' : '0';  // a checksum digit off
    badChecksums += line;
  }
  const std::string hugeSentence = "$GPXXX," + std::string(1'000'000, 'A') + "*00\n";
  const std::string hugeCoordinates =
      "<Placemark><TimeStamp><when>2020-09-13T12:00:30Z</when></TimeStamp><Point><coordinates>" +
      std::string(40'000, '9') + ",x</coordinates></Point></Placemark>";
  struct Case {
    std::string name, content, warning;
    std::size_t shown;
  };
  // The valid records in each file keep the run successful, so the exit status stays 0 and only
  // the warnings differ.
  const Case cases[] = {
      {"checksums.nmea", nmeaLog(20) + badChecksums, "Warning: error parsing record ", 20},
      {"long.nmea", nmeaLog(20) + hugeSentence, "Warning: error parsing record '$GPXXX,AAAA", 1},
      {"track.kml", kmlDoc(trackFolder("Boat", 20) + "<Folder><name>Bad</name>" + hugeCoordinates + "</Folder>"),
       "Warning: could not read <coordinates> element: cannot read coordinates '9999", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = dir.write(c.name, c.content);
    auto r = runCli({"convert", in.string(), "-o", (dir / "out.csv").string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(linesStartingWith(r.out, c.warning), c.shown) << r.out.substr(0, 3000);
    // The bound holds for every printed line, not just the warnings, though the inputs contain a
    // sentence of a million characters.
    for (const auto& line : lines(r.out)) EXPECT_LE(line.size(), 1000u) << line.substr(0, 300);
  }
  // Of the 100 bad sentences 20 are shown one by one, so the closing line must account for the
  // other 80.
  auto r = runCli({"convert", (dir / "checksums.nmea").string(), "-o", (dir / "out.csv").string()});
  EXPECT_NE(r.out.find("\n... and 80 more like \"Warning: error parsing record ..., skipping: ...\"\n"),
            std::string::npos)
      << r.out.substr(0, 3000);
}

TEST(Robustness, KmlSplitOfADamagedDocumentWritesNothing) {
  TempDir dir;
  // Boats A and B are complete before the document breaks off inside the third folder's name, so
  // there would be something to write if the split kept what it had read.
  auto in = dir.write("race.kml", kmlDoc(trackFolder("Boat A", 5) + trackFolder("Boat B", 5) + "<Folder><name>C</nam"));
  fs::create_directory(dir / "out");
  auto r = runCli({"kmlSplit", in.string(), "-o", (dir / "out").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("race.kml"), std::string::npos) << r.err;
  EXPECT_TRUE(filesIn(dir / "out").empty());
}

TEST(Robustness, KmlSplitTakesBackWhatItWroteWhenAWriteFails) {
  TempDir dir;
  auto in = dir.write("race.kml", kmlDoc(trackFolder("A", 5) + trackFolder("B", 5)));
  // A file cannot be opened for writing where a directory has the same name, so this makes B's
  // write fail without relying on permissions.
  fs::create_directories(dir / "out" / "race.kml.B.csv");  // a folder where B's file must go
  auto r = runCli({"kmlSplit", in.string(), "-o", (dir / "out").string()});
  EXPECT_EQ(r.status, 1);
  // Nothing of A may remain, and the folder that was there before the run must not be removed.
  EXPECT_EQ(filesIn(dir / "out"), std::vector<std::string>{"race.kml.B.csv"});
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Address space in use by this process now.
rlim_t addressSpaceInUse() {
  std::ifstream statm("/proc/self/statm");
  unsigned long pages = 0;
  // The first field of statm is the total size of the process in pages, hence the factor for the
  // page size.
  statm >> pages;
  return static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
}

// Converts `in` with 48 MiB of address space to spare, standard output going
// to `printed`, and exits with the command's status.
[[noreturn]] void convertWithLittleMemory(const fs::path& in, const fs::path& csv, const fs::path& printed) {
  // Statuses 9 and 8 mark a failed setup, so it cannot pass for the status 1 that the test
  // expects.
  if (!std::freopen(printed.c_str(), "w", stdout)) std::_Exit(9);
  rlimit limit{};
  // The limit covers the whole address space and not just its growth, so what is already in use is
  // added to the 48 MiB (50,331,648 bytes).
  limit.rlim_cur = addressSpaceInUse() + (48u << 20);
  limit.rlim_max = RLIM_INFINITY;
  if (setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(8);
  const int status = wakelore::app::WakeloreCli({"wakelore-cli", "convert", in.string(), "-o", csv.string()}).run();
  // _Exit does not flush the standard streams, so without this the end of the output could be
  // missing from the file.
  std::fflush(stdout);
  std::_Exit(status);
}

// A run that runs out of memory part way through a log: every record after
// that point fails the same way, so the run must end at the first failure with
// one error naming the file, instead of warning record by record.
TEST(Robustness, RunningOutOfMemoryEndsTheRunOnce) {
  if (kSanitized) GTEST_SKIP() << "the sanitizer's allocator does not run under an address-space limit";
  TempDir dir;
  const auto in = dir.write("big.nmea", nmeaLog(400'000));
  const auto out = dir / "stdout.txt";
  // The statement runs in a child process, and the message is matched against its standard error
  // only. Standard output goes to a file for that reason, to be checked afterwards.
  EXPECT_EXIT(convertWithLittleMemory(in, dir / "out.csv", out), testing::ExitedWithCode(1),
              "Out of memory while reading big.nmea");
  const std::string printed = readFile(out);
  EXPECT_EQ(countOf(printed, "bad_alloc"), 0u) << printed.substr(0, 2000);
  // One warning for each record that fails after memory runs out would soon pass 4000 bytes.
  EXPECT_LT(printed.size(), 4000u) << printed.substr(0, 2000);
  EXPECT_FALSE(fs::exists(dir / "out.csv"));
}

}  // namespace
