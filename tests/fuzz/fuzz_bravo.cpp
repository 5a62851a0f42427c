// Bravo logs, start-feature files, event XML and database exports are
// untrusted text: every reader must either return what it could read or throw
// WakeloreError, whatever the bytes. The first byte picks the reader.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz_input.h"
#include "wakelore/core/errors.h"
#include "wakelore/formats/bravo.h"
#include "wakelore/input/parse_context.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) { return wakelore::fuzz::silenceMessages(); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wakelore;
  if (size < 1) return 0;
  auto handle = fuzz::contentAfterSelector(data, size);
  ParseContext context;
  try {
    switch (data[0] % 4) {
      case 0:
        fuzz::requireSanitisedTable(bravojjl::readCSV(*handle, &context));
        break;
      case 1:
        (void)bravojjl::readStartFeatures(*handle, &context, {});
        break;
      case 2:
        (void)bravojjl::readEventsXml(*handle, {});
        break;
      default:
        fuzz::requireSanitisedTable(bravopsql::readCSV(*handle, &context));
    }
  } catch (const WakeloreError&) {
  }
  return 0;
}
