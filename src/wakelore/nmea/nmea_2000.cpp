/*
 * Turns NMEA 2000 payloads into named metrics and hands them to the record accumulator of the base
 * parser. Raw frames are first joined into whole messages; a message then goes to the decoder
 * chosen by its PGN, which fills a reused value buffer, and the buffer is written to a new or
 * reopened record once decoding has succeeded. Events, bad-position marks and product details
 * bypass the buffer and go straight to the parser or its context. A payload too short for its
 * decoder raises an error that parseMessage turns into a warning, so the next message is still
 * read.
 */
#include "wakelore/nmea/nmea_2000.h"

#include <cmath>
#include <cstring>
#include <numbers>

#include <fmt/format.h>

#include "wakelore/core/errors.h"
#include "wakelore/core/messages.h"
#include "wakelore/core/metrics.h"
#include "wakelore/input/source_registry.h"
#include "wakelore/nav/geo.h"
#include "wakelore/nmea/pgn.h"

namespace wakelore {

using nlohmann::ordered_json;

namespace {

constexpr double kRadToDeg = 180.0 / std::numbers::pi;

// The numeric decoders test this before doing shift arithmetic: with an empty field the shift for
// the all-bits-set pattern would be 64, which is undefined for a 64-bit number.
bool codecLength(std::size_t n) { return n == 1 || n == 2 || n == 4 || n == 8; }

// The codecs take 1, 2, 4 or 8 bytes: each length is one load.
std::uint64_t littleEndian(Bytes b) {
  const std::uint8_t* d = b.data();
  switch (b.size()) {
    case 1: return d[0];
    case 2: return std::uint64_t{d[0]} | std::uint64_t{d[1]} << 8;
    case 4:
      // Bytes are widened before shifting. As a plain int, a top byte of 0x80 or more shifted by
      // 24 would run into the sign bit.
      return std::uint64_t{d[0]} | std::uint64_t{d[1]} << 8 | std::uint64_t{d[2]} << 16 | std::uint64_t{d[3]} << 24;
    default: {
      std::uint64_t v = 0;
      for (std::size_t i = b.size(); i-- > 0;) v = (v << 8) | d[i];
      return v;
    }
  }
}

// Bytes [first, last] of a payload; a payload too short for them makes the
// message fail instead of being read past its end.
Bytes at(Bytes p, std::size_t first, std::size_t last) {
  if (last >= p.size())
    throw WakeloreError(fmt::format("payload of {} bytes is too short (needs byte {})", p.size(), last));
  // Both ends are included, hence the + 1: at(p, 3, 6) gives four bytes. Testing the last index
  // alone is enough as long as callers keep first <= last.
  return p.subspan(first, last - first + 1);
}

std::uint8_t byteAt(Bytes p, std::size_t i) { return at(p, i, i)[0]; }

}  // namespace

// An unsupported length and a "not available" value both come back as nothing, so a caller cannot
// tell them apart.
std::optional<std::uint64_t> decodeNumericValue(Bytes b) {
  if (!codecLength(b.size())) return std::nullopt;
  // All bits set means "not available".
  const std::uint64_t raw = littleEndian(b);
  // Two bytes shift by 48 and leave 0xFFFF; eight bytes shift by 0 and keep all 64 bits.
  const std::uint64_t allSet = ~std::uint64_t{0} >> (64 - 8 * b.size());
  if (raw == allSet) return std::nullopt;
  return raw;
}

// The "not available" test looks at the whole field before the mask is applied. With mask 0x03,
// 0xFF gives nothing, while 0xF3 gives 3.
std::optional<std::uint64_t> decodeNumericValueMask(Bytes b, std::uint64_t mask) {
  auto v = decodeNumericValue(b);
  if (!v) return std::nullopt;
  return *v & mask;
}

std::optional<std::int64_t> decodeSignedInt(Bytes b) {
  if (!codecLength(b.size())) return std::nullopt;
  // The largest positive value (0x7F, 0xFF...) means "not available".
  const std::uint64_t raw = littleEndian(b);
  const unsigned bits = static_cast<unsigned>(b.size()) * 8;
  // One bit fewer than the unsigned pattern: two bytes shift by 49 and leave 0x7FFF.
  if (raw == ~std::uint64_t{0} >> (65 - bits)) return std::nullopt;
  // Eight bytes already fill the result type. The subtraction below could overflow for them, so
  // they leave here.
  if (bits == 64) return static_cast<std::int64_t>(raw);
  const std::uint64_t sign = std::uint64_t{1} << (bits - 1);
  // Flipping the sign bit and subtracting its weight extends the sign for shorter fields: 0xFFFE
  // becomes 0x7FFE, and 32766 - 32768 is -2.
  return static_cast<std::int64_t>(raw ^ sign) - static_cast<std::int64_t>(sign);
}

std::optional<double> decodeValue(Bytes b, double scale, double unitFactor) {
  auto v = decodeSignedInt(b);
  if (!v) return std::nullopt;
  return static_cast<double>(*v) * scale * unitFactor;
}

std::optional<double> decodeValueUnsigned(Bytes b, double scale, double unitFactor) {
  auto v = decodeNumericValue(b);
  if (!v) return std::nullopt;
  return static_cast<double>(*v) * scale * unitFactor;
}

// The field width selects the resolution: a four-byte 475000000 is 47.5 degrees, while eight-byte
// fields count in steps of 1e-16. The range is not checked here, because the position decoders do
// that and report the source.
std::optional<double> decodeLatLon(Bytes b) {
  if (b.size() != 4 && b.size() != 8) return std::nullopt;
  auto v = decodeSignedInt(b);
  if (!v) return std::nullopt;
  return static_cast<double>(*v) * (b.size() == 4 ? 1e-7 : 1e-16);
}

std::optional<Nanos> decodeDateTime(Bytes date, Bytes time) {
  auto days = decodeNumericValue(date);
  auto ticks = decodeNumericValue(time);
  if (!days || !ticks) return std::nullopt;
  // Days since 1970-01-01 plus ticks of 100'000 ns (0.1 ms) since midnight: day 1 with 10000 ticks
  // is 86401 seconds after the epoch.
  return static_cast<Nanos>(*days) * 86400 * kNanosPerSecond + static_cast<Nanos>(*ticks) * 100'000;
}

// Raw speeds count hundredths of a metre per second: 500 is 5 m/s, about 9.72 knots. The signed
// and unsigned forms differ in their "not available" pattern as well as in range, so the choice
// must match the field.
std::optional<double> decodeKnots(Bytes b) { return decodeValue(b, 0.01, kMetresPerSecondToKnots); }
std::optional<double> decodeKnotsUnsigned(Bytes b) { return decodeValueUnsigned(b, 0.01, kMetresPerSecondToKnots); }
// Raw angles count steps of 0.0001 radian: 15708 is 1.5708 rad, about 90 degrees.
std::optional<double> decodeAngleDegrees(Bytes b) { return decodeValue(b, 0.0001, kRadToDeg); }
std::optional<double> decodeAngleDegreesUnsigned(Bytes b) { return decodeValueUnsigned(b, 0.0001, kRadToDeg); }

// Cleans fixed-width text fields. Bytes from 0x80 up are dropped first, so 0xFF padding vanishes
// before the ends are trimmed; runs of blanks inside the text then shrink to one space.
std::string decodeStripString(Bytes b) {
  std::string ascii;
  for (auto c : b)
    if (c < 0x80) ascii += static_cast<char>(c);
  auto strip = [](char c) { return c == ' ' || c == '\t' || c == '\0'; };
  std::size_t s = 0, e = ascii.size();
  while (s < e && strip(ascii[s])) ++s;
  while (e > s && strip(ascii[e - 1])) --e;
  std::string out;
  bool space = false;
  for (std::size_t i = s; i < e; ++i) {
    const char c = ascii[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      space = true;
      continue;
    }
    // The space is written when the next visible character arrives, so a run of blanks yields one
    // space and a trailing run yields none.
    if (space) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

// Both limits are included, and a missing time counts as invalid. The decoders use this to keep
// the dates of unset clocks out of the records.
bool isValidTimestamp(std::optional<Nanos> t) {
  constexpr Nanos from = Nanos{631152000} * kNanosPerSecond;   // 1990-01-01
  constexpr Nanos to = Nanos{2208988800} * kNanosPerSecond;    // 2040-01-01
  return t && *t >= from && *t <= to;
}

// The position in this list is the instance byte that bgLoad reads, so reordering entries would
// move loads to other columns. Instance 0 is Forestay and 7 is CodeZero; 8 falls outside and
// becomes Load_8.
const std::vector<std::string_view> h5000_load_types = {"Forestay",      "Backstay",             "BoomVang",
                                                         "ForestayInner", "ForestayInnerHalyard", "JibHalyard",
                                                         "Outhaul",       "CodeZero"};

// ---------------------------------------------------------------------------
// Nmea2000Parser

Nmea2000Parser::Nmea2000Parser(ParseContext* context) : NmeaParser(context, "2000") {}

void Nmea2000Parser::warnFailed(std::uint32_t pgn, int source, std::string_view what) {
  warn("Warning: error parsing NMEA 2000 message, skipping (PGN {}, Source {}): {}", pgn, source, what);
}

// Storing comes after decoding has finished, so a message that fails halfway leaves none of its
// values in a record. The scratch buffer is shared between calls and is valid until the next
// decode clears it.
void Nmea2000Parser::parseMessage(std::uint32_t pgn, int source, Bytes payload, std::optional<Nanos> recordedTime) {
  N2kValues& v = scratch_;
  try {
    decodeMessageInto(source, pgn, payload, recordedTime, v);
  } catch (const OutOfMemoryError&) {
    // Lack of memory is not a fault of one message, so it goes on to the caller. This handler has
    // to stay ahead of the general one, since the first matching handler wins.
    throw;
  } catch (const std::exception& e) {
    warnFailed(pgn, source, e.what());
    return;
  }
  storeValues(source, pgn, v, recordedTime);
}

void Nmea2000Parser::storeValues(int source, std::uint32_t pgn, const N2kValues& v, std::optional<Nanos> recordedTime) {
  // Messages that yield no values, such as events, product details or PGNs without a decoder, open
  // no record.
  if (v.empty()) return;
  const Nanos last = lastRecordedTime();
  const Nanos window = static_cast<Nanos>(maximumResolutionSec * 1e9);
  // Joins the message to the last record when it is later by less than the window. With a
  // resolution of 0.1 s, 40 ms later merges and 100 ms later starts a new record, as does an equal
  // or earlier time. Reopening stands last so that it is tried once the other conditions hold.
  const bool merge = recordedTime && last != kNaT && *recordedTime - last > 0 && *recordedTime - last < window &&
                     reopenLastRecord();
  if (!merge) beginRecord(recordedTime);
  const std::uint32_t type = typeFor(source, pgn);
  for (Nanos t : v.times) addRecordTime(type, t);
  for (const auto& [metric, value] : v.values) addRecordValue(type, metric, value);
  commitRecord();
}

namespace {

using Decoder = void (*)(Nmea2000Parser&, int, std::uint32_t, Bytes, N2kValues&, std::optional<Nanos>);

void gnssPosition(Nmea2000Parser& parser, int source, std::uint32_t pgn, Bytes p, N2kValues& v, std::optional<Nanos>) {
  const auto time = decodeDateTime(at(p, 1, 2), at(p, 3, 6));
  const auto lat = decodeLatLon(at(p, 7, 14));
  const auto lon = decodeLatLon(at(p, 15, 22));
  // Packed fields fill a byte from its low bits: the type comes first.
  const std::uint8_t packed = byteAt(p, 31);
  // For example, 0x12 splits into type 2 and method 1.
  const int gnssType = packed & 0x0F, method = packed >> 4;
  // A type above 8 or a method outside 1 to 5 discards the whole message, including its time.
  if (gnssType > 8 || method < 1 || method > 5) return;
  // The time is kept even if the coordinates turn out to be missing.
  if (isValidTimestamp(time)) v.times.push_back(*time);
  if (!lat || !lon) return;
  v.add("Lat", lat);
  v.add("Lon", lon);
  const std::string src = std::to_string(source), type = std::to_string(pgn);
  // The values are already in the buffer at this point: an out-of-range position is stored and its
  // source and type are marked bad. Latitude is tested first, so one message gives at most one
  // mark.
  if (*lat < -90 || *lat > 90)
    parser.markBadMessage(src, type,
                          fmt::format("Lat={} is outside -90..90 (gnssType={}, method={})", *lat, gnssType, method));
  else if (*lon < -180 || *lon > 180)
    parser.markBadMessage(src, type,
                          fmt::format("Lon={} is outside -180..180 (gnssType={}, method={})", *lon, gnssType, method));
}

// The coordinates are taken as a pair or not at all, here from four-byte fields and without a
// time.
void positionRapid(Nmea2000Parser& parser, int source, std::uint32_t pgn, Bytes p, N2kValues& v, std::optional<Nanos>) {
  const auto lat = decodeLatLon(at(p, 0, 3)), lon = decodeLatLon(at(p, 4, 7));
  if (!lat || !lon) return;
  v.add("Lat", lat);
  v.add("Lon", lon);
  if (*lat < -90 || *lat > 90 || *lon < -180 || *lon > 180)
    parser.markBadMessage(std::to_string(source), std::to_string(pgn));
}

void speed(Nmea2000Parser&, int, std::uint32_t, Bytes p, N2kValues& v, std::optional<Nanos>) {
  v.add("BoatSpeed", decodeKnotsUnsigned(at(p, 1, 2)));
}

void wind(Nmea2000Parser&, int, std::uint32_t, Bytes p, N2kValues& v, std::optional<Nanos>) {
  const auto speed = decodeKnotsUnsigned(at(p, 1, 2));
  const auto angle = decodeAngleDegreesUnsigned(at(p, 3, 4));
  // The low three bits decide which metrics the pair belongs to: 0xFA & 7 is 2, giving AWS and
  // AWA. Other references store nothing, since the angle could not be assigned.
  switch (byteAt(p, 5) & 7) {
    case 0: v.add("TWS", speed), v.add("TWD", angle); break;
    case 2: v.add("AWS", speed), v.add("AWA", angle); break;
    case 3: v.add("TWS", speed), v.add("TWA", angle); break;
    default: break;
  }
}

void heading(Nmea2000Parser&, int, std::uint32_t, Bytes p, N2kValues& v, std::optional<Nanos>) {
  const auto hdg = decodeAngleDegreesUnsigned(at(p, 1, 2));
  const auto deviation = decodeAngleDegrees(at(p, 3, 4));
  const auto variation = decodeAngleDegrees(at(p, 5, 6));
  const int reference = byteAt(p, 7) & 3;
  if (reference == 0) v.add("Heading", hdg);
  // A missing deviation counts as zero: a sensor reading of 90 with a deviation of -2 is stored as
  // 88.
  if (reference == 1 && hdg) v.add("Heading_Mag", *hdg + deviation.value_or(0.0));
  // Zero is treated like a missing value for both variation and deviation, so it does not appear
  // in the record.
  if (variation && *variation != 0) v.add("MagneticVariation", variation);
  if (deviation && *deviation != 0) v.add("MagneticDeviation", deviation);
}

void cogSog(Nmea2000Parser&, int, std::uint32_t, Bytes p, N2kValues& v, std::optional<Nanos>) {
  const int reference = byteAt(p, 1) & 3;
  const auto cog = decodeAngleDegreesUnsigned(at(p, 2, 3));
  // 0 true, 1 magnetic; 2 is an error and 3 not given (taken as true).
  if (reference == 0 || reference == 3) v.add("COG", cog);
  else if (reference == 1) v.add("COG_Mag", cog);
  // The speed does not depend on the reference, so it is stored even when the course is rejected.
  v.add("SOG", decodeKnotsUnsigned(at(p, 4, 5)));
}

void timeAndDate(Nmea2000Parser&, int, std::uint32_t, Bytes p, N2kValues& v, std::optional<Nanos>) {
  const auto t = decodeDateTime(at(p, 0, 1), at(p, 2, 5));
  if (isValidTimestamp(t)) v.times.push_back(*t);
}

void systemTime(Nmea2000Parser&, int, std::uint32_t, Bytes p, N2kValues& v, std::optional<Nanos>) {
  const auto t = decodeDateTime(at(p, 2, 3), at(p, 4, 7));
  // A time outside the valid range leaves the buffer empty, and then no record is written.
  if (isValidTimestamp(t)) v.times.push_back(*t);
}

void rudder(Nmea2000Parser&, int, std::uint32_t, Bytes p, N2kValues& v, std::optional<Nanos>) {
  v.add("Rudder", decodeAngleDegrees(at(p, 4, 5)));
}

void attitude(Nmea2000Parser&, int, std::uint32_t, Bytes p, N2kValues& v, std::optional<Nanos>) {
  v.add("Yaw", decodeAngleDegrees(at(p, 1, 2)));
  v.add("Trim", decodeAngleDegrees(at(p, 3, 4)));
  v.add("Heel", decodeAngleDegrees(at(p, 5, 6)));
}

void magneticVariation(Nmea2000Parser&, int, std::uint32_t, Bytes p, N2kValues& v, std::optional<Nanos>) {
  const std::uint8_t source = byteAt(p, 1);
  const auto variation = decodeValue(at(p, 4, 5), 0.0001);
  // A source byte of 0xFF drops the variation. Unlike in heading, a variation of zero is stored.
  if (source != 0xFF && variation) v.add("MagneticVariation", *variation * kRadToDeg);
}

// Suffixes of the temperature kinds; every kind has its own column.
std::string temperatureSuffix(std::uint8_t kind) {
  switch (kind) {
    case 0: return "_Sea";
    case 1: return "_Outside";
    case 2: return "_Inside";
    // Kind 0xFF uses the plain column name, while an unlisted kind such as 5 gives
    // "Temperature_Source5".
    case 0xFF: return "";
    default: return fmt::format("_Source{}", kind);
  }
}

// The names of every byte value, made once: decoded values refer to them.
template <class Name>
std::array<std::string, 256> namesByByte(Name name) {
  std::array<std::string, 256> names;
  // The counter is wider than a byte on purpose: a std::uint8_t would wrap from 255 to 0 and the
  // loop would not end.
  for (unsigned i = 0; i < names.size(); ++i) names[i] = name(static_cast<std::uint8_t>(i));
  return names;
}

void temperature(Nmea2000Parser&, int, std::uint32_t, Bytes p, N2kValues& v, std::optional<Nanos>) {
  static const auto names = namesByByte([](std::uint8_t kind) { return "Temperature" + temperatureSuffix(kind); });
  // Built from the first table, so it must stay below it.
  static const auto setNames = namesByByte([](std::uint8_t kind) { return names[kind] + "_Set"; });
  const std::uint8_t kind = byteAt(p, 2);
  // Raw values are hundredths of a kelvin: 29315 is 293.15 K, or 20 degrees Celsius.
  if (auto t = decodeValueUnsigned(at(p, 3, 4), 0.01)) v.add(names[kind], *t - 273.15);
  if (auto t = decodeValueUnsigned(at(p, 5, 6), 0.01)) v.add(setNames[kind], *t - 273.15);
}

void rateOfTurn(Nmea2000Parser&, int, std::uint32_t, Bytes p, N2kValues& v, std::optional<Nanos>) {
  v.add("ROT", decodeValue(at(p, 1, 4), 3.125e-08, kRadToDeg));
}

// Events go directly to the parser with the recorded time. The value buffer stays empty, so no
// record is touched, and unlisted codes are passed over silently.
void bgEvent(Nmea2000Parser& parser, int, std::uint32_t, Bytes p, N2kValues&, std::optional<Nanos> recorded) {
  switch (byteAt(p, 6)) {
    case 112: parser.add_event(recorded, {{"eventType", "PingPort"}}); break;
    case 113: parser.add_event(recorded, {{"eventType", "PingStbd"}}); break;
    case 61: parser.add_event(recorded, {{"eventType", "CountdownSync"}, {"seconds", 300}}); break;
    default: break;
  }
}

void bgLoad(Nmea2000Parser&, int, std::uint32_t, Bytes p, N2kValues& v, std::optional<Nanos>) {
  // Unknown instances keep their own column rather than overwrite the forestay.
  static const auto names = namesByByte([](std::uint8_t instance) {
    return instance < h5000_load_types.size() ? std::string(h5000_load_types[instance])
                                              : fmt::format("Load_{}", instance);
  });
  v.add(names[byteAt(p, 2)], decodeValueUnsigned(at(p, 4, 5), 0.001));
}

void depth(Nmea2000Parser&, int, std::uint32_t, Bytes p, N2kValues& v, std::optional<Nanos>) {
  v.add("Depth", decodeValueUnsigned(at(p, 1, 4), 0.01));
  // The offset is signed and in thousandths, unlike the unsigned depth in hundredths: a raw depth
  // of 1234 is 12.34, a raw offset of -500 is -0.5.
  v.add("DepthOffset", decodeValue(at(p, 5, 6), 0.001));
}

void navigationData(Nmea2000Parser&, int, std::uint32_t, Bytes p, N2kValues& v, std::optional<Nanos>) {
  v.add("DTW", decodeValueUnsigned(at(p, 1, 4), 0.01));
  const int reference = byteAt(p, 5) & 3;
  const auto bearing = decodeAngleDegreesUnsigned(at(p, 14, 15));
  // A bearing with any reference other than 0 is left out, because this column has no magnetic
  // counterpart here.
  if (reference == 0 && bearing) v.add("BRG", geo::normalizeAbsoluteAngle(*bearing));
  const auto lat = decodeLatLon(at(p, 24, 27)), lon = decodeLatLon(at(p, 28, 31));
  if (lat && lon) v.add("MkLat", lat), v.add("MkLon", lon);
  // This is the furthest field read: a payload of fewer than 34 bytes fails here, and the values
  // gathered above are lost with it.
  v.add("VMC", decodeValue(at(p, 32, 33), 0.01, kMetresPerSecondToKnots));
}

// A null result means the PGN is ignored without a warning. A new decoder takes effect once it is
// listed here.
Decoder decoderFor(std::uint32_t pgn) {
  switch (pgn) {
    case 129029: return gnssPosition;
    case 129025: return positionRapid;
    case 128259: return speed;
    case 130306: return wind;
    case 127250: return heading;
    case 129026: return cogSog;
    case 129033: return timeAndDate;
    case 126992: return systemTime;
    case 127245: return rudder;
    case 127257: return attitude;
    case 127258: return magneticVariation;
    case 130312: return temperature;
    case 127251: return rateOfTurn;
    case 130850: return bgEvent;
    case 65293: return bgLoad;
    case 128267: return depth;
    case 129284: return navigationData;
    default: return nullptr;
  }
}

}  // namespace

// Returns the values without storing them and lets decoding errors reach the caller. Events, bad
// marks and product details still take effect.
N2kValues Nmea2000Parser::decodeMessage(int source, std::uint32_t pgn, Bytes payload, std::optional<Nanos> recordedTime) {
  N2kValues v;
  decodeMessageInto(source, pgn, payload, recordedTime, v);
  return v;
}

void Nmea2000Parser::decodeMessageInto(int source, std::uint32_t pgn, Bytes payload, std::optional<Nanos> recordedTime,
                                       N2kValues& v) {
  // Counted before decoding, so ignored and failing messages are included.
  ++messageCount;
  v.clear();
  // Handled apart from the decoder table because it fills the source registry and not the value
  // buffer.
  if (pgn == 126996) {
    decodeProductInformation(source, payload);
  } else if (Decoder d = decoderFor(pgn)) {
    d(*this, source, pgn, payload, v, recordedTime);
  }
}

std::uint32_t Nmea2000Parser::typeFor(int source, std::uint32_t pgn) {
  // PGN in the upper half and source in the lower half make the key unique. The cast to 32 bits
  // keeps a negative source from spreading its sign into the PGN half.
  const std::uint64_t key = (std::uint64_t{pgn} << 32) | static_cast<std::uint32_t>(source);
  TypeSlot& slot = typeSlots_[(pgn * 31u + static_cast<std::uint32_t>(source)) % typeSlots_.size()];
  // Slots are shared by hash, so the full key must match. Handles are stored plus one, which
  // leaves 0 to mean an empty slot even though 0 may be a real handle.
  if (slot.handle != 0 && slot.key == key) return slot.handle - 1;
  // The map keeps handles that were pushed out of their slot, so the strings for a source and PGN
  // are built once.
  auto [it, added] = typeHandles_.try_emplace(key);
  if (added) it->second = typeHandle(std::to_string(source), std::to_string(pgn));
  slot = {key, it->second + 1};
  return it->second;
}

// The text fields are 32 bytes each and end at byte 131, so 132 bytes are needed. Without a
// context there is nowhere to put the result, and the payload is not examined.
void Nmea2000Parser::decodeProductInformation(int source, Bytes p) {
  if (!context()) return;
  const auto code = decodeNumericValue(at(p, 2, 3));
  ordered_json product = {{"productCode", code ? ordered_json(*code) : ordered_json(nullptr)},
                          {"modelId", decodeStripString(at(p, 4, 35))},
                          {"softwareVersionCode", decodeStripString(at(p, 36, 67))},
                          {"modelVersion", decodeStripString(at(p, 68, 99))},
                          {"modelSerialCode", decodeStripString(at(p, 100, 131))}};
  // Merged into what the registry already holds: the metrics this source
  // delivered in earlier messages and files stay listed.
  const std::string src = std::to_string(source);
  nmea::ensureSource(*context(), src, sourceDefaultObject(src));
  auto& entry = context()->nmeaSources[src];
  for (auto it = product.begin(); it != product.end(); ++it) entry[it.key()] = it.value();
}

// ---------------------------------------------------------------------------
// Nmea2000ParserRaw

void Nmea2000ParserRaw::parseMessageRaw(std::uint32_t pgn, int source, Bytes frame, std::optional<Nanos> recordedTime) {
  const std::size_t length = pgnByteLength(pgn);
  // Messages of up to eight bytes fit in one frame and carry no counter byte, so the frame is the
  // payload.
  if (length <= 8) return parseMessage(pgn, source, frame, recordedTime);
  if (frame.empty()) return;
  // Messages from different sources, or with different PGNs, may arrive interleaved; each pair is
  // assembled separately.
  const auto key = std::pair{pgn, source};
  const std::uint8_t counter = frame[0];
  // The top three bits number the message and the low five the frame within it: 0x42 is sequence
  // 2, frame 2.
  const std::uint8_t sequence = counter >> 5, frameNo = counter & 0x1F;
  auto it = pending_.find(key);
  if (frameNo == 0) {
    if (it != pending_.end()) ++incompleteMessages;  // the earlier message lost its last frames
    if (frame.size() < 2) {
      // The new first frame has no length byte and cannot start a message, but it still ends the
      // earlier one.
      if (it != pending_.end()) pending_.erase(it);
      return;
    }
    // The first frame holds the counter, the total length and then up to six data bytes; frame 1
    // is expected next.
    Pending p{sequence, 1, frame[1], {}};
    p.data.assign(frame.begin() + 2, frame.end());
    it = pending_.insert_or_assign(key, std::move(p)).first;
  } else {
    if (it == pending_.end()) return;  // a continuation whose first frame was lost
    // A gap, a repeated frame or another sequence number discards the message. Its remaining
    // frames then find no entry and are ignored until a new first frame comes.
    if (it->second.sequence != sequence || it->second.nextFrame != frameNo) {
      ++incompleteMessages;
      pending_.erase(it);
      return;
    }
    ++it->second.nextFrame;
    // Later frames carry data right after the counter, up to seven bytes each: a length of 20 is
    // complete after 6 + 7 + 7.
    it->second.data.insert(it->second.data.end(), frame.begin() + 1, frame.end());
  }
  Pending& p = it->second;
  if (p.data.size() < p.length) return;
  // Cuts off the padding of the last frame: 43 bytes need seven frames, which bring 48.
  p.data.resize(p.length);
  // The data is moved out first because p refers to the map entry, which the erase destroys.
  // Erasing before parsing also leaves the key free for the next message.
  const std::vector<std::uint8_t> message = std::move(p.data);
  pending_.erase(it);
  parseMessage(pgn, source, message, recordedTime);
}

}  // namespace wakelore
