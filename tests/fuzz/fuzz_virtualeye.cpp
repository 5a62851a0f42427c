// VirtualEye streams and exports are untrusted: packet framing and parsing,
// the stream reader and the CSV reader must return tables with one value per
// row and column, or throw WakeloreError, whatever the bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "wakelore/core/errors.h"
#include "wakelore/formats/virtualeye.h"
#include "wakelore/input/handles.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) { return wakelore::fuzz::silenceMessages(); }

namespace {

void checkShape(const wakelore::LogTable& t) {
  for (const auto& c : t.columns)
    if (c.size() != t.rows()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  auto handle = wakelore::fuzz::contentAfterSelector(data, size);
  try {
    if (data[0] & 1) {
      checkShape(wakelore::virtualeye::readCSV(*handle));
    } else {
      for (const auto& packet : wakelore::virtualeye::iter_packets(handle->fileBytes))
        if (packet.size() > handle->fileBytes.size()) std::abort();
      for (const auto& t : wakelore::virtualeye::readHandles({handle})) checkShape(t);
    }
  } catch (const wakelore::WakeloreError&) {
  }
  return 0;
}
