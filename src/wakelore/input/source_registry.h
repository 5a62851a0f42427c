#pragma once
// What the NMEA decoders and the choice of sources record in the run context: the source
// registry (`nmeaSources`, whose `metrics` and `preferredForMetrics` are kept
// as sorted lists of names), the origin of every option column and the bus events.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "wakelore/input/parse_context.h"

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
