#pragma once
// Reader dispatch: two ordered routing tables from a file type to its reader.
// The first catches polar files, race-information files and the data types
// that also deliver race information; everything else goes through the
// second (`readTablesInternal`). Rows are data; the first match decides.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wakelore/core/logtable.h"
#include "wakelore/input/handles.h"
#include "wakelore/core/options.h"
#include "wakelore/race/raceinfo.h"

namespace wakelore {

class ParseContext;
struct PolarData;

using HandleList = std::vector<FileHandlePtr>;

enum class MatchKind { EndsWith, Contains, Equals, Otherwise };

// What a reader hands back: tables, race information, polars (each optional).
struct ReadResult {
  std::vector<LogTable> tables;
  std::optional<RaceInfo> raceInfo;
  std::shared_ptr<PolarData> polar;
};

// Options given to a row's reader: the race-info and the data-file layers.
struct RouteOptions {
  const ParseOptions& raceInfo;
  const ParseOptions& data;
};

// Reads the group's handles (all of them, or one per call when `perHandle`).
using RouteReader = std::function<ReadResult(const HandleList&, ParseContext&, const RouteOptions&)>;

struct ReaderRoute {
  MatchKind match;
  std::vector<std::string_view> keys;  // any of them matches
  std::string_view reader;             // "<unit>.<operation>", for reports
  bool perHandle;                      // called once per handle, results united
  RouteReader read;                    // empty: the reader is not available in this build
};

bool routeMatches(const ReaderRoute& route, std::string_view fileType);

// The first table (pipeline loop); its last row routes to `readTables`.
const std::vector<ReaderRoute>& firstRoutingTable();
// The second table (`readTablesInternal`); its last row fails as unsupported.
const std::vector<ReaderRoute>& secondRoutingTable();

// The first matching row of a table, or nullptr.
const ReaderRoute* findRoute(const std::vector<ReaderRoute>& table, std::string_view fileType);

// "Unsupported file type '{}' in files {}".
[[noreturn]] void throwUnsupported(std::string_view fileType, const HandleList& handles);

// Runs a row's reader over the group (per handle or all at once) and unites the results.
ReadResult runRoute(const ReaderRoute& route, std::string_view fileType, const HandleList& handles,
                    ParseContext& context, const RouteOptions& options);

// Second-table dispatch: prints "Reading files of type {}: {}" and reads the group.
ReadResult readTablesInternal(std::string_view fileType, const HandleList& handles, ParseContext& context,
                              const ParseOptions& options);

}  // namespace wakelore
