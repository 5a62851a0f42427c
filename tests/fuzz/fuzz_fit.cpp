// FIT files are untrusted binary: the reader must return rows with one value
// per column, or throw WakeloreError, whatever the bytes. Inputs that do not
// start with a FIT header get one, so the fuzzer reaches the messages.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_input.h"
#include "wakelore/core/errors.h"
#include "wakelore/formats/fit.h"
#include "wakelore/formats/fitdecode.h"
#include "wakelore/input/handles.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) { return wakelore::fuzz::silenceMessages(); }

namespace {

std::string withHeader(const std::string& body) {
  std::string h("\x0e\x20\x54\x08", 4);
  for (int i = 0; i < 4; ++i) h += char((body.size() >> (8 * i)) & 0xFF);
  h += ".FIT";
  h += std::string(2, '\0');
  return h + body;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) bytes = withHeader(bytes);
  wakelore::BytesFileHandle handle(bytes);
  try {
    wakelore::LogTable t = wakelore::fit::readFit(handle);
    for (const auto& c : t.columns)
      if (c.size() != t.rows()) std::abort();
  } catch (const wakelore::WakeloreError&) {
  }
  return 0;
}
