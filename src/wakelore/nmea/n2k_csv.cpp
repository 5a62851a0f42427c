// NMEA 2000 traffic exported as delimited text: the Actisense message list
// (one raw message per line, decoded here) and two exports of values that the
// devices already decoded (Maretron, Yacht Devices), which are only mapped.
#include <fmt/format.h>

#include "wakelore/core/errors.h"
#include "wakelore/core/messages.h"
#include "wakelore/core/numfmt.h"
#include "wakelore/input/csvgeneric.h"
#include "wakelore/nmea/n2k_logs.h"
#include "wakelore/nmea/nmea_lines.h"

namespace wakelore {

namespace actisense {

// Splits at commas outside quotes, at most maxSplits times, and drops the quote marks. With
// maxSplits 2, the line a,b,c,d gives "a", "b" and "c,d". Empty fields are kept so that positions
// stay fixed, and an empty line gives one empty field.
std::vector<std::string> parseFields(std::string_view line, std::size_t maxSplits) {
  std::vector<std::string> fields(1);
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (fields.size() > maxSplits) {  // the last field keeps the rest of the line
      if (c != '"') fields.back() += c;
      continue;
    }
    // Inside quotes a backslash takes the next character literally, so an escaped quote does not
    // end the quoted part. Outside quotes, and in the last field, a backslash is ordinary text.
    if (quoted && c == '\\' && i + 1 < line.size()) {
      fields.back() += line[++i];
    } else if (c == '"') {
      quoted = !quoted;
    } else if (c == ',' && !quoted) {
      fields.emplace_back();
    } else {
      fields.back() += c;
    }
  }
  return fields;
}

namespace {

std::uint32_t decimalField(std::string_view text, std::uint32_t max, const char* what) {
  const std::string_view t = nmea::trimmed(text);
  std::uint32_t v = 0;
  // Nine digits are at most 999999999, which fits 32 bits, so the sum below cannot overflow before
  // the range test. Longer texts are refused even if they only have leading zeros.
  if (t.empty() || t.size() > 9) throw WakeloreError(fmt::format("bad {} '{}'", what, t));
  for (char c : t) {
    if (c < '0' || c > '9') throw WakeloreError(fmt::format("bad {} '{}'", what, t));
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (v > max) throw WakeloreError(fmt::format("{} {} out of range", what, v));
  return v;
}

// The data bytes: decimal numbers separated by commas (blanks tolerated), empty parts skipped.
std::vector<std::uint8_t> dataBytes(std::string_view text) {
  std::vector<std::uint8_t> out;
  std::size_t start = 0;
  // The end position is included so that a text ending in a separator yields one last empty part;
  // the step past the end then stops the loop. "255, 0,16" splits into "255", "", "0" and "16" and
  // gives three bytes.
  while (start <= text.size()) {
    std::size_t end = text.find_first_of(", ", start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view part = text.substr(start, end - start);
    if (!part.empty()) out.push_back(static_cast<std::uint8_t>(decimalField(part, 255, "data byte")));
    start = end + 1;
  }
  return out;
}

// Uses columns 1 (time), 3 (PGN), 5 (source) and 9 (data), counted from 0. Nine splits make ten
// fields, so the commas between the data bytes stay together in the last one. A bad field throws
// before the parser sees the message.
void parseLine(Nmea2000Parser& parser, std::string_view line) {
  const std::vector<std::string> f = parseFields(line, 9);
  if (f.size() < 10) throw WakeloreError(fmt::format("{} fields, expected 10", f.size()));
  const auto time = canboat::parseTime(nmea::trimmed(f[1]));
  if (!time) throw WakeloreError(fmt::format("bad time '{}'", f[1]));
  // 0x3FFFF is 262143, the largest 18-bit number.
  const std::uint32_t pgn = decimalField(f[3], 0x3FFFF, "PGN");
  const int source = static_cast<int>(decimalField(f[5], 255, "source"));
  parser.parseMessage(pgn, source, dataBytes(f[9]), *time);
}

}  // namespace

// Decodes each line as a whole message, so no frames need to be joined here. A line that fails
// with a WakeloreError is reported and skipped, and the remaining lines are still read.
LogTable readCSV(const FileHandlePtr& handle, ParseContext* context, const ParseOptions& options) {
  handle->context.setUtc();
  Nmea2000Parser parser(context);
  bool header = true;
  nmea::forEachLine(*handle, [&](std::string_view raw) {
    const std::string_view line = nmea::trimmed(raw);
    // The exchange stands first so that it runs on the first line whatever that holds: the line is
    // dropped as the header, even when blank, and the flag is cleared.
    if (std::exchange(header, false) || line.empty()) return;
    try {
      parseLine(parser, line);
    } catch (const OutOfMemoryError&) {
      throw;
    } catch (const WakeloreError& e) {
      message(fmt::format("Could not parse line '{}', skipping: {}", line, e.what()));
    }
  });
  message(fmt::format("{}: parsed {} NMEA 2000 records", nmea::displayName(*handle),
                      formatThousands(static_cast<double>(parser.messageCount))));
  const std::vector<FileHandlePtr> handles{handle};
  return parser.to_table(options, &handles);
}

}  // namespace actisense

namespace maretron {

// Built on the first call and shared afterwards. The keys ending in .1 and .2 have target names of
// their own, so further columns of the same quantity do not collide with the first.
const ColumnMapping& colNameMapping() {
  static const ColumnMapping mapping = {
      {"Altitude (NM)", "Altitude"},
      {"Course Over Ground (Degrees)", "COG"},
      {"Lat.", "Lat"},
      {"Long.", "Lon"},
      {"Speed Over Ground (knots)", "SOG"},
      {"Heading (Degrees)", "Heading"},
      {"Rate of Turn (Degrees/Min)", "ROT"},
      {"Rate of Turn (Degrees/Min).1", "ROT_1"},
      {"Variation (Degrees)", "MagneticVariation"},
      {"Pitch (Degrees)", "Trim"},
      {"Pitch (Degrees).1", "Trim_1"},
      {"Roll (Degrees)", "Heel"},
      {"Roll (Degrees).1", "Heel_1"},
      {"Speed (knots)", "BoatSpeed"},
      {"Speed (knots).1", "BoatSpeed_1"},
      {"Speed (knots).2", "BoatSpeed_2"},
  };
  return mapping;
}

LogTable readCSV(const FileHandle& handle, ParseContext* context, const ParseOptions& options) {
  CsvReadOptions read;
  read.sep = ',';
  // The qualification is needed because the readCSV of this namespace hides the general one.
  LogTable t = wakelore::readCSV(handle, read);
  // The time column is looked up by its name in the file, so this comes before the columns are
  // renamed.
  indexByDateTimeTexts(t, "DATE/TIME(UTC)", handle, context, options);
  ApplyMappingOptions mapOptions;
  mapOptions.trimColumnNames = true;
  applyMapping(t, colNameMapping(), mapOptions, context, &handle);
  return t;
}

}  // namespace maretron

namespace ydvrcsv {

const ColumnMapping& colNameMapping() {
  static const ColumnMapping mapping = {
      {"Latitude", "Lat"}, {"Longitude", "Lon"}, {"STW", "BoatSpeed"},
      {"ROT(d/m)", "ROT"}, {"Pitch", "Trim"},    {"Roll", "Heel"},
  };
  return mapping;
}

LogTable readCSV(FileHandle& handle, ParseContext* context, const ParseOptions& options) {
  // Set before the time texts are indexed below, since that step receives the handle with its
  // context. This is also why the handle is not const.
  handle.context.setLocal();
  LogTable t = readCSVAutoFormat(handle);
  // The recorder's statistics over each interval repeat what the plain columns say.
  std::erase_if(t.columns, [](const Column& c) {
    // Tested on the names as they stand in the file, before the mapping: "STW(max)" goes, while
    // "STW" stays and becomes BoatSpeed.
    for (const char* suffix : {"(max)", "(min)", "(avg)", "(med)"})
      if (c.name.ends_with(suffix)) return true;
    return false;
  });
  indexByDateTimeTexts(t, "Time", handle, context, options);
  applyMapping(t, colNameMapping(), {}, context, &handle);
  return t;
}

}  // namespace ydvrcsv

}  // namespace wakelore
