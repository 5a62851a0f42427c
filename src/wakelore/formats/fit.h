#pragma once
// FIT activity files ("fit") from sports watches and sailing apps: one row per
// record message, in metrics.
#include "wakelore/core/logtable.h"
#include "wakelore/core/options.h"

namespace wakelore {

class ColumnMapping;
class FileHandle;
class ParseContext;

namespace fit {

// FIT record field name -> metric and factor (values already in the profile's units).
const ColumnMapping& colNameMapping();

// Reads the record messages of a FIT file. Records whose time stamp counts
// from the device's power-on are dated by a preceding timestamp_correlation
// message, and dropped without one; when the file has no correlation and no
// absolute record time at all, the activity's local time stamp dates them as
// local wall-clock time (older devices write nothing else), with a warning.
// Damage (a bad CRC, a file cut short) keeps the records read before it, with
// a warning; a file without usable records fails.
LogTable readFit(FileHandle& handle, ParseContext* context = nullptr, const ParseOptions& options = {});

}  // namespace fit
}  // namespace wakelore
