// Yacht Devices voyage recorder files (YDVR v04, ".DAT"): records of an
// internal millisecond clock, a CAN identifier and the message body.
#include <algorithm>

#include <fmt/format.h>

#include "wakelore/core/messages.h"
#include "wakelore/core/numfmt.h"
#include "wakelore/nmea/n2k_logs.h"
#include "wakelore/nmea/nmea_common.h"
#include "wakelore/nmea/nmea_lines.h"

namespace wakelore {

CanId decodeMsgId(std::uint32_t id) {
  const int priority = static_cast<int>((id >> 26) & 7);
  const std::uint32_t pf = (id >> 16) & 0xFF, ps = (id >> 8) & 0xFF, dp = (id >> 24) & 1;
  const int source = static_cast<int>(id & 0xFF);
  if (pf < 240) return {dp * 65536 + pf * 256, source, static_cast<int>(ps), priority};
  return {dp * 65536 + pf * 256 + ps, source, 255, priority};
}

namespace ydvr4 {

const std::vector<std::uint32_t> sequencePgns = {
    65240,  126208, 126464, 126720, 126983, 126984, 126985, 126986, 126987, 126988, 126996, 126998, 127233, 127237,
    127489, 127496, 127497, 127498, 127503, 127504, 127506, 127507, 127509, 127510, 127511, 127512, 127513, 127514,
    128275, 128520, 129029, 129038, 129039, 129040, 129041, 129044, 129045, 129284, 129285, 129301, 129302, 129538,
    129540, 129541, 129542, 129545, 129547, 129549, 129551, 129556, 129792, 129793, 129794, 129795, 129796, 129797,
    129798, 129799, 129800, 129801, 129802, 129803, 129804, 129805, 129806, 129807, 129808, 129809, 129810, 130052,
    130053, 130054, 130060, 130061, 130064, 130065, 130066, 130067, 130068, 130069, 130070, 130071, 130072, 130073,
    130074, 130320, 130321, 130322, 130323, 130324, 130567, 130577, 130578, 130816};

PgnSource decodePgn(std::uint32_t id) {
  const std::uint32_t pf = (id >> 16) & 0xFF, ps = (id >> 8) & 0xFF, dp = (id >> 24) & 1, r = (id >> 25) & 1;
  return {r * 131072 + dp * 65536 + pf * 256 + (pf >= 240 ? ps : 0), static_cast<int>(id & 0xFF)};
}

namespace {

bool isSequencePgn(std::uint32_t pgn) {
  // Every message asks: a bit per PGN (all fit in 18 bits) answers at once.
  static const std::vector<bool> bits = [] {
    std::vector<bool> b(std::size_t{1} << 18);
    for (auto p : sequencePgns) b[p] = true;
    return b;
  }();
  return pgn < bits.size() && bits[pgn];
}

std::uint32_t le(const std::uint8_t* b, std::size_t n) {
  std::uint32_t v = 0;
  for (std::size_t i = n; i-- > 0;) v = (v << 8) | b[i];
  return v;
}

class YDVRParser : public Nmea2000Parser {
 public:
  using Nmea2000Parser::Nmea2000Parser;

  // Reads records until the file ends at a record boundary or breaks off;
  // returns the bytes read.
  std::int64_t parseFile(nmea::ByteReader& in) {
    while (true) {
      // A record is at most a head of 6 bytes, a length of 2 and a body of 255.
      const auto r = in.peek(6 + 2 + 255);
      const std::size_t avail = r.size();
      if (avail == 0) break;
      // A record that breaks off is consumed as far as it goes.
      auto abort = [&](std::string_view what) {
        message(std::string(what));
        in.skip(avail);
      };
      if (avail < 2) {
        abort("Could not read internal time, aborting");
        break;
      }
      const std::uint32_t internal = le(r.data(), 2);
      if (internal == 0xFFFF) {
        message(fmt::format("Invalid internalTime, aborting file {}", escapeControlChars("\xff\xff")));
        in.skip(2);
        break;
      }
      if (avail < 6) {
        abort("Could not read identifier, aborting");
        break;
      }
      const std::uint32_t id = le(r.data() + 2, 4);
      if (id == 0xFFFFFFFF) {
        if (avail < 14) {
          abort("Could not read service record data, aborting");
          break;
        }
        if (r[6] == 'E') terminated = true;
        in.skip(14);
        continue;
      }
      const auto [pgn, source] = decodePgn(id);
      std::size_t length = 8, bodyAt = 6;
      if (pgn == 59904) {
        length = 3;
      } else if (isSequencePgn(pgn)) {
        if (avail < 8) {
          abort("Could not read body length, aborting");
          break;
        }
        length = r[7];
        bodyAt = 8;
      }
      if (avail < bodyAt + length) {
        abort("Could not read body, aborting");
        break;
      }
      in.skip(bodyAt + length);
      const std::uint8_t* data = r.data() + bodyAt;
      std::span<const std::uint8_t> payload(data, length);
      std::uint8_t rearranged[12];
      if (pgn == 130850 && length >= 8) {
        // The recorder stores this event differently from the bus order the decoder reads.
        std::copy(data + 2, data + 8, rearranged);
        rearranged[6] = data[1];
        rearranged[7] = 0x00;
        std::fill(rearranged + 8, rearranged + 12, std::uint8_t{0xFF});
        payload = rearranged;
      }
      parseMessage(pgn, source, payload, static_cast<Nanos>(internal) * 1'000'000);
    }
    return in.offset();
  }

  bool terminated = false;
};

}  // namespace

LogTable readYDVR(const FileHandlePtr& handle, ParseContext* context, const ParseOptions& options) {
  handle->context.setUtc();
  YDVRParser parser(context);
  parser.expectInputBytes(handle->fileSize);
  nmea::ByteReader in(*handle);
  // The internal clock wraps (every 60 s on the recorders seen, not at 65.536 s):
  // the accumulator starts a new piece wherever the clock goes back and
  // anchors each piece on its own NMEA time.
  const std::int64_t bytes = parser.parseFile(in);
  if (!parser.terminated)
    handle->context.addWarning(fmt::format(
        "Voyage Recorder file not terminated cleanly - power lost? (fileSize={} fileSizeMod512={} cacheFlushed={})",
        bytes, bytes % 512, bytes % 512 != 0 ? "True" : "False"));
  message(fmt::format("{}: parsed {} NMEA 2000 records", nmea::displayName(*handle),
                      formatThousands(static_cast<double>(parser.messageCount))));
  const std::vector<FileHandlePtr> handles{handle};
  return parser.to_table(options, &handles);
}

}  // namespace ydvr4
}  // namespace wakelore
