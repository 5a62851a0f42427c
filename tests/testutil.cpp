/*
 * Gives the tests their temporary folders, child processes, NMEA text and CSV columns. runCli puts
 * the program's path before its arguments and hands over to runProcess, which sends the child's
 * output to files in a TempDir and reads them back with readFile once the child has ended.
 * nmeaFixLog builds each line through nmeaLine and nmeaSentence, so its checksums match its text.
 */
#include "testutil.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace wakelore::testutil {

TempDir::TempDir() {
  static std::atomic<int> counter{0};
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    // The process id separates test programs running in parallel, the counter separates objects
    // within one.
    fs::path p = fs::temp_directory_path() /
                 ("wakelore-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" +
                  std::to_string(rd() % 100000));
    // False means the name is already taken, so another is tried; a folder that existed before is
    // never adopted and later deleted.
    if (fs::create_directory(p)) {
      path_ = p;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
  // The error code form keeps a failed removal from throwing out of the destructor, which would
  // end the program.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

fs::path TempDir::write(const std::string& name, const std::string& content) const {
  fs::path p = path_ / name;
  // Lets name contain subfolders, as in "a/b.txt".
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
  return p;
}

std::string readFile(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  // Throws so that a missing file is not mistaken for an empty one.
  if (!f) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

RunResult runProcess(const std::vector<std::string>& argv, const fs::path& dir,
                     const std::vector<std::pair<std::string, std::string>>& env) {
  TempDir tmp;
  // Files instead of pipes let the child print any amount without blocking while the parent waits.
  fs::path outPath = tmp / "stdout", errPath = tmp / "stderr";
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Opened before the chdir, so a relative temporary path still resolves. A relative argv[0] is
    // looked up after it, from dir.
    int outFd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int errFd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int inFd = ::open("/dev/null", O_RDONLY);
    ::dup2(outFd, 1);
    ::dup2(errFd, 2);
    ::dup2(inFd, 0);
    // The child leaves through _exit, which skips the exit handlers and buffers copied from the
    // parent. 126 means the folder could not be entered, 127 that the program could not be
    // started.
    if (!dir.empty() && ::chdir(dir.c_str()) != 0) ::_exit(126);
    for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
    std::vector<std::string> all = argv;
    std::vector<char*> args;
    for (auto& a : all) args.push_back(a.data());
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  RunResult r;
  // Death by a signal becomes 128 plus its number, so signal 9 gives 137.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = readFile(outPath);
  r.err = readFile(errPath);
  return r;
}

RunResult runCli(const std::vector<std::string>& args) {
  std::vector<std::string> all{WAKELORE_CLI_PATH};
  all.insert(all.end(), args.begin(), args.end());
  return runProcess(all);
}

std::string nmeaSentence(const std::string& body) {
  unsigned sum = 0;
  // XOR over the bytes between "$" and "*": "AB" gives 41 ^ 42 = 03 in hexadecimal, so the
  // sentence is "$AB*03".
  for (unsigned char c : body) sum ^= c;
  char tail[8];
  std::snprintf(tail, sizeof tail, "*%02X", sum);
  return "$" + body + tail;
}

std::string nmeaLine(const std::string& body) { return nmeaSentence(body) + "\n"; }

std::string nmeaFixLog(NmeaFix kind, int startSecondOfDay, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    // 43201 prints as 120001. Times must stay below 86400, as hours do not wrap at midnight, and
    // count at most 7986, so that the falling minute fraction does not go negative.
    const int t = startSecondOfDay + i;
    char body[128];
    if (kind == NmeaFix::GGA)
      std::snprintf(body, sizeof body, "GPGGA,%02d%02d%02d,5046.%04d,N,00121.0018,W,1,08,0.9,5.0,M,47.0,M,,", t / 3600,
                    (t / 60) % 60, t % 60, 7985 - i);
    else
      std::snprintf(body, sizeof body, "GPRMC,%02d%02d%02d,A,5046.%04d,N,00121.0018,W,6.7,217.0,140624,1.2,W",
                    t / 3600, (t / 60) % 60, t % 60, 7985 - i);
    out += nmeaLine(body);
  }
  return out;
}

std::vector<std::string> csvColumn(const std::string& csv, const std::string& name) {
  std::vector<std::vector<std::string>> rows;
  std::size_t pos = 0;
  while (pos < csv.size()) {
    std::size_t end = csv.find('\n', pos);
    // Without a final newline end is npos, and substr then takes the rest of the text.
    std::string line = csv.substr(pos, end - pos);
    std::vector<std::string> fields;
    std::size_t s = 0;
    for (;;) {
      std::size_t c = line.find(',', s);
      // Empty fields are kept, so "a,,b" gives three and later columns do not shift.
      fields.push_back(line.substr(s, c == std::string::npos ? std::string::npos : c - s));
      if (c == std::string::npos) break;
      s = c + 1;
    }
    rows.push_back(fields);
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  std::vector<std::string> out;
  if (rows.empty()) return out;
  std::size_t col = 0;
  while (col < rows[0].size() && rows[0][col] != name) ++col;
  if (col == rows[0].size()) return out;
  // Rows too short for the column are left out, so the result can have fewer entries than there
  // are rows.
  for (std::size_t r = 1; r < rows.size(); ++r)
    if (col < rows[r].size()) out.push_back(rows[r][col]);
  return out;
}

fs::path samplesDir() {
  fs::path p = WAKELORE_SAMPLES_DIR;
  // With the error code, a folder that cannot be examined counts as absent instead of throwing.
  std::error_code ec;
  return fs::is_directory(p, ec) ? p : fs::path();
}

}  // namespace wakelore::testutil
