// Cache files are read back on a later run, and a disk fault, a killed writer
// or another program can leave any bytes there: reading them must give a
// processing state or table, or throw WakeloreError (a miss to the caller).
// The first byte picks what to read: even, a whole state; odd, one table.
// States here carry tables in the object form; the HDF5 form's bytes are
// parsed by the HDF5 library, which is not built to survive crafted images.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz_input.h"
#include "wakelore/core/errors.h"
#include "wakelore/process/serialization.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) { return wakelore::fuzz::silenceMessages(); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  wakelore::process::ObjectSerialization tables;
  using wakelore::fuzz::requireWholeColumns;
  try {
    if (data[0] % 2 == 0) {
      for (const auto& t : wakelore::process::deserializeState(bytes, tables).dfs) requireWholeColumns(t);
    } else {
      requireWholeColumns(tables.deserialize(bytes));
    }
  } catch (const wakelore::WakeloreError&) {
  }
  return 0;
}
