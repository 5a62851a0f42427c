#pragma once
// VirtualEye race graphics: DLE-framed packet streams ("binary.virtualeye")
// holding every boat and mark of a race, and single-boat CSV exports
// ("csv.virtualeye").
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wakelore/core/logtable.h"
#include "wakelore/core/options.h"
#include "wakelore/input/handles.h"

namespace wakelore {

class ColumnMapping;
class ParseContext;

namespace virtualeye {

// Position of the next start DLE (10 not followed by 10) from `start`, or -1.
std::ptrdiff_t find_start_marker(std::string_view bytes, std::size_t start = 0);
// Position of the ETX of the next end marker (10 03) from `start`, skipping doubled DLEs, or -1.
std::ptrdiff_t find_end_marker(std::string_view bytes, std::size_t start);
// The packet contents in order, with every doubled DLE turned back into one data byte.
std::vector<std::string> iter_packets(std::string_view bytes);

// A decoded packet: the metrics it carries plus the ids that place them.
struct Packet {
  unsigned packetId = 0;
  unsigned raceId = 0;
  std::optional<double> timeSeconds;     // since midnight of the race day
  std::optional<unsigned> team;          // boat and stats packets
  std::optional<unsigned> yacht;
  std::optional<unsigned> markId;        // buoy packets
  std::optional<std::int64_t> startTime;  // course info: seconds since 1970
  std::optional<unsigned> status;
  std::vector<std::pair<std::string_view, double>> values;  // metric -> value
  std::vector<std::pair<double, double>> boundary;          // course boundary: (lat, lon)

  std::optional<double> value(std::string_view metric) const;
};

// Decodes one packet; throws WakeloreError "Unknown packet: {}" for other ids
// and for packets shorter than their fixed part.
Packet parse_packet(std::string_view content);

// One table per boat ("race-{race}-team-{team}") and mark ("race-{race}-mark-mark-{id}").
// Rows are wall-clock times of the race's zone (`inputTimeZone`, UTC without it).
std::vector<LogTable> readHandles(const std::vector<FileHandlePtr>& handles, ParseContext* context = nullptr,
                                  const ParseOptions& options = {});

// The CSV export's column mapping (latitude and longitude after their swap).
const ColumnMapping& colNameMapping();
LogTable readCSV(const FileHandle& handle, ParseContext* context = nullptr, const ParseOptions& options = {});

}  // namespace virtualeye
}  // namespace wakelore
