#pragma once
// Vakaros binary logs ("vakaros"): a stream of rows, each one type byte and a
// body whose length the type fixes, with positions and attitude, wind, boat
// speed, depth, temperature and loads, plus start-timer and line-ping rows.
// (Whether a file's format version is supported is decided by detection,
// vakarosHeaderKind in input/detect.h.)
#include <cstdint>
#include <string>
#include <vector>

#include "wakelore/core/logtable.h"
#include "wakelore/core/options.h"

namespace wakelore {

class FileHandle;
class FileParseContext;
class InputStream;
class ParseContext;

namespace vakaros {

// The measurement rows of a file as columns: one entry per row in file order
// in `times` and in every column, NaN where a row has no value of that column.
// Columns appear in the order their first value was read.
struct Records {
  std::vector<Nanos> times;
  std::vector<std::string> names;
  std::vector<NumericData> columns;

  std::size_t rows() const { return times.size(); }
};

// Reads all rows of a stream. Timer and ping rows go to `context` as countdown
// and ping events and race-info events (none without a context). Damaged rows
// are reported and skipped; a row type whose length is unknown ends the read
// with a warning to `fileContext` (the rows before it are kept), since what
// follows can no longer be told apart from noise. `fileName` names the file in
// errors: a header row cut short fails. `sizeHint`, the file size when known,
// lets the columns be sized once.
Records readRecords(InputStream& in, ParseContext* context, FileParseContext& fileContext,
                    std::string_view fileName = "Vakaros log", std::uint64_t sizeHint = 0);

// One table of the file's rows indexed by UTC time (rows of one time stamp
// merged), the heading checked against the course. Fails, naming the file,
// when it holds no measurement row.
LogTable readFile(FileHandle& handle, ParseContext* context = nullptr, const ParseOptions& options = {});

}  // namespace vakaros

}  // namespace wakelore
