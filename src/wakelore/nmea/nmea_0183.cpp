/*
 * Decodes NMEA 0183 sentences, and the Adrena lines that may stand between them, into records of
 * named values. A line goes from parseLine through decodeLine, which checks the checksum, to
 * decodeMessage, which splits the body and opens a record, and on to decodeFields, which adds the
 * values; the record is then committed or abandoned. Adrena lines instead change state used later:
 * custom columns for following NAV sentences, events, and a pending race that flushRace completes
 * with the marks collected from WPA sentences. A LineError thrown at any of these steps ends in
 * parseLine as a warning, so a bad line does not stop the log.
 */
#include "wakelore/nmea/nmea_0183.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

#include "wakelore/core/messages.h"
#include "wakelore/core/time.h"

namespace wakelore {

using nlohmann::ordered_json;

// getTalkerModel compares the two letters exactly. The "U#" row must stay: it is the fallback for
// other talkers beginning with U, and without it that lookup would call itself without end.
const std::vector<TalkerMnemonic> talkerMnemonics = {
    {"AB", "Independent AIS Base Station"},
    {"AD", "Dependent AIS Base Station"},
    {"AG", "Autopilot: General"},
    {"AP", "Autopilot: Magnetic"},
    {"AI", "Mobile Class A or B AIS Station"},
    {"AN", "AIS Aids to Navigation Station"},
    {"AR", "AIS Receiving Station"},
    {"AS", "AIS Station (ITU_R M1371, (\u201cLimited Base Station\u2019)"},
    {"AT", "AIS Transmitting Station"},
    {"AX", "AIS Simplex Repeater Station"},
    {"BI", "Bilge Systems"},
    {"BN", "Bridge Navigational Watch Alarm System"},
    {"CA", "Central Alarm Management"},
    {"CD", "Digital Selective Calling (DSC)"},
    {"CR", "Data Receiver"},
    {"CS", "Satellite"},
    {"CT", "Radio-Telephone (MF/HF)"},
    {"CV", "Radio-Telephone (VHF)"},
    {"CX", "Scanning Receiver"},
    {"DF", "Direction Finder"},
    {"DU", "Duplex Repeater Station"},
    {"DP", "Dynamic Position"},
    {"EC", "Electronic Chart System (ECS)"},
    {"EI", "Electronic Chart Display & Information System (ECDIS)"},
    {"EP", "Emergency Position Indicating Beacon (EPIRB)"},
    {"ER", "Engine Room Monitoring Systems"},
    {"FD", "Fire Door Controller/Monitoring Point"},
    {"FE", "Fire Extinguisher System"},
    {"FR", "Fire Detection Point"},
    {"FS", "Fire Sprinkler System"},
    {"GA", "Galileo Positioning System"},
    {"GB", "BDS (BeiDou System)"},
    {"GI", "NavIC (IRNSS)"},
    {"GL", "GLONASS Receiver"},
    {"GN", "Global Navigation Satellite System (GNSS)"},
    {"GP", "Global Positioning System (GPS)"},
    {"GQ", "QZSS"},
    {"HC", "Compass, Magnetic"},
    {"HE", "Gyro, North Seeking"},
    {"HF", "Fluxgate"},
    {"HN", "Gyro, Non-North Seeking"},
    {"HD", "Hull Door Controller/Monitoring Panel"},
    {"HS", "Hull Stress Monitoring"},
    {"II", "Integrated Instrumentation"},
    {"IN", "Integrated Navigation"},
    {"JA", "AUTOMATION: Alarm and Monitoring System (reserved for future use)"},
    {"JB", "AUTOMATION: Reefer Monitoring System (reserved for future use)"},
    {"JC", "AUTOMATION: Power Management System (reserved for future use)"},
    {"JD", "AUTOMATION: Propulsion Control System (reserved for future use)"},
    {"JE", "AUTOMATION: Engine Control Console (reserved for future use)"},
    {"JF", "AUTOMATION: Propulsion Boiler (reserved for future use)"},
    {"JG", "AUTOMATION: Auxiliary Boiler (reserved for future use)"},
    {"JH", "AUTOMATION: Electronic Governor System (reserved for future use)"},
    {"LC", "Loran C"},
    {"MX", "Multiplexer"},
    {"NL", "Navigation Light Controller"},
    {"NV", "Night Vision"},
    {"RA", "Radar and/or Radar Plotting"},
    {"RB", "Record Book (reserved for future use)"},
    {"RC", "Propulsion Machinery Including Remote Control"},
    {"RI", "Rudder Angle Indicator (reserved for future use)"},
    {"SA", "Physical Shore AIS Station"},
    {"SC", "Steering Control System/Device (reserved for future use)"},
    {"SD", "Sounder, depth"},
    {"SG", "Steering Gear/Steering Engine"},
    {"SN", "Electronic Positioning System, other/general"},
    {"SS", "Sounder, scanning"},
    {"TC", "Track Control System (reserved for future use)"},
    {"TI", "Turn Rate Indicator"},
    {"UP", "Microprocessor Controller"},
    {"U#", "User configured talker identifier"},
    {"VD", "Doppler, other/general"},
    {"VM", "Speed Log, Water, Magnetic"},
    {"VW", "Speed Log, Water Mechanical"},
    {"VA", "VHF DATA EXCHANGE SYSTEM (VDES): ASM"},
    {"VS", "VHF DATA EXCHANGE SYSTEM (VDES): Satellite"},
    {"VT", "VHF DATA EXCHANGE SYSTEM (VDES): Terrestrial"},
    {"VR", "Voyage Data Recorder"},
    {"WD", "Watertight Door Controller/Monitoring Panel"},
    {"WI", "Weather Instruments"},
    {"WL", "Water Level Detection Systems"},
    {"YX", "Transducer"},
    {"ZA", "Atomics Clock"},
    {"ZC", "Chronometer"},
    {"ZQ", "Quartz"},
    {"ZV", "Radio Update"},
};

// Each number is a zero-based index into the NAV fields, counted after the sentence name. The
// custom columns declared by a VarXdr line follow from index 46 on.
const std::vector<AdrenaField> adrenaCoreFields = {
    {"SOG", 7},  {"COG", 9}, {"BoatSpeed", 11}, {"Heading", 13}, {"TWD", 15},
    {"AWA", 17}, {"AWS", 19}, {"TWA", 21},      {"TWS", 23},     {"VMG", 27},
};

namespace {

// A line the decoder cannot use; parseLine reports it and goes on.
class LineError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One knot is 1852 m per hour, so the factor is 3600 / 1852; 10 m/s gives about 19.44 knots. The
// km/h factor is 1 / 1.852, rounded.
constexpr double kKnotsPerMetrePerSecond = 1.9438444924406046;
constexpr double kKnotsPerKmh = 0.539957;

// Packs three letters into one integer so that sentence names can serve as case labels: "RMC"
// becomes 0x524D43. The array has four elements because of the terminating null.
constexpr std::uint32_t code(const char (&s)[4]) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(s[0])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[2]));
}
// Run-time twin of the overload above; both must pack the letters in the same order or no case
// would match. It reads three characters unchecked, so the caller must make sure of the length, as
// decodeMessage does. The unsigned char cast keeps bytes above 0x7F from spreading their sign into
// the upper bits.
std::uint32_t code(std::string_view s) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(s[0])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[2]));
}

[[gnu::always_inline]] inline std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Equal lengths are required first, which makes indexing b safe for every i. The casts matter
// because tolower is undefined for negative char values.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}
bool iendsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && iequals(s.substr(s.size() - suffix.size()), suffix);
}

// The readers below store the value and return true, or return false: the
// decoder calls them for every field, and an optional returned from a call
// costs a store-forwarding stall each time.

// An integer (surrounding blanks and a leading "+" allowed).
bool readInt(std::string_view text, long long& out) {
  text = trimBlanks(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  // Most fields are a few plain digits.
  if (text.size() <= 18) {
    // Eighteen digits reach at most 999999999999999999, which fits in a long long. Any other
    // character, a minus sign included, clears the flag and leaves the text to from_chars below.
    long long v = 0;
    bool digits = true;
    for (char c : text) {
      digits = digits && c >= '0' && c <= '9';
      v = v * 10 + (c - '0');
    }
    if (digits) {
      out = v;
      return true;
    }
  }
  // The whole text must be used up, so "12a" fails, as does a number out of range. `out` may
  // already hold 12 by then, so callers have to test the result before using it.
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && p == text.data() + text.size();
}

// For fields the sentence cannot do without: an empty field throws here too, and the whole line is
// dropped.
long long requireInt(std::string_view text) {
  long long v = 0;
  if (!readInt(text, v)) throw LineError("invalid literal for int(): " + quoteForMessage(text));
  return v;
}

bool readDouble(std::string_view text, double& out);

double requireDouble(std::string_view text) {
  double v = 0;
  if (!readDouble(text, v)) throw LineError("could not convert string to float: " + quoteForMessage(text));
  return v;
}

// Seconds with an optional fraction ("08.379") in nanoseconds, exactly.
Nanos secondsText(std::string_view text) {
  text = trimBlanks(text);
  const auto dot = text.find('.');
  // Without a dot, substr(0, npos) takes the complete text, so "08" and "08.0" give the same
  // result.
  const auto whole = requireInt(text.substr(0, dot));
  Nanos frac = 0;
  if (dot != std::string_view::npos) {
    // Starts at the weight of the first decimal: ".379" adds 300000000, 70000000 and 9000000.
    // After nine digits the scale is 0, so further digits add nothing, but they must still be
    // digits.
    Nanos scale = 100'000'000;
    for (char c : text.substr(dot + 1)) {
      if (c < '0' || c > '9') throw LineError("invalid seconds: " + quoteForMessage(text));
      frac += (c - '0') * scale;
      scale /= 10;
    }
  }
  // A leap second written as 60 is rejected as well.
  if (whole < 0 || whole > 59) throw LineError("second must be in 0..59");
  return whole * kNanosPerSecond + frac;
}

Nanos civilTime(long long year, long long month, long long day, long long hour, long long minute, Nanos secondNanos) {
  using namespace std::chrono;
  if (year < 1 || year > 9999 || hour < 0 || hour > 23 || minute < 0 || minute > 59)
    throw LineError("date or time out of range");
  const year_month_day ymd{std::chrono::year(static_cast<int>(year)), std::chrono::month(static_cast<unsigned>(month)),
                           std::chrono::day(static_cast<unsigned>(day))};
  // The raw numbers are tested in addition to ok(), because the chrono types need not keep values
  // above 255 and a month such as 257 could come out as a valid one. ok() then catches days like
  // 31 April.
  if (month < 1 || month > 12 || day < 1 || day > 31 || !ymd.ok()) throw LineError("day is out of range for month");
  const Nanos days = sys_days(ymd).time_since_epoch().count();
  // Instants are 64-bit nanoseconds: roughly the years 1678 to 2261.
  Nanos t = 0;
  // A year such as 2300 passes the range check above but overflows here. A result equal to kNaT is
  // refused because that value marks a missing time.
  if (__builtin_mul_overflow(days * 86400 + hour * 3600 + minute * 60, kNanosPerSecond, &t) ||
      __builtin_add_overflow(t, secondNanos, &t) || t == kNaT)
    throw LineError("date out of range");
  return t;
}

}  // namespace

// Works in integers, because a double cannot hold present-day Unix times to the nanosecond: near
// 1.7e18 its neighbours are 256 apart. With a unit of 1000000 ns, "1500.25" gives 1500000000 for
// the whole part plus 200000 and 50000 for the two decimals, so 1500250000.
std::optional<Nanos> parseDecimalNanos(std::string_view text, Nanos unit) {
  text = trimBlanks(text);
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  const auto dot = digits.find('.');
  const std::string_view whole = digits.substr(0, dot);
  const std::string_view frac = dot == std::string_view::npos ? std::string_view{} : digits.substr(dot + 1);
  auto allDigits = [](std::string_view s) { return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }); };
  // One side of the dot may be empty, so "5." and ".5" are read here, but a lone "." is not. Other
  // forms, such as an exponent, go to the double path below.
  if (!digits.empty() && (!whole.empty() || !frac.empty()) && allDigits(whole) && allDigits(frac)) {
    Nanos v = 0;
    bool overflow = false;
    for (char c : whole) overflow |= __builtin_mul_overflow(v, Nanos{10}, &v) || __builtin_add_overflow(v, Nanos{c - '0'}, &v);
    overflow |= __builtin_mul_overflow(v, unit, &v);
    if (overflow) return std::nullopt;
    Nanos scale = unit / 10;
    for (char c : frac) {
      // Digits finer than one nanosecond are dropped, not rounded.
      if (scale == 0) break;
      v += (c - '0') * scale;
      scale /= 10;
    }
    return negative ? -v : v;
  }
  auto d = parseDouble(text);
  // The limit is 9e18 ns whatever the unit, just under the 64-bit maximum of about 9.22e18, so the
  // conversion after it cannot overflow.
  if (!d || !std::isfinite(*d) || std::fabs(*d) > 9e9 * 1e9 / static_cast<double>(unit)) return std::nullopt;
  return static_cast<Nanos>(std::llround(*d * static_cast<double>(unit)));
}

namespace {

// "hhmmss.ss" as nanoseconds since midnight; false for an empty or short field.
bool readTimeOfDay(std::string_view t, Nanos& out) {
  // A field of up to four characters counts as no time and gives false; a longer one that is
  // malformed throws and costs the whole line.
  if (t.size() <= 4) return false;
  const auto h = requireInt(t.substr(0, 2)), m = requireInt(t.substr(2, 2));
  if (h < 0 || h > 23 || m < 0 || m > 59) throw LineError("time of day out of range: " + quoteForMessage(t));
  // For "123519.25" this is 12 * 3600 + 35 * 60 = 45300 s, plus 19.25 s from the rest, so
  // 45319250000000 ns.
  out = (h * 3600 + m * 60) * kNanosPerSecond + secondsText(t.substr(4));
  return true;
}

// "dd/mm/yyyy hh:mm:ss" (UTC).
Nanos adrenaTime(std::string_view text) {
  text = trimBlanks(text);
  const auto blank = text.find(' ');
  if (blank == std::string_view::npos) throw LineError("invalid date-time: " + quoteForMessage(text));
  const std::string_view date = text.substr(0, blank), clock = trimBlanks(text.substr(blank + 1));
  // When the first separator is missing, npos is handed on as the start so that the second search
  // fails too; npos + 1 would wrap to 0. Testing s2 and c2 below therefore covers all four
  // positions.
  const auto s1 = date.find('/'), s2 = date.find('/', s1 == std::string_view::npos ? s1 : s1 + 1);
  const auto c1 = clock.find(':'), c2 = clock.find(':', c1 == std::string_view::npos ? c1 : c1 + 1);
  if (s2 == std::string_view::npos || c2 == std::string_view::npos)
    throw LineError("invalid date-time: " + quoteForMessage(text));
  return civilTime(requireInt(date.substr(s2 + 1)), requireInt(date.substr(s1 + 1, s2 - s1 - 1)),
                   requireInt(date.substr(0, s1)), requireInt(clock.substr(0, c1)),
                   requireInt(clock.substr(c1 + 1, c2 - c1 - 1)), secondsText(clock.substr(c2 + 1)));
}

// A date-time text of an Adrena line, read as UTC when it has no zone.
Nanos adrenaLineTime(std::string_view text) {
  auto parsed = parseDateTimeText(trimBlanks(text));
  if (!parsed || !parsed->hasDate || parsed->value == kNaT)
    throw LineError("invalid date-time: " + quoteForMessage(text));
  return parsed->value;
}

// Splits degrees and minutes packed as ddmm.mmm: 4743.4055 has minutes 43.4055 and degrees 47,
// which gives 47 + 0.723425 = 47.723425. The sign is applied by the WPA branch from the hemisphere
// letter.
double parseDMM(std::string_view text) {
  const double number = requireDouble(text);
  const double minutes = number - 100.0 * std::floor(number / 100.0);
  return (number - minutes) / 100.0 + minutes / 60.0;
}

// The views point into `text` and are valid only while its buffer lives. `out` is emptied but
// keeps its capacity, so a vector reused for many lines seldom allocates.
void splitInto(std::string_view text, char sep, std::vector<std::string_view>& out) {
  // Fields are short: a plain loop beats a library search per field.
  out.clear();
  const char* start = text.data();
  const char* const end = start + text.size();
  for (const char* p = start; p != end; ++p)
    if (*p == sep) {
      out.emplace_back(start, static_cast<std::size_t>(p - start));
      start = p + 1;
    }
  // The last field is added even when it is empty, so n separators give n + 1 fields: "a,b," has
  // three, and an empty text has one.
  out.emplace_back(start, static_cast<std::size_t>(end - start));
}

// The metric of one transducer group; unknown transducers keep their own name.
std::string_view xdrMetric(std::string_view type, std::string_view unit, std::string_view name) {
  // Type, unit and name must all fit before a name is replaced. The result is either a literal or
  // `name` itself, so it must not outlive the line being decoded.
  if (type == "A" && unit == "D") {
    // Roll is the heel angle under another name on many attitude sensors.
    if (name == "HEEL" || iequals(name, "ROLL")) return "Heel";
    if (name == "RUDDER") return "Rudder";
    if (name == "TRIM") return "Trim";
  }
  if (type == "C" && unit == "C" && name == "AIRTEMP") return "AirTemperature";
  if (type == "P" && unit == "B" && name == "BARO") return "Baro";
  return name;
}

// The exclusive or of all bytes, eight at a time.
unsigned xorOfBytes(std::string_view text) {
  std::uint64_t wide = 0;
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    // memcpy reads the eight bytes without needing an aligned address. Their order in the word
    // does not matter, because exclusive or gives the same result in any order.
    std::memcpy(&word, text.data() + i, 8);
    wide ^= word;
  }
  // Folds the word in halves, 64 to 32 to 16 to 8 bits, so that the low byte ends up as the
  // exclusive or of all eight bytes.
  wide ^= wide >> 32;
  wide ^= wide >> 16;
  wide ^= wide >> 8;
  unsigned x = static_cast<unsigned>(wide & 0xff);
  // Takes in the up to seven bytes that did not fill a word.
  for (; i < text.size(); ++i) x ^= static_cast<unsigned char>(text[i]);
  return x;
}

// A plain decimal ("-12.375", "4743.40550", ".5", "7.") of at most 15
// digits, as the nearest double; nothing for any other text. Both the digits
// and the power of ten are exact doubles then, so one division gives the
// correctly rounded value, the same as std::from_chars, in half the time.
bool plainDecimal(std::string_view text, double& out) {
  // Indexed by the number of fraction digits. The sixteen entries match the limit of 15 digits
  // checked before the division, so raising that limit needs more entries and would lose the
  // exactness.
  static constexpr double kPowers[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  const char* p = text.data();
  const char* const end = p + text.size();
  const bool negative = p != end && *p == '-';
  p += negative;
  // A character below '0' wraps to a large unsigned value, so one comparison covers both ends of
  // the range.
  auto isDigit = [](char c) { return static_cast<unsigned char>(c - '0') < 10; };
  std::uint64_t mantissa = 0;
  const char* const whole = p;
  // Stopping at 16 digits bounds the work yet still lets the count exceed 15, so an overlong
  // number is refused below instead of being read in part.
  for (; p != end && isDigit(*p) && p - whole < 16; ++p) mantissa = mantissa * 10 + static_cast<unsigned>(*p - '0');
  const std::size_t wholeDigits = static_cast<std::size_t>(p - whole);
  std::size_t fractionDigits = 0;
  if (p != end && *p == '.') {
    const char* const fraction = ++p;
    for (; p != end && isDigit(*p) && p - fraction < 16; ++p) mantissa = mantissa * 10 + static_cast<unsigned>(*p - '0');
    fractionDigits = static_cast<std::size_t>(p - fraction);
  }
  // Refuses leftover characters such as an exponent, and texts with no digit at all such as "-" or
  // ".".
  if (p != end || wholeDigits + fractionDigits == 0 || wholeDigits + fractionDigits > 15) return false;
  // For "-12.375" the mantissa is 12375 with three fraction digits: 12375 / 1000 = 12.375, and the
  // sign comes last.
  const double v = static_cast<double>(mantissa) / kPowers[fractionDigits];
  out = negative ? -v : v;
  return true;
}

// A finite number (surrounding blanks and a leading "+" allowed). "inf",
// "nan" and values beyond the double range are no reading: the field is missing.
bool readDouble(std::string_view text, double& out) {
  text = trimBlanks(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  if (plainDecimal(text, out)) return true;
  // Reached by exponents, by more than 15 digits and by text that is no number. from_chars accepts
  // "inf" and "nan", hence the isfinite test. `out` may have been written even when the result is
  // false.
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && p == text.data() + text.size() && std::isfinite(out);
}

// "ddmm.mmm" and a hemisphere letter as signed decimal degrees.
bool readMinutes(std::string_view text, std::string_view hemisphere, double& out) {
  text = trimBlanks(text);
  // The two digits before the dot belong to the minutes and whatever stands before them is
  // degrees, so latitudes and longitudes work alike: "4743.4055" splits into 47 and 43.4055,
  // "12311.12" into 123 and 11.12. A field without a dot is refused.
  const auto dot = text.find('.');
  if (text.empty() || dot == std::string_view::npos || dot < 2) return false;
  // Without this test a sign in the tens place, as in "47-3.5", would be read as negative minutes.
  if (text[dot - 2] == '-' || text[dot - 2] == '+') return false;
  double minutes = 0;
  long long degrees = 0;
  // With exactly two digits before the dot there is no degrees part, and degrees stay 0.
  if (!readDouble(text.substr(dot - 2), minutes) || (dot > 2 && !readInt(text.substr(0, dot - 2), degrees)))
    return false;
  double v = static_cast<double>(degrees) + minutes / 60.0;
  // Only S and W turn the sign; any other letter, or an empty field, leaves the value positive.
  if (hemisphere == "S" || hemisphere == "W") v = -v;
  out = v;
  return true;
}

// Degrees and a hemisphere letter as signed degrees.
bool readDegrees(std::string_view text, std::string_view hemisphere, double& out) {
  if (!readDouble(text, out)) return false;
  if (hemisphere == "S" || hemisphere == "W") out = -out;
  return true;
}

// A speed in knots from a value and its unit letter.
bool readKnots(std::string_view text, std::string_view unit, double& out) {
  double v = 0;
  if (!readDouble(text, v)) return false;
  // An unknown or empty unit gives no reading, so a speed is left out rather than stored in the
  // wrong unit.
  if (unit == "N") out = v;
  else if (unit == "M") out = v * kKnotsPerMetrePerSecond;
  else if (unit == "K") out = v * kKnotsPerKmh;
  else return false;
  return true;
}

// Returns -1 for a character that is no hex digit; the caller must test for it before combining
// two digits.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<double> parseDouble(std::string_view text) {
  double v = 0;
  if (!readDouble(text, v)) return std::nullopt;
  return v;
}

// Wraps readMinutes in an optional: "4743.5" with "S" gives -(47 + 43.5 / 60) = -47.725.
std::optional<double> nmeaMinToDecimal(std::string_view text, std::string_view hemisphere) {
  double v = 0;
  if (!readMinutes(text, hemisphere, v)) return std::nullopt;
  return v;
}

// "3.5" with "W" gives -3.5. Here the text is plain decimal degrees, not degrees and minutes.
std::optional<double> nmeaDegToDecimal(std::string_view text, std::string_view hemisphere) {
  double v = 0;
  if (!readDegrees(text, hemisphere, v)) return std::nullopt;
  return v;
}

// "10" with "M" gives about 19.44 knots, and "10" with "N" stays 10.
std::optional<double> nmeaSpeedToKnots(std::string_view text, std::string_view unit) {
  double v = 0;
  if (!readKnots(text, unit, v)) return std::nullopt;
  return v;
}

// Brings the different spellings of target columns to one form, ignoring case: "BoatSpeed_target"
// and "tgtBoatSpeed" both become "TargetBoatSpeed", and "VMG_targ%" becomes "VMGPercOfTarget".
// Each cut length must equal the length of its suffix. The recursion ends because every call works
// on a shorter name.
std::string normalizeAdrenaFieldName(std::string_view name) {
  if (iendsWith(name, "_target")) return "Target" + normalizeAdrenaFieldName(name.substr(0, name.size() - 7));
  if (iendsWith(name, "_targ")) return "Target" + std::string(name.substr(0, name.size() - 5));
  if (iendsWith(name, "_targ%")) return normalizeAdrenaFieldName(name.substr(0, name.size() - 6)) + "PercOfTarget";
  if (name.size() >= 3 && iequals(name.substr(0, 3), "tgt")) return "Target" + normalizeAdrenaFieldName(name.substr(3));
  return std::string(name);
}

// The table is searched first, so "UP" finds its own row before the rule for U applies. A talker
// such as "U3" is then looked up as "U#", and "PI" is reported as proprietary.
std::string getTalkerModel(std::string_view talker) {
  for (const auto& t : talkerMnemonics)
    if (t.talker == talker) return std::string(t.description);
  if (!talker.empty() && talker.front() == 'P') return "Proprietary Device";
  if (!talker.empty() && talker.front() == 'U') return getTalkerModel("U#");
  return "Unknown Device";
}

// ---------------------------------------------------------------------------

Nmea0183Parser::Nmea0183Parser(ParseContext* context) : NmeaParser(context, "0183") { fields_.reserve(64); }

ordered_json Nmea0183Parser::sourceDefaultObject(std::string_view talker) {
  return ordered_json{{"modelId", getTalkerModel(talker)}};
}

void Nmea0183Parser::parseLine(std::string_view line, std::optional<Nanos> recordedTime) {
  // Only LineError becomes a warning; any other exception goes on to the caller.
  try {
    decodeLine(line, recordedTime);
  } catch (const LineError& e) {
    warn("Warning: error parsing record {}, skipping: {}", quoteForMessage(line), e.what());
  }
}

bool Nmea0183Parser::decodeLine(std::string_view line, std::optional<Nanos> recordedTime) {
  // Counted before any check, so blank, encapsulated and rejected lines are included in the
  // number.
  ++messageCount;
  while (!line.empty() && (line.front() == '\r' || line.front() == '\n')) line.remove_prefix(1);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (!line.empty() && line.front() == '!') {
    ++encapsulatedSentences;
    return false;
  }
  if (line.empty() || line.starts_with("NMEA Data logger")) return false;
  if (line.front() != '$') {
    decodeAdrenaLine(line);
    return false;
  }
  line.remove_prefix(1);
  if (line.size() >= 3 && line[line.size() - 3] == '*') {
    // The two hex digits have to be read before the suffix is removed. The checksum covers only
    // the text between "$" and "*", and both are gone by the time it is computed. A line without
    // "*" in this place is taken unchecked.
    const int hi = hexDigit(line[line.size() - 2]), lo = hexDigit(line[line.size() - 1]);
    line.remove_suffix(3);
    const unsigned actual = xorOfBytes(line);
    if (hi < 0 || lo < 0) throw LineError(fmt::format("Invalid NMEA 0183 checksum ({} != {})", actual, "?"));
    const unsigned expected = static_cast<unsigned>(hi * 16 + lo);
    if (actual != expected) throw LineError(fmt::format("Invalid NMEA 0183 checksum ({} != {})", actual, expected));
  }
  // Two talker letters and three sentence letters make five characters, and a separator must
  // follow. "GPRMC," passes this test but has an empty body and is dropped below without a
  // warning.
  if (line.size() <= 5) throw LineError("NMEA 0183 too short");
  const std::string_view talker = line.substr(0, 2), sentence = line.substr(2, 3);
  const std::string_view body = line.size() > 6 ? line.substr(6) : std::string_view{};
  if (body.empty()) return false;
  // True only if the sentence was decoded and its record committed.
  return decodeMessage(talker, sentence, body, recordedTime);
}

void Nmea0183Parser::decodeAdrenaLine(std::string_view line) {
  // These two kinds of line are known to hold nothing used here, so they are skipped before the
  // final throw can turn them into warnings.
  if ((line.starts_with("Ais") && line.size() >= 3 && line[line.size() - 3] == '*') || line.starts_with("Trace "))
    return;
  std::vector<std::string_view> parts;
  if (line.starts_with("VarXdr,")) {
    splitInto(line.substr(7), ',', parts);
    // A new declaration replaces the earlier one, so NAV sentences are read with the columns
    // declared last before them.
    customFields_.clear();
    for (std::size_t i = 0; i * 8 < parts.size(); ++i) {
      if (i * 8 + 1 >= parts.size()) break;
      // Columns are described in groups of eight parts, with the name second. The value of group i
      // stands at NAV index 46 + 2 * i: the first at 46, the third at 50.
      customFields_.emplace_back(normalizeAdrenaFieldName(parts[i * 8 + 1]), 46 + 2 * i);
    }
    message(fmt::format("Found {} custom Adrena fields", customFields_.size()));
    return;
  }
  if (line.starts_with("Anno,")) {
    splitInto(line.substr(5), ';', parts);
    if (parts.size() < 5) throw LineError("annotation with fewer than five parts");
    ordered_json ev = ordered_json::object();
    ev["eventType"] = "Comment";
    // The event is built completely before raceInfo_ is touched, so a line with a bad time adds
    // nothing.
    ev["time"] = formatIsoMicros(adrenaLineTime(parts[2]));
    ev["comment"] = std::string(parts[4]);
    if (!raceInfo_.contains("events")) raceInfo_["events"] = ordered_json::array();
    raceInfo_["events"].push_back(std::move(ev));
    return;
  }
  if (line.starts_with("Seg,")) {
    splitInto(line.substr(4), ';', parts);
    if (parts.size() < 3) throw LineError("race segment with fewer than three parts");
    // Both times are read before flushRace, so a faulty segment line throws while the pending race
    // is still untouched.
    const Nanos start = adrenaLineTime(parts[1]), end = adrenaLineTime(parts[2]);
    // Closes the previous race with the marks known so far. The new one is only held as pending,
    // because WPA sentences that follow may still bring its marks.
    flushRace();
    ordered_json race = ordered_json::object();
    race["raceType"] = "Race";
    race["time"] = formatIsoMicros(start);
    race["raceDuration"] = nanosToSeconds(end - start);
    race["name"] = std::string(parts[0]);
    pendingRace_ = std::move(race);
    return;
  }
  throw LineError("NMEA 0183 data missing $");
}

bool Nmea0183Parser::decodeMessage(std::string_view talker, std::string_view sentence, std::string_view body,
                                   std::optional<Nanos> recordedTime) {
  // A wrapper holds a time in milliseconds, the inner name and the inner body. "1500,GPHDT,90.0,T"
  // is decoded as talker GP, sentence HDT and body "90.0,T" with a recorded time of 1500000000 ns,
  // which replaces the one passed in. This happens before beginRecord, so the inner call opens the
  // only record.
  if (talker == "PI" && sentence == "STE") {
    const auto c1 = body.find(',');
    const auto c2 = c1 == std::string_view::npos ? c1 : body.find(',', c1 + 1);
    if (c2 == std::string_view::npos) throw LineError("time-stamp wrapper without inner sentence");
    const std::string_view name = body.substr(c1 + 1, c2 - c1 - 1);
    // Five letters are needed for a two-letter talker and a three-letter sentence.
    if (name.size() != 5) throw LineError("invalid inner sentence name " + quoteForMessage(name));
    const auto ms = parseDecimalNanos(body.substr(0, c1), 1'000'000);
    if (!ms) throw LineError("could not convert string to float: " + quoteForMessage(body.substr(0, c1)));
    return decodeMessage(name.substr(0, 2), name.substr(2), body.substr(c2 + 1), *ms);
  }
  // Guards code(), which reads three characters without a check of its own.
  if (sentence.size() != 3) return false;
  // fields_ is reused from line to line and holds views into the line, so its contents are
  // meaningful only during this call.
  splitInto(body, ',', fields_);
  beginRecord(recordedTime);
  bool ok = false;
  try {
    ok = decodeFields(talker, sentence);
  } catch (...) {
    // An opened record must be closed on every path, so values added before the failure are given
    // up before parseLine gets the error.
    abandonRecord();
    throw;
  }
  if (ok)
    commitRecord();
  else
    abandonRecord();
  return ok;
}

bool Nmea0183Parser::decodeFields(std::string_view talker, std::string_view sentence) {
  const auto& f = fields_;
  // Two ways to reach a field, both counted from 0 after the sentence name: `need` throws if the
  // line is too short, which rejects the whole sentence, while `opt` gives an empty text, which
  // costs only that one value.
  auto need = [&](std::size_t i) -> std::string_view {
    if (i >= f.size()) throw LineError(fmt::format("list index out of range (field {})", i));
    return f[i];
  };
  auto opt = [&](std::size_t i) -> std::string_view { return i < f.size() ? f[i] : std::string_view{}; };
  auto add = [&](std::string_view metric, std::optional<double> v) {
    if (v) addRecordValue(talker, sentence, metric, *v);
  };
  // A field that is present but empty or unreadable is simply left out; only a missing field
  // throws.
  auto num = [&](std::size_t i) -> std::optional<double> {
    double v = 0;
    if (!readDouble(need(i), v)) return std::nullopt;
    return v;
  };
  // Position and speed fields with their letter: the letter's field is checked first.
  auto position = [&](std::size_t valueField, std::size_t hemisphereField) -> std::optional<double> {
    const auto hemisphere = need(hemisphereField);
    double v = 0;
    if (!readMinutes(need(valueField), hemisphere, v)) return std::nullopt;
    return v;
  };
  auto speed = [&](std::size_t valueField, std::size_t unitField) -> std::optional<double> {
    const auto unit = need(unitField);
    double v = 0;
    if (!readKnots(need(valueField), unit, v)) return std::nullopt;
    return v;
  };
  // With nonZero set, a value of 0 counts as not given and adds nothing.
  auto angle = [&](std::string_view metric, std::size_t valueField, std::size_t dirField, bool nonZero) {
    double v = 0;
    if (readDegrees(opt(valueField), opt(dirField), v) && (!nonZero || v != 0)) addRecordValue(talker, sentence, metric, v);
  };

  // A sentence without a case returns false from the default branch, so its record is abandoned
  // without a warning.
  switch (code(sentence)) {
    case code("RMC"): {
      // Any status but "A" rejects the sentence, time included.
      if (need(1) != "A") return false;
      // The date is ddmmyy with years counted from 2000: "010524" is 1 May 2024. If it does not
      // have six characters, only the time of day is recorded.
      const auto t = need(0), d = need(8);
      if (t.size() > 4 && d.size() == 6)
        addRecordTime(talker, sentence,
                      civilTime(2000 + requireInt(d.substr(4, 2)), requireInt(d.substr(2, 2)), requireInt(d.substr(0, 2)),
                                requireInt(t.substr(0, 2)), requireInt(t.substr(2, 2)), secondsText(t.substr(4))));
      else if (Nanos tod = 0; readTimeOfDay(t, tod))
        addRecordTimeOfDay(talker, sentence, tod);
      add("Lat", position(2, 3));
      add("Lon", position(4, 5));
      add("SOG", num(6));
      add("COG", num(7));
      angle("MagneticVariation", 9, 10, true);
      if (f.size() > 11 && f[11].size() == 1) {
        // The two lists belong together by position: "A" is at index 0 and gives 1, "N" at index 5
        // gives 0. The results use the same quality scale as the GGA field, since both feed
        // GpsQuality. An unknown letter adds nothing.
        constexpr std::string_view modes = "ADEFMNPRS";
        constexpr double quality[] = {1, 2, 6, 5, 7, 0, 3, 4, 8};
        const auto k = modes.find(f[11][0]);
        if (k != std::string_view::npos) add("GpsQuality", quality[k]);
      }
      return true;
    }
    case code("NAV"): {
      // The time is required here: an unreadable one throws and the whole NAV line is lost.
      addRecordTime(talker, sentence, adrenaTime(need(0)));
      add("Lat", position(2, 3));
      add("Lon", position(4, 5));
      for (const auto& core : adrenaCoreFields)
        if (core.position < f.size()) add(core.metric, parseDouble(f[core.position]));
      // Empty until a VarXdr line has been seen. Columns beyond the end of a short line are
      // skipped, as with the core fields above.
      for (const auto& [metric, position] : customFields_)
        if (position < f.size()) add(metric, parseDouble(f[position]));
      return true;
    }
    case code("WPA"): {
      // An "x" in either of the first two fields rejects the mark. The second `need` also proves
      // that f[1] exists for the direct access below.
      if (need(0).find('x') != std::string_view::npos || need(1).find('x') != std::string_view::npos) return false;
      const double lat = parseDMM(need(0)) * (f[1] == "N" ? 1 : -1);
      const double lon = parseDMM(need(2)) * (need(3) == "E" ? 1 : -1);
      // A repeated key replaces the earlier mark, so the latest position counts. flushRace looks
      // up the keys "L", "C", "1" and "3".
      marks_[std::string(need(4))] = Mark{lat, lon, std::string(need(5))};
      return true;
    }
    case code("XDR"): {
      // Groups of (type, value, unit, name) counted from the end; a leftover at
      // the front is ignored, and the group nearer the front wins for a name given twice.
      const std::size_t first = f.size() % 4;
      for (std::size_t g = first; g + 4 <= f.size(); g += 4) {
        const std::string_view type = f[g], unit = f[g + 2], name = f[g + 3];
        if (name.empty() || name.find('$') != std::string_view::npos) continue;
        bool earlier = false;
        // The check looks only at names, so a name whose first group has an unreadable value is
        // not filled from a later group.
        for (std::size_t h = first; h < g && !earlier; h += 4) earlier = f[h + 3] == name;
        if (earlier) continue;
        add(xdrMetric(type, unit, name), parseDouble(f[g + 1]));
      }
      return true;
    }
    case code("HDG"):
      // The magnetic heading is stored as received; variation and deviation become values of their
      // own and are not applied to it.
      add("Heading_Mag", num(0));
      angle("MagneticVariation", 3, 4, true);
      angle("MagneticDeviation", 1, 2, true);
      return true;
    case code("HDM"):
      add("Heading_Mag", num(0));
      return true;
    case code("VHW"):
      add("Heading", num(0));
      add("BoatSpeed", num(4));
      return true;
    case code("MWV"): {
      // "T" marks true wind and "R" relative wind, which decides the pair of metrics; any other
      // reference is rejected.
      const auto ref = need(1);
      if (ref != "T" && ref != "R") return false;
      add(ref == "T" ? "TWA" : "AWA", num(0));
      add(ref == "T" ? "TWS" : "AWS", speed(2, 3));
      return true;
    }
    case code("HDT"):
      add("Heading", num(0));
      return true;
    case code("MWD"):
      add("TWD", num(0));
      add("TWS", speed(4, 5));
      return true;
    case code("VTG"):
      add("SOG", num(4));
      return true;
    case code("VDR"):
      add("CurrentDirection", num(0));
      add("CurrentSpeed", speed(4, 5));
      return true;
    case code("GGA"):
      if (Nanos tod = 0; readTimeOfDay(need(0), tod)) addRecordTimeOfDay(talker, sentence, tod);
      add("Lat", position(1, 2));
      add("Lon", position(3, 4));
      // The quality may be absent on a short line, but if the field is there it must be an
      // integer; otherwise the throw drops the position as well.
      if (f.size() >= 6) add("GpsQuality", static_cast<double>(requireInt(f[5])));
      return true;
    case code("GLL"):
      // Status "V" marks an invalid fix.
      if (f.size() > 5 && !f[5].empty() && f[5] != "A") return false;
      add("Lat", position(0, 1));
      add("Lon", position(2, 3));
      // Read through `opt`, so a sentence that ends after the position is still accepted.
      if (Nanos tod = 0; readTimeOfDay(opt(4), tod)) addRecordTimeOfDay(talker, sentence, tod);
      return true;
    case code("ZDA"): {
      const auto t = opt(0);
      if (t.size() <= 4) return false;
      // Without a complete date only the time of day is recorded. Past this test fields 1 to 3
      // exist, so they are indexed directly.
      if (opt(1).empty() || opt(2).empty() || opt(3).empty()) {
        Nanos tod = 0;
        readTimeOfDay(t, tod);  // t is long enough
        addRecordTimeOfDay(talker, sentence, tod);
        return true;
      }
      long long year = requireInt(f[3]);
      // Short years are completed: 24 becomes 2024, while 2024 stays as it is.
      if (year < 1900) year += 2000;
      addRecordTime(talker, sentence,
                    civilTime(year, requireInt(f[2]), requireInt(f[1]), requireInt(t.substr(0, 2)),
                              requireInt(t.substr(2, 2)), secondsText(t.substr(4))));
      return true;
    }
    // The result is in metres whichever field is used: 10 feet give 3.048 and 5 fathoms give
    // 9.144. An unreadable field counts as missing and the next unit is tried.
    case code("DBT"): {
      // Depth below transducer: metres, else feet, else fathoms.
      if (auto m = parseDouble(opt(2))) add("Depth", m);
      else if (auto ft = parseDouble(opt(0))) add("Depth", *ft * 0.3048);
      else if (auto fa = parseDouble(opt(4))) add("Depth", *fa * 1.8288);
      return true;
    }
    // Only the first field is used; the transducer offset that may follow is not added.
    case code("DPT"):
      add("Depth", num(0));
      return true;
    case code("RSA"):
      // A status other than "A" leaves the rudder out, but the sentence still counts as decoded.
      if (opt(1) == "A") add("Rudder", num(0));
      return true;
    case code("IMU"):
      if (talker != "PI") return false;
      // Trim and heel change sign on the way in: a received 5 is stored as -5. The heading is
      // taken unchanged.
      if (auto v = num(1)) add("Trim", -*v);
      add("Heading", num(2));
      if (auto v = num(3)) add("Heel", -*v);
      return true;
    case code("HRM"):
    case code("CAD"): {
      if (talker != "PI") return false;
      const auto id = need(0);
      if (id.find('$') != std::string_view::npos) return false;
      // The sensor id becomes part of the metric name, so each sensor has its own column: id "7"
      // in an HRM sentence gives "HeartRate_7".
      add((sentence == "HRM" ? "HeartRate_" : "Cad_") + std::string(id), num(1));
      return true;
    }
    default:
      return false;
  }
}

void Nmea0183Parser::flushRace() {
  // Does nothing without a pending race, so a second call in a row adds no second entry.
  if (!pendingRace_) return;
  ordered_json race = std::move(*pendingRace_);
  // Moving the value out leaves the optional engaged, so it has to be reset explicitly or the next
  // call would add an empty race.
  pendingRace_.reset();
  auto coord = [](const Mark& m) { return ordered_json{{"lat", m.lat}, {"lon", m.lon}}; };
  const auto l = marks_.find("L"), c = marks_.find("C");
  // A course is written only if both ends of the start line are known; marks "1" and "3" join it
  // when present.
  if (l != marks_.end() && c != marks_.end()) {
    ordered_json elements = ordered_json::array();
    elements.push_back({{"type", "StartLine"}, {"coord1", coord(l->second)}, {"coord2", coord(c->second)}});
    for (const char* key : {"1", "3"})
      if (auto m = marks_.find(key); m != marks_.end())
        elements.push_back({{"type", "Mark"}, {"coord1", coord(m->second)}});
    race["course"] = {{"elements", std::move(elements)}};
  }
  if (!raceInfo_.contains("marks")) raceInfo_["marks"] = ordered_json::array();
  // Lists all marks known at this point, whether or not they were enough for a course.
  for (const auto& [key, m] : marks_) raceInfo_["marks"].push_back({{"lat", m.lat}, {"lon", m.lon}, {"name", m.name}});
  if (!raceInfo_.contains("races")) raceInfo_["races"] = ordered_json::array();
  raceInfo_["races"].push_back(std::move(race));
}

}  // namespace wakelore
