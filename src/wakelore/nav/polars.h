#pragma once
// Performance polars: a boat's polar points (boat speed per true wind speed
// and angle) and its upwind and downwind target tables, read from the polar
// and target file kinds of several navigation programs into one record,
// merged across files, and written in the metadata JSON form.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wakelore/core/json.h"
#include "wakelore/input/handles.h"

namespace wakelore {

// Target values keyed by true wind speed (knots). Keys are unique, finite
// and ascending: a binary search over them is only right when they are, so
// the series is built that way and cannot be built otherwise.
class TargetSeries {
 public:
  TargetSeries() = default;
  // Sorts the pairs (TWS, value) by TWS and drops pairs whose TWS is missing.
  // A TWS given twice fails with FileFormatError naming `what` and the key.
  static TargetSeries fromPairs(std::vector<std::pair<double, double>> pairs, std::string_view what);
  static TargetSeries fromColumns(std::span<const double> tws, std::span<const double> values,
                                  std::string_view what);

  const std::vector<double>& keys() const { return keys_; }
  const std::vector<double>& values() const { return values_; }
  std::size_t size() const { return keys_.size(); }
  bool empty() const { return keys_.empty(); }
  // The same keys with every value made absolute.
  TargetSeries absolute() const;

  bool operator==(const TargetSeries&) const = default;

 private:
  std::vector<double> keys_;
  std::vector<double> values_;
};

// Target series by metric name ("BoatSpeed", "TWA", "VMG", "Heel", ...), in
// the order the metrics were first added.
class TargetModel {
 public:
  const TargetSeries* find(std::string_view metric) const;
  bool has(std::string_view metric) const { return find(metric) != nullptr; }
  // Replaces the series of that metric in place, or appends it.
  void set(const std::string& metric, TargetSeries series);
  const std::vector<std::pair<std::string, TargetSeries>>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }
  bool operator==(const TargetModel&) const = default;

 private:
  std::vector<std::pair<std::string, TargetSeries>> entries_;
};

// One tabulated point of a polar.
struct PolarPoint {
  double tws = 0;
  double twa = 0;
  double boatSpeed = 0;
  bool operator==(const PolarPoint&) const = default;
};

struct PolarData {
  std::optional<std::vector<PolarPoint>> bspIndexed;  // the polar, in the file's order
  std::optional<TargetSeries> upwindTwa;
  std::optional<TargetSeries> downwindTwa;
  std::optional<TargetSeries> upwindVmg;
  std::optional<TargetSeries> downwindVmg;
  TargetModel upwindModels;
  TargetModel downwindModels;
  FileHandlePtr fileHandle;  // where the data came from (column origins)
};

namespace polars {

// ---- readers (each names the file in its errors)

// Own targets table: "TWS" plus columns ending in "Upwind"/"Downwind".
PolarData readCSV(const FileHandlePtr& handle);
// The same from comma-separated text with a header row.
PolarData readCSVString(std::string_view text);
// TWS rows with digit-named angle columns and the upwind/downwind angle and VMG columns.
PolarData readBspTwaVmgCSV(const FileHandlePtr& handle);
// Rows of TWS followed by (TWA, boat speed) pairs, with or without a header.
PolarData readExpeditionTSV(const FileHandlePtr& handle);
// Rows of TWS followed by (boat speed, TWA) pairs under a header such as "TWS v1 a1 v2 a2".
PolarData readDeckmanTSV(const FileHandlePtr& handle);
// Tab-separated TWA rows by TWS columns.
PolarData readAdrenaTSV(const FileHandlePtr& handle);
// TWA rows by TWS columns, format sniffed ("TWA\TWS" or "twa/tws" corner).
PolarData readSailgribCsv(const FileHandlePtr& handle);
// The JSON polar: "targets" and/or "polars".
PolarData readJson(const FileHandlePtr& handle);
// TWA rows by TWS columns as weather-routing programs write them (corner
// "TWA\TWS", "TWA/TWS" or "TWA"; tabs, semicolons, commas or blanks). The
// 0 kn column and 0 degree row are dropped; of several tables the first is
// read and the rest ignored with a warning.
PolarData readMatrixPolar(const FileHandlePtr& handle);
// An ORC certificate: the polar and the beat and run targets of its "vpp" member.
PolarData readOrcJson(const FileHandlePtr& handle);

// ---- derived targets

struct PolarTargets {
  TargetSeries upwindTwa, downwindTwa, upwindBoatSpeed, downwindBoatSpeed;
};

// Best-VMG targets with a strict split: TWA below 90 is upwind, above 90
// downwind, 90 neither; ties go to the last point. Points with a missing
// value take no part. `what` names the source in errors.
PolarTargets getTargets(const std::vector<PolarPoint>& polar, std::string_view what = "polar");

// The polar with best-|VMG| targets, TWA up to 90 (included) upwind; ties go
// to the first point. A wind speed without points on a side has no target
// on that side.
PolarData returnFromBsp(std::vector<PolarPoint> polar, FileHandlePtr handle);

// ---- merging and the JSON form

// Single fields from the second record when present there, else the first;
// model maps united per side, the second's series winning.
PolarData mergePolarData(const PolarData* first, const PolarData* second);

// The metadata form {"Upwind": {...}, "Downwind": {...}, "Polar": {...}}.
// Unless skipped, a side with BoatSpeed and TWA but no VMG is written with
// VMG = BoatSpeed * |cos TWA|; the record itself is never changed.
Json polarDataToJson(const PolarData* polar, bool skipCalculatedMetrics = false);

}  // namespace polars
}  // namespace wakelore
