#pragma once
// KML tracks ("xml.kml"), notably race-tracking downloads: one table per
// folder; placemarks with a position but no time become marks.
#include <string>
#include <string_view>
#include <vector>

#include "wakelore/core/logtable.h"
#include "wakelore/formats/xmltracks.h"
#include "wakelore/core/options.h"

namespace wakelore {

class FileHandle;
class ParseContext;

struct KmlFolderTable {
  std::string folder;  // "no folder" for points outside any named folder
  LogTable table;
};

struct KmlReadResult {
  // False when an XML error stopped the parse: the tables hold what came before it.
  bool complete = true;
  std::vector<KmlFolderTable> tables;  // in the order the folders first appear
  std::vector<TrackMark> marks;
  RaceInfo raceInfo;  // the marks as sanitised race information
};

// Reads a KML file. A malformed document is read up to the error.
KmlReadResult readKml(FileHandle& handle, ParseContext* context = nullptr, const ParseOptions& options = {});

}  // namespace wakelore
