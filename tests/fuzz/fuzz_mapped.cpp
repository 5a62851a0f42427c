// The delimited logger formats of the mapping-driven reader are untrusted
// text: each description, and the two race-information readers, must either
// return what they could read or throw WakeloreError, whatever the bytes.
// The first byte picks the format.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz_input.h"
#include "wakelore/core/errors.h"
#include "wakelore/formats/mapped.h"
#include "wakelore/input/parse_context.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) { return wakelore::fuzz::silenceMessages(); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wakelore;
  if (size < 1) return 0;
  auto handle = fuzz::contentAfterSelector(data, size);
  const auto& formats = mapped::formats();
  const std::size_t pick = data[0] % (formats.size() + 2);
  ParseContext context;
  try {
    if (pick == formats.size()) {
      (void)mapped::readMarkSetBot(*handle);
    } else if (pick == formats.size() + 1) {
      (void)mapped::readSailmonEvents(*handle);
    } else {
      LogTable t = mapped::read(formats[pick], *handle, &context, {});
      mapped::timeToGunFromStartTime(t);
      for (const auto& c : t.columns)
        if (c.size() != t.rows()) std::abort();
    }
  } catch (const WakeloreError&) {
  }
  return 0;
}
