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

namespace wakelore {

namespace {

std::string displayName(const FileHandle& h) { return h.getName().value_or(h.path); }

// Calls f(line) for every "\n"-terminated line of the handle's content (and
// a last unterminated one), with bytes outside ASCII dropped.
template <class F>
void forEachLine(const FileHandle& handle, F&& f) {
  auto stream = handle.getHandle();
  constexpr std::size_t kChunk = 1 << 16;
  std::vector<char> buffer(2 * kChunk);  // grows only for lines longer than a chunk
  std::string ascii;
  std::size_t kept = 0;  // bytes of an unfinished line at the front of the buffer
  auto emit = [&](const char* begin, const char* end, bool plain) {
    const std::string_view line(begin, static_cast<std::size_t>(end - begin));
    if (plain) return f(line);
    ascii.clear();
    for (char c : line)
      if (static_cast<unsigned char>(c) < 0x80) ascii += c;
    f(std::string_view(ascii));
  };
  while (true) {
    if (buffer.size() - kept < kChunk) buffer.resize(std::max(2 * buffer.size(), kept + kChunk));
    const std::size_t got = stream->read(buffer.data() + kept, kChunk);
    const char* const begin = buffer.data();
    const char* const end = begin + kept + got;
    // Logs are plain ASCII nearly always: check a whole chunk at once.
    std::uint64_t high = 0;
    const char* p = begin;
    for (; end - p >= 8; p += 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      high |= word;
    }
    for (; p != end; ++p) high |= static_cast<unsigned char>(*p);
    const bool allPlain = (high & 0x8080808080808080ULL) == 0;
    auto plain = [&](const char* b, const char* e) {
      return allPlain || std::all_of(b, e, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    };
    const char* start = begin;
    const char* scan = begin + kept;  // the kept bytes hold no line end
    while (const void* nl = scan == end ? nullptr : std::memchr(scan, '\n', static_cast<std::size_t>(end - scan))) {
      const char* const lineEnd = static_cast<const char*>(nl);
      emit(start, lineEnd, plain(start, lineEnd));
      start = scan = lineEnd + 1;
    }
    kept = static_cast<std::size_t>(end - start);
    if (got == 0) {
      if (kept > 0) emit(start, end, plain(start, end));
      return;
    }
    std::memmove(buffer.data(), start, kept);
  }
}

std::string_view trimmed(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Seconds since 1970 with the fraction digits that are needed ("1714557600.75", "1714557600.0").
std::string secondsText(Nanos t) {
  Nanos whole = t / kNanosPerSecond, frac = t % kNanosPerSecond;
  if (frac < 0) frac += kNanosPerSecond, --whole;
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
  for (const auto& h : handles) bytes += h->fileSize;
  parser.expectInputBytes(bytes);
  for (const auto& h : handles) {
    h->context.setUtc();
    const auto before = parser.messageCount;
    const auto encapsulatedBefore = parser.encapsulatedSentences;
    forEachLine(*h, [&](std::string_view line) { perLine(parser, *h, line); });
    reportParsed(*h, parser.messageCount - before);
    reportEncapsulated(*h, parser.encapsulatedSentences - encapsulatedBefore);
  }
  NmeaReadResult result;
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
    if (line.empty() || line.starts_with("==>")) return;
    const auto blank = line.find(' ');
    if (blank == std::string_view::npos) return;
    std::string_view sentence = line.substr(blank + 1);
    sentence = sentence.substr(0, sentence.find(' '));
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
    const auto b = a == std::string_view::npos ? a : line.find(';', a + 1);
    // Exactly three parts: a third ";" makes a fourth.
    if (b == std::string_view::npos || line.find(';', b + 1) != std::string_view::npos) return;
    parser.parseLine(line.substr(b + 1), parseDecimalNanos(line.substr(0, a), 1'000'000));
  });
}

NmeaReadResult readSailgrib(const std::vector<FileHandlePtr>& handles, ParseContext* context,
                            const ParseOptions& options) {
  std::int64_t lineNumber = 0;
  return readAll(handles, context, options,
                 [&](Nmea0183Parser& parser, const FileHandle& h, std::string_view raw) {
                   ++lineNumber;
                   const auto line = trimmed(raw);
                   if (line.empty()) return;
                   const auto blank = line.find(' ');
                   if (blank == std::string_view::npos || line.find(' ', blank + 1) != std::string_view::npos)
                     throw FileFormatError(displayName(h) + ": line " + std::to_string(lineNumber) +
                                           " is not a time stamp and a sentence separated by one blank: " +
                                           quoteForMessage(line));
                   const auto stamp = line.substr(0, blank), sentence = line.substr(blank + 1);
                   std::optional<Nanos> recorded;
                   if (auto parsed = parseDateTimeText(stamp); parsed && parsed->hasDate && parsed->value != kNaT)
                     recorded = parsed->value;
                   message((recorded ? secondsText(*recorded) : std::string("(no time)")) + " " +
                           escapeControlChars(sentence));
                   parser.parseLine(sentence, recorded);
                 });
}

}  // namespace wakelore
