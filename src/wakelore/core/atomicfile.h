#pragma once
// Output files are written to a temporary file in the target folder and
// renamed into place on commit, so a failed run never leaves a half-written
// file, and an interrupted one (Ctrl-C, SIGTERM) leaves no temporary file.
//
// The output gets the permissions a new file gets (the umask decides: tracks
// are personal data), or keeps those of the file it replaces. An output path
// that is a symbolic link is written to the link's target; the link stays.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <system_error>
#include <string_view>

namespace wakelore {

class RemoveOnSignal;
class WriteBehind;

class AtomicFile {
 public:
  // Opens a temporary file next to the target of `path`; throws WakeloreError on failure.
  explicit AtomicFile(std::string path);
  ~AtomicFile();  // removes the temporary file unless committed
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  void write(std::string_view bytes);
  // Flushes, closes and renames into place; throws WakeloreError on failure.
  // Writers that fill tempPath() through a library of their own commit here too.
  void commit();
  // For writers that fill tempPath() through a library of their own. Call
  // recreatedByLibrary() once the library has created the file over again
  // (O_TRUNC), and libraryWrote() after each large piece it wrote.
  void recreatedByLibrary();
  void libraryWrote();
  // Makes the (still empty) temporary file a copy of `source`, for a library
  // that changes an existing file in place.
  std::error_code copyFrom(const std::string& source);
  const std::string& path() const { return path_; }
  // The file that commit replaces (see outputTarget).
  const std::string& target() const { return target_; }
  const std::string& tempPath() const { return temp_; }

 private:
  void startWriteOutUpTo(std::uint64_t end);

  std::string path_;
  std::string target_;  // `path_` with symbolic links followed
  std::string temp_;
  std::FILE* file_ = nullptr;
  std::unique_ptr<RemoveOnSignal> watch_;
  std::unique_ptr<WriteBehind> behind_;  // only when the file replaces one
  std::uint64_t written_ = 0;
  bool replaces_ = false;
  bool committed_ = false;
};

// Writes the whole content atomically.
void writeFileAtomic(const std::string& path, std::string_view content);

// The file that writing `path` replaces: where its chain of symbolic links
// ends (a link to a file not yet there leads to that name), or `path` itself.
std::string outputTarget(const std::string& path);

}  // namespace wakelore
