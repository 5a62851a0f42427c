#pragma once
// The NMEA 2000 parameter group (PGN) definition table as constant data.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace wakelore {

// One field of a parameter group, in message order.
struct PgnField {
  std::string_view name;
  int bits;
  // A positive scale factor, or 0 or a negative kind code (-1 text, -2/-3
  // latitude/longitude, -4 date, -5 time of day, -9 value list or fixed value, ...).
  double resolution;
  bool isSigned;
  // The unit, or a value list (",0=True,1=Magnetic") or fixed value ("=1857"), or empty.
  std::string_view unitOrValues;
};

struct PgnDefinition {
  std::string_view description;
  std::uint32_t pgn;
  int flag;
  std::size_t length;  // bytes; 0 for variable length
  int repeating;       // fields at the end of the list that repeat
  std::span<const PgnField> fields;
};

// Every definition row in table order; a number may be defined several times.
std::span<const PgnDefinition> pgnDefinitionList();
// The last row defining `pgn`, or nullptr.
const PgnDefinition* pgnDefinitionsByID(std::uint32_t pgn);
// Message length in bytes by the last row of `pgn`; 8 for a number not in the table.
// A length above 8 marks a multi-frame (fast-packet) group.
std::size_t pgnByteLength(std::uint32_t pgn);

}  // namespace wakelore
