// NMEA 0183 logs are untrusted text: every reader must either return its table
// or throw WakeloreError, whatever the bytes. The first byte picks the container.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "fuzz_input.h"
#include "wakelore/core/errors.h"
#include "wakelore/input/handles.h"
#include "wakelore/nmea/nmea.h"
#include "wakelore/pipeline/context.h"

// Feeds the bytes after the first to one of four readers, picked by that byte's low two bits,
// while two higher bits switch options on. The table must have whole columns and strictly
// ascending stamps, and the context passed to the reader must then convert to JSON.
extern "C" int LLVMFuzzerInitialize(int*, char***) { return wakelore::fuzz::silenceMessages(); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t kind = data[0];
  auto handle = wakelore::fuzz::contentAfterSelector(data, size);
  wakelore::ParseContext context;
  wakelore::ParseOptions options;
  // For example, 0x31 sets both options and picks readNKE.
  if (kind & 0x10) options.set("maxSampleRate", 0);
  if (kind & 0x20) options.values["nmeaSources"] = nlohmann::ordered_json::parse(R"([{"source": "", "preferredForMetrics": ["TWS"]}])");
  try {
    wakelore::LogTable table;
    switch (kind % 4) {
      // On an empty list at(0) throws std::out_of_range, which the WakeloreError handler does not
      // catch, so a reader must return at least one table.
      case 0: table = wakelore::readTSVs({handle}, &context, options).tables.at(0); break;
      case 1: table = wakelore::readNKE(handle, &context, options); break;
      case 2: table = wakelore::readSkserver({handle}, &context, options).tables.at(0); break;
      default: table = wakelore::readSailgrib({handle}, &context, options).tables.at(0); break;
    }
    for (const auto& c : table.columns)
      if (c.size() != table.rows()) std::abort();
    for (std::size_t i = 1; i < table.rows(); ++i)
      if (table.index[i] <= table.index[i - 1]) std::abort();
    (void)wakelore::contextToJson(context);
  } catch (const wakelore::WakeloreError&) {
  }
  return 0;
}
