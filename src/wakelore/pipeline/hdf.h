#pragma once
// HDF5 output and the reading of stored segments.
//
// Layout (what common data tools read without help): every key is an HDF5
// group in the pandas "fixed" form.
// - "log{i}": a frame: axis0 = column names, axis1 = "SecondsSince1970"
//   (float64), one float64 block (block0_items / block0_values, stored row
//   major with the "transposed" flag); the index and values are compressed
//   with Blosc (filter 32001, LZ4, level 9, byte shuffle).
// - "meta{i}", "meta", "parseContext": a series of int64, one per byte of the
//   UTF-8 JSON text, uncompressed.
// The Blosc filter is registered in-process, so no plugin is needed at run time.
// The HDF5 library is loaded on first use (h5runtime.h); when it cannot be,
// every function here throws WakeloreError before touching any file.
// Writing opens the file for adding: keys written replace keys of the same
// name, other keys stay. The file is changed on a copy renamed into place.
#include <optional>
#include <string>
#include <vector>

#include <hdf5.h>

#include "wakelore/core/json.h"
#include "wakelore/core/logtable.h"
#include "wakelore/race/raceinfo.h"

namespace wakelore {

class ParseContext;
class FileHandle;

// Registers the Blosc filter with the HDF5 library (once per process; safe to repeat).
void registerBloscFilter();
// Adds Blosc (LZ4 with byte shuffle) at `level` to a dataset creation property
// list; returns the library's status.
herr_t setBloscCompression(hid_t dcpl, std::size_t typeSize, std::size_t chunkBytes, unsigned level);
// Whether compressed arrays have their chunks compressed on several cores
// ahead of the write (on by default) or by the library's filter as it
// writes them. The files are the same either way; off is for showing that.
void compressHdfChunksAhead(bool on);

// The segment reduced to its numeric columns (float64), attributes kept; the
// index stays in nanoseconds (writers convert it to seconds).
LogTable prepareDfForHdfWrite(const LogTable& segment);

// Stores / loads a JSON value under `key`. Loading returns nothing on any
// failure of the file; without the HDF5 library both throw.
void writeHdfMetadata(const Json& value, const std::string& fileName, const std::string& key);
std::optional<Json> readHdfMetadata(const std::string& fileName, const std::string& key);

// Writes "log{index}" and (with writeMetadata) "meta{index}".
void writeHdfSegment(LogTable& segment, const RaceInfo& raceInfo, const std::string& fileName, std::size_t index,
                     bool writeMetadata = true);
// Every segment, then "meta" ({"segmentCount": n}) and, with a context, "parseContext".
// The segments lose their text columns.
void writeHdfSegments(std::vector<LogTable>& segments, const RaceInfo* raceInfo, const std::string& fileName,
                      const ParseContext* context, const Json* boat = nullptr);

// Reads the frame stored under `key` (only numeric blocks) from a file or from
// the bytes of an HDF5 file. Throws WakeloreError naming `displayName`.
LogTable readHdfFrame(const std::string& fileName, const std::string& key);
LogTable readHdfFrameFromBytes(const std::string& bytes, const std::string& key, const std::string& displayName);
// The stored segment "log0" of a handle. A file read by its path fails with the
// reader's error; content that has to be unpacked first (an archive member) and
// does not read is reported with "Could not read HDF from ZIP: {}" and gives nothing.
std::optional<LogTable> readStoredSegment(FileHandle& handle);

}  // namespace wakelore
