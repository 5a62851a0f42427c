// Fuzzes the polar file readers (the first byte picks the kind) and applies
// whatever polar they return to a few rows, so odd polars reach the look-ups.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "wakelore/core/errors.h"
#include "wakelore/core/messages.h"
#include "wakelore/nav/targets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wakelore;
  if (size < 1 || size > 20000) return 0;
  std::string content(reinterpret_cast<const char*>(data + 1), size - 1);
  FileHandlePtr h = std::make_shared<BytesFileHandle>(content);
  try {
    PolarData d;
    switch (data[0] % 8) {
      case 0: d = polars::readCSV(h); break;
      case 1: d = polars::readCSVString(content); break;
      case 2: d = polars::readBspTwaVmgCSV(h); break;
      case 3: d = polars::readExpeditionTSV(h); break;
      case 4: d = polars::readDeckmanTSV(h); break;
      case 5: d = polars::readAdrenaTSV(h); break;
      case 6: d = polars::readSailgribCsv(h); break;
      default: d = polars::readJson(h); break;
    }
    LogTable t;
    t.index = {0, 1, 2, 3};
    t.set("TWS", {0.0, 10.0, 12.5, 40.0});
    t.set("TWA", {-45.0, 90.0, 150.0, 180.0});
    polars::applyTargets(t, d, nullptr);
    (void)polars::polarDataToJson(&d);
  } catch (const WakeloreError&) {
  }
  flushMessages();
  return 0;
}
