// Class telemetry logs are untrusted text: every reader must return a table
// with one value per row and column (or race information) or throw
// WakeloreError, whatever the bytes. The first byte picks the reader.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "wakelore/core/errors.h"
#include "wakelore/formats/classlogs.h"
#include "wakelore/formats/sqlitelog.h"
#include "wakelore/input/parse_context.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) { return wakelore::fuzz::silenceMessages(); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wakelore;
  if (size < 1) return 0;
  auto handle = fuzz::contentAfterSelector(data, size);
  ParseContext context;
  const ParseOptions options;
  try {
    switch (data[0] % 8) {
      case 0: fuzz::requireWholeColumns(f50::readCSV(*handle, &context, options)); break;
      case 1: fuzz::requireWholeColumns(f50::readCSV2(*handle, &context, options)); break;
      case 2: fuzz::requireWholeColumns(f50::readCSV4(*handle, &context, options)); break;
      case 3: fuzz::requireWholeColumns(rc44::readCSV(*handle, &context)); break;
      case 4: fuzz::requireWholeColumns(sled::readCSV(*handle, &context)); break;
      case 5:
        for (const auto& t : vspars::readCSVConcat({handle, handle}, &context, options)) fuzz::requireWholeColumns(t);
        break;
      case 6: fuzz::requireWholeColumns(ac::readCSV(*handle, &context, options).table); break;
      default: (void)f50::readCourseXml(*handle);
    }
  } catch (const WakeloreError&) {
  }
  return 0;
}
