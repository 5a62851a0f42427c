/*
 * Picks one column for each metric that several instruments report, and builds the messages and
 * origin records that document the choice. Option column names are split, grouped by metric and
 * weighed, and the highest usable weight wins. resolveSourceColumns works on column summaries
 * alone and returns a plan that names columns by index; resolveBestSources builds those summaries
 * from a table, then carries out the plan. The run context is updated along the way, and an
 * option's origin must be read before the origins of dropped columns are erased.
 */
#include "wakelore/nav/sources.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "wakelore/core/errors.h"
#include "wakelore/core/messages.h"
#include "wakelore/core/tableops.h"
#include "wakelore/core/time.h"
#include "wakelore/input/source_registry.h"

namespace wakelore {

using nlohmann::ordered_json;

namespace {

constexpr Nanos kSecond = kNanosPerSecond;

// Text for messages only. For type "0183", source GP, type RMC and weight 1.65 it gives
// "Talker=GP/Sentence=RMC/W=1.65000"; a model in quotes follows the source when the context knows
// one, and without a weight the /W= part is left out.
std::string optionText(const OptionColumn& o, const ParseContext* ctx, std::string_view nmeaType,
                       std::optional<double> weight) {
  const bool is0183 = nmeaType == "0183";
  std::string s = is0183 ? "Talker=" : "Source=";
  s += o.source;
  if (ctx) {
    std::string model = nmea::sourceModelId(*ctx, o.source);
    if (!model.empty()) s += "('" + model + "')";
  }
  s += is0183 ? "/Sentence=" : "/PGN=";
  s += o.type;
  if (weight) s += fmt::format("/W={:.5f}", *weight);
  return s;
}

}  // namespace

ordered_json bareOrigin(const OptionColumn& o, std::string_view nmeaType) {
  ordered_json origin = ordered_json::object();
  if (nmeaType == "2000") {
    auto asInt = [](const std::string& s) -> ordered_json {
      std::int64_t v = 0;
      auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
      // The whole text has to parse. "12a", an empty text or a number too large for 64 bits stays
      // a string, so nothing is cut off or lost.
      if (ec == std::errc() && p == s.data() + s.size()) return v;
      return s;
    };
    origin["pgn"] = asInt(o.type);
    origin["source"] = asInt(o.source);
  } else {
    origin["sentence"] = o.type;
    origin["talker"] = o.source;
  }
  return origin;
}

std::optional<OptionColumn> parseOptionColumn(std::string_view name) {
  const auto a = name.find('$');
  if (a == std::string_view::npos) return std::nullopt;
  const auto b = name.find('$', a + 1);
  // A third "$" rejects the name, so "Lat$GP$RMC" splits while "Lat$GP$RMC$x" counts as an
  // ordinary column. An empty metric part is accepted.
  if (b == std::string_view::npos || name.find('$', b + 1) != std::string_view::npos) return std::nullopt;
  OptionColumn o{std::string(name.substr(0, a)), std::string(name.substr(a + 1, b - a - 1)),
                 std::string(name.substr(b + 1)), std::string(name)};
  if (o.source.empty() || o.type.size() < 3) return std::nullopt;
  return o;
}

// Starts from coverage and multiplies factors onto it. With 90 of 100 rows filled, Lat from GP/RMC
// gets 0.9 * 1.1 * 1.5 = 1.485. The result is negative only when a preference discards the metric;
// the caller relies on that sign, so a new factor must not be negative.
double weightForMetricOption(const OptionColumn& o, std::size_t rows, std::size_t nonMissing,
                             std::optional<std::pair<Nanos, Nanos>> timeSpan, const ParseContext* ctx,
                             const ordered_json& preferences, const BadMessageCounts* bad, std::string_view) {
  double w = rows ? static_cast<double>(nonMissing) / static_cast<double>(rows) : 0.0;
  const std::string& t = o.type;
  if (o.metric == "Lat" || o.metric == "Lon") {
    if (t == "129025") w *= 0.5;
    else if (t == "RMC") w *= 1.1;
    else if (t == "GGA") w *= 0.9;
  }
  if (o.metric == "Time") {
    // 1825 days is five years of 365 days. The penalty multiplies with the message type factors
    // below, so a 126992 column with too long a span keeps 0.001 of its coverage.
    if (timeSpan && timeSpan->second - timeSpan->first > Nanos{1825} * 86400 * kSecond) {
      message(fmt::format("Warning: Time data from PGN {} / Source {} spans more than 5 years ({} - {})", t, o.source,
                          formatIsoMicros(timeSpan->first), formatIsoMicros(timeSpan->second)));
      w *= 0.01;
    }
    if (t == "126992" || t == "NAV" || t == "ZDA") w *= 0.1;
    else if (t == "129033") w *= 0.05;
  }
  if (o.source == "GP") w *= 1.5;
  if (ctx && o.metric.find("Heading") != std::string::npos &&
      nmea::sourceModelId(*ctx, o.source).find("Precision-9") != std::string::npos)
    w *= 2;
  if (bad) {
    auto it = bad->find(o.source);
    // The logarithm lets the penalty grow slowly: one bad message divides the weight by about
    // 1.69, a hundred by about 5.6. The count is looked up by source alone, so it affects every
    // message type from that source.
    if (it != bad->end() && it->second > 0) w /= 1.0 + std::log(static_cast<double>(it->second) + 1.0);
  }
  if (preferences.is_array()) {
    // The first entry that lists the metric decides and later ones are not looked at. A source
    // given as a number is compared by its JSON text, so 5 matches the source "5".
    for (const auto& pref : preferences) {
      if (!pref.is_object()) continue;
      auto pm = pref.find("preferredForMetrics");
      if (pm == pref.end() || !pm->is_array()) continue;
      bool listed = false;
      for (const auto& m : *pm)
        if (m.is_string() && m.get_ref<const std::string&>() == o.metric) listed = true;
      if (!listed) continue;
      auto ps = pref.find("source");
      std::string src;
      if (ps != pref.end() && !ps->is_null()) src = ps->is_string() ? ps->get<std::string>() : ps->dump();
      // An empty preferred source discards the metric whatever its coverage.
      if (src.empty()) return -1.0;
      // Other sources get 0 and not a negative weight, so they stay usable and one of them is
      // still chosen when the preferred source is absent from the log.
      return src == o.source ? w * 10 : 0.0;
    }
  }
  return w;
}

namespace {

struct Candidate {
  OptionColumn option;
  // Points into the caller's numeric or times list; which list it belongs to decides whether the
  // winner becomes a table column or the time.
  const SourceColumn* column;
  double weight = 0;
};

}  // namespace

SourceResolution resolveSourceColumns(std::span<const SourceColumn> numeric, std::span<const SourceColumn> times,
                                      std::size_t rows, std::string_view nmeaType, const ParseOptions& options,
                                      ParseContext* ctx, bool replaceColumns, std::optional<bool> keepOptionColumns,
                                      const BadMessageCounts* bad) {
  // An explicit argument overrides the user's option.
  const bool keep = keepOptionColumns.value_or(options.get<bool>("nmeaSourcesKeepColumns", false));
  ordered_json prefs = options.has("nmeaSources") ? options.values.at("nmeaSources") : ordered_json::array();
  SourceResolution result;
  std::map<std::string, std::vector<Candidate>> groups;
  for (const auto& c : numeric) {
    auto o = parseOptionColumn(c.name);
    if (!o) continue;
    // Numeric Time options are dropped even when option columns are to be kept.
    if (!keep || o->metric == "Time") result.drop.push_back(o->column);
    groups[o->metric].push_back({*o, &c, 0});
  }
  for (const auto& c : times)
    if (auto o = parseOptionColumn(c.name); o && o->metric == "Time") groups["Time"].push_back({*o, &c, 0});

  if (replaceColumns) {
    if (!groups.empty()) message("Resolving NMEA Sources:");
    for (auto& [metric, cands] : groups) {
      for (auto& cand : cands)
        cand.weight = weightForMetricOption(cand.option, rows, cand.column->present, cand.column->span, ctx, prefs,
                                            bad, nmeaType);
      std::vector<const Candidate*> usable;
      for (const auto& cand : cands)
        if (cand.weight >= 0) usable.push_back(&cand);
      // Equal weights are settled by the greater source text, then the greater type, so the result
      // does not depend on column order. The comparison is textual: source "9" beats "10".
      std::stable_sort(usable.begin(), usable.end(), [](const Candidate* a, const Candidate* b) {
        if (a->weight != b->weight) return a->weight > b->weight;
        if (a->option.source != b->option.source) return a->option.source > b->option.source;
        return a->option.type > b->option.type;
      });
      // Reached only when a preference with an empty source gave every option -1. The plain metric
      // name joins the drop list too, so an existing column of that name goes as well; Time cannot
      // be discarded and throws.
      if (usable.empty()) {
        if (metric == "Time") throw WakeloreError("Require NMEA source for Time");
        std::string all;
        for (const auto& cand : cands) {
          if (!all.empty()) all += ", ";
          all += optionText(cand.option, ctx, nmeaType, cand.weight);
        }
        message(metric + ": discarding (options: " + all + ")");
        result.drop.push_back(metric);
        continue;
      }
      const Candidate& best = *usable.front();
      if (usable.size() == 1) {
        message(metric + ": using " + optionText(best.option, ctx, nmeaType, std::nullopt));
      } else {
        std::string others;
        for (std::size_t k = 1; k < usable.size(); ++k) {
          if (!others.empty()) others += ", ";
          others += optionText(usable[k]->option, ctx, nmeaType, usable[k]->weight);
        }
        message(metric + ": using " + optionText(best.option, ctx, nmeaType, best.weight) +
                " (other options: " + others + ")");
      }
      if (best.column >= times.data() && best.column < times.data() + times.size())
        result.time = best.column->ref;
      else
        result.set.emplace_back(metric, best.column->ref);
      if (ctx) {
        nmea::addSourcePreferred(*ctx, best.option.source, metric);
        // The option's recorded origin is copied to the metric, with a bare one built from the
        // name as fallback. The time's origin is stored under "_index".
        const ordered_json* origin = nmea::columnOrigin(*ctx, best.option.column);
        ordered_json record = origin ? *origin
                                     : ordered_json{{"origins", ordered_json::array({bareOrigin(best.option, nmeaType)})}};
        nmea::setColumnOrigin(*ctx, metric == "Time" ? "_index" : metric, std::move(record));
      }
    }
  }
  // Has to follow the loop above, which still reads the origins of the option columns. It also
  // runs when replaceColumns is false.
  if (ctx) {
    for (const auto& name : result.drop) nmea::eraseColumnOrigin(*ctx, name);
    for (const auto& c : times) nmea::eraseColumnOrigin(*ctx, c.name);
  }
  return result;
}

LogTable resolveBestSources(LogTable table, std::string_view nmeaType, const ParseOptions& options,
                            ParseContext* ctx, bool replaceColumns, std::optional<bool> keepOptionColumns,
                            const BadMessageCounts* bad, TimeOptions* timeOptions) {
  std::vector<SourceColumn> numeric, times;
  // Only a source's column is weighed by how many values it holds: counting
  // every column of a wide log would cost a pass over the whole table.
  for (std::size_t c = 0; c < table.columns.size(); ++c)
    if (table.columns[c].isNumeric()) {
      const bool weighed = replaceColumns && parseOptionColumn(table.columns[c].name);
      numeric.push_back({table.columns[c].name, weighed ? countValid(table.columns[c].numbers()) : 0, std::nullopt, c});
    }
  if (timeOptions)
    for (std::size_t c = 0; c < timeOptions->columns.size(); ++c) {
      // The span covers valid instants only. A column of nothing but kNaT has no span and weight
      // 0, so it can still win if no option does better.
      SourceColumn option{timeOptions->columns[c].first, 0, std::nullopt, c};
      for (Nanos t : timeOptions->columns[c].second) {
        if (t == kNaT) continue;
        ++option.present;
        if (!option.span) option.span = std::pair{t, t};
        option.span->first = std::min(option.span->first, t);
        option.span->second = std::max(option.span->second, t);
      }
      times.push_back(std::move(option));
    }
  const SourceResolution r =
      resolveSourceColumns(numeric, times, table.rows(), nmeaType, options, ctx, replaceColumns, keepOptionColumns, bad);
  for (const auto& [metric, c] : r.set) {
    // Copied before the call because set may move the column storage. The drops wait until all
    // sets are done, since c is a position in table.columns and removing a column would shift it.
    NumericData copy = table.columns[c].numbers();
    table.set(metric, std::move(copy));
  }
  // r.time is set only from an entry of times, which stays empty without timeOptions, so the
  // pointer is not null here.
  if (r.time) timeOptions->chosen = timeOptions->columns[*r.time].second;
  for (const auto& name : r.drop) table.drop(name);
  return table;
}

}  // namespace wakelore
