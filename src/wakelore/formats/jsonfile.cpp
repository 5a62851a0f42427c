/*
 * Parses a file's text into a Json document and turns both the JSON library's exceptions and the
 * program's own errors into FileFormatError.
 */
#include "wakelore/formats/jsonfile.h"

#include <fmt/format.h>

#include "wakelore/core/errors.h"

namespace wakelore {

Json parseJsonFile(std::string_view text, const std::string& fileName) {
  try {
    return parseJsonInput<Json>(text);
  } catch (const Json::exception& e) {
    throw FileFormatError(fmt::format("{}: not valid JSON: {}", fileName, e.what()));
  } catch (const WakeloreError& e) {
    throw FileFormatError(fmt::format("{}: {}", fileName, e.what()));
  }
}

}  // namespace wakelore
