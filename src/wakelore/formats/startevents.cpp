/*
 * Builds small JSON event objects: `timed` lays down the time and type, and the public functions
 * add their own fields to that.
 */
#include "wakelore/formats/startevents.h"

#include "wakelore/race/raceinfo.h"

namespace wakelore::startevents {

namespace {

Json timed(Nanos at, std::string_view eventType) {
  Json e = Json::object();
  e["time"] = formatRaceInfoTime(at);
  e["eventType"] = std::string(eventType);
  return e;
}

}  // namespace

Json ping(Nanos at, std::string_view eventType, std::optional<Position> position) {
  Json e = timed(at, eventType);
  // Without a position both keys are absent, not null.
  if (position) {
    e["lat"] = position->lat;
    e["lon"] = position->lon;
  }
  return e;
}

Json countdownSync(Nanos at, double seconds) {
  Json e = timed(at, "CountdownSync");
  e["seconds"] = seconds;
  return e;
}

Json countdownDelete(Nanos at) { return timed(at, "CountdownDelete"); }

Json raceInfoEvent(Nanos at, std::string_view eventType, std::optional<std::string> comment) {
  Json e = timed(at, eventType);
  // An empty comment is still written; only a missing one leaves the key out.
  if (comment) e["comment"] = std::move(*comment);
  return e;
}

}  // namespace wakelore::startevents
