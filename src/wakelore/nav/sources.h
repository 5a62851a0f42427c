#pragma once
// The choice of sources: when several instruments report the same metric, a
// table holds one "option column" per source (metric$source$type); the best
// option by coverage, message type, source and the user's preferences becomes
// the plain metric, and the choice is recorded in the run context.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "wakelore/core/logtable.h"
#include "wakelore/core/options.h"
#include "wakelore/input/parse_context.h"

namespace wakelore {

// Source text -> number of messages marked bad.
using BadMessageCounts = std::map<std::string, std::int64_t, std::less<>>;

// A column name metric$source$type split in its parts.
struct OptionColumn {
  std::string metric;
  std::string source;
  std::string type;
  std::string column;
};
// The parts of an option column name: exactly three "$"-separated parts, a
// non-empty source and a type of at least 3 characters.
std::optional<OptionColumn> parseOptionColumn(std::string_view name);
// The origin record of an option column: PGN and source for NMEA 2000 (`nmeaType`
// "2000"), sentence and talker otherwise.
nlohmann::ordered_json bareOrigin(const OptionColumn& option, std::string_view nmeaType);

// Option columns of the time metric, kept apart from the numeric table because
// their values are exact nanosecond instants.
struct TimeOptions {
  std::vector<std::pair<std::string, std::vector<Nanos>>> columns;  // name -> one instant per row
  std::vector<Nanos> chosen;  // filled by resolveBestSources: the best option's values
};

// A column taking part in the choice of sources: its name, the number of
// rows with a value, the span of its instants (time options) and the
// caller's reference to it.
struct SourceColumn {
  std::string name;
  std::size_t present = 0;
  std::optional<std::pair<Nanos, Nanos>> span;
  std::size_t ref = 0;
};
// What the choice of sources does to a table: copy the chosen numeric column
// to the metric name (`set`, in metric order), take the chosen time option
// (`time`) and drop the option columns and discarded metrics (`drop`).
struct SourceResolution {
  std::vector<std::pair<std::string, std::size_t>> set;  // metric, ref of the chosen column
  std::optional<std::size_t> time;                       // ref of the chosen time option
  std::vector<std::string> drop;
};
// The choice of sources on column summaries: reports every choice, records it
// in the context (and forgets the origins of dropped columns and time
// options) and leaves the table changes to the caller. `numeric` lists the
// table's numeric columns, `times` the time options.
SourceResolution resolveSourceColumns(std::span<const SourceColumn> numeric, std::span<const SourceColumn> times,
                                      std::size_t rows, std::string_view nmeaType, const ParseOptions& options,
                                      ParseContext* ctx, bool replaceColumns = true,
                                      std::optional<bool> keepOptionColumns = std::nullopt,
                                      const BadMessageCounts* bad = nullptr);

// Chooses the best source of every metric among the option columns of `table`
// and writes it under the plain metric name. Time options are passed in
// `timeOptions` (their choice lands in timeOptions->chosen).
LogTable resolveBestSources(LogTable table, std::string_view nmeaType, const ParseOptions& options,
                            ParseContext* context, bool replaceColumns = true,
                            std::optional<bool> keepOptionColumns = std::nullopt,
                            const BadMessageCounts* badMessageCounts = nullptr, TimeOptions* timeOptions = nullptr);

// The weight of one option; `values` are its column's values (coverage counts
// the non-missing ones), `timeValues` its instants for the time metric.
double weightForMetricOption(const OptionColumn& option, std::size_t rows, std::size_t nonMissing,
                             std::optional<std::pair<Nanos, Nanos>> timeSpan, const ParseContext* context,
                             const nlohmann::ordered_json& preferences, const BadMessageCounts* badMessageCounts,
                             std::string_view nmeaType);

}  // namespace wakelore
