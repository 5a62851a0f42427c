#pragma once
// Copying what one open file delivers into another.
#include <system_error>

namespace wakelore {

struct CopyResult {
  std::error_code error;  // empty when everything was copied
  bool writing = false;   // the error came from writing, not from reading
};

// Copies what `from` delivers, from its offset to its end, into `to` at its
// offset. The kernel copies where it can (and shares extents where the file
// system can); a pipe, or a pair the kernel cannot copy between, is copied by
// reading and writing, from where the kernel stopped.
CopyResult copyDescriptor(int from, int to);

}  // namespace wakelore
