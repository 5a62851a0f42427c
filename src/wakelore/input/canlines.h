#pragma once
// Strict parsers of two text formats of raw CAN traffic, one frame or message
// per line. Type detection accepts a file only when its lines parse here, and
// the NMEA 2000 readers read them with the same rules.
//   canboat plain raw: "2020-08-22T13:52:52.882Z,7,130817,40,255,8,00,71,8c,80,93,02,54,65"
//     (time stamp in ISO 8601 with optional "Z", or "YYYY-MM-DD-HH:MM:SS.sss";
//     priority, PGN, source, destination, length, then that many hex bytes)
//   SocketCAN candump -l: "(1436509053.650713) can0 09F8027F#00FC4F06FFFF0000"
#include <cstdint>
#include <string_view>
#include <vector>

#include "wakelore/core/logtable.h"

namespace wakelore {

struct CanLine {
  Nanos time = kNaT;  // UTC
  int priority = 0;
  std::uint32_t pgn = 0;  // canboat lines only; candump lines give the identifier
  std::uint32_t id = 0;   // candump lines only
  int source = 0;
  int destination = 255;
  std::vector<std::uint8_t> data;  // reused between lines
};

// The value of a hexadecimal digit, or -1.
int hexDigit(char c);
// Parses a canboat raw line (without its line end; a trailing CR is allowed). False when it is not one.
bool parseCanboatRawLine(std::string_view line, CanLine& out);
// Parses a candump -l line with a 29-bit identifier. False when it is not one.
bool parseCandumpLine(std::string_view line, CanLine& out);
// "YYYY-MM-DDTHH:MM:SS[.fff][Z]" or "YYYY-MM-DD-HH:MM:SS[.fff]" as UTC; false for other texts.
bool parseCanTimeStamp(std::string_view text, Nanos& out);

}  // namespace wakelore
