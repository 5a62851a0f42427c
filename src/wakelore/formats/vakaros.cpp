#include "wakelore/formats/vakaros.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <numbers>
#include <stdexcept>

#include <fmt/format.h>

#include "wakelore/core/errors.h"
#include "wakelore/core/hygiene.h"
#include "wakelore/core/memtune.h"
#include "wakelore/core/messages.h"
#include "wakelore/formats/startevents.h"
#include "wakelore/formats/velocitek2020.h"
#include "wakelore/input/csvparse.h"
#include "wakelore/input/handles.h"
#include "wakelore/input/parse_context.h"
#include "wakelore/nav/heading.h"
#include "wakelore/nav/magvar.h"

namespace wakelore::vakaros {

namespace {

constexpr double kKnotsPerMetrePerSecond = 3600.0 / 1852.0;
constexpr double kDegreesPerRadian = 180.0 / std::numbers::pi;
constexpr std::uint8_t kHeaderRow = 0xFF;

// Body length of each row type; -1 for types whose length is not known.
constexpr std::array<int, 256> makeBodyLengths() {
  std::array<int, 256> n{};
  n.fill(-1);
  n[0xFF] = 7, n[0xFE] = 2, n[0x01] = 32, n[0x02] = 44, n[0x03] = 20, n[0x04] = 13, n[0x05] = 17, n[0x06] = 18;
  n[0x07] = 12, n[0x08] = 13, n[0x0A] = 16, n[0x0B] = 16, n[0x0C] = 12, n[0x0E] = 16, n[0x0F] = 16, n[0x10] = 12;
  n[0x20] = 13, n[0x21] = 52;
  return n;
}
constexpr auto kBodyLength = makeBodyLengths();
constexpr std::size_t kLongestRow = 1 + 52;

// A row whose body cannot be decoded; its text says why.
class RowError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Little-endian fields of a row body.
template <typename T>
T le(const unsigned char* p) {
  using U = std::conditional_t<sizeof(T) == 8, std::uint64_t, std::uint32_t>;
  U v = 0;
  for (std::size_t i = 0; i < sizeof(U); ++i) v |= static_cast<U>(p[i]) << (8 * i);
  return std::bit_cast<T>(v);
}

// A float field; infinities are no measurement either.
double f32(const unsigned char* p) {
  const double v = le<float>(p);
  return std::isfinite(v) ? v : kNaN;
}

[[noreturn, gnu::noinline]] void throwTimeOutOfRange(std::uint64_t ms) {
  throw RowError(fmt::format("time {} ms since 1970 lies beyond the year 2262", ms));
}

// Milliseconds since 1970 as an index stamp; stamps past the year 2262 do not fit.
inline Nanos rowTime(const unsigned char* p) {
  const std::uint64_t ms = le<std::uint64_t>(p);
  constexpr std::uint64_t kMaxMillis = static_cast<std::uint64_t>(std::numeric_limits<Nanos>::max() / 1'000'000);
  if (ms > kMaxMillis) [[unlikely]]
    throwTimeOutOfRange(ms);
  return static_cast<Nanos>(ms) * 1'000'000;
}

// The 4 name bytes of a load row, zero bytes removed from both ends.
std::string loadName(const unsigned char* p) {
  std::string_view s(reinterpret_cast<const char*>(p), 4);
  while (!s.empty() && s.front() == '\0') s.remove_prefix(1);
  while (!s.empty() && s.back() == '\0') s.remove_suffix(1);
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    const std::size_t n = utf8SequenceLength(s, i);
    // Control characters would end up inside output headers.
    if (n == 0 || c < 0x20 || c == 0x7F) throw RowError("the load name is not UTF-8 text");
    i += n;
  }
  return std::string(s);
}

// Buffered bytes of the stream, refilled in blocks.
class RowReader {
 public:
  explicit RowReader(InputStream& in) : in_(in), buf_(new char[kBlock]) {}

  // Makes up to `n` bytes from the current position available; returns how
  // many are (fewer only at the end of the stream).
  std::size_t ensure(std::size_t n) {
    if (end_ - pos_ < n && !eof_) {
      std::memmove(buf_.get(), buf_.get() + pos_, end_ - pos_);
      offset_ += pos_;
      end_ -= pos_;
      pos_ = 0;
      while (end_ < n && !eof_) {
        const std::size_t k = in_.read(buf_.get() + end_, kBlock - end_);
        eof_ = k == 0;
        end_ += k;
      }
    }
    return std::min(n, end_ - pos_);
  }
  const unsigned char* data() const { return reinterpret_cast<const unsigned char*>(buf_.get()) + pos_; }
  void skip(std::size_t n) { pos_ += n; }
  std::uint64_t position() const { return offset_ + pos_; }

 private:
  static constexpr std::size_t kBlock = 64 * 1024;  // far more than the longest row
  InputStream& in_;
  std::unique_ptr<char[]> buf_;  // not zeroed: only bytes read are looked at
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  std::uint64_t offset_ = 0;
  bool eof_ = false;
};

enum Metric { kLat, kLon, kSog, kCog, kAltitude, kHeading, kHeel, kTrim, kAwa, kAws, kBoatSpeed, kDepth, kTemp, kMetrics };
constexpr const char* kMetricNames[kMetrics] = {"Lat", "Lon", "SOG",  "COG", "Altitude",  "Heading_Mag", "Heel",
                                                "Trim", "AWA", "AWS", "BoatSpeed", "Depth", "Temperature"};

// Grows the columns row by row. Consecutive rows of one time stamp (the
// logger writes wind and speed beside each position) fill one row, the last
// valid value of a column winning as in sanitizeDf. Columns grow ahead of the
// rows in steps already filled with NaN, so a row only writes the values it
// has; finish() cuts every column to the number of rows.
class RecordBuilder {
 public:
  // `expectedRows`: capacity to reserve (address space only until rows arrive).
  explicit RecordBuilder(std::size_t expectedRows) : expectedRows_(expectedRows) {
    out.times.reserve(expectedRows);
    adviseHugePages(out.times.data(), expectedRows * sizeof(Nanos));
  }

  void startRow(Nanos t) {
    if (out.times.empty() || out.times.back() != t) out.times.push_back(t);
  }
  void set(Metric m, double v) {
    if (ids_[m] < 0) [[unlikely]]
      addMetricColumn(m);
    setColumn(static_cast<std::size_t>(ids_[m]), v);
  }
  void setNamed(const std::string& name, double v) {
    int id = -1;
    for (std::size_t i = 0; i < out.names.size() && id < 0; ++i)
      if (out.names[i] == name) id = static_cast<int>(i);
    if (id < 0) id = addColumn(name);
    setColumn(static_cast<std::size_t>(id), v);
  }
  std::size_t rows() const { return out.times.size(); }
  Records finish() && {
    for (auto& c : out.columns) c.resize(out.times.size(), kNaN);
    return std::move(out);
  }

 private:
  static constexpr std::size_t kStep = 1 << 16;  // rows a column grows by

  // Called for every value: kept small enough to inline, the rare steps out of line.
  void setColumn(std::size_t id, double v) {
    NumericData& c = out.columns[id];
    const std::size_t row = out.times.size() - 1;
    if (row >= c.size()) [[unlikely]]
      grow(c, row);
    // A row without this value holds NaN, so a missing value never replaces one.
    if (!std::isnan(v)) c[row] = v;
  }
  [[gnu::noinline]] static void grow(NumericData& c, std::size_t row) { c.resize(row + kStep, kNaN); }
  [[gnu::noinline]] void addMetricColumn(Metric m) { ids_[m] = addColumn(kMetricNames[m]); }
  int addColumn(std::string name) {
    out.names.push_back(std::move(name));
    NumericData& c = out.columns.emplace_back();
    c.reserve(expectedRows_);
    // Filled front to back: one fault maps a large page instead of 512 small ones.
    adviseHugePages(c.data(), expectedRows_ * sizeof(double));
    return static_cast<int>(out.names.size() - 1);
  }
  Records out;
  std::size_t expectedRows_;
  std::array<int, kMetrics> ids_ = [] {
    std::array<int, kMetrics> a{};
    a.fill(-1);
    return a;
  }();
};

void decodePosition(RecordBuilder& b, const unsigned char* p) {
  b.startRow(rowTime(p));
  b.set(kLat, le<std::int32_t>(p + 8) * 1e-7);
  b.set(kLon, le<std::int32_t>(p + 12) * 1e-7);
  b.set(kSog, f32(p + 16) * kKnotsPerMetrePerSecond);
  b.set(kCog, f32(p + 20) * kDegreesPerRadian);
  b.set(kAltitude, f32(p + 24));
  const EulerAngles a = euler_from_quaternion(f32(p + 28), f32(p + 32), f32(p + 36), f32(p + 40));
  b.set(kHeading, a.yaw * kDegreesPerRadian + 0.0);
  b.set(kHeel, a.roll * kDegreesPerRadian + 0.0);
  b.set(kTrim, a.pitch * kDegreesPerRadian + 0.0);
}

void decodeTimer(ParseContext& context, const unsigned char* p) {
  const Nanos t = rowTime(p);
  const int kind = p[8];
  const double seconds = le<std::int32_t>(p + 9);
  switch (kind) {
    case 0:
      context.addContextEvent(startevents::countdownDelete(t));
      context.addRaceInfoEvent(startevents::raceInfoEvent(t, "Comment", "Vakaros Timer Reset"));
      break;
    case 1:
    case 2:
      context.addContextEvent(startevents::countdownSync(t, seconds));
      context.addRaceInfoEvent(startevents::raceInfoEvent(
          t, "Comment",
          kind == 1 ? fmt::format("Vakaros Timer Start ({:.0f} seconds)", seconds)
                    : fmt::format("Vakaros Timer Synced ({:.0f} seconds)", seconds)));
      break;
    case 3:
      context.addContextEvent(startevents::countdownSync(t, seconds));
      context.addRaceInfoEvent(startevents::raceInfoEvent(t, "Gun"));
      break;
    case 4: context.addRaceInfoEvent(startevents::raceInfoEvent(t, "RaceEnd")); break;
    default: break;
  }
}

void decodePing(ParseContext& context, const unsigned char* p) {
  const Nanos t = rowTime(p);
  const int kind = p[8];
  if (kind != 0 && kind != 1) return;
  const double lat = le<float>(p + 9), lon = le<float>(p + 13);
  std::optional<startevents::Position> at;
  if (lat >= -90 && lat <= 90 && lon >= -180 && lon <= 180) at = startevents::Position{lat, lon};
  context.addContextEvent(startevents::ping(t, kind == 0 ? "PingPort" : "PingStbd", at));
}

void decodeRow(std::uint8_t type, const unsigned char* p, RecordBuilder& b, ParseContext* context) {
  switch (type) {
    case 0x02: decodePosition(b, p); break;
    case 0x04:
      if (context) decodeTimer(*context, p);
      break;
    case 0x05:
      if (context) decodePing(*context, p);
      break;
    case 0x0A: {
      const Nanos t = rowTime(p);
      b.startRow(t);
      b.set(kAwa, f32(p + 8));
      b.set(kAws, f32(p + 12) * kKnotsPerMetrePerSecond);
      break;
    }
    case 0x0B: {
      const Nanos t = rowTime(p);
      b.startRow(t);
      b.set(kBoatSpeed, f32(p + 8) * kKnotsPerMetrePerSecond);
      break;
    }
    case 0x0C:
    case 0x10: {
      const Nanos t = rowTime(p);
      b.startRow(t);
      b.set(type == 0x0C ? kDepth : kTemp, f32(p + 8));
      break;
    }
    case 0x0F: {
      const Nanos t = rowTime(p);
      const std::string name = "Load_" + loadName(p + 8);
      b.startRow(t);
      b.setNamed(name, f32(p + 12));
      break;
    }
    default: break;  // the header and the types this program does not use
  }
}

std::string typeText(std::uint8_t type) { return fmt::format("0x{:02X}", type); }

}  // namespace

Records readRecords(InputStream& in, ParseContext* context, FileParseContext& fileContext, std::string_view fileName,
                    std::uint64_t sizeHint) {
  RowReader r(in);
  // The shortest measurement row has 13 bytes; the cap keeps a huge or wrong hint harmless.
  RecordBuilder b(static_cast<std::size_t>(std::min<std::uint64_t>(sizeHint / 13, 16'000'000)));
  for (std::size_t avail; (avail = r.ensure(kLongestRow)) > 0;) {
    const std::uint8_t type = r.data()[0];
    const int length = kBodyLength[type];
    const std::uint64_t at = r.position();
    if (length < 0) {
      fileContext.addWarning(fmt::format(
          "{}: unknown VKX row type {} at byte position {}; its length is unknown, so reading stops there and keeps "
          "the {} rows before it",
          fileName, typeText(type), at, b.rows()));
      break;
    }
    const auto need = static_cast<std::size_t>(length) + 1;
    if (avail < need) {
      if (type == kHeaderRow)
        throw FileFormatError(fmt::format("{}: the VKX header row at byte position {} is cut short ({} of 7 bytes)",
                                          fileName, at, avail - 1));
      warn("Unable to parse VKX row type {} at byte position {}; skipping ({})", typeText(type), at,
           fmt::format("the file ends {} bytes into its {}-byte body", avail - 1, length));
      r.skip(avail);
      continue;
    }
    try {
      // Every check that can fail runs before the row starts, so nothing half-made stays behind.
      decodeRow(type, r.data() + 1, b, context);
    } catch (const RowError& e) {
      warn("Unable to parse VKX row type {} at byte position {}; skipping ({})", typeText(type), at, e.what());
    }
    r.skip(need);
  }
  return std::move(b).finish();
}

LogTable readFile(FileHandle& handle, ParseContext* context, const ParseOptions& /*options*/) {
  const std::string fileName = handle.getName().value_or(handle.path);
  auto in = handle.getHandle();
  Records records = readRecords(*in, context, handle.context, fileName, static_cast<std::uint64_t>(std::max<std::int64_t>(handle.fileSize, 0)));
  if (records.times.empty()) throw FileFormatError(fileName + ": no measurement rows found in the Vakaros log");
  handle.context.setUtc();
  LogTable table;
  table.index = std::move(records.times);
  table.columns.reserve(records.names.size());
  for (std::size_t i = 0; i < records.names.size(); ++i)
    table.columns.emplace_back(std::move(records.names[i]), std::move(records.columns[i]));
  geo::sanitizeDf(table);
  // The attitude gives a magnetic heading, the course is true: the check needs the variation.
  geo::dropHeadingIfInvalid(table, 10.0, &handle.context, geo::getMagneticVariation);
  return table;
}

}  // namespace wakelore::vakaros
