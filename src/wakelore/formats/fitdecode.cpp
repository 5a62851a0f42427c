/*
 * Decodes FIT bytes into messages and passes each to a sink. Decoder::run goes through the chained
 * files, checking the header, walking the data and then comparing the CRC. Definition messages
 * fill one of sixteen slots, and a data message names the slot that tells its layout, so messages
 * can only be read in file order. Each data message refills one shared Message: plain fields
 * first, then developer fields, then values unpacked from components, then a time taken from a
 * compressed header. Definitions, developer names, running totals and the last time stamp carry
 * over between messages but are cleared for each new file.
 */
#include "wakelore/formats/fitdecode.h"

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "wakelore/core/messages.h"
#include "wakelore/core/numfmt.h"
#include "wakelore/core/time.h"
#include "wakelore/formats/fitprofile.h"

namespace wakelore::fit {

namespace {

// ---- base types -------------------------------------------------------------

struct BaseType {
  std::uint8_t size;
  bool isSigned;
  bool isFloat;
  bool isString;
  // Compared with the raw unsigned bits before any sign or float conversion, hence 0x7FFF for
  // sint16. The z types use 0, so a zero there reads as Missing.
  std::uint64_t invalid;
};

constexpr BaseType kByteType{1, false, false, false, 0xFF};

// By the low five bits of the base type byte.
constexpr BaseType kBaseTypes[] = {
    {1, false, false, false, 0xFF},                   // enum
    {1, true, false, false, 0x7F},                    // sint8
    {1, false, false, false, 0xFF},                   // uint8
    {2, true, false, false, 0x7FFF},                  // sint16
    {2, false, false, false, 0xFFFF},                 // uint16
    {4, true, false, false, 0x7FFFFFFF},              // sint32
    {4, false, false, false, 0xFFFFFFFF},             // uint32
    {1, false, false, true, 0},                       // string
    {4, false, true, false, 0xFFFFFFFF},              // float32
    {8, false, true, false, ~std::uint64_t{0}},       // float64
    {1, false, false, false, 0},                      // uint8z
    {2, false, false, false, 0},                      // uint16z
    {4, false, false, false, 0},                      // uint32z
    kByteType,                                        // byte: invalid only when every byte is
    {8, true, false, false, 0x7FFFFFFFFFFFFFFF},      // sint64
    {8, false, false, false, ~std::uint64_t{0}},      // uint64
    {8, false, false, false, 0},                      // uint64z
};
// Must stay the position of the byte entry in kBaseTypes.
constexpr std::uint8_t kByteBaseIndex = 13;

// `x` without its fraction when 0 <= x < limit, else nothing: a field read
// with another base type than the profile's may hold any value at all.
std::optional<std::uint64_t> truncatedBelow(double x, double limit) {
  // Written as a negated range so that NaN fails too. Converting an out-of-range double to an
  // integer is undefined, so the test has to come first. With limit 256, 12.9 gives 12 and 300
  // gives nothing.
  if (!(x >= 0 && x < limit)) return std::nullopt;
  return std::uint64_t(x);
}

// The base type of a field of `size` bytes; sizes that are no multiple of the
// element size are read as bytes.
const BaseType& baseTypeOf(std::uint8_t code, std::uint8_t size) {
  // The upper three bits are ignored: 0x84 gives index 4, uint16.
  std::uint8_t index = code & 0x1F;
  if (index >= std::size(kBaseTypes)) return kByteType;
  const BaseType& t = kBaseTypes[index];
  // A uint16 field of 3 bytes is thus read as three single bytes and comes out as an array. Size 0
  // passes this test and later yields no elements, so the field stays Missing.
  if (size % t.size != 0) return kByteType;
  return t;
}

// The bytes 12 34 (hex) give 0x1234 in big-endian order and 0x3412 otherwise. `n` must not exceed
// 8, or the first bytes shift out.
std::uint64_t readUnsigned(const unsigned char* p, std::size_t n, bool bigEndian) {
  std::uint64_t v = 0;
  if (bigEndian)
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  else
    for (std::size_t i = n; i-- > 0;) v = (v << 8) | p[i];
  return v;
}

double elementValue(std::uint64_t raw, const BaseType& t) {
  if (t.isFloat) return t.size == 4 ? double(std::bit_cast<float>(std::uint32_t(raw))) : std::bit_cast<double>(raw);
  if (t.isSigned) {
    // Moves the element's sign bit to the top so that the arithmetic shift back copies it down.
    // For sint16, 0xFFFE is shifted by 48 both ways and becomes -2.
    const unsigned shift = 64 - 8 * t.size;
    return double(std::int64_t(raw << shift) >> shift);
  }
  return double(raw);
}

// ---- definitions ------------------------------------------------------------

struct FieldDef {
  std::uint8_t num = 0;
  std::uint8_t size = 0;
  std::uint8_t baseType = 0;
  // Null for a field the profile does not list; it is then read with scale 1 and offset 0.
  const FieldProfile* profile = nullptr;
  std::string name;  // the profile's, or "unknown_<n>"
};

struct DevFieldDef {
  std::uint8_t num = 0;
  std::uint8_t size = 0;
  // A developer field carries this index where a plain one has its base type; the type comes from
  // the matching DevDescription.
  std::uint8_t devIndex = 0;
};

struct Definition {
  // False until a definition message fills the slot; a data message that uses such a slot ends the
  // decoding.
  bool defined = false;
  bool bigEndian = false;
  std::uint16_t globalNum = 0;
  const MessageProfile* profile = nullptr;
  std::string name;
  std::vector<FieldDef> fields;
  std::vector<DevFieldDef> devFields;
  // The sum of all field sizes, developer fields included. A data message does not state its own
  // length, so this alone tells where the next message starts.
  std::size_t dataSize = 0;
  bool hasTimestamp = false;
};

struct DevDescription {
  std::string name;
  std::string units;
  // This default and the two below are what learnDeveloperField leaves in place when a description
  // does not give its own.
  std::uint8_t baseType = kByteBaseIndex;
  double scale = 1;
  double offset = 0;
};

// What one field's bytes hold: the scaled value and the raw bits for components.
struct RawField {
  bool valid = false;
  std::uint64_t bits = 0;  // elements packed from the first, low bits first
  unsigned bitCount = 0;
};

// A message is handed on with these: its fields by number for the look-ups
// component expansion needs.
struct PendingComponent {
  const FieldProfile* target;
  // Already divided by the component's scale and less its offset, so it is not scaled again when
  // it joins the message.
  double value;
};

constexpr std::size_t kHeaderMin = 12;
constexpr int kMaxComponentDepth = 2;

}  // namespace

// ---- Message ----------------------------------------------------------------

const FieldValue* Message::find(std::string_view fieldName) const {
  // Returns the first match even when its kind is Missing, so callers check the kind. The pointer
  // holds only while `fields` is not extended.
  for (const auto& f : fields)
    if (f.name == fieldName) return &f;
  return nullptr;
}

std::string Message::describe() const {
  std::string out = fmt::format("{} ({}) {{", name, globalNum);
  bool first = true;
  for (const auto& f : fields) {
    if (f.kind == ValueKind::Missing) continue;
    // The flag, not the position, decides on the separator, because missing fields are skipped.
    out += first ? "" : ", ";
    first = false;
    out += f.name;
    out += '=';
    switch (f.kind) {
      case ValueKind::Instant: out += formatIsoMicros(f.instant); break;
      case ValueKind::Text: out += excerpt(f.text); break;
      case ValueKind::Array: out += "[" + formatShortest(f.number) + ", ...]"; break;
      default: out += formatShortest(f.number); break;
    }
  }
  return out + "}";
}

// ---- CRC --------------------------------------------------------------------

std::uint16_t crc16(std::string_view bytes, std::uint16_t crc) {
  static constexpr std::uint16_t kTable[16] = {0x0000, 0xCC01, 0xD801, 0x1400, 0xF001, 0x3C00, 0x2800, 0xE401,
                                               0xA001, 0x6C00, 0x7800, 0xB401, 0x5000, 0x9C01, 0x8801, 0x4400};
  for (unsigned char b : bytes) {
    // Each byte is fed in as two halves, low four bits first. The whole state is in `crc`, so
    // passing one result into the next call gives the same value as a single call over the joined
    // bytes.
    std::uint16_t tmp = kTable[crc & 0xF];
    crc = ((crc >> 4) & 0x0FFF) ^ tmp ^ kTable[b & 0xF];
    tmp = kTable[crc & 0xF];
    crc = ((crc >> 4) & 0x0FFF) ^ tmp ^ kTable[(b >> 4) & 0xF];
  }
  return crc;
}

// ---- decoder ----------------------------------------------------------------

namespace {

class Decoder {
 public:
  Decoder(std::string_view bytes, const MessageSink& sink) : bytes_(bytes), sink_(sink) {}

  DecodeReport run();

 private:
  std::optional<std::size_t> checkHeader(std::size_t start);
  bool decodeRecords(std::size_t begin, std::size_t end);
  std::optional<std::size_t> readDefinition(std::size_t pos, std::size_t end, std::uint8_t header);
  void readFieldDefinitions(Definition& def, const unsigned char* p, std::size_t count);
  void readDataMessage(const Definition& def, const unsigned char* p, std::optional<std::uint32_t> compressedTime);
  RawField readField(const FieldDef& f, const unsigned char* p, bool bigEndian, FieldValue& out);
  void readDevField(const DevFieldDef& d, const unsigned char* p, bool bigEndian);
  void expandComponents(const Definition& def, const FieldProfile& source, std::uint64_t bits, unsigned bitCount,
                        int depth);
  void addPendingComponents();
  void addTimestamp(std::uint32_t seconds);
  void noteTimestamp(const Definition& def);
  void learnDeveloperField();
  void resetFileState();
  void problem(std::string text) { report_.problems.push_back(std::move(text)); }
  const unsigned char* at(std::size_t pos) const { return reinterpret_cast<const unsigned char*>(bytes_.data()) + pos; }

  std::string_view bytes_;
  // Held by reference, so the sink must outlive the Decoder; decode() builds and runs it within
  // one expression.
  const MessageSink& sink_;
  DecodeReport report_;
  // Indexed by the local message type, which has four bits.
  std::array<Definition, 16> defs_;
  std::map<std::uint16_t, DevDescription> devFields_;  // (developer index << 8) | field number
  std::map<std::uint32_t, std::uint64_t> accumulated_;  // (message << 8) | target field
  std::optional<std::uint32_t> lastTimestamp_;
  // Refilled for each data message, which is why its views end with the sink's call.
  Message message_;
  // Component values wait here until all fields are read, since the message may carry the target
  // field itself further on.
  std::vector<PendingComponent> pending_;
};

DecodeReport Decoder::run() {
  std::size_t pos = 0;
  bool first = true;
  while (pos < bytes_.size()) {
    std::optional<std::size_t> dataStart = checkHeader(pos);
    if (!dataStart) {
      // Only a missing first header is fatal. After one decoded file, bytes that do not form a
      // header are reported and left.
      if (first) throw FitFormatError("not a FIT file: no FIT file header at the start");
      problem(fmt::format("ignoring {} bytes after the FIT data at byte {}", bytes_.size() - pos, pos));
      break;
    }
    first = false;
    std::size_t dataSize = readUnsigned(at(pos + 4), 4, false);
    // Limits the stated size to the bytes present. With a 14-byte header announcing 1000 data
    // bytes in a 514-byte file, the 500 that exist are decoded and the shortfall is reported
    // below.
    std::size_t dataEnd = *dataStart + std::min(dataSize, bytes_.size() - *dataStart);
    resetFileState();
    // decodeRecords has already reported the damage, so no second problem is added for the same
    // cut.
    if (!decodeRecords(*dataStart, dataEnd)) break;
    if (dataEnd - *dataStart < dataSize) {
      problem(fmt::format("the file ends after {} of its {} data bytes", dataEnd - *dataStart, dataSize));
      break;
    }
    if (bytes_.size() - dataEnd < 2) {
      problem("the file ends before its CRC");
      break;
    }
    std::uint16_t stored = std::uint16_t(readUnsigned(at(dataEnd), 2, false));
    // The sum covers the header as well as the data. A mismatch is only reported: the messages
    // have gone to the sink by now, and the next chained file is still tried.
    std::uint16_t computed = crc16(bytes_.substr(pos, dataEnd - pos));
    if (stored != computed)
      problem(fmt::format("CRC mismatch: the file says {:04X}, its bytes give {:04X}", stored, computed));
    pos = dataEnd + 2;
  }
  return std::move(report_);
}

// The position of the data after a valid header at `start`, or nothing.
std::optional<std::size_t> Decoder::checkHeader(std::size_t start) {
  // The subtraction cannot wrap because run() calls this only with a position inside the bytes.
  if (bytes_.size() - start < kHeaderMin) return std::nullopt;
  std::size_t size = *at(start);
  if (size < kHeaderMin || size > bytes_.size() - start || bytes_.substr(start + 8, 4) != ".FIT") return std::nullopt;
  // Headers of 14 bytes or more carry their own CRC. A stored 0 means that none was written, and a
  // mismatch is reported without rejecting the header.
  if (size >= 14) {
    std::uint16_t stored = std::uint16_t(readUnsigned(at(start + 12), 2, false));
    if (stored != 0 && stored != crc16(bytes_.substr(start, 12)))
      problem(fmt::format("header CRC mismatch at byte {}", start));
  }
  return start + size;
}

// Slots and developer indexes are numbered afresh in each chained file, so old entries would
// misread the next one. The report is kept, as it covers all files.
void Decoder::resetFileState() {
  for (auto& d : defs_) d = Definition{};
  devFields_.clear();
  accumulated_.clear();
  lastTimestamp_.reset();
}

// Walks the messages of one file's data; false when damage stopped it.
bool Decoder::decodeRecords(std::size_t pos, std::size_t end) {
  while (pos < end) {
    const std::uint8_t header = *at(pos);
    // With the top bit set, bit 0x40 belongs to the slot number instead of marking a definition.
    // For example, 0x41 defines slot 1, 0x01 is data for slot 1, and 0xA5 is data for slot 1 with
    // time offset 5.
    if (header & 0x40 && !(header & 0x80)) {
      std::optional<std::size_t> next = readDefinition(pos + 1, end, header);
      if (!next) {
        problem(fmt::format("a definition message is cut short at byte {}", pos));
        return false;
      }
      pos = *next;
      continue;
    }
    const bool compressed = header & 0x80;
    const Definition& def = defs_[compressed ? (header >> 5) & 0x3 : header & 0x0F];
    // Without a definition the length is unknown, so there is no way to skip to the next message.
    if (!def.defined) {
      problem(fmt::format("a data message at byte {} uses a local message type that was never defined", pos));
      return false;
    }
    if (end - pos - 1 < def.dataSize) {
      problem(fmt::format("a data message is cut short at byte {}", pos));
      return false;
    }
    std::optional<std::uint32_t> time;
    if (compressed) {
      const std::uint32_t last = lastTimestamp_.value_or(0), offset = header & 0x1F;
      // The header holds only the low five bits of the time, and the result is the first time from
      // `last` on that has them. After 1000, whose low bits are 8, offset 10 gives 1002, while
      // offset 3 has wrapped and gives 1027.
      time = last + ((offset - (last & 0x1F)) & 0x1F);
    }
    readDataMessage(def, at(pos + 1), time);
    pos += 1 + def.dataSize;
  }
  return true;
}

std::optional<std::size_t> Decoder::readDefinition(std::size_t pos, std::size_t end, std::uint8_t header) {
  if (end - pos < 5) return std::nullopt;
  const unsigned char* p = at(pos);
  Definition def;
  def.defined = true;
  def.bigEndian = p[1] != 0;
  // The message number is itself stored in the byte order just read, so that byte has to be looked
  // at first.
  def.globalNum = std::uint16_t(readUnsigned(p + 2, 2, def.bigEndian));
  def.profile = findMessage(def.globalNum);
  def.name = def.profile ? std::string(def.profile->name) : fmt::format("unknown_{}", def.globalNum);
  const std::size_t count = p[4];
  pos += 5;
  // Each field definition takes three bytes: number, size and base type.
  if (end - pos < 3 * count) return std::nullopt;
  readFieldDefinitions(def, at(pos), count);
  pos += 3 * count;
  if (header & 0x20) {
    if (end - pos < 1) return std::nullopt;
    const std::size_t devCount = *at(pos);
    ++pos;
    if (end - pos < 3 * devCount) return std::nullopt;
    for (std::size_t i = 0; i < devCount; ++i) {
      const unsigned char* d = at(pos + 3 * i);
      def.devFields.push_back({d[0], d[1], d[2]});
      // Counted even if no description ever names the field, so that it is still stepped over
      // correctly.
      def.dataSize += d[1];
    }
    pos += 3 * devCount;
  }
  // Stored only once the whole definition has been read; it replaces whatever the slot held.
  defs_[header & 0x0F] = std::move(def);
  return pos;
}

void Decoder::readFieldDefinitions(Definition& def, const unsigned char* p, std::size_t count) {
  def.fields.reserve(count);
  for (std::size_t i = 0; i < count; ++i, p += 3) {
    FieldDef f;
    f.num = p[0];
    f.size = p[1];
    f.baseType = p[2];
    f.profile = findField(def.profile, f.num);
    f.name = f.profile ? std::string(f.profile->name) : fmt::format("unknown_{}", f.num);
    // Tested by number, so it also works in messages the profile does not know.
    def.hasTimestamp |= f.num == kFieldTimestamp;
    def.dataSize += f.size;
    def.fields.push_back(std::move(f));
  }
}

void Decoder::readDataMessage(const Definition& def, const unsigned char* p,
                              std::optional<std::uint32_t> compressedTime) {
  message_.globalNum = def.globalNum;
  message_.name = def.name;
  message_.fields.clear();
  pending_.clear();
  for (const FieldDef& f : def.fields) {
    // `v` stays valid through the expansion below because that appends to pending_ and not to the
    // message's fields.
    FieldValue& v = message_.fields.emplace_back();
    RawField raw = readField(f, p, def.bigEndian, v);
    if (raw.valid && f.profile && !f.profile->components.empty())
      expandComponents(def, *f.profile, raw.bits, raw.bitCount, 0);
    // Steps by the declared size, whatever readField made of the bytes.
    p += f.size;
  }
  for (const DevFieldDef& d : def.devFields) {
    readDevField(d, p, def.bigEndian);
    p += d.size;
  }
  addPendingComponents();
  // A time stamp field of the message's own takes precedence over the header's time, even when its
  // value is missing.
  if (compressedTime && !def.hasTimestamp) addTimestamp(*compressedTime);
  noteTimestamp(def);
  // Done before the next message is read, as that one may already use the developer field
  // described here.
  if (def.globalNum == kMesgFieldDescription) learnDeveloperField();
  ++report_.messages;
  sink_(message_);
}

// Decodes one field into `out` and returns its raw bits.
RawField Decoder::readField(const FieldDef& f, const unsigned char* p, bool bigEndian, FieldValue& out) {
  out.name = f.name;
  const BaseType& t = baseTypeOf(f.baseType, f.size);
  const double scale = f.profile && f.profile->scale != 0 ? f.profile->scale : 1;
  const double offset = f.profile ? f.profile->offset : 0;
  out.units = f.profile ? f.profile->units : std::string_view{};
  RawField raw;
  if (t.isString) {
    // The text ends at the first zero byte or at the field's end. An empty string leaves the value
    // Missing, and strings have no raw bits to expand.
    std::size_t n = strnlen(reinterpret_cast<const char*>(p), f.size);
    if (n > 0) {
      out.kind = ValueKind::Text;
      out.text = std::string_view(reinterpret_cast<const char*>(p), n);
    }
    return raw;
  }
  const std::size_t count = f.size / t.size;
  bool anyValid = false;
  for (std::size_t i = 0; i < count; ++i) {
    std::uint64_t e = readUnsigned(p + i * t.size, t.size, bigEndian);
    // Elements that no longer fit in 64 bits are left out. Two uint8 elements 0x34 and 0x12 give
    // 0x1234 with a bit count of 16.
    if (raw.bitCount + 8u * t.size <= 64) {
      raw.bits |= e << raw.bitCount;
      raw.bitCount += 8 * t.size;
    }
    // Only the first valid element sets the value; the later ones still have to pass through the
    // loop to add their bits. A byte field is therefore Missing only when all its bytes are 0xFF.
    if (e == t.invalid || anyValid) continue;
    anyValid = true;
    const bool dateTime = f.profile && f.profile->kind == FieldKind::DateTime;
    // A date_time is 32 bits; one declared wider is not one, and would overflow nanoseconds.
    if (dateTime && count == 1 && e >= kFitMinAbsoluteTime && e <= 0xFFFFFFFFu) {
      out.kind = ValueKind::Instant;
      // Smaller counts do not get here: they become a Number, which the reader treats as seconds
      // since power-on.
      out.instant = (std::int64_t(e) + kFitEpochUnixSeconds) * kNanosPerSecond;
      continue;
    }
    out.kind = count == 1 ? ValueKind::Number : ValueKind::Array;
    // A raw altitude of 2600 with scale 5 and offset 500 gives 2600 / 5 - 500 = 20 m. Time counts
    // stay unscaled.
    out.number = dateTime ? double(e) : elementValue(e, t) / scale - offset;
  }
  raw.valid = anyValid;
  return raw;
}

void Decoder::readDevField(const DevFieldDef& d, const unsigned char* p, bool bigEndian) {
  auto it = devFields_.find(std::uint16_t(d.devIndex << 8 | d.num));
  if (it == devFields_.end()) return;  // no description: nothing to name it by
  const DevDescription& desc = it->second;
  FieldDef f;
  f.size = d.size;
  f.baseType = desc.baseType;
  FieldValue& v = message_.fields.emplace_back();
  // `f` has no profile, so the value comes back unscaled and the description's scale is applied
  // once, below.
  readField(f, p, bigEndian, v);
  // Replaces the view of the local `f.name` that readField has set, which would dangle after this
  // method returns.
  v.name = desc.name;
  v.units = desc.units;
  if (v.kind == ValueKind::Number || v.kind == ValueKind::Array) v.number = v.number / desc.scale - desc.offset;
}

// Unpacks the values a field carries for other fields (low bits first).
void Decoder::expandComponents(const Definition& def, const FieldProfile& source, std::uint64_t bits,
                               unsigned bitCount, int depth) {
  unsigned pos = 0;
  for (const ComponentProfile& c : source.components) {
    // Stops at the first component the field's bytes do not cover. The second test keeps the shift
    // below 64 bits, beyond which it is undefined.
    if (pos + c.bits > bitCount || c.bits >= 64) break;
    // For compressed_speed_distance with bits 0x0A01F4, the low 12 are 500 and give 5 m/s at scale
    // 100; the next 12 are 160 and give 10 m at scale 16.
    std::uint64_t value = (bits >> pos) & ((std::uint64_t{1} << c.bits) - 1);
    pos += c.bits;
    if (c.accumulate) {
      std::uint64_t& total = accumulated_[std::uint32_t(def.globalNum) << 8 | c.target];
      const std::uint64_t range = std::uint64_t{1} << c.bits, low = total & (range - 1);
      // Rebuilds a running total from a counter that wraps. With 12 bits, a total of 4090 and a
      // new value of 10, the value is below the old low bits, so 4096 is added and the total
      // becomes 4106. An equal value adds nothing.
      total = value + (total & ~(range - 1)) + (value < low ? range : 0);
      value = total;
    }
    const FieldProfile* target = findField(def.profile, c.target);
    if (!target) continue;
    // Uses the component's own scale and offset, not those of the target field.
    const double physical = double(value) / c.scale - c.offset;
    pending_.push_back({target, physical});
    if (!target->components.empty() && depth + 1 < kMaxComponentDepth) {
      const double targetRaw = std::round((physical + target->offset) * target->scale);
      if (targetRaw >= 0 && targetRaw < 18446744073709551616.0)
        expandComponents(def, *target, std::uint64_t(targetRaw), c.bits, depth + 1);
    }
  }
}

// Expanded values join the message unless it carries that field itself.
void Decoder::addPendingComponents() {
  for (const PendingComponent& c : pending_) {
    FieldValue* existing = nullptr;
    for (auto& f : message_.fields)
      if (f.name == c.target->name) existing = &f;
    // A value the message carries itself wins, and so does the first of several components for one
    // target. A field that is present but Missing is filled in place, so its name does not appear
    // twice.
    if (existing && existing->kind != ValueKind::Missing) continue;
    FieldValue& v = existing ? *existing : message_.fields.emplace_back();
    v.name = c.target->name;
    v.units = c.target->units;
    v.kind = ValueKind::Number;
    v.number = c.value;
  }
}

void Decoder::addTimestamp(std::uint32_t seconds) {
  FieldValue& v = message_.fields.emplace_back();
  v.name = "timestamp";
  v.units = "s";
  // The same limit as in readField, so that a time from a header has the same kind as one from a
  // field.
  if (seconds >= kFitMinAbsoluteTime) {
    v.kind = ValueKind::Instant;
    v.instant = (std::int64_t(seconds) + kFitEpochUnixSeconds) * kNanosPerSecond;
  } else {
    v.kind = ValueKind::Number;
    v.number = seconds;
  }
  // Set here because noteTimestamp ignores messages whose definition has no time stamp field.
  lastTimestamp_ = seconds;
}

// Compressed time stamps count on from the last full one of any message.
void Decoder::noteTimestamp(const Definition& def) {
  if (!def.hasTimestamp) return;
  const FieldValue* ts = message_.find("timestamp");
  if (!ts) return;
  // Undoes the epoch shift made in readField. A missing, text or array time stamp leaves the last
  // one standing.
  if (ts->kind == ValueKind::Instant)
    lastTimestamp_ = std::uint32_t(ts->instant / kNanosPerSecond - kFitEpochUnixSeconds);
  else if (auto seconds = ts->kind == ValueKind::Number ? truncatedBelow(ts->number, 4294967296.0) : std::nullopt)
    lastTimestamp_ = std::uint32_t(*seconds);
}

// A field_description message names the developer fields that follow it.
void Decoder::learnDeveloperField() {
  const FieldValue* index = message_.find("developer_data_index");
  const FieldValue* num = message_.find("field_definition_number");
  const FieldValue* base = message_.find("fit_base_type_id");
  if (!index || !num || !base || index->kind != ValueKind::Number || num->kind != ValueKind::Number ||
      base->kind != ValueKind::Number)
    return;
  // Each is a byte; a definition may declare them wider, and then they may be anything.
  const auto devIndex = truncatedBelow(index->number, 256), fieldNum = truncatedBelow(num->number, 256),
             baseType = truncatedBelow(base->number, 256);
  if (!devIndex || !fieldNum || !baseType) return;
  DevDescription d;
  const FieldValue* name = message_.find("field_name");
  // Copied into a string, since the message's views end before the fields that use this name
  // arrive.
  d.name = name && name->kind == ValueKind::Text
               ? std::string(name->text)
               : fmt::format("unknown_dev_{}_{}", *devIndex, *fieldNum);
  if (const FieldValue* u = message_.find("units"); u && u->kind == ValueKind::Text) d.units = std::string(u->text);
  d.baseType = std::uint8_t(*baseType);
  // A zero scale is ignored because readDevField divides by it.
  if (const FieldValue* s = message_.find("scale"); s && s->kind == ValueKind::Number && s->number != 0)
    d.scale = s->number;
  if (const FieldValue* o = message_.find("offset"); o && o->kind == ValueKind::Number) d.offset = o->number;
  // Index 1 and field 2 give key 0x0102. A later description with the same key replaces the
  // earlier one.
  devFields_[std::uint16_t(*devIndex << 8 | *fieldNum)] = std::move(d);
}

}  // namespace

DecodeReport decode(std::string_view bytes, const MessageSink& sink) { return Decoder(bytes, sink).run(); }

}  // namespace wakelore::fit
