// Deckman logs and start files, Adrena logs and mark files are untrusted text:
// every reader must either return what it could read or throw WakeloreError,
// whatever the bytes. The first byte picks the reader.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_input.h"
#include "wakelore/core/errors.h"
#include "wakelore/formats/adrena.h"
#include "wakelore/formats/deckman.h"
#include "wakelore/input/parse_context.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) { return wakelore::fuzz::silenceMessages(); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wakelore;
  if (size < 1) return 0;
  auto handle = fuzz::contentAfterSelector(data, size);
  ParseContext context;
  try {
    switch (data[0] % 5) {
      case 0:
        for (const auto& t : deckman::readCSV(*handle, &context, false, {})) fuzz::requireWholeColumns(t);
        break;
      case 1:
        for (const auto& t : deckman::readGuessingHeader(*handle, &context, {})) fuzz::requireWholeColumns(t);
        break;
      case 2:
        (void)deckman::readStartFile(*handle, {});
        break;
      case 3:
        handle->fileType = data[0] & 8 ? "csv.adrena.en" : "csv.adrena.fr";
        fuzz::requireWholeColumns(adrena::readCSV(*handle, &context).table);
        break;
      default:
        (void)adrena::readMarks(*handle, &context);
    }
  } catch (const WakeloreError&) {
  }
  return 0;
}
