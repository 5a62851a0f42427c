#pragma once
// The few things the NMEA decoders record in the run context: the source
// registry, the origin of every option column and the bus events. All access
// goes through these functions so the accumulator does not depend on how the
// run context stores them.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#if __has_include("wakelore/pipeline/context.h")
#include "wakelore/pipeline/context.h"
#define WAKELORE_NMEA_HAS_PARSE_CONTEXT 1
#else
namespace wakelore {
// Stand-in until the run context exists: the same data as plain JSON.
class ParseContext {
 public:
  nlohmann::ordered_json nmeaSources = nlohmann::ordered_json::object();
  nlohmann::ordered_json columnOrigins = nlohmann::ordered_json::object();
  std::vector<nlohmann::ordered_json> events;
};
}  // namespace wakelore
#endif

namespace wakelore::nmea {

// True when the registry has an entry for the source.
bool hasSource(const ParseContext& ctx, std::string_view source);
// Creates the entry from `defaults` (a JSON object) when it is missing.
void ensureSource(ParseContext& ctx, std::string_view source, const nlohmann::ordered_json& defaults);
// Adds the metric to the source's `metrics` (the entry must exist).
void addSourceMetric(ParseContext& ctx, std::string_view source, std::string_view metric);
// Adds the metric to the source's `preferredForMetrics`, creating an empty entry if needed.
void addSourcePreferred(ParseContext& ctx, std::string_view source, std::string_view metric);
// The source's `modelId`, or "" when it has none.
std::string sourceModelId(const ParseContext& ctx, std::string_view source);

// The origin record of a column, or nullptr.
const nlohmann::ordered_json* columnOrigin(const ParseContext& ctx, std::string_view column);
void setColumnOrigin(ParseContext& ctx, std::string_view column, nlohmann::ordered_json origin);
void eraseColumnOrigin(ParseContext& ctx, std::string_view column);

// Appends a context event ({"time", "eventType", ...}).
void addContextEvent(ParseContext& ctx, nlohmann::ordered_json event);

}  // namespace wakelore::nmea
