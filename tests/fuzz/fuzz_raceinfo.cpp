// Race-info files are untrusted JSON: reading must give a sanitised record or
// throw a WakeloreError, and every operation on a record read must either work
// or throw one too (never crash, hang or overflow).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "wakelore/core/errors.h"
#include "wakelore/input/handles.h"
#include "wakelore/race/raceinfo.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("RACEINFO_SCHEMA_FILE", WAKELORE_SOURCE_DIR "/src/wakelore/race/raceinfo.schema", 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wakelore;
  BytesFileHandle handle(std::string(reinterpret_cast<const char*>(data), size));
  try {
    RaceInfo r = readJson(handle);
    RaceInfo u = unionRaceInfo(r, r, true, true);
    u = makeRacesFromGunEvents(makeGunEventsFromRaces(u));
    u = clipRaceInfo(u, raceInfoTime(Json("2000-01-01T00:00:00.0Z")), raceInfoTime(Json("2040-01-01T00:00:00.0Z")));
    timeShiftRaceInfo(u, -86400.5);
    (void)dumpJson(u);
  } catch (const WakeloreError&) {
  }
  return 0;
}
