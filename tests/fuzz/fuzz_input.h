#pragma once
// What the fuzz targets share: a quiet standard output, and inputs whose first
// byte picks what to do with the bytes after it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "wakelore/core/logtable.h"
#include "wakelore/input/handles.h"

namespace wakelore::fuzz {

// Readers report damaged lines and skipped values on standard output; the
// fuzzer's log stays readable without them. For LLVMFuzzerInitialize.
inline int silenceMessages() {
  if (!std::freopen("/dev/null", "w", stdout)) std::abort();
  return 0;
}

// The bytes after the first one (size >= 1) as file content.
inline std::shared_ptr<BytesFileHandle> contentAfterSelector(const std::uint8_t* data, std::size_t size) {
  return std::make_shared<BytesFileHandle>(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
}

// Aborts unless every column has one value per row.
inline void requireWholeColumns(const LogTable& t) {
  for (const auto& c : t.columns)
    if (c.size() != t.rows()) std::abort();
}

// Aborts unless the table is what a reader must return: one value per row in
// every column and strictly ascending time stamps.
inline void requireSanitisedTable(const LogTable& t) {
  requireWholeColumns(t);
  for (std::size_t i = 1; i < t.rows(); ++i)
    if (!(t.index[i - 1] < t.index[i])) std::abort();
}

}  // namespace wakelore::fuzz
