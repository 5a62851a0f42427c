#pragma once
// File handles: every input (a file on disk, plain or gzip-compressed, a ZIP
// entry, or bytes in memory) is wrapped in a handle that knows its display
// name, size, detected type and per-file parse context, and opens fresh
// streams over its (decompressed) content.
#include <cstddef>
#include <cstdint>
#include <functional>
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
  // What readers learn about the file accumulates here even through a const
  // handle: streams report damage they meet in the content to it.
  mutable FileParseContext context;

  virtual std::optional<std::string> getName() const { return std::nullopt; }
  // A new stream over the content, decompressed for "gz." types. Decompression
  // always runs in-process; allowSubprocess is accepted for callers that would
  // take an external decompressor and gives the same bytes. Compressed content
  // that is cut short or damaged ends there, with a warning in `context`
  // (once per file), so the stream must not outlive its handle.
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

// A file on disk, or a stream that can be read only once: a pipe, a process
// substitution, a socket, or standard input given as "-". Such a stream is
// copied on creation into an unnamed private temporary file, which the
// handle's streams read; it vanishes with the last copy of the handle, and
// no file is left behind even when the run is killed.
class DataFileHandle : public FileHandle {
 public:
  // Throws WakeloreError naming the path when it does not exist, cannot be
  // read, or is neither a regular file nor a stream (a directory, a terminal
  // or another device).
  explicit DataFileHandle(std::string path, std::optional<std::string> name = std::nullopt);
  std::optional<std::string> name;
  std::optional<std::string> getName() const override;
  std::unique_ptr<InputStream> getHandle(bool allowSubprocess = false) const override;
  std::unique_ptr<InputStream> getRawHandle() const;
  // False for a copied stream as well: `path` names where it came from, not its bytes.
  bool isPathReadableDirectly() const override;
  bool isPathSupportedByZip() const override { return !spool_; }

 private:
  struct Spool;
  std::shared_ptr<const Spool> spool_;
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
// Receives a warning about damaged input; the stream ends where the damage begins.
using GzipDamageReport = std::function<void(const std::string& warning)>;
// A stream that decompresses gzip data (one or more members) read from `raw`.
// Data that is cut short or damaged ends the content where the damage begins:
// `onDamage` then receives a warning naming `name` and the compressed byte
// offset; without `onDamage` the damage throws FileFormatError instead.
std::unique_ptr<InputStream> makeGzipStream(std::unique_ptr<InputStream> raw, std::string name,
                                            GzipDamageReport onDamage = {});

}  // namespace wakelore
