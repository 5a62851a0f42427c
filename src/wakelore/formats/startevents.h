#pragma once
// The events that start timers and line-ping buttons of the boat loggers leave
// in the parse context (countdowns, pings) and in the race information (gun,
// comments, race end), in the shapes the pipeline reads back.
#include <optional>
#include <string>
#include <string_view>

#include "wakelore/core/json.h"
#include "wakelore/core/logtable.h"

namespace wakelore::startevents {

struct Position {
  double lat;
  double lon;
};

// Context events: {"time", "eventType", ...} with the time as a race-info time text.
Json ping(Nanos at, std::string_view eventType, std::optional<Position> position = std::nullopt);
Json countdownSync(Nanos at, double seconds);
Json countdownDelete(Nanos at);

// A race-info event {"time", "eventType"}, with "comment" when one is given.
Json raceInfoEvent(Nanos at, std::string_view eventType, std::optional<std::string> comment = std::nullopt);

}  // namespace wakelore::startevents
