#pragma once
// Binary column output: one segment as a directory of flat files, one per
// column ("{name}.dat": a 4-byte big-endian version, then one little-endian
// float per row, 64-bit for positions and the index, 32-bit otherwise), each
// also as a ".gz" beside it, the time index ("_index.dat", milliseconds since
// 1970), the race info ("_raceinfo.json") and a description
// ("_metadata.json") that names each column's file and type.
//
// The files are written to a staging directory first (beside a new output
// directory, inside an existing one) and moved into place at the end, so a
// failed run leaves the previous output as it was. A rewrite removes the files
// the previous output listed in its description, and nothing else: a
// directory that holds other files keeps them, and one that holds files but
// no earlier output is refused.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wakelore/core/json.h"
#include "wakelore/core/logtable.h"
#include "wakelore/race/raceinfo.h"

namespace wakelore {

struct BinColsOptions {
  std::optional<std::uint32_t> version;  // default: the time of writing, whole seconds since 1970
  std::optional<Json> debug;             // written as "_debug.json" when given
  bool writeUncompressed = true;
  bool writeGzip = true;
  int gzipCompressLevel = 9;
  bool printIndividualFileStats = false;
  bool printTotalStats = true;
};

// The file names of the columns, in the order given: every run of characters
// other than ASCII letters, digits and "_" removed ("col" when nothing is
// left), then "_1", "_2", ... appended to a name already taken (the index's
// "_index" is taken from the start).
std::vector<std::string> binColsFileNames(const std::vector<std::string>& columnNames);

// Writes the segment (none: an output without columns) to the directory
// `dir`, whose parent must exist.
void writeDfBinaryCols(const LogTable* segment, const std::string& dir, const RaceInfo* raceInfo,
                       const BinColsOptions& options = {});

// Checks made before any input is read: `dir` is not an existing file, and its
// parent folder exists.
void requireBinColsLocation(const std::string& dir);

}  // namespace wakelore
