// NMEA 2000 containers and the PGN decoder take untrusted bytes: every reader
// must return a table with one value per row and column or throw
// WakeloreError, and the decoder must never read past a payload.
// The first byte picks the target: 0 EBL, 1 voyage recorder, 2 gateway raw,
// 3 canboat raw, 4 candump, 5 canboat JSON, 6 Actisense message list, 7 one
// message (next 3 bytes: PGN) to the fast-packet decoder, frame by frame.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "wakelore/core/errors.h"
#include "wakelore/input/handles.h"
#include "wakelore/nmea/n2k_logs.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) { return wakelore::fuzz::silenceMessages(); }

namespace {

void decodeFrames(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return;
  const std::uint32_t pgn = data[1] | (data[2] << 8) | ((data[3] & 3) << 16);
  wakelore::ParseContext ctx;
  wakelore::Nmea2000ParserRaw parser(&ctx);
  // Whole message first, then the same bytes as 8-byte frames.
  std::vector<std::uint8_t> payload(data + 4, data + size);
  parser.parseMessage(pgn, 7, payload, 0);
  for (std::size_t i = 0; i < payload.size(); i += 8) {
    const std::size_t n = std::min<std::size_t>(8, payload.size() - i);
    parser.parseMessageRaw(pgn, 7, std::span(payload).subspan(i, n), static_cast<wakelore::Nanos>(i) * 1'000'000);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  auto handle = wakelore::fuzz::contentAfterSelector(data, size);
  const std::vector<wakelore::FileHandlePtr> handles{handle};
  wakelore::ParseContext ctx;
  wakelore::ParseOptions options;
  try {
    switch (data[0] % 8) {
      case 0: wakelore::fuzz::requireWholeColumns(wakelore::actisense::readEBL(handle, &ctx, options)); break;
      case 1: wakelore::fuzz::requireWholeColumns(wakelore::ydvr4::readYDVR(handle, &ctx, options)); break;
      case 2:
        for (const auto& t : wakelore::ydwg::readYdwg(handles, &ctx, options).tables) wakelore::fuzz::requireWholeColumns(t);
        break;
      case 3:
        for (const auto& t : wakelore::canboat::readRawHandles(handles, &ctx, options)) wakelore::fuzz::requireWholeColumns(t);
        break;
      case 4:
        for (const auto& t : wakelore::canboat::readCandumpHandles(handles, &ctx, options)) wakelore::fuzz::requireWholeColumns(t);
        break;
      case 5:
        for (const auto& t : wakelore::canboat::readJsonHandles(handles, &ctx, options)) wakelore::fuzz::requireWholeColumns(t);
        break;
      case 6: wakelore::fuzz::requireWholeColumns(wakelore::actisense::readCSV(handle, &ctx, options)); break;
      default: decodeFrames(data, size); break;
    }
  } catch (const wakelore::WakeloreError&) {
  }
  return 0;
}
