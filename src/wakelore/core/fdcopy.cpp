#include "wakelore/core/fdcopy.h"

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <vector>

namespace wakelore {

namespace {

std::error_code lastError() { return {errno, std::generic_category()}; }

// Writes all of [data, data + n); the error of the write that failed, if any.
std::error_code writeAll(int to, const char* data, std::size_t n) {
  for (std::size_t done = 0; done < n;) {
    const ssize_t put = ::write(to, data + done, n - done);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return lastError();
    done += static_cast<std::size_t>(put);
  }
  return {};
}

}  // namespace

CopyResult copyDescriptor(int from, int to) {
  for (;;) {
    const ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, std::size_t{1} << 30, 0);
    if (n == 0) return {};
    if (n > 0) continue;
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return {lastError(), false};
    break;  // the kernel cannot copy these: by hand from here
  }
  std::vector<char> buffer(std::size_t{1} << 20);
  for (;;) {
    const ssize_t got = ::read(from, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return {lastError(), false};
    if (got == 0) return {};
    if (std::error_code ec = writeAll(to, buffer.data(), static_cast<std::size_t>(got))) return {ec, true};
  }
}

}  // namespace wakelore
