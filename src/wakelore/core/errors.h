#pragma once
// The program's error types. The command front end reports any of them on
// standard error and exits with status 1 (UsageError: status 2).
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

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

// Memory ran out while reading `what`. It is a std::bad_alloc, not a
// WakeloreError, so that no handler of a bad record takes it for one.
class OutOfMemoryError : public std::bad_alloc {
 public:
  explicit OutOfMemoryError(std::string text) : text_(std::move(text)) {}
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

// Running out of memory is never the fault of one record, and skipping that
// record only makes the next one fail the same way, for ever. A handler that
// skips a bad record or gives up a guess therefore calls this first in its
// catch block: it re-throws std::bad_alloc and std::length_error (a size larger
// than any container holds) and returns for anything else.
inline void rethrowIfOutOfMemory() {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::length_error&) {
    throw;
  } catch (...) {
  }
}

}  // namespace wakelore
