// Expedition logs, mark lists and event logs are untrusted text: every reader
// must either return what it could read or throw WakeloreError, whatever the bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_input.h"
#include "wakelore/core/errors.h"
#include "wakelore/formats/expedition.h"
#include "wakelore/input/handles.h"
#include "wakelore/input/parse_context.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) { return wakelore::fuzz::silenceMessages(); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ex = wakelore::expedition;
  std::string bytes(reinterpret_cast<const char*>(data), size);
  wakelore::BytesFileHandle handle(bytes);
  wakelore::ParseContext context;
  try {
    auto t = ex::readHandle(handle, &context, {});
    for (const auto& c : t.columns)
      if (c.size() != t.rows()) std::abort();
  } catch (const wakelore::WakeloreError&) {
  }
  try {
    (void)ex::readMarks(handle, &context);
  } catch (const wakelore::WakeloreError&) {
  }
  try {
    (void)ex::readMarksHeaders(handle, &context);
  } catch (const wakelore::WakeloreError&) {
  }
  try {
    (void)ex::readEventsTxt(handle, {}, {});
  } catch (const wakelore::WakeloreError&) {
  }
  return 0;
}
