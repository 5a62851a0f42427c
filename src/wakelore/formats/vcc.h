#pragma once
// Velocitek Control Center track files ("xml.vcc"): Trackpoint elements whose
// attributes hold time, position, speed and heading.
#include "wakelore/core/logtable.h"

namespace wakelore {

class FileHandle;
class ParseContext;

namespace vcc {

// One table (Lat, Lon, SOG, Heading) indexed by UTC time; times without a zone
// are taken as UTC. Track points without time or position are skipped with a
// warning. Fails, naming the file, when no track point is left or a time
// cannot be read.
LogTable readVcc(FileHandle& handle, ParseContext* context = nullptr);

}  // namespace vcc

}  // namespace wakelore
