#pragma once
// The program's error types. The command front end reports any of them on
// standard error and exits with status 1 (UsageError: status 2).
#include <stdexcept>
#include <string>

namespace wakelore {

// A run-ending failure with a message meant for the user.
class WakeloreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An input whose type has no reader.
class FileTypeNotSupportedException : public WakeloreError {
 public:
  using WakeloreError::WakeloreError;
};

// A file that cannot be read as its type says (names the file and the problem).
class FileFormatError : public WakeloreError {
 public:
  using WakeloreError::WakeloreError;
};

}  // namespace wakelore
