/*
 * Tests output locations against the filesystem and compares an output with the inputs recorded
 * when an InputFiles object was built. The constructor notes the resolved path of each input and,
 * for regular files, its device and inode; refuseAsOutput later matches on one or the other.
 */
#include "wakelore/core/outputpaths.h"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "wakelore/core/errors.h"

namespace wakelore {

namespace {

namespace fs = std::filesystem;

// Links are resolved for the part of the path that exists and the rest is kept as text, so a file
// not yet created can still be compared. On an error the path comes back as given.
std::string resolvedPath(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::weakly_canonical(fs::absolute(path, ec), ec);
  return ec ? path : p.lexically_normal().string();
}

}  // namespace

void requireOutputDirectory(const std::string& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) throw WakeloreError(fmt::format("Output directory does not exist: {}", dir));
}

void requireOutputFileLocation(const std::string& path) {
  fs::path parent = fs::path(path).parent_path();
  // A bare name such as out.csv has an empty parent, which would not pass as a directory, so "."
  // stands for it.
  requireOutputDirectory(parent.empty() ? std::string(".") : parent.string());
  std::error_code ec;
  if (fs::is_directory(path, ec))
    throw WakeloreError(fmt::format("Output file {} is a directory: give a file name", path));
}

InputFiles::InputFiles(const std::vector<std::string>& paths) {
  for (const auto& p : paths) {
    Input in;
    in.path = p;
    in.resolved = resolvedPath(p);
    // Only regular files can be overwritten by an output; a terminal or pipe
    // given as input may well be the same device as the output.
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      in.identified = true;
      in.device = st.st_dev;
      in.inode = st.st_ino;
    }
    inputs_.push_back(std::move(in));
  }
}

void InputFiles::refuseAsOutput(const std::string& output) const {
  struct stat st {};
  const bool exists = ::stat(output.c_str(), &st) == 0;
  // An output that exists is matched by device and inode alone; the path is needed only when there
  // is no inode to compare.
  const std::string resolved = exists ? std::string() : resolvedPath(output);
  for (const auto& in : inputs_) {
    const bool same = exists ? in.identified && in.device == st.st_dev && in.inode == st.st_ino
                             : in.resolved == resolved;
    if (same)
      throw WakeloreError(fmt::format(
          "Output file {} is the input file {}: writing it would replace the input; choose another output name",
          output, in.path));
  }
}

}  // namespace wakelore
