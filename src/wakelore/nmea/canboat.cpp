// canboat's formats: the analyzer's JSON lines (values already decoded, SI
// units) and the plain raw text of frames or whole messages; also SocketCAN
// candump logs, which carry the same frames.
#include <cmath>
#include <numbers>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "wakelore/core/errors.h"
#include "wakelore/core/messages.h"
#include "wakelore/core/metrics.h"
#include "wakelore/core/numfmt.h"
#include "wakelore/core/time.h"
#include "wakelore/input/canlines.h"
#include "wakelore/nmea/n2k_logs.h"
#include "wakelore/nmea/nmea_0183.h"
#include "wakelore/nmea/nmea_common.h"
#include "wakelore/nmea/nmea_lines.h"

namespace wakelore::canboat {

using nlohmann::json;

namespace {

// Angles come from the analyzer in radians and are stored in degrees, so pi/2 becomes 90.
constexpr double kRadToDeg = 180.0 / std::numbers::pi;

// Accepts JSON integers and floats but not a number written as text. Both failures throw, which
// makes processLineObject drop the whole message rather than store a made-up value.
double number(const json& fields, const char* name) {
  auto it = fields.find(name);
  if (it == fields.end()) throw WakeloreError(fmt::format("missing field '{}'", name));
  if (!it->is_number()) throw WakeloreError(fmt::format("field '{}' is not a number", name));
  return it->get<double>();
}

// Same contract as number(): an absent field and one of another type both throw, and the message
// is dropped.
std::string text(const json& fields, const char* name) {
  auto it = fields.find(name);
  if (it == fields.end()) throw WakeloreError(fmt::format("missing field '{}'", name));
  if (!it->is_string()) throw WakeloreError(fmt::format("field '{}' is not a text", name));
  return it->get<std::string>();
}

// Text without surrounding white space and with runs of it made one blank.
std::string squeeze(std::string_view s) {
  // White space is only remembered, and the one blank is written when the next visible character
  // arrives. Trailing white space is therefore never written, and leading white space is ignored
  // because out is still empty. NUL counts as white space too: " A \t B " gives "A B".
  std::string out;
  bool space = false;
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == '\0') {
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

}  // namespace

// "hh:mm:ss[.ffff]" as nanoseconds of the day.
std::optional<Nanos> parseTime(std::string_view t) {
  // The length test must come first, since the indexing and the substr calls below rely on at
  // least eight characters.
  if (t.size() < 8 || t[2] != ':' || t[5] != ':') return std::nullopt;
  const auto h = parseDecimalNanos(t.substr(0, 2), kNanosPerSecond);
  const auto m = parseDecimalNanos(t.substr(3, 2), kNanosPerSecond);
  const auto s = parseDecimalNanos(t.substr(6), kNanosPerSecond);
  if (!h || !m || !s || *h < 0 || *m < 0 || *s < 0) return std::nullopt;
  // Each part was scaled as if it were seconds, so hours and minutes only need their factor:
  // "01:02:03.5" gives 3600 + 120 + 3.5 = 3723.5 seconds, in nanoseconds.
  return *h * 3600 + *m * 60 + *s;
}

// "yyyy.mm.dd" and a time of day as UTC.
std::optional<Nanos> parseDateTime(std::string_view date, std::string_view time) {
  // The digits are taken from fixed positions, so the exact length and both dots are checked
  // before anything is read.
  if (date.size() != 10 || date[4] != '.' || date[7] != '.') return std::nullopt;
  int y = 0, mo = 0, d = 0;
  for (char c : date.substr(0, 4)) y = y * 10 + (c - '0');
  for (char c : date.substr(5, 2)) mo = mo * 10 + (c - '0');
  for (char c : date.substr(8, 2)) d = d * 10 + (c - '0');
  const auto tod = parseTime(time);
  if (!tod) return std::nullopt;
  return civilToNanos(y, static_cast<unsigned>(mo), static_cast<unsigned>(d), *tod);
}

// Takes messages whose values are already decoded, so it handles no payload bytes: it maps named
// fields to columns and leaves storing and timing to the base class.
class Nmea2000CanboatParser : public Nmea2000Parser {
 public:
  using Nmea2000Parser::Nmea2000Parser;

  // Errors are handled at two levels. A line without the expected frame of object, "pgn" and "src"
  // throws to readJsonHandles, which reports it by line number; a message whose fields cannot be
  // read is reported here by PGN and source.
  void processLineObject(const json& line) {
    if (!line.is_object()) throw WakeloreError("line is not a JSON object");
    // Stays empty when the line has no usable time. A "timestamp" that is missing or unreadable
    // falls back to "time", which gives only a time of day without a date.
    std::optional<Nanos> recorded;
    Nanos stamp = kNaT;
    if (auto it = line.find("timestamp"); it != line.end() && it->is_string() &&
                                          parseCanTimeStamp(it->get_ref<const std::string&>(), stamp))
      recorded = stamp;
    else if (auto t = line.find("time"); t != line.end() && t->is_string())
      recorded = parseTime(t->get_ref<const std::string&>());
    // An absent key becomes a JSON null, which the type test below rejects, so absence and a wrong
    // type share one error.
    const auto pgn = line.value("pgn", json()), src = line.value("src", json());
    if (!pgn.is_number_unsigned() || !src.is_number_integer()) throw WakeloreError("no numeric \"pgn\" and \"src\"");
    // The contains test is needed because indexing a const object with an absent key is undefined
    // in this JSON library. Without "fields" an empty object is used: PGNs not handled below pass
    // quietly, handled ones fail on their first required field.
    const auto& fields = line.contains("fields") ? line["fields"] : json::object();
    const auto p = pgn.get<std::uint32_t>();
    const int s = src.get<int>();
    N2kValues v;
    try {
      // Counted before decoding, so messages that fail to decode are included.
      ++messageCount;
      v = decodeFields(s, p, fields);
    } catch (const OutOfMemoryError&) {
      // Running out of memory must end the read, not be reported as one bad message.
      throw;
    } catch (const std::exception& e) {
      warnFailed(p, s, e.what());
      return;
    }
    storeValues(s, p, v, recorded);
  }

 private:
  // Values gather in a local object, so a throw discards the whole message: a 129029 without
  // "Longitude" stores neither its time nor its latitude. A PGN or reference that is not handled
  // returns no values and is no error.
  N2kValues decodeFields(int source, std::uint32_t pgn, const json& f) {
    N2kValues v;
    auto addTime = [&]() {
      // Absent date or time texts throw, but texts that do not parse merely add no time, and the
      // position of a 129029 is still kept.
      if (auto t = parseDateTime(text(f, "Date"), text(f, "Time"))) v.times.push_back(*t);
    };
    switch (pgn) {
      case 129029:
        addTime();
        v.add("Lat", number(f, "Latitude"));
        v.add("Lon", number(f, "Longitude"));
        break;
      case 129033:
      case 126992: addTime(); break;
      case 128259: v.add("BoatSpeed", number(f, "Speed Water Referenced") * kMetresPerSecondToKnots); break;
      case 130306: {
        // The same references as the binary decoder: a ground-referenced true
        // wind is a direction, a boat-referenced one an angle.
        const std::string ref = text(f, "Reference");
        // Speed and angle are required whatever the reference says. A reference matching none of
        // the prefixes below stores nothing. For example, 10 m/s is stored as about 19.44 knots.
        const double speed = number(f, "Wind Speed") * kMetresPerSecondToKnots;
        const double angle = number(f, "Wind Angle") * kRadToDeg;
        if (ref.starts_with("Apparent")) v.add("AWS", speed), v.add("AWA", angle);
        else if (ref.starts_with("True (ground")) v.add("TWS", speed), v.add("TWD", angle);
        else if (ref.starts_with("True (boat")) v.add("TWS", speed), v.add("TWA", angle);
        break;
      }
      case 127250: {
        const std::string ref = text(f, "Reference");
        // The reference must match exactly; with another one "Heading" is not even read.
        if (ref == "Magnetic") v.add("Heading_Mag", number(f, "Heading") * kRadToDeg);
        else if (ref == "True") v.add("Heading", number(f, "Heading") * kRadToDeg);
        break;
      }
      case 129026: {
        // A message without a reference is taken as true. SOG does not depend on the reference and
        // is stored in every case.
        const std::string ref = f.contains("COG Reference") ? text(f, "COG Reference") : "True";
        if (ref == "True") v.add("COG", number(f, "COG") * kRadToDeg);
        else if (ref == "Magnetic") v.add("COG_Mag", number(f, "COG") * kRadToDeg);
        v.add("SOG", number(f, "SOG") * kMetresPerSecondToKnots);
        break;
      }
      case 127245: v.add("Rudder", number(f, "Position") * kRadToDeg); break;
      case 127257:
        v.add("Trim", number(f, "Pitch") * kRadToDeg);
        v.add("Heel", number(f, "Roll") * kRadToDeg);
        break;
      case 129025:
        v.add("Lat", number(f, "Latitude"));
        v.add("Lon", number(f, "Longitude"));
        break;
      case 127258: v.add("MagneticVariation", number(f, "Variation") * kRadToDeg); break;
      case 130312:
        // Other temperature sources share this PGN and are passed over. The value arrives in
        // kelvin: 288.15 becomes 15 degrees Celsius.
        if (text(f, "Source") == "Sea Temperature")
          v.add("TemperatureSeaActual", number(f, "Actual Temperature") - 273.15);
        break;
      case 127251: v.add("ROT", number(f, "Rate") * kRadToDeg); break;
      case 128267:
        // Both fields are required, so a message without "Offset" loses its depth as well.
        v.add("Depth", number(f, "Depth"));
        v.add("DepthOffset", number(f, "Offset"));
        break;
      case 126996: productInformation(source, f); break;
      default: break;
    }
    return v;
  }

  // Describes the sending device rather than a measurement, so it writes to the context and adds
  // no values. Without a context there is nowhere to put it and the fields are not examined.
  void productInformation(int source, const json& f) {
    if (!context()) return;
    const std::string src = std::to_string(source);
    nmea::ensureSource(*context(), src, sourceDefaultObject(src));
    auto& entry = context()->nmeaSources[src];
    entry["productCode"] = number(f, "Product Code");
    entry["modelId"] = squeeze(text(f, "Model ID"));
    entry["softwareVersionCode"] = squeeze(text(f, "Software Version Code"));
    entry["modelVersion"] = squeeze(text(f, "Model Version"));
    entry["modelSerialCode"] = squeeze(text(f, "Model Serial Code"));
  }
};

std::vector<LogTable> readJsonHandles(const std::vector<FileHandlePtr>& handles, ParseContext* context,
                                      const ParseOptions& options) {
  // One parser serves all files, so their messages end up in a single table.
  Nmea2000CanboatParser parser(context);
  for (const auto& h : handles) {
    h->context.setUtc();
    std::int64_t lineNumber = 0;
    nmea::forEachLine(*h, [&](std::string_view raw) {
      // Counted before blank lines are skipped, so the number in a warning matches the file.
      ++lineNumber;
      const auto line = nmea::trimmed(raw);
      if (line.empty()) return;
      try {
        parser.processLineObject(json::parse(line));
      } catch (const OutOfMemoryError&) {
        throw;
      } catch (const std::exception& e) {
        warn("{}: line {}: could not read canboat JSON line, skipping: {}", nmea::displayName(*h), lineNumber,
             e.what());
      }
    });
  }
  // Must follow the last file and precede to_table, so that the table is built from records
  // already dated.
  parser.timeRecordsByLoggerClock();
  return {parser.to_table(options, &handles)};
}

namespace {

// Reads every line of every file with `perLine`; logs without any NMEA time
// message are dated by their own (absolute UTC) time stamps.
template <class PerLine>
std::vector<LogTable> readRawLines(const std::vector<FileHandlePtr>& handles, ParseContext* context,
                                   const ParseOptions& options, const char* what, PerLine&& perLine) {
  Nmea2000ParserRaw parser(context);
  std::int64_t bytes = 0;
  // The sizes are added up first because the parser is told the total before it receives any line.
  for (const auto& h : handles) bytes += h->fileSize;
  parser.expectInputBytes(bytes);
  CanLine frame;
  for (const auto& h : handles) {
    h->context.setUtc();
    std::int64_t lineNumber = 0;
    // messageCount runs on over all files. The difference gives the count for this one: 500 before
    // and 800 after reports 300.
    const auto before = parser.messageCount;
    nmea::forEachLine(*h, [&](std::string_view line) {
      ++lineNumber;
      // Removes the carriage return of CRLF files before the blank test, so a line holding only
      // "\r" is skipped without a warning.
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.empty() || line.front() == '#') return;
      if (!perLine(parser, line, frame))
        warn("{}: line {}: not a {} line, skipping: {}", nmea::displayName(*h), lineNumber, what,
             quoteForMessage(line));
    });
    message(fmt::format("{}: parsed {} NMEA 2000 records", nmea::displayName(*h),
                        formatThousands(static_cast<double>(parser.messageCount - before))));
  }
  // The parser's total over all files, hence reported once after the loop.
  if (parser.incompleteMessages > 0)
    message(fmt::format("Dropped {} fast-packet messages with missing frames", parser.incompleteMessages));
  parser.timeRecordsByLoggerClock();
  return {parser.to_table(options, &handles)};
}

}  // namespace

std::vector<LogTable> readRawHandles(const std::vector<FileHandlePtr>& handles, ParseContext* context,
                                     const ParseOptions& options) {
  return readRawLines(handles, context, options, "canboat raw",
                      [](Nmea2000ParserRaw& parser, std::string_view line, CanLine& frame) {
                        // False means the text does not have this format and makes readRawLines
                        // warn; true says nothing about whether the message could be decoded.
                        if (!parseCanboatRawLine(line, frame)) return false;
                        // A line longer than a CAN frame holds a whole message.
                        if (frame.data.size() > 8)
                          parser.parseMessage(frame.pgn, frame.source, frame.data, frame.time);
                        else
                          parser.parseMessageRaw(frame.pgn, frame.source, frame.data, frame.time);
                        return true;
                      });
}

std::vector<LogTable> readCandumpHandles(const std::vector<FileHandlePtr>& handles, ParseContext* context,
                                         const ParseOptions& options) {
  return readRawLines(handles, context, options, "candump",
                      [](Nmea2000ParserRaw& parser, std::string_view line, CanLine& frame) {
                        if (!parseCandumpLine(line, frame)) return false;
                        // A candump line gives the bare CAN identifier, so PGN and source have to
                        // be extracted from it first. Unlike in the canboat reader, each line here
                        // is treated as a single frame.
                        const CanId can = decodeMsgId(frame.id);
                        parser.parseMessageRaw(can.pgn, can.source, frame.data, frame.time);
                        return true;
                      });
}

}  // namespace wakelore::canboat
