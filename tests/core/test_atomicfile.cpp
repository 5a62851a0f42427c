#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "testutil.h"
#include "wakelore/core/atomicfile.h"
#include "wakelore/core/errors.h"

namespace fs = std::filesystem;
using namespace wakelore;
using testutil::readFile;
using testutil::TempDir;

namespace {

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

// Position tracks are personal data: a new output gets what the user's umask
// allows, not more and not less; a replaced one keeps what it had.
TEST(AtomicFile, NewFilesFollowTheUmaskReplacedFilesKeepTheirMode) {
  struct Case {
    mode_t umask;
    std::optional<mode_t> existing;
    mode_t expected;
  };
  for (const Case& c : {Case{022, std::nullopt, 0644}, Case{077, std::nullopt, 0600}, Case{002, std::nullopt, 0664},
                        Case{022, 0600, 0600}, Case{077, 0664, 0664}, Case{022, 0640, 0640}}) {
    SCOPED_TRACE(std::to_string(c.umask) + " " + std::to_string(c.existing.value_or(0)));
    TempDir dir;
    fs::path out = dir / "out.csv";
    if (c.existing) {
      dir.write("out.csv", "old\n");
      ::chmod(out.c_str(), *c.existing);
    }
    ScopedUmask mask(c.umask);
    writeFileAtomic(out.string(), "new\n");
    EXPECT_EQ(readFile(out), "new\n");
    EXPECT_EQ(modeOf(out), c.expected);
  }
}

// An output that is a symbolic link (to a shared folder, say) is written where
// the link leads; the link itself stays.
TEST(AtomicFile, SymbolicLinksAreWrittenThrough) {
  TempDir dir;
  fs::create_directory(dir / "data");
  dir.write("data/track.csv", "old\n");
  ::chmod((dir / "data/track.csv").c_str(), 0640);
  struct Case {
    std::string link;
    fs::path to;           // as stored in the link
    std::string target;    // the file that receives the content
  };
  for (const Case& c : {Case{"relative.csv", "data/track.csv", "data/track.csv"},
                        Case{"absolute.csv", dir / "data/track.csv", "data/track.csv"},
                        Case{"chained.csv", "relative.csv", "data/track.csv"},
                        Case{"dangling.csv", "data/new.csv", "data/new.csv"}}) {
    SCOPED_TRACE(c.link);
    fs::create_symlink(c.to, dir / c.link);
    writeFileAtomic((dir / c.link).string(), "via " + c.link + "\n");
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir / c.link)));
    EXPECT_EQ(readFile(dir / c.target), "via " + c.link + "\n");
  }
  EXPECT_EQ(modeOf(dir / "data/track.csv"), 0640);
  EXPECT_EQ(namesIn(dir / "data"), (std::vector<std::string>{"new.csv", "track.csv"}));

  fs::create_symlink("loop-b", dir / "loop-a");
  fs::create_symlink("loop-a", dir / "loop-b");
  EXPECT_THROW(writeFileAtomic((dir / "loop-a").string(), "x"), WakeloreError);
}

// A large file that replaces another is handed to the disk in stretches while
// it is written; what lands is still exactly what was written, and a write
// given up half-way still leaves the old file as it was and nothing else.
TEST(AtomicFile, LargeReplacementsLandWholeOrNotAtAll) {
  std::string content;
  for (std::size_t i = 0; content.size() < (20u << 20); ++i) content += std::to_string(i * 7919) + ",\"x\"\n";
  TempDir dir;
  fs::path out = dir / "out.csv";
  for (bool commit : {true, false}) {
    SCOPED_TRACE(commit);
    dir.write("out.csv", "old\n");
    {
      AtomicFile file(out.string());
      for (std::size_t at = 0; at < content.size(); at += (1u << 20) + 7)
        file.write(std::string_view(content).substr(at, (1u << 20) + 7));
      if (commit) file.commit();
    }
    EXPECT_EQ(readFile(out) == content, commit);
    if (!commit) {
      EXPECT_EQ(readFile(out), "old\n");
    }
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"out.csv"});
  }
}

// Writers that fill the temporary file through a library of their own: the
// library either changes a copy of the old file in place or creates the file
// over again, writing through a handle of its own.
TEST(AtomicFile, LibraryWritersStartFromACopyOrAfresh) {
  std::string old;
  for (std::size_t i = 0; old.size() < (3u << 20) + 11; ++i) old += std::to_string(i) + "\n";
  const std::string added = "added by the library\n";
  for (bool copy : {true, false}) {
    SCOPED_TRACE(copy);
    TempDir dir;
    dir.write("store.h5", old);
    ASSERT_EQ(::chmod((dir / "store.h5").c_str(), 0640), 0);
    {
      AtomicFile file((dir / "store.h5").string());
      int fd = -1;
      if (copy) {
        ASSERT_FALSE(file.copyFrom(file.target()));
        fd = ::open(file.tempPath().c_str(), O_WRONLY | O_APPEND);
      } else {
        fd = ::open(file.tempPath().c_str(), O_RDWR | O_CREAT | O_TRUNC, 0666);
        file.recreatedByLibrary();
      }
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::write(fd, added.data(), added.size()), static_cast<ssize_t>(added.size()));
      file.libraryWrote();
      ::close(fd);
      file.commit();
    }
    EXPECT_EQ(readFile(dir / "store.h5"), copy ? old + added : added);
    EXPECT_EQ(modeOf(dir / "store.h5"), 0640u);
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"store.h5"});
  }
  TempDir dir;
  {
    AtomicFile file((dir / "out.h5").string());
    EXPECT_TRUE(file.copyFrom((dir / "missing.h5").string()));
  }
  EXPECT_TRUE(namesIn(dir.path()).empty());
}

// A run stopped by Ctrl-C or SIGTERM while writing leaves neither a partial
// output nor its hidden temporary file, and still ends by that signal.
TEST(AtomicFile, InterruptedWriteLeavesNothingBehind) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    TempDir dir;
    fs::path out = dir / "out.csv";
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      // A signal the test runner ignores would leave the child waiting for ever.
      struct sigaction current {};
      if (::sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) ::signal(sig, SIG_DFL);
      try {
        AtomicFile file(out.string());
        file.write("SecondsSince1970,ISODateTimeUTC\n");
        char byte = 1;
        if (::write(ready[1], &byte, 1) != 1) ::_exit(3);
        for (;;) ::pause();  // mid-write: never commits
      } catch (...) {
        ::_exit(4);
      }
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    // The temporary file is there while the child writes...
    ASSERT_EQ(namesIn(dir.path()).size(), 1u);
    EXPECT_EQ(namesIn(dir.path())[0].rfind(".out.csv.tmp-", 0), 0u);
    ASSERT_EQ(::kill(child, sig), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // ...and gone once the signal has ended it.
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), sig);
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{});
  }
}

}  // namespace
