/*
 * Feeds text logs line by line into an Nmea0183Parser and takes one table out of it at the end.
 * readAll is the shared path for several files: one parser sees the files in the given order, and
 * a small callback strips what the log format puts around each sentence and passes on the recorded
 * time. readNKE follows the same steps for a single file and returns only the table. A recorded
 * time reaches the parser in nanoseconds, or empty when the log has none that can be read.
 */
#include "wakelore/nmea/nmea.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "wakelore/core/errors.h"
#include "wakelore/core/messages.h"
#include "wakelore/core/numfmt.h"
#include "wakelore/core/time.h"
#include "wakelore/nmea/nmea_0183.h"
#include "wakelore/nmea/nmea_lines.h"

namespace wakelore {

using nmea::displayName;
using nmea::forEachLine;
using nmea::trimmed;

namespace {

// Seconds since 1970 with the fraction digits that are needed ("1714557600.75", "1714557600.0").
std::string secondsText(Nanos t) {
  Nanos whole = t / kNanosPerSecond, frac = t % kNanosPerSecond;
  if (frac < 0) frac += kNanosPerSecond, --whole;
  // Adding a whole second gives a fixed width of ten digits, and dropping the leading 1 keeps the
  // zeros at the front: 50000000 becomes "1050000000", then "050000000", and after the loop "05".
  std::string digits = std::to_string(frac + kNanosPerSecond).substr(1);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  return std::to_string(whole) + "." + digits;
}

void reportParsed(const FileHandle& h, std::int64_t lines) {
  message(displayName(h) + ": parsed " + formatThousands(static_cast<double>(lines)) + " NMEA 0183 records");
}

// One line per file for the AIS (and other encapsulated) sentences it held.
void reportEncapsulated(const FileHandle& h, std::int64_t count) {
  if (count > 0)
    message(displayName(h) + ": skipped " + formatThousands(static_cast<double>(count)) +
            " AIS/encapsulated (\"!\") sentences");
}

// Reads every file into one parser; `perLine` hands each line to the parser.
template <class PerLine>
NmeaReadResult readAll(const std::vector<FileHandlePtr>& handles, ParseContext* context, const ParseOptions& options,
                       PerLine&& perLine) {
  Nmea0183Parser parser(context);
  std::int64_t bytes = 0;
  // The total size is summed over all files and given to the parser before the first line, because
  // one parser serves them all.
  for (const auto& h : handles) bytes += h->fileSize;
  parser.expectInputBytes(bytes);
  for (const auto& h : handles) {
    h->context.setUtc();
    // The parser's counters run on from file to file, so the count for one file is the difference
    // from the value before it.
    const auto before = parser.messageCount;
    const auto encapsulatedBefore = parser.encapsulatedSentences;
    forEachLine(*h, [&](std::string_view line) { perLine(parser, *h, line); });
    reportParsed(*h, parser.messageCount - before);
    reportEncapsulated(*h, parser.encapsulatedSentences - encapsulatedBefore);
  }
  NmeaReadResult result;
  // Built once, after the last file, so all inputs end up in a single table.
  result.tables.push_back(parser.to_table(options, &handles));
  result.raceInfo = parser.raceInfo();
  return result;
}

}  // namespace

NmeaReadResult readTSVs(const std::vector<FileHandlePtr>& handles, ParseContext* context, const ParseOptions& options) {
  return readAll(handles, context, options,
                 [](Nmea0183Parser& parser, const FileHandle&, std::string_view line) { parser.parseLine(line); });
}

LogTable readNKE(const FileHandlePtr& handle, ParseContext* context, const ParseOptions& options) {
  Nmea0183Parser parser(context);
  parser.expectInputBytes(handle->fileSize);
  handle->context.setUtc();
  forEachLine(*handle, [&](std::string_view raw) {
    const auto line = trimmed(raw);
    // Blank lines and "==>" lines carry no sentence and are passed over without a warning, as are
    // lines without a blank below.
    if (line.empty() || line.starts_with("==>")) return;
    const auto blank = line.find(' ');
    if (blank == std::string_view::npos) return;
    std::string_view sentence = line.substr(blank + 1);
    // Anything after a second blank is cut off; without one, find returns npos and the whole rest
    // is kept.
    sentence = sentence.substr(0, sentence.find(' '));
    // The number in front counts seconds, so "12.5" becomes 12500000000 ns. If it cannot be read,
    // the sentence is still parsed, just without a recorded time.
    parser.parseLine(sentence, parseDecimalNanos(line.substr(0, blank), kNanosPerSecond));
  });
  reportParsed(*handle, parser.messageCount);
  reportEncapsulated(*handle, parser.encapsulatedSentences);
  const std::vector<FileHandlePtr> handles{handle};
  return parser.to_table(options, &handles);
}

NmeaReadResult readSkserver(const std::vector<FileHandlePtr>& handles, ParseContext* context,
                            const ParseOptions& options) {
  return readAll(handles, context, options, [](Nmea0183Parser& parser, const FileHandle&, std::string_view raw) {
    const auto line = trimmed(raw);
    if (line.empty()) return;
    const auto a = line.find(';');
    // The npos case is passed through by hand, since npos + 1 wraps to 0 and would restart the
    // search at the front.
    const auto b = a == std::string_view::npos ? a : line.find(';', a + 1);
    // Exactly three parts: a third ";" makes a fourth.
    if (b == std::string_view::npos || line.find(';', b + 1) != std::string_view::npos) return;
    // The first part counts milliseconds, hence a unit of 1000000 ns: "1500" becomes 1500000000
    // ns.
    parser.parseLine(line.substr(b + 1), parseDecimalNanos(line.substr(0, a), 1'000'000));
  });
}

NmeaReadResult readSailgrib(const std::vector<FileHandlePtr>& handles, ParseContext* context,
                            const ParseOptions& options) {
  // Lives outside the callback, so the numbering goes on across files instead of restarting at 1
  // for each.
  std::int64_t lineNumber = 0;
  return readAll(handles, context, options,
                 [&](Nmea0183Parser& parser, const FileHandle& h, std::string_view raw) {
                   ++lineNumber;
                   const auto line = trimmed(raw);
                   if (line.empty()) return;
                   const auto blank = line.find(' ');
                   // Requires exactly one blank. Unlike the other readers, which skip such a line,
                   // this one throws.
                   if (blank == std::string_view::npos || line.find(' ', blank + 1) != std::string_view::npos)
                     throw FileFormatError(displayName(h) + ": line " + std::to_string(lineNumber) +
                                           " is not a time stamp and a sentence separated by one blank: " +
                                           quoteForMessage(line));
                   const auto stamp = line.substr(0, blank), sentence = line.substr(blank + 1);
                   // Stays empty when the stamp has no date or cannot be read; the sentence is
                   // then logged with "(no time)" and still parsed.
                   std::optional<Nanos> recorded;
                   if (auto parsed = parseDateTimeText(stamp); parsed && parsed->hasDate && parsed->value != kNaT)
                     recorded = parsed->value;
                   message((recorded ? secondsText(*recorded) : std::string("(no time)")) + " " +
                           escapeControlChars(sentence));
                   parser.parseLine(sentence, recorded);
                 });
}

}  // namespace wakelore
