/*
 * Turns boat race positions from two formats into one table per actor. The binary reader takes the
 * day from the file name and walks the file block by block; each block gives a start minute, a
 * list of actor headers and a sample area whose slots the actors occupy one after another in
 * header order. The JSON reader walks records that each carry one time for several positions. Both
 * feed rows keyed by actor id and time to one MultiTrack per call, which builds the tables at the
 * end.
 */
#include "wakelore/formats/georacing.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "wakelore/core/errors.h"
#include "wakelore/core/json.h"
#include "wakelore/core/messages.h"
#include "wakelore/core/time.h"
#include "wakelore/formats/jsonfile.h"
#include "wakelore/formats/multitrack.h"
#include "wakelore/input/csvgeneric.h"

namespace wakelore::georacing {

namespace {

constexpr std::size_t kBlockHeader = 9;
constexpr std::size_t kActorHeader = 9;
constexpr std::size_t kSample = 39;
constexpr unsigned kVersion = 2;

// Big-endian, as in the block and actor headers; n may be at most 4, the bytes an unsigned holds.
// The bytes 1 and 44 give 1 * 256 + 44 = 300.
unsigned be(const unsigned char* p, int n) {
  unsigned v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// Sample coordinates are little-endian, unlike the headers, so the loop starts at the last byte.
// Shifting makes the result independent of the host's byte order.
double leDouble(const unsigned char* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  double d;
  std::memcpy(&d, &v, sizeof d);
  return d;
}

bool plausiblePosition(double lat, double lon) {
  return std::isfinite(lat) && std::isfinite(lon) && std::abs(lat) <= 90 && std::abs(lon) <= 180;
}

struct ActorHeader {
  unsigned id;
  int interval;  // seconds between samples, or -k for k samples a second
  unsigned first;
  unsigned last;
};

ActorHeader readActorHeader(const unsigned char* p) {
  unsigned interval = be(p + 5, 2);
  // Values above 4091 stand for negative numbers: 65531 becomes 65531 - 65536 = -5, five samples a
  // second, while 10 stays ten seconds.
  return {be(p, 4), interval > 4091 ? int(interval) - 65536 : int(interval), p[7], p[8]};
}

// Sample slots the actor occupies in each minute block, and the time between its samples.
std::pair<std::size_t, Nanos> slotsAndStep(const ActorHeader& a) {
  if (a.interval == 0) throw WakeloreError("sample interval 0");
  // Rounds up so that a partial last interval keeps its slot: 7 seconds gives (60 + 6) / 7 = 9
  // slots, at seconds 0 to 56.
  if (a.interval > 0) return {std::size_t(60 + a.interval - 1) / std::size_t(a.interval), Nanos(a.interval) * kNanosPerSecond};
  const auto perSecond = std::size_t(-a.interval);
  // An interval of -5 gives 300 slots, 200 ms apart.
  return {60 * perSecond, kNanosPerSecond / Nanos(perSecond)};
}

struct Block {
  std::string_view data;  // the sample area, cut at the end of the file
  Nanos minuteStart;
};

// Adds the actor's valid samples; returns the slots it occupies.
std::size_t readActor(const ActorHeader& a, const Block& block, std::size_t slotStart, MultiTrack& tracks) {
  auto [slots, step] = slotsAndStep(a);
  const std::string id = std::to_string(a.id);
  // Both ends are inclusive slot indexes within the actor's own range; a first above last adds no
  // rows.
  for (std::size_t index = a.first; index <= a.last; ++index) {
    const std::size_t at = (slotStart + index) * kSample;
    // The size comparison has to come first, because the unsigned subtraction would wrap for an
    // offset past the end. A sample cut short by the end of the file is not read.
    if (at > block.data.size() || block.data.size() - at < kSample) break;
    const auto* s = reinterpret_cast<const unsigned char*>(block.data.data() + at);
    const double lon = leDouble(s + 9), lat = leDouble(s + 17);
    // Skipping a sample does not shift the later ones, since each time is computed from the slot
    // index.
    if (s[0] != 1 || (lon == 0 && lat == 0) || !plausiblePosition(lat, lon)) continue;
    tracks.addRow(id, block.minuteStart + Nanos(index) * step, {{"Lat", lat}, {"Lon", lon}});
  }
  // Counts the slots of the whole minute, even when first and last span fewer, because the next
  // actor's slots begin after all of them.
  return slots;
}

// Reads the block at `pos`; returns its size.
std::size_t readBlock(std::string_view bytes, std::size_t pos, Nanos date, const std::string& fileName,
                      MultiTrack& tracks) {
  // The caller guarantees that a full block header is present at `pos`.
  const auto* h = reinterpret_cast<const unsigned char*>(bytes.data() + pos);
  if (h[0] != kVersion) throw FileFormatError(fmt::format("{}: Only numVersion=2 is supported, got {}", fileName, h[0]));
  const std::size_t actors = be(h + 1, 2), minute = be(h + 3, 2), size = be(h + 5, 4);
  // Three actors need at least 9 + 3 * 9 = 36 bytes. The check also keeps the returned size above
  // zero, so the caller's loop always advances.
  if (size < kBlockHeader + actors * kActorHeader)
    throw FileFormatError(fmt::format("{}: the block at byte {} gives its size as {} bytes, too small for its {} actors",
                                      fileName, pos, size, actors));
  const std::size_t end = std::min(bytes.size() - pos, size);
  if (end < size) warn("Warning: {}: the file ends inside the block at byte {}", fileName, pos);
  // If the file ends within the actor headers, this falls on `end` and the sample area is empty.
  const std::size_t dataStart = std::min(end, kBlockHeader + actors * kActorHeader);
  // The minute counts from midnight: 615 is 10:15 UTC.
  const Block block{bytes.substr(pos + dataStart, end - dataStart), date + Nanos(minute) * 60 * kNanosPerSecond};
  std::size_t slotStart = 0;
  for (std::size_t i = 0; i < actors; ++i) {
    const std::size_t at = kBlockHeader + i * kActorHeader;
    if (at + kActorHeader > end) break;
    try {
      slotStart += readActor(readActorHeader(h + at), block, slotStart, tracks);
    } catch (const WakeloreError& e) {
      message(fmt::format("Error reading actor {}: {}", i, e.what()));
    }
  }
  return size;
}

Nanos recordTime(const std::string& text, const std::string& fileName, std::size_t record) {
  try {
    return to_utc_date(text);
  } catch (const WakeloreError& e) {
    throw FileFormatError(fmt::format("{}: GeoRacing record {}: {}", fileName, record, e.what()));
  }
}

std::string fileNameOf(const FileHandle& h) { return h.getName().value_or(h.path); }

}  // namespace

Nanos dateFromFileName(std::string_view fileName) {
  const std::size_t slash = fileName.find_last_of('/');
  const std::string_view base = slash == std::string_view::npos ? fileName : fileName.substr(slash + 1);
  auto fail = [&](const std::string& why) {
    return WakeloreError(fmt::format("Georacing: require date in positions.bin filename (error: {})", why));
  };
  int parts[3];
  std::size_t pos = 0;
  // Each part must be a whole number ended by an underscore or the end of the name:
  // "2023_7_15_positions.bin" passes, "2023_7_15.bin" fails on "15.bin".
  for (int i = 0; i < 3; ++i) {
    std::size_t end = std::min(base.find('_', pos), base.size());
    const std::string_view part = base.substr(pos, end - pos);
    auto r = std::from_chars(part.data(), part.data() + part.size(), parts[i]);
    // The value is tested last because from_chars leaves it unset when it fails.
    if (part.empty() || r.ec != std::errc() || r.ptr != part.data() + part.size() || parts[i] < 0)
      throw fail(fmt::format("'{}' does not start with year_month_day", excerpt(base)));
    pos = std::min(end + 1, base.size());
  }
  std::optional<Nanos> date = civilToNanos(parts[0], unsigned(parts[1]), unsigned(parts[2]));
  if (!date) throw fail(fmt::format("{}-{}-{} is no date", parts[0], parts[1], parts[2]));
  return *date;
}

std::vector<LogTable> readBinaryHandles(const std::vector<FileHandlePtr>& handles, ParseContext*, const ParseOptions&) {
  MultiTrack tracks;
  for (const auto& handle : handles) {
    const std::string fileName = fileNameOf(*handle);
    const Nanos date = dateFromFileName(fileName);
    const std::string bytes = handle->readAll();
    handle->context.setUtc();
    // Nine or fewer trailing bytes cannot hold a block with data and are ignored. Testing pos
    // first keeps the subtraction from wrapping.
    for (std::size_t pos = 0; pos < bytes.size() && bytes.size() - pos > kBlockHeader;)
      pos += readBlock(bytes, pos, date, fileName, tracks);
  }
  return std::move(tracks).tables(/*actorIds=*/true);
}

std::vector<LogTable> readJsonHandles(const std::vector<FileHandlePtr>& handles, ParseContext*, const ParseOptions&) {
  MultiTrack tracks;
  for (const auto& handle : handles) {
    const std::string fileName = fileNameOf(*handle);
    handle->context.setUtc();
    const Json doc = parseJsonFile(handle->readAll(), fileName);
    if (!doc.is_array()) throw FileFormatError(fmt::format("{}: GeoRacing positions must be a JSON array", fileName));
    std::size_t n = 0;
    for (const auto& record : doc) {
      ++n;
      try {
        const Nanos time = recordTime(record.at("time").get<std::string>(), fileName, n);
        for (const auto& p : record.at("positions")) {
          const auto& id = p.at("id");
          const double lat = p.at("lt").get<double>(), lon = p.at("lg").get<double>();
          // A numeric id is written out as text, so 17 and "17" name the same actor.
          tracks.addRow(id.is_string() ? id.get<std::string>() : id.dump(), time, {{"Lat", lat}, {"Lon", lon}});
        }
      } catch (const Json::exception& e) {
        throw FileFormatError(fmt::format("{}: GeoRacing record {} is malformed: {}", fileName, n, e.what()));
      }
    }
  }
  return std::move(tracks).tables(/*actorIds=*/true);
}

}  // namespace wakelore::georacing
