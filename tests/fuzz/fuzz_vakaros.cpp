// Vakaros logs are untrusted bytes: the reader must return a well-formed table
// or throw WakeloreError, whatever the rows hold.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_input.h"
#include "wakelore/core/errors.h"
#include "wakelore/formats/vakaros.h"
#include "wakelore/input/handles.h"
#include "wakelore/input/parse_context.h"

// The magnetic model is left out on purpose: loading it for every input would
// slow the search some fivefold, and it only serves the heading check that runs
// after every byte was read (without it that check fails with WakeloreError).
extern "C" int LLVMFuzzerInitialize(int*, char***) { return wakelore::fuzz::silenceMessages(); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  wakelore::BytesFileHandle handle(std::string(reinterpret_cast<const char*>(data), size));
  wakelore::ParseContext context;
  try {
    wakelore::fuzz::requireSanitisedTable(wakelore::vakaros::readFile(handle, &context));
  } catch (const wakelore::WakeloreError&) {
  }
  return 0;
}
