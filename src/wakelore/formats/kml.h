#pragma once
// KML tracks ("xml.kml"), notably race-tracking downloads: one table per
// folder; placemarks with a position but no time become marks. `kmlSplit`
// writes each folder's table to its own CSV file.
#include <string>
#include <string_view>
#include <vector>

#include "wakelore/core/logtable.h"
#include "wakelore/formats/xmlstream.h"
#include "wakelore/pipeline/options.h"

namespace wakelore {

class FileHandle;
class ParseContext;

struct KmlFolderTable {
  std::string folder;  // "no folder" for points outside any named folder
  LogTable table;
};

struct KmlReadResult {
  std::vector<KmlFolderTable> tables;  // in the order the folders first appear
  std::vector<TrackMark> marks;
  RaceInfo raceInfo;  // the marks as sanitised race information
};

// Reads a KML file. A malformed document is read up to the error.
KmlReadResult readKml(FileHandle& handle, ParseContext* context = nullptr, const ParseOptions& options = {});

// The CSV file name for one folder: "<base>.<folder>.csv" with every character
// that could leave the folder or disturb a terminal ("/", "\", NUL, control
// characters) replaced by "_", and shortened to fit a file name.
std::string kmlSplitFileName(std::string_view baseName, std::string_view folder);

// Reads the KML file at `path` and writes one CSV file per folder into
// `outDir`, which must exist. Folders whose names map to the same file get a
// numbered name instead of overwriting each other. Returns the written paths.
std::vector<std::string> kmlSplit(const std::string& path, const std::string& outDir);

}  // namespace wakelore
