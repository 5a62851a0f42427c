#pragma once
// FIT protocol decoder: walks a FIT file's definition and data messages in
// order (chained files one after the other) and hands every data message to a
// sink with its fields named, scaled and offset by the profile (fitprofile.h),
// component fields expanded, developer fields named by their descriptions and
// compressed time-stamp headers turned into time stamps.
//
// Damage does not end the decoding silently: a bad CRC, a file cut short or a
// message that cannot be framed stops there (or, for a CRC, after the data)
// and is listed in the report, so the caller keeps what was decoded before.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "wakelore/core/errors.h"
#include "wakelore/core/logtable.h"

namespace wakelore::fit {

enum class ValueKind : std::uint8_t {
  Missing,  // the base type's invalid value
  Number,   // scaled and offset by the profile
  Instant,  // a date-time field from the FIT epoch on
  Text,
  Array,    // several elements; `number` holds the first valid one, scaled
};

struct FieldValue {
  std::string_view name;
  std::string_view units;
  ValueKind kind = ValueKind::Missing;
  double number = 0;
  Nanos instant = kNaT;
  std::string_view text;
};

// One data message. Views stay valid only during the sink's call.
struct Message {
  std::uint16_t globalNum = 0;
  std::string_view name;
  std::vector<FieldValue> fields;

  const FieldValue* find(std::string_view fieldName) const;
  // "record (20) {timestamp=2021-06-12T12:00:00.000000Z, heart_rate=93}" (file text shortened).
  std::string describe() const;
};

struct DecodeReport {
  std::size_t messages = 0;           // data messages handed to the sink
  std::vector<std::string> problems;  // damage met, in order, each a sentence without the file name
};

// The content is not a FIT file at all (no header).
class FitFormatError : public FileFormatError {
 public:
  using FileFormatError::FileFormatError;
};

using MessageSink = std::function<void(const Message&)>;

// Decodes `bytes`; throws FitFormatError when they do not start with a FIT header.
DecodeReport decode(std::string_view bytes, const MessageSink& sink);

// The FIT CRC-16 of `bytes`, continuing from `crc`.
std::uint16_t crc16(std::string_view bytes, std::uint16_t crc = 0);

}  // namespace wakelore::fit
