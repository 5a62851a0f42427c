// Coefficient files are untrusted text: parsing must either give a model or
// throw FileFormatError, and a parsed model must evaluate without faults.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "wakelore/core/errors.h"
#include "wakelore/nav/wmm.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    wakelore::WmmModel model = wakelore::parseWmmCoefficients(text, "fuzz.COF");
    (void)model.declination(45.0, -10.0, 0.0, model.epoch + 1.5);
    (void)model.declination(90.0, 0.0, 0.0, model.epoch);
  } catch (const wakelore::FileFormatError&) {
  }
  return 0;
}
