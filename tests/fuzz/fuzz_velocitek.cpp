// Velocitek record streams are untrusted bytes: detection must never fail, and
// the reader must return a well-formed table or throw WakeloreError. The first
// byte says where to cut the rest into the two files of one run.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "proto/vtk_protocol.pb.h"
#include "wakelore/core/errors.h"
#include "wakelore/formats/velocitek2020.h"
#include "wakelore/input/detect.h"
#include "wakelore/input/handles.h"
#include "wakelore/input/parse_context.h"

// The magnetic model is left out on purpose: loading it for every input would
// slow the search some fivefold, and it only serves the heading check that runs
// after every byte was read (without it that check fails with WakeloreError).
extern "C" int LLVMFuzzerInitialize(int*, char***) { return wakelore::fuzz::silenceMessages(); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  (void)wakelore::isVelocitek2020Format(bytes);
  const std::size_t cut = bytes.size() * data[0] / 256;
  std::vector<wakelore::FileHandlePtr> handles{std::make_shared<wakelore::BytesFileHandle>(bytes.substr(0, cut)),
                                               std::make_shared<wakelore::BytesFileHandle>(bytes.substr(cut))};
  wakelore::ParseContext context;
  try {
    const auto tables = wakelore::velocitek2020::readFiles(handles, &context);
    if (tables.size() != 1) std::abort();
    wakelore::fuzz::requireSanitisedTable(tables.front());
  } catch (const wakelore::WakeloreError&) {
  }
  return 0;
}
