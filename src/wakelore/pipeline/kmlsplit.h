#pragma once
// The kmlSplit command's work: each folder of a KML file written to its own
// CSV file.
#include <string>
#include <string_view>
#include <vector>

namespace wakelore {

// The CSV file name for one folder: "<base>.<folder>.csv" with every character
// that could leave the folder or disturb a terminal ("/", "\", NUL, control
// characters) replaced by "_", and shortened to fit a file name.
std::string kmlSplitFileName(std::string_view baseName, std::string_view folder);

// Reads the KML file at `path` and writes one CSV file per folder into
// `outDir`, which must exist. Folders whose names map to the same file get a
// numbered name instead of overwriting each other. Returns the written paths.
// A damaged document or a failed write leaves no file written.
std::vector<std::string> kmlSplit(const std::string& path, const std::string& outDir);

}  // namespace wakelore
