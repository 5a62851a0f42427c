#include "wakelore/core/atomicfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>

#include "wakelore/core/errors.h"
#include "wakelore/core/fdcopy.h"
#include "wakelore/core/signalcleanup.h"

namespace wakelore {

namespace fs = std::filesystem;

namespace {

// The same bound the kernel puts on a path's chain of links.
constexpr int kMaxLinks = 40;

// Creates a new file with a fresh name "<dir>/.<name>.tmp-XXXXXX". Unlike
// mkstemp, whose files are private (0600) whatever the umask says, the file
// gets the permissions any new file gets here.
int createTemporaryBeside(const fs::path& target, std::string& temp) {
  fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  std::string stem = (dir / ("." + target.filename().string() + ".tmp-")).string();
  static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device device;
  std::minstd_rand pick(device());
  // sizeof counts the closing zero byte as well: 62 letters give 63, so the last index is 61.
  std::uniform_int_distribution<std::size_t> letter(0, sizeof kLetters - 2);
  for (int attempt = 0; attempt < 100; ++attempt) {
    temp = stem;
    for (int i = 0; i < 6; ++i) temp += kLetters[letter(pick)];
    // O_EXCL makes the call fail on a name already taken, which leads to another try; other errors
    // are returned at once with errno set.
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

}  // namespace

// Renaming a new file over an existing one makes ext4 start writing the whole
// new file out inside rename, so that a crash cannot leave the name empty.
// For a large output that stalls the end of the run for a tenth of a second
// per 300 MB. Starting the write-out of each finished stretch on a thread of
// its own, while the rest is still being written, leaves rename little to do.
class WriteBehind {
 public:
  explicit WriteBehind(int fd) : fd_(fd), thread_([this] { run(); }) {}
  ~WriteBehind() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }
  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;

  // Bytes from the start of the file up to `end` are in the kernel's hands.
  void writtenUpTo(std::uint64_t end) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (end <= end_) return;
      end_ = end;
    }
    wake_.notify_one();
  }

 private:
  void run() {
    std::uint64_t started = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stop_ || end_ > started; });
      if (stop_) return;
      std::uint64_t end = end_;
      lock.unlock();
#ifdef __linux__
      // Only starts the write-out; a failure here shows again in close.
      ::sync_file_range(fd_, static_cast<off_t>(started), static_cast<off_t>(end - started), SYNC_FILE_RANGE_WRITE);
#endif
      started = end;
      lock.lock();
    }
  }

  int fd_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::uint64_t end_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

namespace {
// Stretches handed to the write-out thread; the thread starts with the first.
constexpr std::uint64_t kWriteBehindStep = 8u << 20;
// More than stdio keeps in its buffer, so a stretch handed on has left it.
constexpr std::uint64_t kStdioMargin = 64u << 10;
}  // namespace

std::string outputTarget(const std::string& path) {
  fs::path p(path);
  for (int hops = 0; hops < kMaxLinks; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(p, ec))) return p.string();
    fs::path next = fs::read_symlink(p, ec);
    if (ec) throw WakeloreError(path + ": cannot read the symbolic link: " + ec.message());
    // A relative link is read from the folder that holds it: out/a.csv linking to b.csv leads to
    // out/b.csv.
    p = next.is_absolute() ? next : p.parent_path() / next;
  }
  throw WakeloreError(path + ": cannot create output file: " + std::strerror(ELOOP));
}

AtomicFile::AtomicFile(std::string path) : path_(std::move(path)), target_(outputTarget(path_)) {
  int fd = createTemporaryBeside(fs::path(target_), temp_);
  if (fd < 0) throw WakeloreError(path_ + ": cannot create output file: " + std::strerror(errno));
  watch_ = std::make_unique<RemoveOnSignal>(temp_);
  // A replaced file keeps its permissions.
  struct stat st {};
  if (::stat(target_.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    ::fchmod(fd, st.st_mode & 07777);
    replaces_ = true;
  }
  file_ = ::fdopen(fd, "wb");
  if (!file_) {
    int err = errno;
    ::close(fd);
    ::unlink(temp_.c_str());
    throw WakeloreError(path_ + ": cannot open output file: " + std::strerror(err));
  }
}

AtomicFile::~AtomicFile() {
  behind_.reset();
  if (file_) std::fclose(file_);
  if (!committed_ && !temp_.empty()) ::unlink(temp_.c_str());
}

void AtomicFile::write(std::string_view bytes) {
  if (bytes.empty()) return;
  if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size())
    throw WakeloreError(path_ + ": write failed: " + std::strerror(errno));
  std::uint64_t before = written_;
  written_ += bytes.size();
  if (written_ / kWriteBehindStep == before / kWriteBehindStep || written_ < kStdioMargin) return;
  startWriteOutUpTo(written_ - kStdioMargin);
}

void AtomicFile::startWriteOutUpTo(std::uint64_t end) {
  if (!replaces_ || end < kWriteBehindStep) return;
  if (!behind_) {
    try {
      behind_ = std::make_unique<WriteBehind>(::fileno(file_));
    } catch (const std::system_error&) {
      replaces_ = false;  // no thread to spare: rename does all the write-out, as it would anyway
      return;
    }
  }
  behind_->writtenUpTo(end / kWriteBehindStep * kWriteBehindStep);
}

// ext4 marks a file truncated to nothing so that the next close of any of its
// handles writes all of it out, inside close, so that a crash cannot leave it
// empty. A library that creates its file with O_TRUNC would pay for that when
// it closes the finished file: a tenth of a second per 400 MB. Closing a
// handle now, while the file is still empty, uses the mark up; the rename in
// commit still writes out what write-behind left.
void AtomicFile::recreatedByLibrary() {
  const int fd = ::open(temp_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
}

// Through the temporary file's own handle: a copy opened with O_TRUNC
// (std::filesystem::copy_file) would be written out whole when it is closed,
// for the reason given above.
std::error_code AtomicFile::copyFrom(const std::string& source) {
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return {errno, std::generic_category()};
  const CopyResult copied = copyDescriptor(in, ::fileno(file_));
  ::close(in);
  return copied.error;
}

// The library writes through a handle of its own, with nothing held in ours:
// all the file holds is in the kernel's hands.
void AtomicFile::libraryWrote() {
  struct stat st {};
  if (!replaces_ || ::fstat(::fileno(file_), &st) != 0) return;
  startWriteOutUpTo(static_cast<std::uint64_t>(st.st_size));
}

void AtomicFile::commit() {
  behind_.reset();
  int rc = std::fclose(file_);
  file_ = nullptr;
  if (rc != 0) throw WakeloreError(path_ + ": write failed: " + std::strerror(errno));
  if (std::rename(temp_.c_str(), target_.c_str()) != 0)
    throw WakeloreError(path_ + ": cannot write output file: " + std::strerror(errno));
  committed_ = true;
  watch_.reset();
}

void writeFileAtomic(const std::string& path, std::string_view content) {
  AtomicFile f(path);
  f.write(content);
  f.commit();
}

}  // namespace wakelore
