/*
 * Reads one text line at a time into a CanLine, and refuses the whole line at the first character
 * that does not fit. The canboat reader consumes comma-separated fields from the left, while the
 * candump reader cuts the line at its brackets, blank and '#'. Both write into the caller's object
 * as they go, so after a false result it may be partly overwritten and must not be used.
 */
#include "wakelore/input/canlines.h"

#include <charconv>

#include "wakelore/core/time.h"

namespace wakelore {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads exactly `n` decimal digits at s[pos].
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  // Checking the length first lets callers pass a position beyond the end of a short text.
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (!isDigit(s[i])) return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// "YYYY-MM-DDTHH:MM:SS[.fff][Z]" or "YYYY-MM-DD-HH:MM:SS[.fff]".
bool parseStamp(std::string_view s, Nanos& out) {
  int y, mo, d, h, mi, sec;
  // The tests run from left to right, and the length test comes before the first direct index. The
  // 19 characters cover everything up to the whole seconds.
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != '-') || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec))
    return false;
  std::size_t pos = 19;
  Nanos fraction = 0;
  if (pos < s.size() && s[pos] == '.') {
    Nanos scale = kNanosPerSecond;
    ++pos;
    const std::size_t start = pos;
    // Each digit is worth a tenth of the one before: ".882" adds 800000000, 80000000 and 2000000
    // nanoseconds. After nine digits scale is 1, and further digits are accepted but add nothing.
    for (; pos < s.size() && isDigit(s[pos]); ++pos)
      if (scale >= 10) fraction += (s[pos] - '0') * (scale /= 10);
    if (pos == start) return false;
  }
  // A 'Z' is consumed only in the 'T' form; after the '-' form it remains unread and the end test
  // below refuses the text.
  if (pos < s.size() && s[pos] == 'Z' && s[10] == 'T') ++pos;
  if (pos != s.size() || h > 23 || mi > 59 || sec > 60) return false;
  const auto t = civilToNanos(y, static_cast<unsigned>(mo), static_cast<unsigned>(d),
                              (h * 3600 + mi * 60 + sec) * kNanosPerSecond + fraction);
  if (!t) return false;
  out = *t;
  return true;
}

template <class T>
bool number(std::string_view s, T& out) {
  if (s.empty()) return false;
  // from_chars stops at the first character it cannot use, so the pointer must reach the end of
  // the field; "7x" and " 7" both fail.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// The next comma-separated field of `rest`.
std::string_view nextField(std::string_view& rest, bool& more) {
  const auto comma = rest.find(',');
  more = comma != std::string_view::npos;
  std::string_view field = rest.substr(0, comma);
  rest = more ? rest.substr(comma + 1) : std::string_view{};
  return field;
}

}  // namespace

bool parseCanTimeStamp(std::string_view text, Nanos& out) { return parseStamp(text, out); }

bool parseCanboatRawLine(std::string_view line, CanLine& out) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  bool more = true;
  std::string_view rest = line;
  // After each field that needs a successor, more must still be true. The length field is exempt,
  // because a message of zero bytes may end the line there.
  if (!parseStamp(nextField(rest, more), out.time) || !more) return false;
  unsigned length = 0;
  if (!number(nextField(rest, more), out.priority) || !more || out.priority < 0 || out.priority > 7) return false;
  if (!number(nextField(rest, more), out.pgn) || !more || out.pgn > 0x3FFFF) return false;
  if (!number(nextField(rest, more), out.source) || !more || out.source < 0 || out.source > 255) return false;
  if (!number(nextField(rest, more), out.destination) || !more || out.destination < 0 || out.destination > 255)
    return false;
  if (!number(nextField(rest, more), length) || length > 1785) return false;
  out.data.clear();
  // Each byte is two hexadecimal digits and a comma unless it ends the line.
  for (unsigned i = 0; i < length; ++i) {
    // A comma after the last byte leaves more true, so a line ending in "02," gives an empty field
    // in the filler loop below and is refused.
    if (!more || rest.size() < 2) return false;
    const int high = hexDigit(rest[0]), low = hexDigit(rest[1]);
    if (high < 0 || low < 0) return false;
    if (rest.size() == 2) {
      more = false;
      rest = {};
    } else if (rest[2] == ',') {
      rest.remove_prefix(3);
    } else {
      return false;
    }
    out.data.push_back(static_cast<std::uint8_t>(high * 16 + low));
  }
  // Messages gathered from fast-packet frames may keep the last frame's filler bytes.
  while (more) {
    const std::string_view hex = nextField(rest, more);
    if (hex != "ff" && hex != "FF") return false;
  }
  return true;
}

bool parseCandumpLine(std::string_view line, CanLine& out) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.size() < 4 || line[0] != '(') return false;
  const auto close = line.find(')');
  if (close == std::string_view::npos) return false;
  const std::string_view stamp = line.substr(1, close - 1);
  const auto dot = stamp.find('.');
  std::int64_t seconds = 0;
  // The upper limit keeps the seconds, once multiplied into nanoseconds, at 4e18 and so within 64
  // bits.
  if (dot == std::string_view::npos || !number(stamp.substr(0, dot), seconds) || seconds < 0 ||
      seconds > 4'000'000'000)
    return false;
  Nanos fraction = 0, scale = kNanosPerSecond;
  if (dot + 1 == stamp.size()) return false;
  for (char c : stamp.substr(dot + 1)) {
    if (!isDigit(c)) return false;
    if (scale >= 10) fraction += (c - '0') * (scale /= 10);
  }
  out.time = seconds * kNanosPerSecond + fraction;
  std::string_view rest = line.substr(close + 1);
  if (rest.empty() || rest[0] != ' ') return false;
  rest.remove_prefix(1);
  const auto blank = rest.find(' ');
  if (blank == 0 || blank == std::string_view::npos) return false;  // the interface name
  rest = rest.substr(blank + 1);
  const auto hash = rest.find('#');
  // The identifier must fill exactly eight hexadecimal digits, so shorter identifiers are refused.
  // Eight digits hold 32 bits, hence the separate 29-bit limit after the loop.
  if (hash != 8) return false;
  out.id = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    const int d = hexDigit(rest[i]);
    if (d < 0) return false;
    out.id = out.id * 16 + static_cast<std::uint32_t>(d);
  }
  if (out.id > 0x1FFFFFFF) return false;
  const std::string_view hex = rest.substr(9);
  // Two digits make a byte, so 16 digits limit the frame to eight bytes; an empty payload is
  // accepted.
  if (hex.size() % 2 != 0 || hex.size() > 16) return false;
  out.data.clear();
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int a = hexDigit(hex[i]), b = hexDigit(hex[i + 1]);
    if (a < 0 || b < 0) return false;
    out.data.push_back(static_cast<std::uint8_t>(a * 16 + b));
  }
  return true;
}

}  // namespace wakelore
