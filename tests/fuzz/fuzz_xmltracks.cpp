// Track files are untrusted XML: every reader must either return what it could
// collect or throw WakeloreError, whatever the bytes; folder names must never
// turn into a path outside the output folder.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_input.h"
#include "wakelore/core/errors.h"
#include "wakelore/formats/gpx.h"
#include "wakelore/formats/kml.h"
#include "wakelore/formats/tcx.h"
#include "wakelore/formats/vcc.h"
#include "wakelore/input/handles.h"
#include "wakelore/pipeline/kmlsplit.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) { return wakelore::fuzz::silenceMessages(); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  wakelore::BytesFileHandle handle(bytes);
  try {
    auto gpx = wakelore::readGpx(handle);
    if (gpx.table.rows() != gpx.table.index.size()) std::abort();
  } catch (const wakelore::WakeloreError&) {
  }
  try {
    (void)wakelore::readTcx(handle);
  } catch (const wakelore::WakeloreError&) {
  }
  try {
    auto kml = wakelore::readKml(handle);
    for (const auto& f : kml.tables)
      for (const auto& c : f.table.columns)
        if (c.size() != f.table.rows()) std::abort();
  } catch (const wakelore::WakeloreError&) {
  }
  try {
    (void)wakelore::vcc::readVcc(handle);
  } catch (const wakelore::WakeloreError&) {
  }
  std::string name = wakelore::kmlSplitFileName("in.kml", bytes.substr(0, 300));
  if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos || name.size() > 255) std::abort();
  return 0;
}
