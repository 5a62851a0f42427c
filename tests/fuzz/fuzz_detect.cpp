// Type detection must return a type for any bytes: no crash, no read past the header.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "wakelore/input/detect.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Detection only ever sees the first 4096 bytes; fuzz exactly what it gets.
  if (size > wakelore::kDetectBytes) size = wakelore::kDetectBytes;
  // A heap copy of exactly `size` bytes, so a read past the end is caught.
  std::vector<char> header(data, data + size);
  std::string type = wakelore::detectFileHeaderType(std::string_view(header.data(), header.size()));
  if (type.empty()) __builtin_trap();
  return 0;
}
