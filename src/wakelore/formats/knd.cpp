/*
 * Turns a KND event document into sanitised race information. The file is read whole, stray bytes
 * ahead of the XML declaration are cut off, and a streaming handler works from start tags alone.
 * Sail items fill a name-to-type table that sail events consult, so an item counts only for events
 * that follow it in the document. Events gather in two lists, the handler's own and the sail
 * context's, which are joined after the parse.
 */
#include "wakelore/formats/knd.h"

#include <array>
#include <map>

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include "wakelore/core/errors.h"
#include "wakelore/core/messages.h"
#include "wakelore/core/time.h"
#include "wakelore/formats/inputzone.h"
#include "wakelore/input/handles.h"
#include "wakelore/input/xmlstream.h"

namespace wakelore::knd {

namespace {

constexpr std::size_t kDeclarationSearch = 1024;
// Types by position in the sail list, for sails whose name has no known type. The array's size is
// also the number of fields a sail list must have.
constexpr std::array<std::string_view, 4> kDefaultTypes = {"Main", "Jib", "Staysail", "Spinnaker"};

// Main and jib need the exact word, while the others match anywhere in the text. Staysail is
// tested before spinnaker, so "Spinnaker Staysail" becomes "Staysail". An unknown type yields
// nothing, and the sail later takes the type of its position.
std::optional<std::string> sailType(std::string_view kndType) {
  if (kndType == "Mainsail") return "Main";
  if (kndType == "Jib") return "Jib";
  if (kndType.find("Staysail") != std::string_view::npos) return "Staysail";
  if (kndType.find("Spinnaker") != std::string_view::npos || kndType.find("Gennaker") != std::string_view::npos)
    return "Spinnaker";
  return std::nullopt;
}

std::string attr(const char** attrs, std::string_view name) {
  auto v = xmlAttribute(attrs, name);
  return v ? std::string(*v) : std::string();
}

bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n") == std::string_view::npos; }

Json userEvent(Nanos time, const char* type, const std::optional<std::string>& comment) {
  return Json{{"time", formatRaceInfoTime(time)},
              {"eventType", type},
              {"userEntry", true},
              {"comment", comment ? Json(*comment) : Json(nullptr)}};
}

class KndHandler : public XmlStreamHandler {
 public:
  explicit KndHandler(const date::time_zone* zone) : zone_(zone) {}

  Json events = Json::array();
  SailChangeContext sails;

  void startElement(const QName& q, const char** attrs) override {
    if (q.local == "item") addSail(attr(attrs, "name"), attr(attrs, "sailtype"));
    else if (q.local == "event") addEvent(attrs);
  }
  void endElement(const QName&, std::string_view) override {}

 private:
  void addSail(const std::string& name, const std::string& type) {
    if (name.empty() || type.empty()) return;
    if (auto t = sailType(type)) types_[name] = *t;
  }

  std::optional<Nanos> eventTime(const std::string& date, const std::string& time) const {
    auto parsed = parseDateTimeText(date + " " + time);
    if (!parsed || !parsed->hasDate) {
      message(fmt::format("Could not parse KND event time '{}'", printableText(date + " " + time)));
      return std::nullopt;
    }
    // Any zone written in the text is dropped: the file's times are the zone's wall-clock.
    Nanos wall = parsed->offsetSeconds ? parsed->value + Nanos(*parsed->offsetSeconds) * kNanosPerSecond : parsed->value;
    const date::local_time<std::chrono::nanoseconds> local{std::chrono::nanoseconds(wall)};
    // In the repeated hour when clocks go back, the first pass is taken. A time skipped when
    // clocks go forward gives the instant of the change. Without the choose argument both cases
    // would throw.
    return zone_->to_sys(local, date::choose::earliest).time_since_epoch().count();
  }

  void addEvent(const char** attrs) {
    const std::string type = attr(attrs, "type"), date = attr(attrs, "date"), time = attr(attrs, "time");
    if (type.empty() || date.empty() || time.empty()) return;
    std::optional<Nanos> t = eventTime(date, time);
    if (!t) return;
    auto attribute = xmlAttribute(attrs, "attribute");
    auto c = xmlAttribute(attrs, "comments");
    // A blank comment counts as none: it becomes null in the event, and a MiscEvent without a
    // comment gives no event.
    std::optional<std::string> comment = c && !blank(*c) ? std::optional(std::string(*c)) : std::nullopt;
    // Both types carry the full list of sails still up after the change, so they are handled
    // alike.
    if (type == "SailsUp" || type == "SailsDown") {
      if (attribute) sailChange(*t, *attribute, comment);
    } else if (type == "DayStart") {
      events.push_back(userEvent(*t, "StartSailing", comment));
    } else if (type == "DayStop") {
      sails.allSailsDown(*t);
      events.push_back(userEvent(*t, "StopSailing", comment));
    } else if (type == "ManualEntry" && attribute) {
      events.push_back(userEvent(*t, "Comment", std::string(*attribute)));
    } else if (type == "MiscEvent" && comment) {
      events.push_back(userEvent(*t, "Comment", comment));
    }
  }

  // "main;jib;staysail;spinnaker": the sails up now, by position.
  void sailChange(Nanos t, std::string_view attribute, const std::optional<std::string>& comment) {
    std::vector<std::string_view> parts;
    for (std::size_t pos = 0;;) {
      std::size_t semi = attribute.find(';', pos);
      parts.push_back(attribute.substr(pos, semi == std::string_view::npos ? std::string_view::npos : semi - pos));
      if (semi == std::string_view::npos) break;
      pos = semi + 1;
    }
    // Empty fields count: "M1;J2;;" splits into four parts, two of them empty, and is accepted,
    // while "M1;J2" is dropped along with its comment.
    if (parts.size() != kDefaultTypes.size()) return;
    std::vector<SailChangeContext::Sail> up;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (parts[i].empty()) continue;
      const std::string name(parts[i]);
      auto known = types_.find(name);
      // The item table outranks the position: a name listed as a staysail stays one even in the
      // jib field.
      up.push_back({known != types_.end() ? known->second : std::string(kDefaultTypes[i]), name});
    }
    const bool raised = sails.sailsUp(t, up, /*userEntry=*/true, /*isCompleteList=*/true, comment);
    // When the context reports no sail raised, the comment gets an event of its own.
    if (!raised && comment) events.push_back(userEvent(t, "Comment", comment));
  }

  const date::time_zone* zone_;
  std::map<std::string, std::string> types_;
};

// The document from its XML declaration on, skipping a few stray bytes before it.
std::string_view fromDeclaration(std::string_view content) {
  const std::size_t at = content.substr(0, kDeclarationSearch).find("<?xml");
  if (at == std::string_view::npos || at == 0) return content;
  warn("Warning: skipping {} invalid bytes ({}) before XML declaration", at, printableText(content.substr(0, at)));
  return content.substr(at);
}

}  // namespace

RaceInfo readEventsXml(const FileHandle& handle, const ParseOptions& options) {
  const std::string fileName = handle.getName().value_or(handle.path);
  const InputZone zone = inputZone(options);
  message(fmt::format("Interpreting KND Event XML files in timezone {}", zone.name));
  const std::string content = handle.readAll();
  KndHandler handler(zone.zone);
  // On a parse error the events gathered so far are discarded with the handler.
  if (!parseXmlStream(fromDeclaration(content), nullptr, handler, fileName))
    throw FileFormatError(fmt::format("{}: not a well-formed KND event XML document", fileName));
  Json all = handler.events;
  for (const Json& e : handler.sails.events) all.push_back(e);
  return sanitizeRaceInfo(Json{{"events", all}});
}

}  // namespace wakelore::knd
