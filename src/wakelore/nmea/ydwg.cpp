// Yacht Devices gateway raw logs: "hh:mm:ss.mmm R 0DFF180D A2 8C 50 C0 FF FF FF FF".
#include <charconv>

#include <fmt/format.h>

#include "wakelore/core/errors.h"
#include "wakelore/core/messages.h"
#include "wakelore/input/canlines.h"
#include "wakelore/nmea/n2k_logs.h"
#include "wakelore/nmea/nmea_0183.h"
#include "wakelore/nmea/nmea_common.h"
#include "wakelore/nmea/nmea_lines.h"

namespace wakelore::ydwg {

namespace {

// Runs of blanks count as one separator, so no part is ever empty. The parts are views into `s`
// and hold only while its characters do.
std::vector<std::string_view> splitBlanks(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    const std::size_t start = i;
    while (i < s.size() && s[i] != ' ') ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// Seconds of the day of "hh:mm:ss.sss" (each part a decimal number).
Nanos timeOfDay(std::string_view text) {
  Nanos total = 0;
  std::size_t pos = 0;
  for (int part = 0; part < 3; ++part) {
    const auto colon = part < 2 ? text.find(':', pos) : text.size();
    if (colon == std::string_view::npos) throw WakeloreError("time of day is not hh:mm:ss");
    const auto value = parseDecimalNanos(text.substr(pos, colon - pos), kNanosPerSecond);
    if (!value || *value < 0) throw WakeloreError("time of day is not hh:mm:ss");
    // Each part is first read as seconds in nanoseconds, then weighted: "01:02:03.500" gives 3600
    // + 120 + 3.5 = 3723.5 s, returned as 3,723,500,000,000.
    total += *value * (part == 0 ? 3600 : part == 1 ? 60 : 1);
    pos = colon + 1;
  }
  return total;
}

// Checks the whole line before the parser sees any of it, so a line that throws adds nothing to
// the table. `data` is the caller's buffer, reused from line to line to spare allocations.
void parseLine(Nmea2000ParserRaw& parser, std::string_view line, std::vector<std::uint8_t>& data) {
  const auto parts = splitBlanks(line);
  if (parts.size() < 3) throw WakeloreError("fewer than three parts");
  if (parts[1] != "R" && parts[1] != "T") throw WakeloreError("direction is not R or T");
  const Nanos recorded = timeOfDay(parts[0]);
  std::uint32_t id = 0;
  auto [p, ec] = std::from_chars(parts[2].data(), parts[2].data() + parts[2].size(), id, 16);
  // from_chars stops quietly at the first character that is not a hex digit, so the end pointer
  // has to be checked too.
  if (ec != std::errc() || p != parts[2].data() + parts[2].size() || parts[2].size() > 8)
    throw WakeloreError("identifier is not hexadecimal");
  data.clear();
  for (std::size_t i = 3; i < parts.size(); ++i) {
    if (parts[i].size() != 2 || hexDigit(parts[i][0]) < 0 || hexDigit(parts[i][1]) < 0)
      throw WakeloreError("data byte is not two hexadecimal digits");
    data.push_back(static_cast<std::uint8_t>(hexDigit(parts[i][0]) * 16 + hexDigit(parts[i][1])));
  }
  if (data.size() > 8) throw WakeloreError("more than 8 data bytes");
  // 0DFF180D splits into priority 3, source 13 and, as its PF of 255 is at least 240, PGN 65536 +
  // 255 * 256 + 24 = 130840.
  const CanId can = decodeMsgId(id);
  parser.parseMessageRaw(can.pgn, can.source, data, recorded);
}

}  // namespace

NmeaReadResult readYdwg(const std::vector<FileHandlePtr>& handles, ParseContext* context, const ParseOptions& options) {
  // One parser takes the frames of all handles in the order given, so they end up in a single
  // table.
  Nmea2000ParserRaw parser(context);
  std::vector<std::uint8_t> data;
  for (const auto& h : handles) {
    h->context.setUtc();
    std::int64_t lineNumber = 0;
    bool ended = false;
    nmea::forEachLine(*h, [&](std::string_view raw) {
      ++lineNumber;
      // forEachLine can't be stopped early: the rest of the file is still read, but ignored. The
      // flag is per file, so the next handle starts afresh.
      if (ended) return;
      const auto line = nmea::trimmed(raw);
      if (line.empty()) {
        ended = true;  // the gateway ends its log with an empty line
        return;
      }
      try {
        parseLine(parser, line, data);
      } catch (const OutOfMemoryError&) {
        throw;
      } catch (const std::exception& e) {
        warn("{}: line {}: could not read gateway frame {}, skipping: {}", nmea::displayName(*h), lineNumber,
             quoteForMessage(line), e.what());
      }
    });
  }
  // The gateway stamps only the time of day: without an NMEA time message
  // the date has to come from elsewhere (another log or --inputDate).
  parser.timeRecordsByLoggerClockOfDay();
  NmeaReadResult result;
  result.tables.push_back(parser.to_table(options, &handles));
  return result;
}

}  // namespace wakelore::ydwg
