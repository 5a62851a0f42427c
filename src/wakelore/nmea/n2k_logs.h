#pragma once
// Readers of NMEA 2000 log containers. Each marks its files as UTC, feeds the
// messages to the NMEA 2000 decoders and builds one table through the NMEA
// accumulator; every damaged record is reported and skipped.
#include <cstdint>
#include <optional>
#include <string_view>
#include <span>
#include <string>
#include <vector>

#include "wakelore/core/logtable.h"
#include "wakelore/core/options.h"
#include "wakelore/input/csvutils.h"
#include "wakelore/input/handles.h"
#include "wakelore/input/source_registry.h"
#include "wakelore/nmea/nmea.h"
#include "wakelore/nmea/nmea_2000.h"

namespace wakelore {

inline constexpr std::uint8_t EBL_ESC = 0x1B, EBL_STA = 0x01, EBL_END = 0x0A;

struct CanId {
  std::uint32_t pgn;
  int source;
  int destination;
  int priority;
};
// A 29-bit CAN identifier of NMEA 2000 (the reserved bit 25 ignored).
CanId decodeMsgId(std::uint32_t id);

namespace actisense {
// Actisense binary log: escaped records (type 7 CAN frames) and the serial
// stream of DLE-framed messages (0x93: received NMEA 2000 message).
LogTable readEBL(const FileHandlePtr& handle, ParseContext* context, const ParseOptions& options);
// Splits at the first `maxSplits` commas outside double quotes; the quotes are
// dropped and a backslash inside them takes the next character as it is. The
// last field keeps the rest of the line.
std::vector<std::string> parseFields(std::string_view line, std::size_t maxSplits);
// The Actisense message list: a header line, then one message per line with
// its time of day, PGN, source and data bytes in decimal.
LogTable readCSV(const FileHandlePtr& handle, ParseContext* context, const ParseOptions& options);
}  // namespace actisense

namespace maretron {
// Decoded values with UTC "DATE/TIME(UTC)"; repeated names carry ".1", ".2".
const ColumnMapping& colNameMapping();
LogTable readCSV(const FileHandle& handle, ParseContext* context, const ParseOptions& options);
}  // namespace maretron

namespace ydvrcsv {
// Decoded values with local "Time"; statistics columns ("AWS(max)", ...) are dropped.
const ColumnMapping& colNameMapping();
LogTable readCSV(FileHandle& handle, ParseContext* context, const ParseOptions& options);
}  // namespace ydvrcsv

namespace ydvr4 {
// The PGNs that the voyage recorder stores as whole fast-packet messages.
extern const std::vector<std::uint32_t> sequencePgns;
struct PgnSource {
  std::uint32_t pgn;
  int source;
};
PgnSource decodePgn(std::uint32_t identifier);
LogTable readYDVR(const FileHandlePtr& handle, ParseContext* context, const ParseOptions& options);
}  // namespace ydvr4

namespace ydwg {
NmeaReadResult readYdwg(const std::vector<FileHandlePtr>& handles, ParseContext* context, const ParseOptions& options);
}  // namespace ydwg

namespace canboat {
// "hh:mm:ss[.ffff]" -> nanoseconds of the day.
std::optional<Nanos> parseTime(std::string_view time);
// "yyyy.mm.dd" and "hh:mm:ss[.ffff]" -> UTC.
std::optional<Nanos> parseDateTime(std::string_view date, std::string_view time);
// canboat JSON lines ("time" of day or full "timestamp", "pgn", "src", "fields").
std::vector<LogTable> readJsonHandles(const std::vector<FileHandlePtr>& handles, ParseContext* context,
                                      const ParseOptions& options);
// canboat plain raw lines (type "csv.canboat").
std::vector<LogTable> readRawHandles(const std::vector<FileHandlePtr>& handles, ParseContext* context,
                                     const ParseOptions& options);
// SocketCAN candump -l logs (type "txt.candump").
std::vector<LogTable> readCandumpHandles(const std::vector<FileHandlePtr>& handles, ParseContext* context,
                                         const ParseOptions& options);
}  // namespace canboat

}  // namespace wakelore
