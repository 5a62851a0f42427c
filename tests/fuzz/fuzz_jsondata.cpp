// The program's own JSON data and JSON Lines files come back as input, so they
// are untrusted too: reading must give tables or throw WakeloreError, whatever
// the bytes (never crash, hang or overflow the stack). The first byte picks the
// reader.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "fuzz_input.h"
#include "wakelore/core/errors.h"
#include "wakelore/input/handles.h"
#include "wakelore/pipeline/jsonQuorl.h"
#include "wakelore/pipeline/jsonl.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) { return wakelore::fuzz::silenceMessages(); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t kind = data[0];
  auto handle = wakelore::fuzz::contentAfterSelector(data, size);
  try {
    if (kind & 1) {
      auto r = wakelore::jsonQuorl::readJson(*handle);
      for (const auto& t : r.tables)
        for (const auto& c : t.columns)
          if (c.size() != t.rows()) std::abort();
    } else {
      wakelore::ParseOptions options;
      if (kind & 2) options.set("outputRate", 0);
      auto t = wakelore::jsonl::readJsonl({handle}, nullptr, options);
      for (const auto& c : t.columns)
        if (c.size() != t.rows()) std::abort();
    }
  } catch (const wakelore::WakeloreError&) {
  }
  return 0;
}
