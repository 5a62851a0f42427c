#pragma once
// Checks on output paths, made before any input is read: a run that cannot
// write its result fails at once instead of after reading everything, and no
// output replaces (or is read back as) one of the run's own inputs.
#include <string>
#include <vector>

namespace wakelore {

// Throws WakeloreError unless `dir` is an existing directory:
// "Output directory does not exist: {dir}".
void requireOutputDirectory(const std::string& dir);

// Throws WakeloreError unless a file can be placed at `path`: the folder that
// would hold it (the current one for a bare name) must exist, and the path
// itself must not be a directory.
void requireOutputFileLocation(const std::string& path);

// The input files of a run, by identity.
class InputFiles {
 public:
  explicit InputFiles(const std::vector<std::string>& paths);

  // Throws WakeloreError when writing `output` would replace one of the
  // inputs: the same regular file (device and inode, so also through links
  // and other spellings of the path), or, for an output that does not exist
  // yet, the same resolved path.
  void refuseAsOutput(const std::string& output) const;

 private:
  struct Input {
    std::string path;      // as given
    std::string resolved;  // absolute, links and dot segments resolved where they exist
    bool identified = false;
    unsigned long long device = 0, inode = 0;
  };
  std::vector<Input> inputs_;
};

}  // namespace wakelore
