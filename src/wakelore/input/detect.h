#pragma once
// File type detection from the first bytes of a file (at most 4096, decompressed
// for gzip). Never fails for readable content: unknown content gives a type
// beginning with "unknown".
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace vtk {
class Record;
}

namespace wakelore {

class InputStream;

inline constexpr std::size_t kDetectBytes = 4096;

// Type of the file at `path`: "empty" for a zero-length file (nothing read).
std::string detectFileTypeFromPath(const std::string& path);
// Type from a stream (reads at most kDetectBytes).
std::string detectFileTypeFromHandle(InputStream& stream);
// Type from the header bytes themselves (the first bytes of the file).
std::string detectFileHeaderType(std::string_view header);

// True when the bytes hold a byte outside the text set (7, 8, 9, 10, 12, 13,
// 27 and 32..255 except 127).
bool isBinaryString(std::string_view bytes);

// Recognisers of single binary formats, exposed for their readers.
bool isVelocitek2020Format(std::string_view header);
enum class VakarosHeader { None, Supported, Prerelease };
VakarosHeader vakarosHeaderKind(std::string_view header);
bool isVirtualEyeHeader(std::string_view header);

// Walks a Velocitek record stream (frames of a 16-bit little-endian length and
// one vtk::Record) and hands each record to `onRecord` in file order. A zero
// length, a frame cut short or a record that does not decode ends the walk
// without complaint, as does `onRecord` returning false: devices that lose
// power leave a damaged tail.
void walkVelocitekRecords(std::string_view bytes, const std::function<bool(const vtk::Record&)>& onRecord);

}  // namespace wakelore
