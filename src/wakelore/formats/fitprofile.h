#pragma once
// The part of the FIT profile this program decodes: message and field names,
// units, scale and offset, time-stamp typed fields, and the component fields
// that pack other fields' values into their bits (compressed speed and
// distance, the 16-bit speed and altitude that widen into their enhanced
// forms). Fields outside the table decode as raw numbers named "unknown_<n>".
#include <cstdint>
#include <span>
#include <string_view>

namespace wakelore::fit {

// A value packed into `bits` bits of its source field: value = bits / scale - offset.
// Accumulated components count up across messages and wrap at 2^bits.
struct ComponentProfile {
  std::uint8_t target;  // field number in the same message
  std::uint8_t bits;
  double scale = 1;
  double offset = 0;
  bool accumulate = false;
};

enum class FieldKind : std::uint8_t {
  Plain,
  DateTime,  // seconds since 1989-12-31T00:00:00 UTC; small values count from a device's power-on
};

struct FieldProfile {
  std::uint8_t num;
  std::string_view name;
  double scale = 1;
  double offset = 0;
  std::string_view units = {};
  FieldKind kind = FieldKind::Plain;
  std::span<const ComponentProfile> components = {};
};

struct MessageProfile {
  std::uint16_t num;
  std::string_view name;
  std::span<const FieldProfile> fields;  // sorted by number
};

// Global message numbers the reader acts on.
inline constexpr std::uint16_t kMesgRecord = 20;
inline constexpr std::uint16_t kMesgActivity = 34;
inline constexpr std::uint16_t kMesgTimestampCorrelation = 162;
inline constexpr std::uint16_t kMesgFieldDescription = 206;
inline constexpr std::uint16_t kMesgDeveloperDataId = 207;
inline constexpr std::uint8_t kFieldTimestamp = 253;

// The profile of a global message number, or nullptr when it is not described.
const MessageProfile* findMessage(std::uint16_t num);
// The profile of a field; fields every message shares (timestamp, message_index)
// are found for any message, described or not.
const FieldProfile* findField(const MessageProfile* message, std::uint8_t num);

// Seconds from 1970-01-01 to the FIT epoch 1989-12-31T00:00:00 UTC.
inline constexpr std::int64_t kFitEpochUnixSeconds = 631065600;
// Date-time values below this count seconds from a device's power-on, not from the epoch.
inline constexpr std::uint32_t kFitMinAbsoluteTime = 0x10000000;

}  // namespace wakelore::fit
