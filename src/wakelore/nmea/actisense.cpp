// Actisense binary log (EBL). Two framings share the byte stream: the
// logger's own records, ESC STA ... ESC END (ESC ESC standing for one 0x1B),
// and the serial stream of the gateway, DLE STX ... DLE ETX (DLE DLE standing
// for one 0x10), whose message 0x93 is a received NMEA 2000 message.
#include <algorithm>
#include <iterator>
#include <set>

#include <fmt/format.h>

#include "wakelore/core/errors.h"
#include "wakelore/core/messages.h"
#include "wakelore/core/numfmt.h"
#include "wakelore/nmea/n2k_logs.h"
#include "wakelore/nmea/nmea_lines.h"

namespace wakelore::actisense {

namespace {

constexpr int DLE = 0x10, STX = 0x02, ETX = 0x03;
// No record of either framing comes near this; a longer one is damage.
constexpr std::size_t kMaxRecord = 2048;

std::uint32_t le(const std::vector<std::uint8_t>& b, std::size_t at, std::size_t n) {
  std::uint32_t v = 0;
  for (std::size_t i = n; i-- > 0;) v = (v << 8) | b[at + i];
  return v;
}

// A logger time record counts 100 ns ticks since 1601-01-01 UTC. Only
// instants from 1980 to 2100 are taken: anything else is not a clock that was set.
Nanos fileTimeToUtc(std::uint64_t ticks) {
  constexpr std::uint64_t kTicksTo1970 = 116'444'736'000'000'000ULL;
  constexpr std::uint64_t kFrom = kTicksTo1970 + 315'532'800ULL * 10'000'000ULL;   // 1980-01-01
  constexpr std::uint64_t kUntil = kTicksTo1970 + 4'102'444'800ULL * 10'000'000ULL;  // 2100-01-01
  if (ticks < kFrom || ticks >= kUntil) return kNaT;
  return static_cast<Nanos>(ticks - kTicksTo1970) * 100;
}

class EblReader {
 public:
  EblReader(const FileHandle& handle, ParseContext* context) : in_(handle), parser_(context) {}

  LogTable read(const ParseOptions& options, const FileHandlePtr& handle) {
    scan();
    message(fmt::format("{}: parsed {} NMEA 2000 records", nmea::displayName(*handle),
                        formatThousands(static_cast<double>(frames_))));
    if (!anchors_.empty())
      parser_.timeRecordsByLoggerClock([this](std::size_t record, Nanos logger) { return utcOf(record, logger); });
    const std::vector<FileHandlePtr> handles{handle};
    return parser_.to_table(options, &handles);
  }

 private:
  // Walks the stream from one start marker to the next.
  void scan() {
    int c = in_.get();
    while (c >= 0) {
      const std::int64_t at = in_.offset() - 1;
      if (c == EBL_ESC || c == DLE) {
        const int d = in_.get();
        if (d < 0) break;
        if (c == EBL_ESC && d == EBL_STA) {
          foundStart(at);
          c = eblRecord(at);
          continue;
        }
        if (c == DLE && d == STX) {
          foundStart(at);
          c = serialFrame(at);
          continue;
        }
        if (c == EBL_ESC && d == EBL_END) {
          c = in_.get();
          continue;
        }
        lostStart(at);
        c = d == EBL_ESC || d == DLE ? d : in_.get();
        continue;
      }
      lostStart(at);
      c = in_.get();
    }
  }

  void lostStart(std::int64_t at) {
    if (seeking_) return;
    seeking_ = true;
    warn("Expected start marker at byte offset {}, seeking", at);
  }
  void foundStart(std::int64_t at) {
    if (!seeking_) return;
    seeking_ = false;
    warn("Found missing start marker at byte offset {}", at);
  }

  // A record past the length cap is damage: report it and look for the next start.
  bool overlong(std::int64_t start) {
    if (content_.size() <= kMaxRecord) return false;
    warn("Could not parse packet at byte position {}, skipping: {}", start,
         fmt::format("record longer than {} bytes", kMaxRecord));
    seeking_ = true;
    return true;
  }

  // One escaped record after ESC STA; returns the byte after it.
  int eblRecord(std::int64_t start) {
    content_.clear();
    while (true) {
      int c = in_.get();
      if (c < 0) {
        warn("Unexpected EOF at byte offset {}", in_.offset());
        break;
      }
      if (c == EBL_ESC) {
        const int d = in_.get();
        if (d == EBL_END) break;
        if (d == EBL_ESC) {
          content_.push_back(EBL_ESC);
        } else if (d == EBL_STA) {
          // A record that lost its end: report it and read the next one.
          warn("Could not parse packet at byte position {}, skipping: {}", start, "no end marker before the next record");
          start = in_.offset() - 2;
          content_.clear();
        } else {
          throw FileFormatError(fmt::format("Unexpected escape sequence at bytes offset {}: {:02x} {:02x}",
                                            in_.offset() - 2, EBL_ESC, d < 0 ? 0 : d));
        }
      } else {
        content_.push_back(static_cast<std::uint8_t>(c));
      }
      if (overlong(start)) return in_.get();
    }
    try {
      eblContent(start);
    } catch (const OutOfMemoryError&) {
      throw;
    } catch (const std::exception& e) {
      warn("Could not parse packet at byte position {}, skipping: {}", start, e.what());
    }
    return in_.get();
  }

  void eblContent(std::int64_t) {
    if (content_.empty()) throw WakeloreError("empty record");
    switch (content_[0]) {
      case 1: {
        if (content_.size() < 5) throw WakeloreError("version record too short");
        const auto version = le(content_, 1, 4);
        if (version > 1002) warn("Warning: possibly unsupported EBL Version {}", version);
        break;
      }
      case 3:
        if (content_.size() >= 9)
          pendingUtc_ = fileTimeToUtc(le(content_, 1, 4) | std::uint64_t{le(content_, 5, 4)} << 32);
        break;
      case 7: {
        if (content_.size() < 9) throw WakeloreError(fmt::format("CAN frame record of {} bytes", content_.size()));
        std::int64_t time = le(content_, 3, 2);
        while (time < previousTime_) time += 65536;
        previousTime_ = time;
        const std::uint32_t pgn = le(content_, 6, 2) + ((content_[8] & 1) ? 65536u : 0u);
        ++frames_;
        anchorClock(time * 1'000'000);
        parser_.parseMessageRaw(pgn, content_[5], std::span(content_).subspan(9), time * 1'000'000);
        break;
      }
      default: break;  // others carry nothing to decode
    }
  }

  // A time record tells the UTC of the frames that follow it: the first of
  // them ties the frames' own clock to UTC from there on.
  void anchorClock(Nanos logger) {
    if (pendingUtc_ == kNaT) return;
    anchors_.push_back({parser_.recordCount(), logger, pendingUtc_});
    pendingUtc_ = kNaT;
  }

  // Used only for logs without an NMEA time message. Records before the first
  // time record count back from it.
  Nanos utcOf(std::size_t record, Nanos logger) const {
    auto it = std::upper_bound(anchors_.begin(), anchors_.end(), record,
                               [](std::size_t r, const ClockAnchor& a) { return r < a.firstRecord; });
    const ClockAnchor& a = it == anchors_.begin() ? *it : *std::prev(it);
    return a.utc + (logger - a.logger);
  }

  // One serial frame after DLE STX; returns the byte after it.
  int serialFrame(std::int64_t start) {
    content_.clear();
    while (true) {
      const int c = in_.get();
      if (c < 0) {
        warn("Unexpected EOF at byte offset {}", in_.offset());
        return -1;
      }
      if (c == EBL_ESC) {
        // The logger escapes its ESC bytes in the serial stream too.
        const int d = in_.get();
        if (d != EBL_ESC) {
          warn("Could not parse packet at byte position {}, skipping: {}", start,
               fmt::format("unexpected byte {:02x} after ESC", d < 0 ? 0 : d));
          seeking_ = true;
          return in_.get();
        }
        content_.push_back(EBL_ESC);
      } else if (c == DLE) {
        const int d = in_.get();
        if (d == ETX) break;
        if (d == DLE) {
          content_.push_back(DLE);
        } else {
          warn("Could not parse packet at byte position {}, skipping: {}", start,
               fmt::format("unexpected byte {:02x} after DLE", d < 0 ? 0 : d));
          if (d == STX) {
            start = in_.offset() - 2;
            content_.clear();
            continue;
          }
          seeking_ = true;
          return in_.get();
        }
      } else {
        content_.push_back(static_cast<std::uint8_t>(c));
      }
      if (overlong(start)) return in_.get();
    }
    try {
      serialMessage();
    } catch (const OutOfMemoryError&) {
      throw;
    } catch (const std::exception& e) {
      warn("Could not parse packet at byte position {}, skipping: {}", start, e.what());
    }
    return in_.get();
  }

  // id, length, body, checksum: all bytes add up to 0 modulo 256.
  void serialMessage() {
    if (content_.size() < 3) throw WakeloreError("serial message too short");
    unsigned sum = 0;
    for (auto b : content_) sum += b;
    if (sum % 256 != 0) throw WakeloreError(fmt::format("checksum mismatch in serial message 0x{:02x}", content_[0]));
    if (content_[1] + 3u != content_.size())
      throw WakeloreError(fmt::format("serial message 0x{:02x} announces {} bytes but holds {}", content_[0],
                                      content_[1], content_.size() - 3));
    if (content_[0] != 0x93) {
      if (ignoredIds_.insert(content_[0]).second)
        message(fmt::format("Ignoring Actisense serial messages with id 0x{:02x}", content_[0]));
      return;
    }
    // priority, PGN (3), destination, source, time (4), data length, data
    if (content_.size() < 14) throw WakeloreError("NMEA 2000 message too short");
    const std::uint32_t pgn = le(content_, 3, 3);
    const int source = content_[7];
    const std::uint32_t millis = le(content_, 8, 4);
    const std::size_t length = content_[12];
    if (13 + length + 1 != content_.size())
      throw WakeloreError(fmt::format("NMEA 2000 message announces {} data bytes but holds {}", length,
                                      content_.size() - 14));
    ++frames_;
    anchorClock(static_cast<Nanos>(millis) * 1'000'000);
    parser_.parseMessage(pgn, source, std::span(content_).subspan(13, length),
                         static_cast<Nanos>(millis) * 1'000'000);
  }

  nmea::ByteReader in_;
  Nmea2000ParserRaw parser_;
  std::vector<std::uint8_t> content_;
  std::int64_t previousTime_ = 0;
  std::int64_t frames_ = 0;
  struct ClockAnchor {
    std::size_t firstRecord;
    Nanos logger;
    Nanos utc;
  };
  std::vector<ClockAnchor> anchors_;
  Nanos pendingUtc_ = kNaT;
  bool seeking_ = false;
  std::set<int> ignoredIds_;
};

}  // namespace

LogTable readEBL(const FileHandlePtr& handle, ParseContext* context, const ParseOptions& options) {
  handle->context.setUtc();
  EblReader reader(*handle, context);
  return reader.read(options, handle);
}

}  // namespace wakelore::actisense
