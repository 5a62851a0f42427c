/*
 * Stores blobs as files named by a derived key and layers JSON, tables and process states on top
 * of them. Each typed setter turns its value into bytes and passes them to setBlobValue with a
 * tag, and the matching getter must use the same tag, since the tag is part of the key. An absent
 * value comes back as nullopt, while damaged or unreadable data raises an error. The file manager
 * derives the key first, checks its directory, then reads or writes one file, and it flushes by
 * recognising its own names.
 */
#include "wakelore/process/cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "wakelore/core/atomicfile.h"
#include "wakelore/core/errors.h"
#include "wakelore/core/messages.h"
#include "wakelore/core/numfmt.h"
#include "wakelore/process/serialization.h"

namespace wakelore::process {

namespace fs = std::filesystem;

namespace {

// A leftover temporary name adds 12 characters to its key, so the longest is 128 + 12 = 140,
// within the 255-byte name limit usual on Linux file systems.
constexpr std::size_t kMaxTextKey = 128;

// ASCII ranges are spelled out so the answer does not change with the locale, as isalnum could. A
// slash is not in the set, so an accepted text cannot span directories.
bool safeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

// Refusing a leading dot rules out "." and "..", and keeps keys distinct from temporary files,
// whose names begin with a dot.
bool safeComponent(std::string_view s) {
  if (s.empty() || s.size() > kMaxTextKey || s.front() == '.') return false;
  for (char c : s)
    if (!safeChar(c)) return false;
  return true;
}


// The steady clock is used because a change of the system time during the measurement would
// distort the result.
double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One read of the whole file; a file that changes size meanwhile fails.
std::string readWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw WakeloreError("Cannot read cache file " + path + ": " + std::strerror(errno));
  struct stat st {};
  std::string bytes;
  // Only a regular file has a size that can be relied on for the buffer below; a directory or a
  // pipe ends in the error after the close.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (ok) {
    bytes.resize(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    // read may deliver less than asked for, so the loop goes on at offset `done`. An interrupted
    // call is repeated, and a return of 0 before the expected size means the file shrank, which
    // counts as failure rather than a short value.
    while (ok && done < bytes.size()) {
      ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      ok = n > 0;
      if (ok) done += static_cast<std::size_t>(n);
    }
  }
  ::close(fd);
  // Thrown after the close, so the failed read does not leak the descriptor.
  if (!ok) throw WakeloreError("Cannot read cache file " + path);
  return bytes;
}

[[noreturn]] void failDir(const std::string& dir, const std::string& why) {
  throw WakeloreError("Cache directory " + dir + " " + why);
}

}  // namespace

// A plain JSON value keeps its members sorted by name; the program's emitter writes it.
std::string canonicalJson(const Json& value) { return dumpJson(nlohmann::json(value)); }

std::string md5Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_md5(), nullptr) != 1)
    throw WakeloreError("MD5 digest failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // The high four bits come first: byte 0x0a gives "0a". The 16 bytes of an MD5 make 32 digits.
  for (unsigned int i = 0; i < size; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

// Joins the parts with "-": prefix "p", text "run1" and tag "json" give "p-run1-json-" and the
// table version, then "-" and the key suffix if there is one. If the joined name is too long or
// has an unsafe character, its MD5 replaces everything before the version. The version stays
// readable at the end because isKeyFileName looks for it.
std::string AbstractCacheManager::getValueKey(const CacheKey& key, const std::optional<std::string>& tag,
                                              const std::optional<std::string>& prefix) const {
  std::string out;
  if (prefix) out += *prefix + "-";
  if (const auto* text = std::get_if<std::string>(&key))
    out += safeComponent(*text) ? *text : md5Hex(*text);
  else
    out += md5Hex(canonicalJson(std::get<Json>(key)));
  if (tag) out += "-" + *tag;
  out += "-";
  out += kTableFacilityVersion;
  if (keySuffix_) out += "-" + *keySuffix_;
  // Prefix, tag and suffix come from the program, but a key must stay one file name whatever they hold.
  if (!safeComponent(out)) out = md5Hex(out) + "-" + std::string(kTableFacilityVersion);
  return out;
}

// A miss is nullopt, but stored bytes that do not parse throw, so a caller can tell damage from
// absence.
std::optional<Json> AbstractCacheManager::getJsonValue(const CacheKey& key, const std::optional<std::string>& prefix) {
  auto bytes = getBlobValue(key, "json", prefix);
  if (!bytes) return std::nullopt;
  try {
    return parseJsonInput(*bytes);
  } catch (const Json::parse_error& e) {
    throw WakeloreError(std::string("Stored cache value is damaged: ") + e.what());
  }
}

void AbstractCacheManager::setJsonValue(const CacheKey& key, const Json& value,
                                        const std::optional<std::string>& prefix) {
  setBlobValue(key, dumpJson(value), "json", std::nullopt, prefix);
}

std::optional<LogTable> AbstractCacheManager::getTableValue(const CacheKey& key,
                                                            const std::optional<std::string>& prefix) {
  // The serializer's format key serves as the tag, so a table is looked up only under the format
  // that will decode it.
  const TableSerializer& s = cacheTableSerializer();
  auto bytes = getBlobValue(key, s.formatKey(), prefix);
  if (!bytes) return std::nullopt;
  // Started after the blob is read, so the reported time covers decoding alone; the file read has
  // its own message.
  auto start = std::chrono::steady_clock::now();
  LogTable t = s.deserialize(*bytes);
  message(fmt::format("Loaded table of {} columns and {} rows in {:.3f} sec ({} bytes, {})", t.cols(),
                      formatThousands(static_cast<double>(t.rows())), secondsSince(start),
                      formatThousands(static_cast<double>(bytes->size())), s.formatKey()));
  return t;
}

void AbstractCacheManager::setTableValue(const CacheKey& key, const LogTable& table,
                                         const std::optional<std::string>& prefix) {
  const TableSerializer& s = cacheTableSerializer();
  auto start = std::chrono::steady_clock::now();
  std::string bytes = s.serialize(table);
  message(fmt::format("Serialized table of {} columns and {} rows in {:.3f} sec ({} bytes, {})", table.cols(),
                      formatThousands(static_cast<double>(table.rows())), secondsSince(start),
                      formatThousands(static_cast<double>(bytes.size())), s.formatKey()));
  setBlobValue(key, bytes, s.formatKey(), std::nullopt, prefix);
}

std::optional<ProcessState> AbstractCacheManager::getObjectValue(const CacheKey& key,
                                                                 const std::optional<std::string>& prefix) {
  auto bytes = getBlobValue(key, "object", prefix);
  if (!bytes) return std::nullopt;
  // Decoding must use the serializer that setObjectValue used, since the "object" tag does not
  // record the table format.
  return deserializeState(*bytes, cacheTableSerializer());
}

void AbstractCacheManager::setObjectValue(const CacheKey& key, const ProcessState& state,
                                          const std::optional<std::string>& prefix) {
  setBlobValue(key, serializeState(state, cacheTableSerializer()), "object", std::nullopt, prefix);
}

// ---- files ------------------------------------------------------------------------

FileCacheManager::FileCacheManager(std::optional<std::string> tmpDir, std::optional<std::string> suffix,
                                   std::optional<std::string> keySuffix)
    : AbstractCacheManager(std::move(keySuffix)) {
  // A directory named by the caller is taken as it is. Returning here leaves defaultDir_ false,
  // which turns off the link and owner checks in ensureDirectory.
  if (tmpDir) {
    if (tmpDir->empty()) throw WakeloreError("Cache directory name is empty");
    tmpDir_ = *tmpDir;
    return;
  }
  // The process id separates the default directories of programs running at the same time.
  std::string name = "wakelore-" + std::to_string(::getpid());
  if (suffix) {
    // The suffix must be one plain name, or a slash in it would move the directory away from the
    // temporary folder.
    if (!safeComponent(*suffix)) throw WakeloreError("Cache directory suffix is not a plain name: " + *suffix);
    name += "-" + *suffix;
  }
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  tmpDir_ = (base / name).string();
  defaultDir_ = true;
}

// Creates the directory if needed, then inspects whatever is at the path. Trying mkdir first and
// accepting EEXIST leaves no gap between a test and the creation, and an existing entry still has
// to pass the checks below.
void FileCacheManager::ensureDirectory() const {
  if (::mkdir(tmpDir_.c_str(), 0700) != 0 && errno != EEXIST)
    failDir(tmpDir_, std::string("cannot be created: ") + std::strerror(errno));
  struct stat st {};
  // lstat describes the entry itself, so a link shows up as a link. The later stat follows it,
  // which lets a directory chosen by the caller be a link to a real one.
  if (::lstat(tmpDir_.c_str(), &st) != 0) failDir(tmpDir_, std::string("cannot be read: ") + std::strerror(errno));
  // A shared temporary folder lets anyone create a name first; such a
  // directory, or a link placed there, is never used.
  if (defaultDir_ && S_ISLNK(st.st_mode)) failDir(tmpDir_, "is a symbolic link");
  if (defaultDir_ && st.st_uid != ::geteuid()) failDir(tmpDir_, "belongs to another user");
  struct stat target {};
  if (::stat(tmpDir_.c_str(), &target) != 0 || !S_ISDIR(target.st_mode)) failDir(tmpDir_, "is not a directory");
}

// Accepts a non-empty part, "-" and the table version, then nothing or "-" and a non-empty suffix.
// A temporary name is first reduced to its key: ".k.tmp-abcdef" has 13 characters, and dropping
// the leading dot and the last 11 leaves "k", which is then tested like any other name.
bool FileCacheManager::isKeyFileName(std::string_view name) const {
  // Leftover temporary files of interrupted writes: ".<key>.tmp-XXXXXX".
  if (name.size() > 12 && name.front() == '.' && name.substr(name.size() - 11, 5) == ".tmp-")
    name = name.substr(1, name.size() - 12);
  if (!safeComponent(name)) return false;
  const std::string version = "-" + std::string(kTableFacilityVersion);
  // The last occurrence counts, as the key text before it may contain the same characters.
  // Position 0 would mean that no key text precedes the version.
  auto pos = name.rfind(version);
  if (pos == std::string_view::npos || pos == 0) return false;
  std::string_view rest = name.substr(pos + version.size());
  return rest.empty() || (rest.size() > 1 && rest.front() == '-');
}

std::optional<std::string> FileCacheManager::getBlobValue(const CacheKey& key, const std::string& tag,
                                                          const std::optional<std::string>& prefix) {
  const std::string k = getValueKey(key, tag, prefix);
  auto start = std::chrono::steady_clock::now();
  // An existing default directory is checked before anything is read from it. A missing one is not
  // created by a lookup and simply leads to a miss.
  if (defaultDir_ && fs::exists(fs::symlink_status(tmpDir_))) ensureDirectory();
  const std::string path = (fs::path(tmpDir_) / k).string();
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) {
    message("GET[File]: MISS " + k);
    return std::nullopt;
  }
  std::string bytes = readWholeFile(path);
  message(fmt::format("GET[File]: HIT {} in {:.3f} sec", k, secondsSince(start)));
  return bytes;
}

// The expiration is unnamed because this manager ignores it: a stored file does not age out here.
void FileCacheManager::setBlobValue(const CacheKey& key, std::string_view bytes, const std::string& tag,
                                    std::optional<double>, const std::optional<std::string>& prefix) {
  const std::string k = getValueKey(key, tag, prefix);
  auto start = std::chrono::steady_clock::now();
  // Checked on every store, so a directory removed since the last one is created again.
  ensureDirectory();
  writeFileAtomic((fs::path(tmpDir_) / k).string(), bytes);
  message(fmt::format("STORE[File]: PUT {} in {:.3f} sec", k, secondsSince(start)));
}

void FileCacheManager::flush_all() {
  std::error_code ec;
  // A directory that was never created leaves nothing to remove and is not an error.
  if (!fs::is_directory(fs::symlink_status(tmpDir_, ec))) return;
  for (const auto& entry : fs::directory_iterator(tmpDir_, ec)) {
    // is_regular_file follows links, so a link to a regular file would pass it; the second test
    // leaves such links in place.
    if (!entry.is_regular_file(ec) || entry.is_symlink(ec)) continue;
    if (!isKeyFileName(entry.path().filename().string())) continue;
    std::error_code rm;
    fs::remove(entry.path(), rm);
    // A file that another process removed first is already gone, as wanted, so that is not a
    // failure.
    if (rm && rm != std::errc::no_such_file_or_directory)
      throw WakeloreError("Cannot remove cache file " + entry.path().string() + ": " + rm.message());
  }
  if (ec) throw WakeloreError("Cannot list cache directory " + tmpDir_ + ": " + ec.message());
}

}  // namespace wakelore::process
