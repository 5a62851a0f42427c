/*
 * Reads two unrelated VirtualEye inputs: framed binary streams and a CSV export. For a stream,
 * bytes are cut into packets, each is decoded into a Packet, and its values go as a row to the
 * track of its boat or mark. Packets give only a time of day, so a RaceClock takes the day from
 * course info; rows that arrive before it are dropped. The clock is kept per file, while the
 * tracks are shared by all files of a run. The CSV path uses none of this and works on a table by
 * renaming, scaling and dropping columns.
 */
#include "wakelore/formats/virtualeye.h"

#include <cmath>
#include <map>

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include "wakelore/core/errors.h"
#include "wakelore/core/messages.h"
#include "wakelore/core/time.h"
#include "wakelore/formats/inputzone.h"
#include "wakelore/formats/multitrack.h"
#include "wakelore/input/csvgeneric.h"
#include "wakelore/input/csvutils.h"

namespace wakelore::virtualeye {

namespace {

constexpr unsigned char kDle = 0x10, kEtx = 0x03;
constexpr unsigned kCourseInfo = 177, kBoat = 179, kBuoy = 181, kStats = 183, kBoundary = 185;
// 1000 cm/s are 10 m/s, or about 19.44 knots.
constexpr double kCentiMetresPerSecondToKnots = 3600.0 / 1852 / 100;

// Big-endian unsigned fields of a packet; reads past the end throw.
class Reader {
 public:
  // Holds a view only, so the packet bytes must outlive the reader.
  explicit Reader(std::string_view p) : p_(p) {}
  // Takes at most four bytes, as more would shift the first ones out. The bytes 01 02 give 258.
  std::uint32_t u(std::size_t at, int n) const {
    if (at + n > p_.size()) throw WakeloreError("packet too short");
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(p_[at + i]);
    return v;
  }
  // Coordinates are sent with an offset of 2^31 so that they are unsigned: 2620483648 minus the
  // offset is 473000000, or 47.3 degrees.
  double coordinate(std::size_t at) const { return (double(u(at, 4)) - 2147483648.0) / 1e7; }
  std::size_t size() const { return p_.size(); }

 private:
  std::string_view p_;
};

void require(const Reader& r, std::size_t size) {
  if (r.size() < size) throw WakeloreError("packet too short");
}

// The low six bits are the yacht, the next nine the team, and the top bit is ignored. 323 is 5 *
// 64 + 3, so team 5 and yacht 3.
void setBoat(Packet& p, unsigned boatId) {
  p.team = (boatId >> 6) & 511;
  p.yacht = boatId & 63;
}

// The optional tail of a boat packet, chosen by its n byte; an incomplete tail is left out.
void readBoatTail(const Reader& r, unsigned n, Packet& p) {
  // Both the announced n and the real size must fit. With n at 8 but only 41 bytes nothing is
  // added, since the later branches compare n for equality.
  if (n >= 8 && r.size() >= 42) {
    p.values.insert(p.values.end(), {{"FlyTime", r.u(33, 2) / 100.0 - 100}, {"Rank", r.u(38, 1)},
                                     {"CurrentLeg", r.u(39, 1)}, {"FoilState", r.u(40, 1)},
                                     {"Rudder", double(r.u(41, 1)) - 90}});
  } else if (n == 7 && r.size() >= 40) {
    p.values.insert(p.values.end(), {{"FlyTime", r.u(33, 2) / 100.0 - 100}, {"Rank", r.u(38, 1)},
                                     {"CurrentLeg", r.u(39, 1)}});
  } else if (n == 6 && r.size() >= 34) {
    p.values.push_back({"FlyTime", r.u(33, 1) / 100.0 - 100});
  }
}

void parseBoat(const Reader& r, Packet& p) {
  // The fixed part ends with the three DTL bytes at 30 to 32, so none of the reads below can run
  // past the end.
  require(r, 33);
  setBoat(p, r.u(4, 2));
  p.timeSeconds = r.u(6, 4) / 100.0;
  p.status = r.u(27, 1);
  p.values = {{"Lat", r.coordinate(10)},
              {"Lon", r.coordinate(14)},
              {"Altitude", (double(r.u(18, 2)) - 32768) / 1000},
              {"Heading", r.u(20, 2) / 100.0},
              {"Heel", 180 - r.u(22, 2) / 100.0},
              {"Trim", r.u(24, 2) / 100.0 - 180},
              {"Sails", r.u(26, 1)},
              {"SOG", r.u(28, 2) * kCentiMetresPerSecondToKnots},
              {"DTL", r.u(30, 3) / 1000.0}};
  if (r.size() > 33) readBoatTail(r, r.u(1, 1), p);
}

// How one stats entry is read: its type byte, the number of value bytes after it, and where the
// converted value goes. Entries with an empty metric are listed so that their length is known and
// they can be stepped over.
struct StatsEntry {
  unsigned type;
  int bytes;
  std::string_view metric;  // empty: skipped
  double (*convert)(std::uint32_t);
};

double same(std::uint32_t v) { return v; }
double minus90(std::uint32_t v) { return double(v) - 90; }
// Sent with an offset of 32768 in thousandths: 33768 gives 1.
double altitude(std::uint32_t v) { return (double(v) - 32768) / 1000; }
double hundredths(std::uint32_t v) { return v / 100.0; }
// The sign is turned as well as the offset removed: 17000 gives 180 - 170 = 10.
double heel(std::uint32_t v) { return 180 - v / 100.0; }
double trim(std::uint32_t v) { return v / 100.0 - 180; }
// Negative values fit through the offset of 100: 10250 gives 2.5 and 9750 gives -2.5.
double flyTime(std::uint32_t v) { return v / 100.0 - 100; }
double knots(std::uint32_t v) { return v * kCentiMetresPerSecondToKnots; }
double thousandths(std::uint32_t v) { return v / 1000.0; }

constexpr StatsEntry kStatsEntries[] = {
    {0, 1, "Sails", same},         {1, 1, "status", same},          {2, 1, "Rank", same},
    {3, 1, "CurrentLeg", same},    {4, 1, "FoilState", same},       {5, 1, "Rudder", minus90},
    {50, 2, "Altitude", altitude}, {51, 2, "Heading", hundredths},  {52, 2, "Heel", heel},
    {53, 2, "Trim", trim},         {55, 2, "FlyTime", flyTime},     {56, 2, "SOG", knots},
    {57, 2, "", same},             {58, 2, "TWS", knots},           {59, 2, "TWD", hundredths},
    {60, 2, "FoilAnglePort", hundredths}, {61, 2, "FoilAngleStbd", hundredths},
    {100, 3, "", same},            {101, 3, "DTL", thousandths},
};
// The one entry that yields two values and so has no place in the table. It takes ten bytes: the
// type, one byte that is not read, and two coordinates of four bytes.
constexpr unsigned kStatsPosition = 200;

void parseStats(const Reader& r, Packet& p) {
  require(r, 11);
  setBoat(p, r.u(4, 2));
  p.timeSeconds = r.u(6, 4) / 100.0;
  const unsigned count = r.u(10, 1);
  std::size_t at = 11;
  // The subtraction cannot wrap: at starts at 11, which was required above, and moves on only
  // after the size of an entry was checked.
  for (unsigned i = 0; i < count && r.size() - at >= 2; ++i) {
    const unsigned type = r.u(at, 1);
    if (type == kStatsPosition) {
      if (r.size() - at < 10) break;
      p.values.insert(p.values.end(), {{"Lat", r.coordinate(at + 2)}, {"Lon", r.coordinate(at + 6)}});
      at += 10;
      continue;
    }
    const StatsEntry* e = nullptr;
    for (const auto& s : kStatsEntries)
      if (s.type == type) e = &s;
    // The length of an unknown type is unknown too, so the next entry cannot be found. Reading
    // stops, and the values gathered so far are kept.
    if (!e || r.size() - at - 1 < std::size_t(e->bytes)) break;
    const std::uint32_t v = r.u(at + 1, e->bytes);
    // Status goes to its own field because addRow uses it to filter rows and does not write it as
    // a column.
    if (e->metric == "status") p.status = v;
    else if (!e->metric.empty()) p.values.push_back({e->metric, e->convert(v)});
    at += 1 + e->bytes;
  }
}

void parseCourseInfo(const Reader& r, Packet& p) {
  require(r, 12);
  p.startTime = r.u(4, 4);
}

// Sets markId, by which addRow tells a mark from a boat, and both coordinates, which addRow reads
// without checking that they exist.
void parseBuoy(const Reader& r, Packet& p) {
  require(r, 25);
  p.markId = r.u(4, 2);
  p.timeSeconds = r.u(9, 4) / 100.0;
  p.values = {{"Lat", r.coordinate(13)}, {"Lon", r.coordinate(17)}};
}

void parseBoundary(const Reader& r, Packet& p) {
  require(r, 9);
  p.timeSeconds = r.u(4, 4) / 100.0;
  const unsigned n = r.u(8, 1);
  // Checked for all points before the first is read: two points need 9 + 16 = 25 bytes.
  require(r, 9 + 8 * std::size_t(n));
  for (unsigned i = 0; i < n; ++i) p.boundary.emplace_back(r.coordinate(9 + 8 * i), r.coordinate(13 + 8 * i));
}

}  // namespace

// The first entry wins if a packet carries a metric twice.
std::optional<double> Packet::value(std::string_view metric) const {
  for (const auto& [m, v] : values)
    if (m == metric) return v;
  return std::nullopt;
}

std::ptrdiff_t find_start_marker(std::string_view bytes, std::size_t start) {
  // Written as p + 1 < size so that an empty input does not wrap around, and a lone DLE as last
  // byte is no start.
  for (std::size_t p = start; p + 1 < bytes.size(); ++p)
    if (static_cast<unsigned char>(bytes[p]) == kDle && static_cast<unsigned char>(bytes[p + 1]) != kDle)
      return std::ptrdiff_t(p);
  return -1;
}

std::ptrdiff_t find_end_marker(std::string_view bytes, std::size_t start) {
  std::size_t p = start;
  while (p + 1 < bytes.size()) {
    const auto a = static_cast<unsigned char>(bytes[p]), b = static_cast<unsigned char>(bytes[p + 1]);
    // Doubled DLEs are stepped over as a pair. In 10 10 03 the second 10 belongs to the data, so
    // the 03 after it does not end the packet.
    if (a == kDle && b == kDle) {
      p += 2;
    } else if (a == kDle && b == kEtx) {
      return std::ptrdiff_t(p + 1);
    } else {
      ++p;
    }
  }
  return -1;
}

std::vector<std::string> iter_packets(std::string_view bytes) {
  std::vector<std::string> packets;
  std::size_t pos = 0;
  while (true) {
    const std::ptrdiff_t start = find_start_marker(bytes, pos);
    if (start < 0) break;
    const std::ptrdiff_t etx = find_end_marker(bytes, std::size_t(start) + 1);
    // A packet whose end is absent is dropped, and with it the rest of the input.
    if (etx < 0) break;
    std::string content;
    // Leaves out the start DLE and the closing DLE ETX. In 10 B3 05 10 03 the start is 0 and the
    // ETX at 4, so two bytes from position 1 remain. The end search begins after the start DLE, so
    // the length cannot go below zero.
    const std::string_view framed = bytes.substr(std::size_t(start) + 1, std::size_t(etx - start) - 2);
    content.reserve(framed.size());
    for (std::size_t i = 0; i < framed.size(); ++i) {
      content += framed[i];
      if (static_cast<unsigned char>(framed[i]) == kDle && i + 1 < framed.size() &&
          static_cast<unsigned char>(framed[i + 1]) == kDle)
        ++i;  // a doubled DLE is one data byte
    }
    packets.push_back(std::move(content));
    pos = std::size_t(etx) + 1;
  }
  return packets;
}

Packet parse_packet(std::string_view content) {
  Reader r(content);
  Packet p;
  // Empty content gets id 0, which the switch below refuses as unknown.
  p.packetId = content.empty() ? 0 : r.u(0, 1);
  if (content.size() >= 4) p.raceId = r.u(2, 2);
  switch (p.packetId) {
    case kCourseInfo: parseCourseInfo(r, p); break;
    case kBoat: parseBoat(r, p); break;
    case kBuoy: parseBuoy(r, p); break;
    case kStats: parseStats(r, p); break;
    case kBoundary: parseBoundary(r, p); break;
    default: throw WakeloreError(fmt::format("Unknown packet: {}", p.packetId));
  }
  return p;
}

namespace {

constexpr std::int64_t kEarliestStart = 946684800;   // 2000-01-01
constexpr std::int64_t kLatestStart = 4102444800;    // 2100-01-01
// Lets a race day run past midnight, while a four-byte count of hundredths could reach about 497
// days.
constexpr double kLongestRaceDaySeconds = 2 * 86400.0;

bool plausiblePosition(const Packet& p) {
  const auto lat = p.value("Lat"), lon = p.value("Lon");
  // Stats packets may carry no position and still give a row. One coordinate without the other is
  // refused.
  if (!lat && !lon) return true;
  return lat && lon && std::abs(*lat) <= 90 && std::abs(*lon) <= 180;
}

// What a stream file has told so far: the race's start and its day (wall-clock midnight).
struct RaceClock {
  std::optional<std::int64_t> startTime;
  std::optional<Nanos> raceDay;

  void courseInfo(std::int64_t start, const date::time_zone* zone, const std::string& fileName) {
    // Course info that repeats the known start changes nothing, so the message appears once per
    // new start. A different plausible start replaces the race day for the rows that follow.
    if (start < kEarliestStart || start > kLatestStart || startTime == start) return;
    startTime = start;
    const auto local = zone->to_local(date::sys_seconds(std::chrono::seconds(start)));
    message(fmt::format("{}: race at {}", fileName, date::format("%F %T", local)));
    // Midnight is taken from the local clock and stored without converting back to UTC. A start at
    // 20:00 UTC on the 9th, in a zone 13 hours ahead, is 09:00 on the 10th, so the day is the 10th
    // at 00:00.
    raceDay = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  date::floor<date::days>(local).time_since_epoch())
                  .count();
  }
};

void addRow(const Packet& p, const RaceClock& clock, MultiTrack& tracks) {
  if (!clock.raceDay || !p.timeSeconds || *p.timeSeconds >= kLongestRaceDaySeconds || !plausiblePosition(p)) return;
  const Nanos time = *clock.raceDay + secondsToNanos(*p.timeSeconds);
  std::vector<MultiTrack::Value> values;
  if (p.markId) {
    const auto lat = p.value("Lat"), lon = p.value("Lon");
    // Marks at exactly 0, 0 give no row. The comparison is exact because the raw offset value
    // decodes to precisely zero.
    if (*lat == 0 && *lon == 0) return;
    tracks.addRow(fmt::format("race-{}-mark-mark-{}", p.raceId, *p.markId), time, {{"Lat", *lat}, {"Lon", *lon}});
    return;
  }
  // A packet without a status passes; only a status that is present and not zero drops the row.
  if (p.status && *p.status != 0) return;
  for (const auto& [metric, value] : p.values) values.push_back({metric, value});
  // Team is set here: of the packets that reach this line, both boat and stats packets go through
  // setBoat.
  tracks.addRow(fmt::format("race-{}-team-{}", p.raceId, *p.team), time, values);
}

// Reads one stream file; returns how many packets decoded.
std::size_t readStream(std::string_view bytes, const std::string& fileName, const date::time_zone* zone,
                       MultiTrack& tracks) {
  RaceClock clock;
  std::size_t decoded = 0;
  for (const std::string& content : iter_packets(bytes)) {
    Packet p;
    try {
      p = parse_packet(content);
    } catch (const WakeloreError&) {
      continue;  // damaged or foreign packets are common in these streams
    }
    // Counts packets that decoded, even those that give no row, so a stream of boundaries alone is
    // not reported as having no packets.
    ++decoded;
    if (p.startTime) clock.courseInfo(*p.startTime, zone, fileName);
    else if (p.packetId != kBoundary) addRow(p, clock, tracks);
  }
  return decoded;
}

}  // namespace

std::vector<LogTable> readHandles(const std::vector<FileHandlePtr>& handles, ParseContext*, const ParseOptions& options) {
  const date::time_zone* zone = inputZone(options).zone;
  MultiTrack tracks;
  std::size_t decoded = 0;
  std::string names;
  for (const auto& handle : handles) {
    const std::string fileName = handle->getName().value_or(handle->path);
    names += (names.empty() ? "" : ", ") + fileName;
    decoded += readStream(handle->readAll(), fileName, zone, tracks);
  }
  if (decoded == 0) throw FileFormatError(fmt::format("{}: no VirtualEye packet found", names));
  return std::move(tracks).tables(/*actorIds=*/false);
}

// The speed factor is 1 / 1.852, from km/h to knots: 10 km/h become about 5.4.
const ColumnMapping& colNameMapping() {
  static const ColumnMapping mapping{
      {"latitude", "Lat", 1},
      {"longitude", "Lon", 1},
      {"Course_Over_Ground", "COG", 1},
      {"Heading_Magnetic", "Heading_Mag", 1},
      {"Heading_True", "Heading", 1},
      {"Speed_Over_Ground(kph)", "SOG", 0.5399568034557235},
      {"Speed_Through_Water(kph)", "BoatSpeed", 0.5399568034557235},
      {"Apparent_Wind_Angle", "AWA", 1},
      {"Apparent_Wind_Speed(kph)", "AWS", 0.5399568034557235},
  };
  return mapping;
}

LogTable readCSV(const FileHandle& handle, ParseContext* context, const ParseOptions& options) {
  CsvReadOptions csv;
  csv.sep = ',';
  LogTable t = wakelore::readCSV(handle, csv);
  ParseDateTimeArgs args;
  args.context = context;
  args.handle = &handle;
  parseDateTime(t, options, args);
  handle.context.setUtc();
  // The export writes each coordinate under the other's name.
  message("Swapping latitude/longitude columns");
  // The swap goes through a temporary name so that two columns never share one. It has to come
  // before the mapping, which renames both columns to Lat and Lon.
  t.rename("latitude", "\x01swap");
  t.rename("longitude", "latitude");
  t.rename("\x01swap", "longitude");
  applyMapping(t, colNameMapping(), {}, context, &handle);
  t.drop("GPS_quality");
  t.drop("GPS_count");
  for (const std::string& name : t.columnNames()) {
    // Numeric columns holding nothing but zeros and NaN are dropped. NaN needs its own test
    // because it compares as unequal to 0. Columns that are not numeric stay.
    const NumericData* v = t.numOrNull(name);
    if (v && std::none_of(v->begin(), v->end(), [](double x) { return !std::isnan(x) && x != 0; })) t.drop(name);
  }
  return t;
}

}  // namespace wakelore::virtualeye
