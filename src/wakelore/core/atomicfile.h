#pragma once
// Output files are written to a temporary file in the target folder and
// renamed into place on commit, so a failed run never leaves a half-written file.
#include <cstdio>
#include <string>
#include <string_view>

namespace wakelore {

class AtomicFile {
 public:
  // Opens a temporary file next to `path`; throws WakeloreError on failure.
  explicit AtomicFile(std::string path);
  ~AtomicFile();  // removes the temporary file unless committed
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  void write(std::string_view bytes);
  // Flushes, closes and renames into place; throws WakeloreError on failure.
  void commit();
  const std::string& path() const { return path_; }
  const std::string& tempPath() const { return temp_; }

 private:
  std::string path_;
  std::string temp_;
  std::FILE* file_ = nullptr;
  bool committed_ = false;
};

// Writes the whole content atomically.
void writeFileAtomic(const std::string& path, std::string_view content);

}  // namespace wakelore
