#pragma once
// File handles: every input (a file on disk, plain or gzip-compressed, a ZIP
// entry, or bytes in memory) is wrapped in a handle that knows its display
// name, size, detected type and per-file parse context, and opens fresh
// streams over its (decompressed) content.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace wakelore {

// A forward-only binary stream owned by the caller.
class InputStream {
 public:
  virtual ~InputStream() = default;
  // Reads up to n bytes into buf; returns 0 at the end. Throws on read errors.
  virtual std::size_t read(char* buf, std::size_t n) = 0;
  // Reads everything that is left.
  std::string readAll();
  // Reads at most n bytes (fewer only at the end).
  std::string readUpTo(std::size_t n);
};

struct FileWarning {
  std::string message;
};

// What the readers learn about one file: its time zone, warnings, boat selection.
class FileParseContext {
 public:
  bool local = false;
  std::optional<int> utcoffset;  // whole minutes from UTC
  std::vector<FileWarning> warnings;
  std::optional<std::string> selectedBoatId;
  std::optional<std::vector<std::string>> availableBoatIds;

  void setUtc();
  void setLocal();
  // An instant with a known offset (seconds east of UTC), or none.
  void setSampleTimeOffset(std::optional<int> offsetSeconds);
  void setSampleTimeString(const std::optional<std::string>& text);
  void setSampleTimeStringColumn(const std::vector<std::optional<std::string>>& values);
  // The offset of `zone` at the instant (nanoseconds since 1970 UTC); nothing for a missing instant.
  void setTzInfo(const std::string& zone, std::optional<std::int64_t> instantNanos);
  // Records and prints the warning.
  void addWarning(const std::string& text);
  const std::vector<FileWarning>& getWarnings() const { return warnings; }
};

class FileHandle {
 public:
  virtual ~FileHandle() = default;
  std::string path;
  std::string fileType;
  std::int64_t fileSize = 0;
  FileParseContext context;

  virtual std::optional<std::string> getName() const { return std::nullopt; }
  // A new stream over the content, decompressed for "gz." types. Decompression
  // always runs in-process; allowSubprocess is accepted for callers that would
  // take an external decompressor and gives the same bytes.
  virtual std::unique_ptr<InputStream> getHandle(bool allowSubprocess = false) const = 0;
  virtual bool isPathReadableDirectly() const { return false; }
  virtual bool isPathSupportedByZip() const { return false; }
  // {"fileName", "fileType", "fileSize"} in that order.
  nlohmann::ordered_json originFileInfo() const;
  // The whole (decompressed) content.
  std::string readAll() const { return getHandle()->readAll(); }

  std::string nameOrEmpty() const { return getName().value_or(""); }
  bool operator==(const FileHandle& o) const { return getName() == o.getName(); }
  bool operator<(const FileHandle& o) const { return getName() < o.getName(); }
};

using FileHandlePtr = std::shared_ptr<FileHandle>;

class DataFileHandle : public FileHandle {
 public:
  // Throws WakeloreError when the path does not exist or cannot be read.
  explicit DataFileHandle(std::string path, std::optional<std::string> name = std::nullopt);
  std::optional<std::string> name;
  std::optional<std::string> getName() const override;
  std::unique_ptr<InputStream> getHandle(bool allowSubprocess = false) const override;
  std::unique_ptr<InputStream> getRawHandle() const;
  bool isPathReadableDirectly() const override;
  bool isPathSupportedByZip() const override { return true; }
};

// An open ZIP archive shared by its entry handles.
class ZipArchive;
using ZipArchivePtr = std::shared_ptr<ZipArchive>;
// Opens an archive from a path or over a handle's bytes; throws WakeloreError on failure.
ZipArchivePtr openZipArchive(const FileHandle& handle);
std::vector<std::string> zipEntryNames(const ZipArchive& zip);

class ZipFileEntryHandle : public FileHandle {
 public:
  ZipFileEntryHandle(ZipArchivePtr zipFile, std::string entryName);
  ZipArchivePtr zipFile;
  std::string entryName;
  std::optional<std::string> getName() const override;
  std::unique_ptr<InputStream> getHandle(bool allowSubprocess = false) const override;
};

class BytesFileHandle : public FileHandle {
 public:
  explicit BytesFileHandle(std::string bytes);
  std::string fileBytes;
  std::optional<std::string> getName() const override { return std::string("temporary data"); }
  std::unique_ptr<InputStream> getHandle(bool allowSubprocess = false) const override;
};

// A stream over bytes held in memory (copied).
std::unique_ptr<InputStream> makeMemoryStream(std::string bytes);
// A stream over a file on disk, read as stored; throws WakeloreError naming the path.
std::unique_ptr<InputStream> makeFileStream(const std::string& path);
// A stream that decompresses gzip data (one or more members) read from `raw`.
// Damaged or truncated data throws FileFormatError naming `name`.
std::unique_ptr<InputStream> makeGzipStream(std::unique_ptr<InputStream> raw, std::string name);

}  // namespace wakelore
