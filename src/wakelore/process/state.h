#pragma once
// The value every processing step takes and returns: the segments, the
// boat's polars, the race information and the parse context of a run.
// Operations return new states and leave the state they were called on alone.
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "wakelore/core/logtable.h"
#include "wakelore/input/parse_context.h"
#include "wakelore/nav/polars.h"
#include "wakelore/pipeline/core.h"
#include "wakelore/race/raceinfo.h"

namespace wakelore::process {

using PolarDataPtr = std::shared_ptr<PolarData>;

class ProcessState {
 public:
  std::vector<LogTable> dfs;
  PolarDataPtr polarData;                // null when there is none
  std::optional<RaceInfo> parsedRaceInfo;
  ParseContextPtr parseContext;          // null when there is none

  ProcessState() = default;
  explicit ProcessState(LogTable table);
  explicit ProcessState(std::vector<LogTable> tables, PolarDataPtr polar = nullptr,
                        std::optional<RaceInfo> raceInfo = std::nullopt, ParseContextPtr context = nullptr);
  // The read pipeline's result.
  explicit ProcessState(ReadFilesResult result);

  // The only segment; fails unless there is exactly one.
  const LogTable& df() const;
  LogTable& df();

  // Each given argument replaces its field; absent ones keep it.
  ProcessState update(std::optional<std::vector<LogTable>> dfs, PolarDataPtr polar = nullptr,
                      std::optional<RaceInfo> raceInfo = std::nullopt, ParseContextPtr context = nullptr) const;
  // This state's segments followed by the given ones, polars merged, race
  // information united, the given context when there is one.
  ProcessState unite(std::vector<LogTable> dfs, PolarDataPtr polar = nullptr,
                     std::optional<RaceInfo> raceInfo = std::nullopt, ParseContextPtr context = nullptr) const;
  ProcessState applyDfs(const std::function<LogTable(LogTable)>& f) const;
  ProcessState filterDfs(const std::function<bool(const LogTable&)>& keep) const;
};

// Polar data of both (null when neither has any).
PolarDataPtr mergePolars(const PolarDataPtr& first, const PolarDataPtr& second);
// Race information of both (null when neither has any).
std::optional<RaceInfo> uniteRaceInfo(const std::optional<RaceInfo>& first, const std::optional<RaceInfo>& second);

}  // namespace wakelore::process
