#pragma once
// NMEA 2000 decoding: the field codecs with their "not available" rules, the
// decoder of a fixed set of PGNs (`Nmea2000Parser`) and the fast-packet
// reassembly of single CAN frames (`Nmea2000ParserRaw`). Values go to the
// NMEA accumulator under metric$source$PGN.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "wakelore/nmea/nmea_common.h"

namespace wakelore {

using Bytes = std::span<const std::uint8_t>;

// Field codecs: all give nothing for "not available" (and for a length they do not take).
std::optional<std::uint64_t> decodeNumericValue(Bytes b);
std::optional<std::uint64_t> decodeNumericValueMask(Bytes b, std::uint64_t mask);
std::optional<std::int64_t> decodeSignedInt(Bytes b);
std::optional<double> decodeValue(Bytes b, double scale = 1, double unitFactor = 1);
std::optional<double> decodeValueUnsigned(Bytes b, double scale = 1, double unitFactor = 1);
std::optional<double> decodeLatLon(Bytes b);
std::optional<Nanos> decodeDateTime(Bytes date, Bytes time);
std::optional<double> decodeKnots(Bytes b);
std::optional<double> decodeKnotsUnsigned(Bytes b);
std::optional<double> decodeAngleDegrees(Bytes b);
std::optional<double> decodeAngleDegreesUnsigned(Bytes b);
std::string decodeStripString(Bytes b);
// From 1990-01-01 to 2040-01-01 UTC, both inclusive.
bool isValidTimestamp(std::optional<Nanos> t);

// Load metric names of the B&G load PGN 65293 by instance.
extern const std::vector<std::string_view> h5000_load_types;

// A list of at most N elements kept in place: one message's values, filled
// and emptied millions of times.
template <class T, std::size_t N>
class SmallList {
 public:
  const T* begin() const { return items_.data(); }
  const T* end() const { return items_.data() + size_; }
  const T& operator[](std::size_t i) const { return items_[i]; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void clear() { size_ = 0; }
  void push_back(const T& item) {
    if (size_ == N) [[unlikely]]
      throw std::length_error("more values in one message than a decoder gives");
    items_[size_++] = item;
  }

 private:
  std::array<T, N> items_{};
  std::size_t size_ = 0;
};

// One decoded message before it becomes a record. Metric names are texts
// that outlive the parser (literals or made once per process).
struct N2kValues {
  SmallList<std::pair<std::string_view, double>, 16> values;
  SmallList<Nanos, 4> times;  // decoded NMEA times ("Time")
  bool empty() const { return values.empty() && times.empty(); }
  void clear() {
    values.clear();
    times.clear();
  }
  void add(std::string_view metric, std::optional<double> v) {
    if (v) values.push_back({metric, *v});
  }
};

class Nmea2000Parser : public NmeaParser {
 public:
  explicit Nmea2000Parser(ParseContext* context);

  // Decodes one complete message and appends its record, or merges it into
  // the last one when it was logged less than maximumResolutionSec after it.
  // A message that cannot be decoded is reported and dropped.
  void parseMessage(std::uint32_t pgn, int source, Bytes payload, std::optional<Nanos> recordedTime = std::nullopt);
  // Decodes by fixed byte positions (throws on a payload too short for them).
  N2kValues decodeMessage(int source, std::uint32_t pgn, Bytes payload, std::optional<Nanos> recordedTime);
  // The same into `v`, which is emptied first.
  void decodeMessageInto(int source, std::uint32_t pgn, Bytes payload, std::optional<Nanos> recordedTime,
                         N2kValues& v);

  LogTable to_table(const ParseOptions& options, const std::vector<FileHandlePtr>* handles = nullptr) {
    return NmeaParser::to_table(options, handles);
  }

  double maximumResolutionSec = 0.05;

 protected:
  // Counts the message and hands the values to the accumulator.
  void storeValues(int source, std::uint32_t pgn, const N2kValues& v, std::optional<Nanos> recordedTime);
  void warnFailed(std::uint32_t pgn, int source, std::string_view what);

 private:
  void decodeProductInformation(int source, Bytes p);
  // The accumulator's handle of a source and PGN, found once per pair: every
  // message needs it.
  std::uint32_t typeFor(int source, std::uint32_t pgn);

  N2kValues scratch_;  // the values of the message being decoded, its buffers kept from message to message
  struct TypeSlot {
    std::uint64_t key = 0;
    std::uint32_t handle = 0;  // the accumulator's handle + 1, 0 when empty
  };
  std::array<TypeSlot, 64> typeSlots_{};  // a direct-mapped cache in front of typeHandles_
  std::unordered_map<std::uint64_t, std::uint32_t> typeHandles_;
};

class Nmea2000ParserRaw : public Nmea2000Parser {
 public:
  explicit Nmea2000ParserRaw(ParseContext* context) : Nmea2000Parser(context) {}

  // One CAN frame: single-frame PGNs are decoded at once, fast packets are
  // gathered until complete. A fast packet starts only on frame 0 and every
  // later frame must carry the same sequence id and the next frame number;
  // a gap drops that message.
  void parseMessageRaw(std::uint32_t pgn, int source, Bytes frame, std::optional<Nanos> recordedTime);

  // Messages dropped because a frame was missing.
  std::int64_t incompleteMessages = 0;

 private:
  struct Pending {
    std::uint8_t sequence;  // upper three bits of the counter byte
    std::uint8_t nextFrame;
    std::size_t length;
    std::vector<std::uint8_t> data;
  };
  std::map<std::pair<std::uint32_t, int>, Pending> pending_;
};

}  // namespace wakelore
