/*
 * Looks up the `inputTimeZone` option in the date library's zone database.
 */
#include "wakelore/formats/inputzone.h"

#include "wakelore/core/errors.h"

namespace wakelore {

InputZone inputZone(const ParseOptions& options) {
  const std::string name = options.get<std::string>("inputTimeZone", "UTC");
  try {
    return {name, date::locate_zone(name)};
  } catch (const std::exception&) {
    // Must run first, so that exhausted memory is not reported as an unknown zone.
    rethrowIfOutOfMemory();
    throw WakeloreError("Unknown time zone '" + name + "'");
  }
}

}  // namespace wakelore
