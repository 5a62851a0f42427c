/*
 * Fills a log table with derived sailing columns such as true wind, course, VMG, percentages of
 * target and leeward or windward values. addCalculatedMetrics runs the steps in a fixed order on
 * one table, and later steps read columns that earlier ones added, so moving a step can change
 * which columns appear. Many steps write only when their numeric inputs exist and the output name
 * is still free, which lets a value from the file win over a calculated one. Recorder passes
 * derived columns and their inputs to the parse context. mapStandardMetrics stands apart and only
 * renames columns, while the wind functions work on single values or on whole columns.
 */
#include "wakelore/nav/calculated.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "wakelore/core/columnwork.h"
#include "wakelore/core/messages.h"
#include "wakelore/core/parallel.h"
#include "wakelore/core/metrics.h"
#include "wakelore/core/tableops.h"
#include "wakelore/input/csvutils.h"
#include "wakelore/nav/magvar.h"
#include "wakelore/nav/polars.h"
#include "wakelore/nav/startline.h"
#include "wakelore/nav/targets.h"
#include "wakelore/nav/sources.h"
#include "wakelore/input/parse_context.h"

namespace wakelore::geo {
namespace {

constexpr double kDegToRad = 3.14159265358979323846 / 180.0;

// Trims and lowercases a name, so " Twa" and "TWA " both become "twa". The casts to unsigned char
// matter: isspace and tolower are undefined for negative values, which bytes above 127 become
// where char is signed.
std::string matchingForm(std::string_view name) {
  std::size_t b = 0, e = name.size();
  while (b < e && std::isspace(static_cast<unsigned char>(name[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(name[e - 1]))) --e;
  std::string out(name.substr(b, e - b));
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Records derived columns in the parse context (when there is one).
struct Recorder {
  // Not owned. Null turns every call into a no-op, so callers need no check of their own.
  ParseContext* context;
  void operator()(const std::string& output, const std::vector<std::string>& inputs,
                  std::optional<Json> formula = std::nullopt, bool silent = false) const {
    if (context) context->addCalculatedMetricInfo(output, inputs, std::nullopt, std::move(formula), silent);
  }
};

// A column that exists but is not numeric counts as missing here, whereas the t.has(output) checks
// treat any column of that name as taken.
bool hasAll(const LogTable& t, std::initializer_list<const char*> names) {
  for (const char* n : names)
    if (!t.hasNumeric(n)) return false;
  return true;
}

// a (+|-) b folded into [0, 360).
NumericData sumAbsolute(const NumericData& a, const NumericData& b, double sign) {
  // The fold handles the wrap at north: 350 + 15 gives 5, and 5 - 10 gives 355.
  return columnOf(a.size(), [&](std::size_t i) { return normalizeAbsoluteAngle(a[i] + sign * b[i]); });
}

// Adds `output` = normalised(a ± variation) when the inputs exist and the output does not.
bool addWithVariation(LogTable& t, const Recorder& rec, const char* output, const char* input, double sign) {
  // Sign +1 turns a magnetic angle into a true one and -1 does the reverse: with a variation of
  // +5, magnetic 100 is true 105.
  if (!hasAll(t, {input, "MagneticVariation"}) || t.has(output)) return false;
  t.set(output, sumAbsolute(t.num(input), t.num("MagneticVariation"), sign));
  rec(output, {input, "MagneticVariation"}, Json::array({sign > 0 ? "+" : "-", input, "MagneticVariation"}));
  return true;
}

// Copies a positional pair into Lat/Lon when both exist; returns whether it did.
bool copyPosition(LogTable& t, const char* latName, const char* lonName) {
  // An existing lone Lat or Lon is overwritten, so that both always come from the same position
  // source.
  if (!t.hasNumeric(latName) || !t.hasNumeric(lonName)) return false;
  // Both columns are copied before the first set, so neither is read from the table while it is
  // being changed.
  NumericData lat = t.num(latName), lon = t.num(lonName);
  t.set("Lat", std::move(lat));
  t.set("Lon", std::move(lon));
  return true;
}

// Undecided also keeps addCalculatedMetrics from drawing conclusions about the Heading column.
enum class CourseReference { Undecided, True, Magnetic };

// Decides whether the file's COG is true or magnetic by comparing it with the
// course computed from the track, over moving rows only.
CourseReference decideCourseReference(LogTable& t, const Recorder& rec) {
  // A small variation cannot tell true from magnetic: the track comparison is
  // not worth its cost then.
  const double meanVar = nanMean(t.num("MagneticVariation"));
  // Written as a negated comparison so that a NaN mean, which fails every comparison, also ends
  // here. A mean of -5 passes, 2.9 does not.
  if (!(std::abs(meanVar) >= 3)) {
    message(fmt::format("MagneticVariation is not significant ({:+.3f} < 3 deg), can't tell if COG in file is true "
                        "or magnetic",
                        meanVar));
    return CourseReference::Undecided;
  }
  const NumericData& sog = t.num("SOG");
  std::vector<std::uint8_t> moving(t.rows(), 0);
  // A missing speed fails both comparisons, so such rows are left out as well.
  for (std::size_t i = 0; i < t.rows(); ++i) moving[i] = sog[i] > 2 && sog[i] < 100;
  LogTable track;
  {
    LogTable positions;
    positions.index = t.index;
    positions.set("Lat", t.num("Lat"));
    positions.set("Lon", t.num("Lon"));
    positions.set("COG", t.num("COG"));
    positions.set("MagneticVariation", t.num("MagneticVariation"));
    track = filterRows(positions, moving);
  }
  // The course is taken between neighbouring kept rows. Where slow rows were dropped, it spans
  // from the last moving row before the gap to the first one after it.
  const NumericData calcTrue = addHeadingFromLatLon(track);
  const NumericData& cog = track.num("COG");
  const NumericData& var = track.num("MagneticVariation");
  NumericData dTrue(track.rows()), dMag(track.rows());
  for (std::size_t i = 0; i < track.rows(); ++i) {
    // Measures how far COG lies from the calculated true course and from its magnetic form. With a
    // calculated course of 100, a variation of 10 and a COG of 90, the first difference is -10 and
    // the second 0, which speaks for magnetic. Normalising keeps a pair such as 359 and 1 two
    // degrees apart.
    dTrue[i] = normalizeRelativeAngle(cog[i] - calcTrue[i]);
    dMag[i] = normalizeRelativeAngle(cog[i] - (calcTrue[i] - var[i]));
  }
  const double trueDelta = median(dTrue);
  const double magDelta = median(dMag);
  // In a row the two differences lie one variation apart, so the medians should too. They must
  // differ by more than half of it, more than 5 degrees for a variation of 10, before the choice
  // counts as clear.
  const bool clear = std::abs(magDelta - trueDelta) > std::abs(meanVar) / 2;
  if (!clear) return CourseReference::Undecided;
  // A file that already brings COG_Mag or COG_True stays Undecided. Otherwise the closer reading
  // wins, but only within 5 degrees of the track: medians of +1 and +11 give True, +7 and +17 give
  // no decision.
  const bool noVariants = !t.has("COG_Mag") && !t.has("COG_True");
  if (std::abs(trueDelta) < std::abs(magDelta) && std::abs(trueDelta) < 5 && noVariants) {
    message(fmt::format("COG in file is probablue true ({:+.3f} deg difference to calculated true COG, vs. {:+.3f} "
                        "deg difference to magnetic COG)",
                        trueDelta, magDelta));
    addWithVariation(t, rec, "COG_Mag", "COG", -1);
    return CourseReference::True;
  }
  if (std::abs(trueDelta) > std::abs(magDelta) && std::abs(magDelta) < 5 && noVariants) {
    addWithVariation(t, rec, "COG_True", "COG", +1);
    return CourseReference::Magnetic;
  }
  return CourseReference::Undecided;
}

// Row bands of a signed angle: -1 port (-170, -10), +1 starboard (10, 170), 0 otherwise.
int tackBand(double angle) {
  // Takes a signed angle: 350 falls in no band, although -10.5 is port. The limits are strict, so
  // exactly 10 or 170 gives 0, and so does NaN.
  if (angle > -170 && angle < -10) return -1;
  if (angle > 10 && angle < 170) return 1;
  return 0;
}

// The values with the sign of the tack TWA is on, missing where TWA is on
// neither: negated on port tack (`portNegated`) or on starboard.
NumericData signedByTack(const NumericData& twa, const NumericData& values, bool portNegated) {
  return columnOf(twa.size(), [&](std::size_t i) {
    const int band = tackBand(twa[i]);
    if (band == 0) return kNaN;
    // With portNegated, a value of 3 becomes -3 at TWA -45 and stays 3 at TWA 45; without it the
    // signs are the other way round.
    return (band < 0) == portNegated ? -values[i] : values[i];
  });
}

// Turns each numeric pair X_Port and X_Stbd into X_Lwd and X_Wwd, choosing the side row by row
// from the apparent wind. A positive AWA means wind from starboard, so port is then the leeward
// side. Rows where AWA is on neither tack stay NaN.
void addLeewardWindward(LogTable& t, const Recorder& rec) {
  if (!t.hasNumeric("AWA")) return;
  // The names are gathered first because the second loop adds columns, which must not happen while
  // t.columns is being walked.
  std::vector<std::string> bases;
  for (const auto& c : t.columns) {
    const std::string& n = c.name;
    if (n.size() >= 5 && n.compare(n.size() - 5, 5, "_Port") == 0 && c.isNumeric()) {
      std::string base = n.substr(0, n.size() - 5);
      if (t.hasNumeric(base + "_Stbd")) bases.push_back(std::move(base));
    }
  }
  for (const auto& base : bases) {
    const std::string port = base + "_Port", stbd = base + "_Stbd";
    for (bool leeward : {true, false}) {
      const std::string out = base + (leeward ? "_Lwd" : "_Wwd");
      if (t.has(out)) continue;
      // Looked up again for each output, since the set at the end of the previous pass may have
      // moved the columns.
      const NumericData &awa = t.num("AWA"), &p = t.num(port), &s = t.num(stbd);
      NumericData v(t.rows(), kNaN);
      for (std::size_t i = 0; i < v.size(); ++i) {
        const int band = tackBand(awa[i]);
        if (band < 0) v[i] = leeward ? s[i] : p[i];
        if (band > 0) v[i] = leeward ? p[i] : s[i];
      }
      t.set(out, std::move(v));
      rec(out, {port, stbd, "AWA"});
    }
  }
}

// Ratio of two columns in percent.
void addPercent(LogTable& t, const Recorder& rec, const char* output, const char* num, const char* den) {
  // 8 against 10 gives 80. By floating-point rules a zero divisor gives infinity, or NaN when both
  // values are zero.
  if (!hasAll(t, {num, den}) || t.has(output)) return;
  const NumericData &a = t.num(num), &b = t.num(den);
  NumericData v(t.rows());
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = a[i] / b[i] * 100;
  t.set(output, std::move(v));
  rec(output, {num, den}, Json::array({"*", Json::array({"/", num, den}), 100}));
}

// |speed * cos(angle)|.
NumericData projected(const NumericData& speed, const NumericData& angle) {
  // The absolute value makes upwind and downwind comparable: speed 8 gives 4 at 60 degrees and
  // also at 120.
  return columnOf(speed.size(), [&](std::size_t i) { return std::abs(speed[i] * std::cos(angle[i] * kDegToRad)); });
}

// Boat-shape positions that never replace a position pair the file had: a pair
// is written only when both of its columns were absent.
void addBoatShape(LogTable& t, double boatLength, double gpsOffset, ParseContext* context) {
  // Holds what the table had before the shape calculation, so that it can be put back afterwards.
  struct Pair {
    const char *lat, *lon;
    bool existed;
    std::optional<Column> latCol, lonCol;
  };
  std::vector<Pair> pairs = {{"LatStern", "LonStern", false, {}, {}}, {"LatCenter", "LonCenter", false, {}, {}}};
  for (auto& p : pairs) {
    // One column is enough to count the pair as the file's own. The full columns are copied
    // because the calculation works on this same table.
    p.existed = t.has(p.lat) || t.has(p.lon);
    if (int c = t.find(p.lat); c >= 0) p.latCol = t.columns[c];
    if (int c = t.find(p.lon); c >= 0) p.lonCol = t.columns[c];
  }
  // False for a name whose pair the file had. Those results are undone below, so they must not be
  // recorded as calculated either.
  auto kept = [&](const std::string& name) {
    for (const auto& p : pairs)
      if (p.existed && (name == p.lat || name == p.lon)) return false;
    return true;
  };
  CalculatedMetricRecorder record;
  if (context)
    record = [&](const std::string& output, const std::vector<std::string>& inputs,
                 const std::vector<std::pair<std::string, double>>& params) {
      if (!kept(output)) return;
      Json ctx = Json::object();
      for (const auto& [k, v] : params) ctx[k] = v;
      context->addCalculatedMetricInfo(output, inputs, ctx);
    };
  if (!addBoatShapeCoords(t, boatLength, gpsOffset, record)) return;
  for (auto& p : pairs) {
    if (!p.existed) continue;
    // Restores the file's half of a pair and drops the calculated other half: with only LatStern
    // in the file, LatStern gets its old values back and LonStern goes. This keeps measured and
    // calculated coordinates from being mixed in one position. The index is looked up anew because
    // a drop can shift columns.
    for (auto [name, col] : {std::pair{p.lat, &p.latCol}, std::pair{p.lon, &p.lonCol}}) {
      if (*col) {
        if (int c = t.find(name); c >= 0) t.columns[c] = std::move(**col);
      } else {
        t.drop(name);
      }
    }
  }
}

// Replaces a Forestay load-cell column with the one derived from hydraulic
// pressure, keeping the load cell as ForestayLoadCell. Done once, for the first
// pressure column present, and never onto a name that is already taken.
void swapForestay(LogTable& t) {
  // The order is the preference: when both columns exist, FsyFromPress is used and ForestayPres
  // stays as it is.
  for (const char* pressure : {"FsyFromPress", "ForestayPres"}) {
    if (!t.has(pressure)) continue;
    if (t.has("Forestay")) {
      if (t.has("ForestayLoadCell")) return;
      // Has to come before the second rename, which needs the name Forestay to be free.
      t.rename("Forestay", "ForestayLoadCell");
    }
    t.rename(pressure, "Forestay");
    return;
  }
}

// A wind kernel applied row by row.
template <class Kernel>
AngleMagnitudeArrays elementwise(Values angle, Values speed, Values boatSpeed, Kernel kernel) {
  // Long logs are computed on all cores; the kernels are pure functions.
  auto [a, m] = columnPairOf(commonLength({angle, speed, boatSpeed}), [&](std::size_t i) {
    const AngleMagnitude r = kernel(angle[i], speed[i], boatSpeed[i]);
    return std::pair{r.angle, r.magnitude};
  });
  return {std::move(a), std::move(m)};
}

}  // namespace

LogTable mapStandardMetrics(LogTable table, ParseContext* context, const FileHandle* handle) {
  // Renames are only collected in the loop and applied together after it, so these names stay
  // valid throughout.
  const std::vector<std::string> names = table.columnNames();
  ColumnMapping mapping;
  bool any = false;
  for (std::string_view standard : standardMetricNames) {
    if (std::find(names.begin(), names.end(), standard) != names.end()) continue;
    const std::string form = matchingForm(standard);
    std::vector<const std::string*> candidates;
    for (const auto& n : names)
      if (matchingForm(n) == form) candidates.push_back(&n);
    // Two spellings of one metric, such as "twa" and "Twa", are ambiguous, so neither is renamed.
    // An exact standard name was already skipped above.
    if (candidates.size() != 1) continue;
    message("Renaming column '" + *candidates[0] + "' to normal form '" + std::string(standard) + "'");
    mapping.add({form, std::string(standard), 1.0});
    any = true;
  }
  if (any) applyMapping(table, mapping, {}, context, handle);
  return table;
}

namespace {

// A value per row from the row and the one before it (missing on the first
// row); long logs are computed on all cores.
template <class F>
NumericData fromConsecutiveRows(std::size_t rows, F f) {
  NumericData out(rows, kNaN);
  parallelFor(rows, kRowsPerThread, [&](std::size_t b, std::size_t e) {
    // Only the first block starts at row 0 and has to skip it. Other blocks may read the row
    // before their own start, because f reads inputs and not the output being filled.
    for (std::size_t i = std::max<std::size_t>(b, 1); i < e; ++i) out[i] = f(i);
  });
  return out;
}

}  // namespace

NumericData addBoatSpeedFromLatLon(const LogTable& table) {
  const NumericData &lat = table.num("Lat"), &lon = table.num("Lon");
  return fromConsecutiveRows(table.rows(), [&](std::size_t i) {
    const double seconds = nanosToSeconds(table.index[i] - table.index[i - 1]);
    // Metres per second to knots: 1852 m covered in 3600 s gives 1.
    return haversine_np(lat[i - 1], lon[i - 1], lat[i], lon[i]) / seconds * 3600.0 / 1852.0;
  });
}

NumericData addHeadingFromLatLon(const LogTable& table) {
  const NumericData &lat = table.num("Lat"), &lon = table.num("Lon");
  return fromConsecutiveRows(table.rows(), [&](std::size_t i) {
    // There is no direction between two equal positions, so the row gets 0 instead of a bearing.
    // Such a 0 is therefore not evidence of a northerly course.
    if (lat[i] == lat[i - 1] && lon[i] == lon[i - 1]) return 0.0;
    return normalizeAbsoluteAngle(bearing_np(lat[i - 1], lon[i - 1], lat[i], lon[i]));
  });
}

// Splits the wind into components across and along the boat and takes the boat's own motion off
// the latter. Dead ahead at 15 with a boat speed of 5 leaves 10; at AWA 90, with both speeds 10,
// the result is about 14.1 at 135 degrees. Both speeds must be in the same unit.
AngleMagnitude calculateTrueWindInternal(double awa, double aws, double speed) {
  const XY c = getComponents(awa, aws);
  return getAngle(c.x, c.y - speed);
}

AngleMagnitudeArrays calculateTrueWindInternal(Values awa, Values aws, Values speed) {
  return elementwise(awa, aws, speed, [](double a, double b, double c) { return calculateTrueWindInternal(a, b, c); });
}

// The inverse of calculateTrueWindInternal: the boat speed is added, so a true wind of 10 from
// ahead at speed 5 is felt as 15.
AngleMagnitude calculateApparentWindInternal(double twa, double tws, double speed) {
  const XY c = getComponents(twa, tws);
  return getAngle(c.x, c.y + speed);
}

AngleMagnitudeArrays calculateApparentWindInternal(Values twa, Values tws, Values speed) {
  return elementwise(twa, tws, speed, [](double a, double b, double c) { return calculateApparentWindInternal(a, b, c); });
}

// Adds TWA and TWS from the apparent wind, preferring SOG to BoatSpeed. Each output is checked
// separately, so a file with only TWA keeps it and gains TWS. Without the inputs nothing happens.
void calculateTrueWind(LogTable& table, ParseContext* context) {
  const char* speedName = table.hasNumeric("SOG") ? "SOG" : table.hasNumeric("BoatSpeed") ? "BoatSpeed" : nullptr;
  if (!speedName || !hasAll(table, {"AWA", "AWS"})) return;
  AngleMagnitudeArrays tw = calculateTrueWindInternal(table.num("AWA"), table.num("AWS"), table.num(speedName));
  const Recorder rec{context};
  if (!table.has("TWA")) {
    table.set("TWA", std::move(tw.angle));
    rec("TWA", {"AWA", "AWS", speedName});
  }
  if (!table.has("TWS")) {
    table.set("TWS", std::move(tw.magnitude));
    rec("TWS", {"AWA", "AWS", speedName});
  }
}

// Takes the table by value and returns it extended. All three pointers may be null: no polar skips
// applyTargets, no options means default ones, and no context means nothing is recorded.
LogTable addCalculatedMetrics(LogTable t, const PolarData* polar, const ParseOptions* givenOptions,
                              ParseContext* context) {
  // A private copy: the GPS offset implied by this table's position source
  // must not carry over to the next table of the run.
  ParseOptions options = givenOptions ? *givenOptions : ParseOptions{};
  const Recorder rec{context};

  t = resolveBestSources(std::move(t), "", options, context);

  if (!t.has("Lat") || !t.has("Lon")) {
    std::optional<double> offset;
    if (copyPosition(t, "LatBow", "LonBow"))
      offset = 1.0;
    else if (copyPosition(t, "LatStern", "LonStern"))
      offset = 0.0;
    else if (copyPosition(t, "LatCenter", "LonCenter"))
      offset = 0.5;
    // Boat-shape positions are calculated from Lat and Lon, so a given offset must match the place
    // these were copied from: 1.0 for the bow, 0.0 for the stern, 0.5 for the centre. Without a
    // gpsOffset option none is introduced.
    if (offset && options.opt<double>("gpsOffset")) options.set("gpsOffset", *offset);
  }
  const bool positions = hasAll(t, {"Lat", "Lon"});

  // Must precede the course step, which needs SOG to pick the moving rows.
  if (positions && !t.has("SOG")) {
    t.set("SOG", addBoatSpeedFromLatLon(t));
    rec("SOG", {"Lat", "Lon"});
  }
  if (positions && !t.has("Log")) {
    const NumericData &lat = t.num("Lat"), &lon = t.num("Lon");
    // The steps on all cores, then their running sum in row order.
    NumericData log = columnOf(t.rows(), [&](std::size_t i) {
      return i == 0 ? kNaN : haversine_np(lat[i - 1], lon[i - 1], lat[i], lon[i]);
    });
    // The running sum depends on row order, so it is done serially. Missing steps stay missing
    // without spoiling the total: NaN, 10, NaN, 5 becomes NaN, 10, NaN, 15. Distance across a
    // missing position is not counted.
    double sum = 0;
    for (double& d : log)
      if (!std::isnan(d)) d = sum += d;
    t.set("Log", std::move(log));
    rec("Log", {"Lat", "Lon"});
  }

  // Comes before the course and heading steps, which look for MagneticVariation.
  addMeanMagneticVariation(t);

  // Stays Undecided when COG is derived here, because only a COG that came with the table says
  // something about the instruments' reference.
  CourseReference reference = CourseReference::Undecided;
  if (hasAll(t, {"COG_Mag", "MagneticVariation"}) && !t.has("COG")) {
    addWithVariation(t, rec, "COG", "COG_Mag", +1);
  } else if (positions && !t.has("COG")) {
    t.set("COG", addHeadingFromLatLon(t));
    rec("COG", {"Lat", "Lon"});
    addWithVariation(t, rec, "COG_Mag", "COG", -1);
  } else if (positions && hasAll(t, {"COG", "MagneticVariation", "SOG"})) {
    reference = decideCourseReference(t, rec);
  }

  addWithVariation(t, rec, "Heading", "Heading_Mag", +1);
  // A plain Heading is taken to have the same reference as the COG. Files that name a magnetic or
  // true heading themselves are left alone.
  if (reference != CourseReference::Undecided && !t.has("Heading_Mag") && !t.has("Heading_True")) {
    if (reference == CourseReference::True)
      addWithVariation(t, rec, "Heading_Mag", "Heading", -1);
    else
      addWithVariation(t, rec, "Heading_True", "Heading", +1);
  }

  normalizeAngles(t, true);

  if (hasAll(t, {"AWA", "AWS"}) && (t.hasNumeric("BoatSpeed") || t.hasNumeric("SOG")) &&
      (!t.has("TWA") || !t.has("TWS")))
    calculateTrueWind(t, context);

  // Before the loop below, so that a magnetic wind direction in the table is preferred to one
  // built from a heading and TWA.
  addWithVariation(t, rec, "TWD", "TWD_Mag", +1);

  // Heading is tried first; once it has supplied TWD, the has check skips COG. Heading 350 with
  // TWA 30 gives TWD 20.
  for (const char* dir : {"Heading", "COG"}) {
    if (!hasAll(t, {"TWA", dir}) || t.has("TWD")) continue;
    t.set("TWD", sumAbsolute(t.num(dir), t.num("TWA"), +1));
    rec("TWD", {"TWA", dir}, Json::array({"+", dir, "TWA"}));
  }
  // The reverse case, for tables with TWD but no TWA: 20 - 350 is -330, which normalises to 30. If
  // the loop above made TWD, TWA already existed and nothing happens here.
  for (const char* dir : {"Heading", "COG"}) {
    if (!hasAll(t, {"TWD", dir}) || t.has("TWA")) continue;
    const NumericData &twd = t.num("TWD"), &d = t.num(dir);
    t.set("TWA", columnOf(t.rows(), [&](std::size_t i) { return normalizeRelativeAngle(twd[i] - d[i]); }));
    rec("TWA", {"TWD", dir}, Json::array({"-", "TWD", dir}));
  }

  // Brings a VMG already in the table to the unsigned form that projected gives, so the percentage
  // of TargetVMG compares like with like.
  if (NumericData* vmg = t.numOrNull("VMG"))
    for (double& v : *vmg) v = std::abs(v);
  // The preference is opposite to calculateTrueWind, which takes SOG first.
  for (const char* speed : {"BoatSpeed", "SOG"}) {
    if (!hasAll(t, {"TWA", speed}) || t.has("VMG")) continue;
    t.set("VMG", projected(t.num(speed), t.num("TWA")));
    rec("VMG", {speed, "TWA"}, Json::array({"*", speed, Json::array({"COS", "TWA"})}));
  }

  if (polar) {
    if (hasAll(t, {"TWS", "TWA"}))
      polars::applyTargets(t, *polar, context);
    else
      message("Not applying targets/polars (missing TWS/TWA data)");
  }

  // Follows the polar step because the percentages read target and polar speeds. They are also
  // calculated without a polar if the table brings those columns.
  addPercent(t, rec, "BoatSpeedPercOfTarget", "BoatSpeed", "TargetBoatSpeed");
  addPercent(t, rec, "BoatSpeedPercOfPolar", "BoatSpeed", "PolarBoatSpeed");
  if (hasAll(t, {"TargetTWA", "TargetBoatSpeed"}) && !t.has("TargetVMG")) {
    t.set("TargetVMG", projected(t.num("TargetBoatSpeed"), t.num("TargetTWA")));
    rec("TargetVMG", {"TargetBoatSpeed", "TargetTWA"},
        Json::array({"*", "TargetBoatSpeed", Json::array({"COS", "TargetTWA"})}));
  }
  addPercent(t, rec, "VMGPercOfTarget", "VMG", "TargetVMG");
  if (hasAll(t, {"TWA", "TargetTWA"}) && !t.has("TargetTWADelta")) {
    const NumericData &a = t.num("TWA"), &b = t.num("TargetTWA");
    NumericData v(t.rows());
    // Comparing magnitudes makes both tacks alike: TWA -40 against a target of 43 gives -3, three
    // degrees closer to the wind than the target.
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = std::abs(a[i]) - std::abs(b[i]);
    t.set("TargetTWADelta", std::move(v));
    rec("TargetTWADelta", {"TWA", "TargetTWA"},
        Json::array({"-", Json::array({"abs", "TWA"}), Json::array({"abs", "TargetTWA"})}));
  }

  for (auto [from, to] : {std::pair{"Roll", "Heel"}, std::pair{"Pitch", "Trim"}}) {
    if (!t.hasNumeric(from) || t.has(to)) continue;
    message(fmt::format("Adding {} = {}", to, from));
    NumericData copy = t.num(from);
    t.set(to, std::move(copy));
    rec(to, {from}, std::nullopt, true);
  }

  if (options.has("boatLength") && options.has("gpsOffset")) {
    const auto length = options.opt<double>("boatLength");
    const auto offset = options.opt<double>("gpsOffset");
    // Tests that the values are present, not that they are nonzero, so an offset of 0.0 at the
    // stern still counts.
    if (length && offset) addBoatShape(t, *length, *offset, context);
  }

  if (!t.has("BelowLine")) {
    if (auto below = calculateBelowLine(t)) {
      t.set("BelowLine", std::move(*below));
      rec("BelowLine", {"LatBow", "LonBow", "Stbdlat", "Stbdlon", "Portlat", "Portlon"});
    }
  }
  // Either time follows from the other: 60 to the gun and 45 to the line leave 15 to burn. At most
  // one pass writes, since the second needs as input what the first found missing.
  for (auto [out, sub] : {std::pair{"TimeToBurn", "TimeToLine"}, std::pair{"TimeToLine", "TimeToBurn"}}) {
    if (!hasAll(t, {"TimeToGun", sub}) || t.has(out)) continue;
    const NumericData &g = t.num("TimeToGun"), &s = t.num(sub);
    NumericData v(t.rows());
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = g[i] - s[i];
    t.set(out, std::move(v));
    rec(out, {"TimeToGun", sub});
  }

  // Must run before the V1 ratio, whose two inputs it may have just added.
  addLeewardWindward(t, rec);
  if (hasAll(t, {"V1_Lwd", "V1_Wwd"})) {
    const NumericData &l = t.num("V1_Lwd"), &w = t.num("V1_Wwd");
    NumericData v(t.rows());
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = l[i] / w[i] * 100;
    t.set("V1_LwdPercOfWwd", std::move(v));
    rec("V1_LwdPercOfWwd", {"V1_Lwd", "V1_Wwd"});
  }

  if (hasAll(t, {"TWA", "Rudder"}) && !t.has("Rudder_Lwd")) {
    t.set("Rudder_Lwd", signedByTack(t.num("TWA"), t.num("Rudder"), true));
    rec("Rudder_Lwd", {"Rudder", "TWA"});
  }
  if (hasAll(t, {"TWA", "Heel"}) && !t.has("Heel_Lwd")) {
    // Wind from starboard heels the boat to port, so starboard values are negated and heel to
    // leeward comes out positive: -20 at TWA 45 becomes 20.
    NumericData v = signedByTack(t.num("TWA"), t.num("Heel"), false);
    // A sensor that measures heel with the opposite sign.
    if (nanMean(v) < -1)
      for (double& x : v) x = -x;
    t.set("Heel_Lwd", std::move(v));
    rec("Heel_Lwd", {"Heel", "TWA"});
  }

  swapForestay(t);

  // Runs last so that relative angles added above get their _Abs column too. The output name is
  // not checked, so a column of that name is set anew.
  for (std::string_view name : relativeAngleColumnNames) {
    if (name == "Trim") continue;
    const NumericData* col = t.numOrNull(name);
    if (!col) continue;
    NumericData v = columnOf(col->size(), [col](std::size_t i) { return std::abs((*col)[i]); });
    const std::string out = std::string(name) + "_Abs";
    t.set(out, std::move(v));
    rec(out, {std::string(name)});
  }
  return t;
}

}  // namespace wakelore::geo
