// GeoRacing files are untrusted: the binary reader (under a dated file name)
// and the JSON reader must return one value per row and column, or throw
// WakeloreError, whatever the bytes. The first byte picks the reader.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "wakelore/core/errors.h"
#include "wakelore/formats/georacing.h"
#include "wakelore/input/handles.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) { return wakelore::fuzz::silenceMessages(); }

namespace {

class DatedBytes : public wakelore::BytesFileHandle {
 public:
  using BytesFileHandle::BytesFileHandle;
  std::optional<std::string> getName() const override { return std::string("2019_06_15_positions.bin"); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::vector<wakelore::FileHandlePtr> handles;
  if (data[0] & 1) handles.push_back(std::make_shared<wakelore::BytesFileHandle>(bytes));
  else handles.push_back(std::make_shared<DatedBytes>(bytes));
  try {
    auto tables = (data[0] & 1) ? wakelore::georacing::readJsonHandles(handles)
                                : wakelore::georacing::readBinaryHandles(handles);
    for (const auto& t : tables)
      for (const auto& c : t.columns)
        if (c.size() != t.rows()) std::abort();
  } catch (const wakelore::WakeloreError&) {
  }
  return 0;
}
