/*
 * Turns the entries of a notes export into race-information events. readJson first builds a table
 * from sail name to sail type out of exportSails, then hands an entry to sailsUpEvent when its
 * type is "Sails" and to commentEvent otherwise. The table has to come first, because the events
 * name sails without saying what type they are. A missing section counts as empty, whereas one
 * event without a numeric eventTimestamp fails the whole file.
 */
#include "wakelore/formats/boatnotes.h"

#include <cmath>
#include <map>

#include <fmt/format.h>

#include "wakelore/core/errors.h"
#include "wakelore/core/numfmt.h"
#include "wakelore/formats/jsonfile.h"
#include "wakelore/input/handles.h"

namespace wakelore::boatnotes {

namespace {

// 2001-01-01T00:00:00Z, where the app's time stamps count from.
constexpr Nanos kAppEpoch = 978307200LL * kNanosPerSecond;

// The result is a view into the caller's text, so it must be copied before that text goes away;
// both callers build a std::string from it at once.
std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  // Without this return, all-blank text would hand npos to substr, which throws.
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

// An unlisted app type gives nothing, which keeps that sail out of the table and so out of later
// SailsUp events. HeadSail and CodeSail both become Jib.
std::optional<std::string> sailType(const std::string& appType) {
  static const std::map<std::string, std::string> kTypes = {
      {"MainSail", "Main"}, {"Spinnaker", "Spinnaker"}, {"HeadSail", "Jib"}, {"CodeSail", "Jib"}, {"StaySail", "Staysail"}};
  auto it = kTypes.find(appType);
  return it == kTypes.end() ? std::nullopt : std::optional(it->second);
}

// A member as text: strings as they are, numbers in their shortest form; missing or null is empty.
std::string text(const Json& entry, const char* key) {
  if (!entry.contains(key) || entry[key].is_null()) return "";
  const Json& v = entry[key];
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number()) return formatShortest(v.get<double>());
  return v.dump();
}

// Names are trimmed here and again in sailsUpEvent, so stray blanks on either side don't break the
// lookup. If two sails of known type share a name, the later one wins.
std::map<std::string, std::string> sailTypes(const Json& doc) {
  std::map<std::string, std::string> types;
  if (!doc.contains("exportSails") || !doc["exportSails"].is_array()) return types;
  for (const Json& s : doc["exportSails"])
    if (auto type = sailType(text(s, "sailType"))) types[std::string(trim(text(s, "sailName")))] = *type;
  return types;
}

Json sailsUpEvent(Nanos time, const Json& entry, const std::map<std::string, std::string>& types) {
  Json sails = Json::array();
  const std::string property = text(entry, "eventProperty");
  // Splits at commas: "Main 1, J2" gives "Main 1", then " J2", trimmed to "J2". Once no comma is
  // left, find returns npos and min caps it at the size, so the last piece is still read and pos
  // then passes the size, ending the loop.
  for (std::size_t pos = 0; pos <= property.size();) {
    std::size_t comma = std::min(property.find(',', pos), property.size());
    const std::string name(trim(std::string_view(property).substr(pos, comma - pos)));
    if (auto it = types.find(name); !name.empty() && it != types.end())
      sails.push_back(Json{{"type", it->second}, {"name", name}});
    pos = comma + 1;
  }
  const bool hasDesc = entry.contains("eventDesc") && !entry["eventDesc"].is_null();
  return Json{{"time", formatRaceInfoTime(time)},
              {"eventType", "SailsUp"},
              {"sails", sails},
              {"comment", hasDesc ? Json(text(entry, "eventDesc")) : Json(nullptr)}};
}

Json commentEvent(Nanos time, const std::string& type, const Json& entry) {
  // Type "Note", description "Reef", property "Wind" and value "12" give "Note: Reef; Wind=12".
  std::string comment = type + ": " + text(entry, "eventDesc");
  const std::string property = text(entry, "eventProperty"), value = text(entry, "eventValue");
  if (!property.empty() && !value.empty()) comment += "; " + property + "=" + value;
  else if (!property.empty()) comment += "; " + property;
  return Json{{"time", formatRaceInfoTime(time)}, {"eventType", "Comment"}, {"comment", comment}};
}

}  // namespace

RaceInfo readJson(const FileHandle& handle, const ParseOptions&) {
  const std::string fileName = handle.getName().value_or(handle.path);
  const Json doc = parseJsonFile(handle.readAll(), fileName);
  if (!doc.is_object()) throw FileFormatError(fmt::format("{}: not a notes export (no JSON object)", fileName));
  const auto types = sailTypes(doc);
  Json events = Json::array();
  if (doc.contains("exportEvents") && doc["exportEvents"].is_array()) {
    std::size_t n = 0;
    for (const Json& entry : doc["exportEvents"]) {
      ++n;
      if (!entry.is_object() || !entry.contains("eventTimestamp") || !entry["eventTimestamp"].is_number())
        throw FileFormatError(fmt::format("{}: event {} has no eventTimestamp", fileName, n));
      const double seconds = entry["eventTimestamp"].get<double>();
      if (!(std::abs(seconds) < 1e10))
        throw FileFormatError(fmt::format("{}: event {} has an impossible eventTimestamp", fileName, n));
      const Nanos time = kAppEpoch + secondsToNanos(seconds);
      // Both branches yield a temporary, which the reference keeps alive to the end of the loop
      // body. The type may be a plain string or an object whose "type" member holds it.
      const Json& kind = entry.contains("eventType") ? entry["eventType"] : Json();
      const std::string type = kind.is_object() ? text(kind, "type") : text(entry, "eventType");
      events.push_back(type == "Sails" ? sailsUpEvent(time, entry, types) : commentEvent(time, type, entry));
    }
  }
  return sanitizeRaceInfo(Json{{"events", events}});
}

}  // namespace wakelore::boatnotes
