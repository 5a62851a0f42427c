#pragma once
// File type detection from the first bytes of a file (at most 4096, decompressed
// for gzip). Never fails for readable content: unknown content gives a type
// beginning with "unknown".
#include <string>
#include <string_view>

namespace wakelore {

class InputStream;

inline constexpr std::size_t kDetectBytes = 4096;

// Type of the file at `path`: "empty" for a zero-length file (nothing read).
std::string detectFileTypeFromPath(const std::string& path);
// Type from a stream (reads at most kDetectBytes).
std::string detectFileTypeFromHandle(InputStream& stream);
// Type from the header bytes themselves (the first bytes of the file).
std::string detectFileHeaderType(std::string_view header);

}  // namespace wakelore
