#pragma once
// The result cache: values stored under keys derived from what was asked for
// and the build, so a later run of the same request with the same build reads
// the stored result instead of doing the work again.
//
// Key: [prefix-]<key text or MD5 of the key object's canonical JSON>[-tag]-
// <table layout version>[-keySuffix]. A text key is used as it is only when it
// is one safe file-name component (letters, digits, '.', '_', '-', not starting
// with '.', at most 128 characters); any other text is replaced by its MD5.
//
// The file manager keeps one file per value in one flat directory, written to
// a temporary file beside it and renamed into place, so a reader (this run, a
// concurrent one, or one after a crash) sees a whole value or none. Failures
// reach the caller; the process engine reports them and reads directly.
#include <optional>
#include <string>
#include <string_view>

#include "wakelore/core/json.h"
#include "wakelore/core/logtable.h"
#include "wakelore/process/state.h"

namespace wakelore::process {

// Key objects: JSON values, or texts used as they are.
using CacheKey = std::variant<Json, std::string>;

// Object members sorted by name at every level, ", " and ": " separators,
// ASCII only (backslash-u escapes).
std::string canonicalJson(const Json& value);
// 32 lowercase hexadecimal digits.
std::string md5Hex(std::string_view bytes);

class AbstractCacheManager {
 public:
  explicit AbstractCacheManager(std::optional<std::string> keySuffix = std::nullopt)
      : keySuffix_(std::move(keySuffix)) {}
  virtual ~AbstractCacheManager() = default;

  std::string getValueKey(const CacheKey& key, const std::optional<std::string>& tag = std::nullopt,
                          const std::optional<std::string>& prefix = std::nullopt) const;

  virtual std::optional<std::string> getBlobValue(const CacheKey& key, const std::string& tag = "blob",
                                                  const std::optional<std::string>& prefix = std::nullopt) = 0;
  virtual void setBlobValue(const CacheKey& key, std::string_view bytes, const std::string& tag = "blob",
                            std::optional<double> expiration = std::nullopt,
                            const std::optional<std::string>& prefix = std::nullopt) = 0;
  virtual void flush_all() = 0;

  std::optional<Json> getJsonValue(const CacheKey& key, const std::optional<std::string>& prefix = std::nullopt);
  void setJsonValue(const CacheKey& key, const Json& value, const std::optional<std::string>& prefix = std::nullopt);
  std::optional<LogTable> getTableValue(const CacheKey& key, const std::optional<std::string>& prefix = std::nullopt);
  void setTableValue(const CacheKey& key, const LogTable& table,
                     const std::optional<std::string>& prefix = std::nullopt);
  std::optional<ProcessState> getObjectValue(const CacheKey& key,
                                             const std::optional<std::string>& prefix = std::nullopt);
  void setObjectValue(const CacheKey& key, const ProcessState& state,
                      const std::optional<std::string>& prefix = std::nullopt);

  const std::optional<std::string>& keySuffix() const { return keySuffix_; }

 private:
  std::optional<std::string> keySuffix_;
};

class FileCacheManager : public AbstractCacheManager {
 public:
  // Without `tmpDir`: "wakelore-<pid>[-<suffix>]" in the system's temporary
  // directory, created private (0700) and refused when it is a symbolic link
  // or belongs to another user.
  explicit FileCacheManager(std::optional<std::string> tmpDir = std::nullopt,
                            std::optional<std::string> suffix = std::nullopt,
                            std::optional<std::string> keySuffix = std::nullopt);

  std::optional<std::string> getBlobValue(const CacheKey& key, const std::string& tag = "blob",
                                          const std::optional<std::string>& prefix = std::nullopt) override;
  void setBlobValue(const CacheKey& key, std::string_view bytes, const std::string& tag = "blob",
                    std::optional<double> expiration = std::nullopt,
                    const std::optional<std::string>& prefix = std::nullopt) override;
  // Removes the files named like this cache's keys (and their leftover
  // temporary files); anything else in the directory stays.
  void flush_all() override;

  const std::string& tmpDir() const { return tmpDir_; }
  // Whether a file name has the form of this cache's keys.
  bool isKeyFileName(std::string_view name) const;

 private:
  std::string tmpDir_;
  bool defaultDir_ = false;
  void ensureDirectory() const;
};

}  // namespace wakelore::process
