#pragma once
// Race information: the record of races and training segments, events (guns,
// maneuvers, line crossings, mark roundings, sail changes, comments), legs and
// marks that travels beside the tables, and the operations that keep it
// consistent.
//
// A RaceInfo is a JSON map with exactly the members races, events, legs, config
// and marks, in that order once sanitised. Entries are open maps: members this
// unit does not know are carried along unchanged. Every time is a UTC text
// "YYYY-MM-DDTHH:MM:SS.ffffffZ"; on reading, one to six fraction digits are
// accepted (the point and the fraction are required). Durations are seconds.
//
// All operations return new values and leave their inputs alone, except
// timeShiftRaceInfo, which changes the record in place.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wakelore/core/json.h"
#include "wakelore/core/logtable.h"

namespace wakelore {

class FileHandle;
class ParseContext;

using RaceInfo = Json;

inline constexpr std::string_view raceInfoTimeFormat = "%Y-%m-%dT%H:%M:%S.%fZ";

// Microseconds since 1970-01-01 UTC: wide enough for every year a time text can hold.
using RaceMicros = std::int64_t;

// Strict reading of a time text; nothing when the text is not one.
std::optional<RaceMicros> parseRaceInfoTimeMicros(std::string_view text);
// The instant of a time value (a time text); throws WakeloreError for a text that
// is not a valid time ("Unsupported input format: ..." for a value that is not text)
// and for an instant outside the range of table time stamps.
Nanos raceInfoTime(const Json& value);
// Writes an instant as a time text (six fraction digits, truncated).
std::string formatRaceInfoTime(Nanos t);
void appendRaceInfoTime(std::string& out, Nanos t);
std::string formatRaceInfoTimeMicros(RaceMicros t);  // throws outside the years 1 to 9999

// null for NaN, else the number.
Json valueToJson(double value);

// The comparable, hashable form of a value: two values freeze equal exactly when
// they are equal as JSON (maps member by member regardless of member order,
// lists element by element in order, numbers by value).
std::string freeze(const Json& value);

// A new list: null counts as empty; with `unique` only the first of identical
// entries stays; with `sort` entries are ordered by the instant of their time
// (stable). Taken by value: a list handed over with std::move is not copied.
Json prepareItems(Json items, bool sort = true, bool unique = false);
// Checks every entry's time; returns the list. Fails with "Missing time in item"
// when a required time is absent.
Json validateTime(Json items, bool timeRequired = true);

// Records are taken by value here and below: a record handed over with
// std::move is not copied (maneuver lists of long logs run to many megabytes).
RaceInfo sanitizeRaceInfo(Json value, bool sort = true, bool unique = false);

// Merges two races (the second's non-null members win); a "Race" shorter than
// 300 s becomes a "PracticeStart".
Json unionRacesBi(const Json& first, const Json& second);
// Left-to-right merge of a non-empty list; a single race is returned unchanged.
Json unionRaces(const Json& races);
// Merges races whose guns lie less than 10 s apart, ordered by time.
Json sanitizeRaces(const Json& races);

RaceInfo unionRaceInfo(Json first, Json second, bool sort = true, bool unique = false);

// The entry, a clipped copy, or null when it lies outside [start, end].
Json clipEvent(const Json& entry, std::optional<Nanos> start, std::optional<Nanos> end);
RaceInfo clipRaceInfo(const Json& raceInfo, std::optional<Nanos> start, std::optional<Nanos> end);

// Moves races, events and legs (not marks) by `seconds`, in place; returns the record.
Json& timeShiftRaceInfo(Json& raceInfo, double seconds);

RaceInfo makeGunEventsFromRaces(const RaceInfo& raceInfo);
RaceInfo makeRacesFromGunEvents(const RaceInfo& raceInfo);

// Tracks which sail of each type is up while a file is read, and makes the
// "SailsUp" / "SailsDown" events.
class SailChangeContext {
 public:
  struct Sail {
    std::string type;
    std::string name;
  };

  Json events = Json::array();                                // in the order made
  std::vector<std::pair<std::string, std::string>> lastByType;  // type -> name, in the order raised

  // Returns whether any sail went up.
  bool sailsUp(Nanos time, const std::vector<Sail>& sails, bool userEntry = true, bool isCompleteList = false,
               std::optional<std::string> comment = std::nullopt);
  void sailsDown(Nanos time, const std::vector<Sail>& sails, bool userEntry = true);
  bool sailUp(Nanos time, const std::string& name, const std::string& type, bool userEntry = true);
  void sailDown(Nanos time, const std::string& name, const std::string& type, bool userEntry = true);
  void allSailsDown(Nanos time);

 private:
  const std::string* upName(const std::string& type) const;
};

// The schema document used for race-info files: RACEINFO_SCHEMA_FILE when set,
// else "raceinfo.schema" next to the program.
std::string raceInfoSchemaPath();

// Reads a race-info JSON file: parses it, validates it against the schema (a
// failure adds one warning to the handle's context naming the path of the first
// failing value) and returns the sanitised record.
RaceInfo readJson(FileHandle& handle, ParseContext* context = nullptr);

}  // namespace wakelore
