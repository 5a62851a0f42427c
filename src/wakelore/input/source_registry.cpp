/*
 * Reads and updates the source records and column origins that a ParseContext holds as JSON. The
 * source registry starts as null and becomes an object on the first write, while lookups on it
 * before then give an empty answer. Metric names are kept as sorted arrays without duplicates, so
 * their order does not depend on when they were added.
 */
#include "wakelore/input/source_registry.h"

#include <algorithm>

namespace wakelore::nmea {

using nlohmann::ordered_json;

namespace {
// Inserts `value` into a sorted JSON array of texts, keeping it a set.
void addToSet(ordered_json& arr, std::string_view value) {
  if (!arr.is_array()) arr = ordered_json::array();
  // Relies on the array being sorted already and holding only strings; get_ref throws on another
  // type. Adding "SOG" to ["AWA", "TWS"] finds index 1, and inserting there keeps the order.
  auto it = std::lower_bound(arr.begin(), arr.end(), value,
                             [](const ordered_json& a, std::string_view v) { return a.get_ref<const std::string&>() < v; });
  if (it != arr.end() && it->get_ref<const std::string&>() == value) return;
  arr.insert(it, std::string(value));
}
}  // namespace

bool hasSource(const ParseContext& ctx, std::string_view source) {
  return ctx.nmeaSources.is_object() && ctx.nmeaSources.contains(source);
}

void ensureSource(ParseContext& ctx, std::string_view source, const ordered_json& defaults) {
  if (!ctx.nmeaSources.is_object()) ctx.nmeaSources = ordered_json::object();
  // The defaults count only for a new source; an existing record is left alone.
  if (!hasSource(ctx, source)) ctx.nmeaSources[std::string(source)] = defaults.is_object() ? defaults : ordered_json::object();
}

void addSourceMetric(ParseContext& ctx, std::string_view source, std::string_view metric) {
  if (!ctx.nmeaSources.is_object()) ctx.nmeaSources = ordered_json::object();
  // Creates a missing record without defaults, and a later ensureSource will not add them, so call
  // that first where defaults matter.
  addToSet(ctx.nmeaSources[std::string(source)]["metrics"], metric);
}

void addSourcePreferred(ParseContext& ctx, std::string_view source, std::string_view metric) {
  ensureSource(ctx, source, ordered_json::object());
  addToSet(ctx.nmeaSources[std::string(source)]["preferredForMetrics"], metric);
}

std::string sourceModelId(const ParseContext& ctx, std::string_view source) {
  if (!ctx.nmeaSources.is_object()) return {};
  auto it = ctx.nmeaSources.find(source);
  if (it == ctx.nmeaSources.end() || !it->is_object()) return {};
  auto m = it->find("modelId");
  if (m == it->end() || !m->is_string()) return {};
  return m->get<std::string>();
}

const ordered_json* columnOrigin(const ParseContext& ctx, std::string_view column) {
  if (!ctx.columnOrigins.is_object()) return nullptr;
  auto it = ctx.columnOrigins.find(column);
  // The pointer leads into the context and may dangle once columnOrigins changes.
  return it == ctx.columnOrigins.end() ? nullptr : &*it;
}

void setColumnOrigin(ParseContext& ctx, std::string_view column, ordered_json origin) {
  ctx.columnOrigins[std::string(column)] = std::move(origin);
}

void eraseColumnOrigin(ParseContext& ctx, std::string_view column) {
  if (ctx.columnOrigins.is_object()) ctx.columnOrigins.erase(std::string(column));
}

void addContextEvent(ParseContext& ctx, ordered_json event) { ctx.addContextEvent(std::move(event)); }

}  // namespace wakelore::nmea
