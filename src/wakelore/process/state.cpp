/*
 * Derives new processing states from existing ones. The deriving methods copy the state, change
 * the copy and return it, so a caller can go on using the original. Polars and parse context are
 * held by pointer, so the old and new state share one object until that pointer is replaced. The
 * two free functions at the end combine optional data for unite and treat JSON null like an absent
 * value.
 */
#include "wakelore/process/state.h"

#include "wakelore/core/errors.h"

namespace wakelore::process {

ProcessState::ProcessState(LogTable table) { dfs.push_back(std::move(table)); }

ProcessState::ProcessState(std::vector<LogTable> tables, PolarDataPtr polar, std::optional<RaceInfo> raceInfo,
                           ParseContextPtr context)
    : dfs(std::move(tables)),
      polarData(std::move(polar)),
      parsedRaceInfo(std::move(raceInfo)),
      parseContext(std::move(context)) {}

ProcessState::ProcessState(ReadFilesResult result)
    : ProcessState(std::move(result.segments), std::move(result.polar), std::move(result.raceInfo),
                   std::move(result.context)) {}

const LogTable& ProcessState::df() const {
  // An empty state fails here too, not just one with several segments.
  if (dfs.size() != 1) throw WakeloreError("Expected the df property accessor to be called when len(dfs) == 1");
  return dfs.front();
}

LogTable& ProcessState::df() {
  // Casting const away is allowed here because this overload runs on a non-const object.
  return const_cast<LogTable&>(static_cast<const ProcessState&>(*this).df());
}

ProcessState ProcessState::update(std::optional<std::vector<LogTable>> newDfs, PolarDataPtr polar,
                                  std::optional<RaceInfo> raceInfo, ParseContextPtr context) const {
  ProcessState out = *this;
  // An empty list removes all segments, while nullopt keeps them.
  if (newDfs) out.dfs = std::move(*newDfs);
  if (polar) out.polarData = std::move(polar);
  // JSON null counts as not given, so update can replace race information but not reset it to
  // nothing.
  if (raceInfo && !raceInfo->is_null()) out.parsedRaceInfo = std::move(raceInfo);
  if (context) out.parseContext = std::move(context);
  return out;
}

ProcessState ProcessState::unite(std::vector<LogTable> more, PolarDataPtr polar, std::optional<RaceInfo> raceInfo,
                                 ParseContextPtr context) const {
  ProcessState out = *this;
  for (auto& t : more) out.dfs.push_back(std::move(t));
  out.polarData = mergePolars(polarData, polar);
  out.parsedRaceInfo = uniteRaceInfo(parsedRaceInfo, raceInfo);
  if (context) out.parseContext = std::move(context);
  return out;
}

ProcessState ProcessState::applyDfs(const std::function<LogTable(LogTable)>& f) const {
  ProcessState out = *this;
  for (auto& t : out.dfs) t = f(std::move(t));
  return out;
}

ProcessState ProcessState::filterDfs(const std::function<bool(const LogTable&)>& keep) const {
  ProcessState out = *this;
  // This may leave no segment at all, after which df() throws.
  std::erase_if(out.dfs, [&](const LogTable& t) { return !keep(t); });
  return out;
}

PolarDataPtr mergePolars(const PolarDataPtr& first, const PolarDataPtr& second) {
  if (!first && !second) return nullptr;
  // A new object is made even when only one side has data; the other goes in as a null pointer.
  return std::make_shared<PolarData>(polars::mergePolarData(first.get(), second.get()));
}

std::optional<RaceInfo> uniteRaceInfo(const std::optional<RaceInfo>& first, const std::optional<RaceInfo>& second) {
  const bool a = first && !first->is_null(), b = second && !second->is_null();
  if (!a && !b) return std::nullopt;
  // An absent side goes in as an empty object, so unionRaceInfo never receives null.
  return unionRaceInfo(a ? *first : Json::object(), b ? *second : Json::object());
}

}  // namespace wakelore::process
