/*
 * Builds one self-contained HTML page per segment, with inline SVG, and writes it to disk. The
 * writer picks a file name, race info and title for each segment, then the page builder joins the
 * summary table, track, time charts and polar plot. One speed column is chosen up front and passed
 * to every part that shows speed, so they all agree. Track and time charts first reduce long
 * columns to a bounded set of rows that keeps the extremes. Helpers that divide by time or read
 * the first row rely on the page builder having already turned away empty segments.
 */
#include "wakelore/pipeline/htmlreport.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <span>

#include <fmt/format.h>

#include "wakelore/core/atomicfile.h"
#include "wakelore/core/messages.h"
#include "wakelore/core/tableops.h"
#include "wakelore/core/time.h"
#include "wakelore/input/parse_context.h"
#include "wakelore/nav/geo.h"
#include "wakelore/pipeline/csvout.h"
#include "wakelore/pipeline/jsonout.h"

namespace wakelore {

namespace {

// Limit on rows per curve, passed to thinnedRows: 3000 means up to 1000 bins with at most three
// rows each.
constexpr std::size_t kMaxPoints = 3000;
// One knot is 1852 m per hour, about 0.514 m/s.
constexpr double kKnotsToMs = 1852.0 / 3600.0;
// Ordered from slowest to fastest; trackSvg and speedLegend both split the speed range into as
// many equal steps as there are colours here.
constexpr std::array<const char*, 6> kSpeedColours = {"#440154", "#414487", "#2a788e", "#22a884", "#7ad151", "#fde725"};
// Lower bounds in knots. Each band ends where the next begins and the last is open, so
// kBandColours needs one entry for each bound.
constexpr std::array<double, 5> kWindBands = {0, 6, 10, 14, 18};
constexpr std::array<const char*, 5> kBandColours = {"#1f77b4", "#2ca02c", "#ff7f0e", "#d62728", "#9467bd"};

// Works in a single pass, so the ampersand of an entity just written is not escaped again. Both
// quote characters are covered, which lets the result stand in attribute values as well as in
// text.
std::string esc(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Cuts the time of day out of the ISO text: "2024-05-01T12:34:56.000000" gives "12:34:56". It
// depends on the date taking ten characters plus one separator.
std::string clock(Nanos t) { return formatIsoMicros(t).substr(11, 8); }

// Rounds to whole seconds before splitting, so 3725.4 gives "1:02:05". Hours are not wrapped into
// days: 90000 s gives "25:00:00".
std::string duration(double seconds) {
  const auto s = static_cast<long long>(std::llround(seconds));
  return fmt::format("{}:{:02}:{:02}", s / 3600, s / 60 % 60, s % 60);
}

// Callers must test for null, which stands for a missing column. The pointer refers to data owned
// by the table, so it must not outlive it.
const NumericData* column(const LogTable& t, std::string_view name) { return t.numOrNull(name); }

// The boat's speed: through the water when logged, else over the ground.
const char* speedColumn(const LogTable& t) {
  // A column holding nothing but NaN does not count as logged, so an unused BoatSpeed falls
  // through to SOG. The result is a string literal or null, and needs no owner.
  if (t.hasNumeric("BoatSpeed") && countValid(t.num("BoatSpeed")) > 0) return "BoatSpeed";
  if (t.hasNumeric("SOG") && countValid(t.num("SOG")) > 0) return "SOG";
  return nullptr;
}

// Keeps the order of the events array and holds just tacks and gybes, a fact that summary relies
// on when it counts. Events without a time are dropped, since nothing could place them.
std::vector<std::pair<Nanos, std::string>> maneuvers(const RaceInfo& ri) {
  std::vector<std::pair<Nanos, std::string>> out;
  if (!ri.contains("events") || !ri["events"].is_array()) return out;
  for (const auto& e : ri["events"]) {
    const std::string type = e.value("eventType", std::string());
    if ((type == "Tack" || type == "Gybe") && e.contains("time")) out.emplace_back(raceInfoTime(e["time"]), type);
  }
  return out;
}

// ---- the track --------------------------------------------------------------------

struct Plane {
  // A flat projection around the middle of the track. Degrees become metres (a degree of longitude
  // shrinks with the cosine of the latitude), then pixels through scale; minX and maxY are the
  // left and top edges in metres, and margin is in pixels.
  double lat0 = 0, lon0 = 0, cosLat = 1, scale = 1, minX = 0, maxY = 0, margin = 20;
  double x(double, double lon) const { return margin + ((lon - lon0) * cosLat * 111319.49 - minX) * scale; }
  double y(double lat, double lon) const {
    (void)lon;
    // SVG y grows downwards, so the latitude is subtracted from the top edge to put north up.
    return margin + (maxY - (lat - lat0) * 110574.0) * scale;
  }
};

// Fits the plane to the track alone; marks and the start line do not affect the scale. Both
// columns must have the same length, and height is set only when a plane is returned.
std::optional<Plane> planeFor(const NumericData& lat, const NumericData& lon, double width, double& height) {
  double minLat = INFINITY, maxLat = -INFINITY, minLon = INFINITY, maxLon = -INFINITY;
  for (std::size_t i = 0; i < lat.size(); ++i) {
    // A row counts only when both coordinates are present, the same test trackSvg uses when
    // drawing.
    if (std::isnan(lat[i]) || std::isnan(lon[i])) continue;
    minLat = std::min(minLat, lat[i]);
    maxLat = std::max(maxLat, lat[i]);
    minLon = std::min(minLon, lon[i]);
    maxLon = std::max(maxLon, lon[i]);
  }
  // Still infinite means that no row had a full position.
  if (!std::isfinite(minLat)) return std::nullopt;
  Plane p;
  p.lat0 = (minLat + maxLat) / 2;
  p.lon0 = (minLon + maxLon) / 2;
  p.cosLat = std::cos(p.lat0 * M_PI / 180);
  p.minX = (minLon - p.lon0) * p.cosLat * 111319.49;
  // The floor of 1 m keeps the scale finite for a boat that never moved.
  const double spanX = std::max(1.0, (maxLon - minLon) * p.cosLat * 111319.49);
  const double spanY = std::max(1.0, (maxLat - minLat) * 110574.0);
  p.maxY = (maxLat - p.lat0) * 110574.0;
  // The smaller scale makes both directions fit. With a width of 800, a track 2000 m wide and 1000
  // m high gives min(760/2000, 660/1000) = 0.38, and so a height of 380 + 40 + 30 = 450.
  p.scale = std::min((width - 2 * p.margin) / spanX, (700 - 2 * p.margin) / spanY);
  height = spanY * p.scale + 2 * p.margin + 30;  // room for the scale bar
  return p;
}

// Largest 1, 2 or 5 times a power of ten that fits: 730 gives 500 and 380 gives 200. The input
// must be positive because of the logarithm.
double niceLength(double metres) {
  const double e = std::pow(10.0, std::floor(std::log10(metres)));
  for (double f : {5.0, 2.0, 1.0})
    if (f * e <= metres) return f * e;
  return e;
}

std::string speedLegend(double lo, double hi) {
  std::string out = "<p class=\"legend\">";
  for (std::size_t b = 0; b < kSpeedColours.size(); ++b) {
    // Each swatch is labelled with the lower bound of its step: for 2 to 14 kn the labels are 2,
    // 4, 6, 8, 10 and 12.
    const double from = lo + (hi - lo) * static_cast<double>(b) / kSpeedColours.size();
    out += fmt::format("<span style=\"background:{}\"></span>{:.1f} ", kSpeedColours[b], from);
  }
  return out + fmt::format("to {:.1f} kn</p>\n", hi);
}

// Draws the track as a chain of polylines, one for each run of points in the same speed colour,
// then lays the start line, marks, maneuvers and scale bar over it. All of them go through the
// same plane, so they line up.
std::string trackSvg(const LogTable& t, const RaceInfo& ri, const char* speedName) {
  const NumericData* lat = column(t, "Lat");
  const NumericData* lon = column(t, "Lon");
  if (!lat || !lon) return "<p>No positions in this segment.</p>\n";
  const double width = 800;
  double height = 0;
  auto plane = planeFor(*lat, *lon, width, height);
  if (!plane) return "<p>No positions in this segment.</p>\n";
  const Plane& p = *plane;
  const NumericData* speed = speedName ? column(t, speedName) : nullptr;
  const double lo = speed ? nanMin(*speed) : 0, hi = speed ? nanMax(*speed) : 0;
  // Maps a speed to a colour index: with lo 4 and hi 10, 7 kn gives 0.5 * 6 = 3. The top speed
  // itself would give 6 and is clamped to 5. Rows without speed, or a flat range that would divide
  // by zero, take the fixed index 2.
  auto bin = [&](std::size_t r) -> std::size_t {
    if (!speed || std::isnan((*speed)[r]) || hi <= lo) return 2;
    return std::min<std::size_t>(kSpeedColours.size() - 1,
                                 static_cast<std::size_t>((((*speed)[r] - lo) / (hi - lo)) * kSpeedColours.size()));
  };
  std::string out = fmt::format("<svg class=\"track\" viewBox=\"0 0 {:.0f} {:.0f}\" width=\"{:.0f}\" height=\"{:.0f}\">\n",
                                width, height, width, height);
  // Thinning follows the speed so that its peaks and lulls keep their colours on the track;
  // without speed it follows the latitude.
  std::vector<std::size_t> rows = thinnedRows(speed ? std::span<const double>(*speed) : std::span<const double>(*lat), kMaxPoints);
  std::string points;
  // Colour index of the run being collected; SIZE_MAX means that no run has started.
  std::size_t current = SIZE_MAX;
  // Writes the collected run in its own colour and then switches to b, so it must be called before
  // any point of the new run is added.
  auto flush = [&](std::size_t b) {
    if (!points.empty() && current != SIZE_MAX)
      out += fmt::format("<polyline fill=\"none\" stroke=\"{}\" stroke-width=\"2\" points=\"{}\"/>\n", kSpeedColours[current], points);
    points.clear();
    current = b;
  };
  std::string last;
  for (std::size_t r : rows) {
    // Rows without a position are skipped, so the line runs straight across the gap.
    if (std::isnan((*lat)[r]) || std::isnan((*lon)[r])) continue;
    const std::string pt = fmt::format("{:.1f},{:.1f} ", p.x((*lat)[r], (*lon)[r]), p.y((*lat)[r], (*lon)[r]));
    const std::size_t b = bin(r);
    if (b != current) {
      flush(b);
      // Repeating the last point of the old run as the first of the new one avoids a hole at each
      // colour change. For the very first run it is still empty.
      points = last;  // keep the line joined
    }
    points += pt;
    last = pt;
  }
  // The loop writes a run only when the colour changes, so the final one has to be written here.
  flush(SIZE_MAX);
  // Start line, marks and course elements.
  auto lastValid = [&](const char* name) {
    // Searches backwards for the newest known value; a missing column and one without values both
    // give NaN. The decrement inside the condition keeps the unsigned counter from wrapping, even
    // for an empty column.
    const NumericData* c = column(t, name);
    if (!c) return kNaN;
    for (std::size_t i = c->size(); i-- > 0;)
      if (!std::isnan((*c)[i])) return (*c)[i];
    return kNaN;
  };
  // Adding the four values tests them all at once: a single NaN makes the sum NaN and the start
  // line is left out.
  const double pla = lastValid("Portlat"), plo = lastValid("Portlon"), sla = lastValid("Stbdlat"), slo = lastValid("Stbdlon");
  if (!std::isnan(pla + plo + sla + slo))
    out += fmt::format("<line class=\"start\" x1=\"{:.1f}\" y1=\"{:.1f}\" x2=\"{:.1f}\" y2=\"{:.1f}\"><title>Start line</title></line>\n",
                       p.x(pla, plo), p.y(pla, plo), p.x(sla, slo), p.y(sla, slo));
  auto mark = [&](const Json& m, const std::string& name) {
    // Anything without two numeric coordinates is passed over quietly, including the null that
    // stands in for an absent coord1 or coord2 below.
    if (!m.is_object() || !m.contains("lat") || !m.contains("lon") || !m["lat"].is_number() || !m["lon"].is_number()) return;
    const double la = m["lat"].get<double>(), lo2 = m["lon"].get<double>();
    out += fmt::format("<circle class=\"mark\" cx=\"{:.1f}\" cy=\"{:.1f}\" r=\"5\"><title>{}</title></circle>\n", p.x(la, lo2),
                       p.y(la, lo2), esc(name));
  };
  if (ri.contains("marks") && ri["marks"].is_array())
    for (const auto& m : ri["marks"]) mark(m, m.value("name", std::string("Mark")));
  if (ri.contains("races") && ri["races"].is_array())
    for (const auto& race : ri["races"])
      if (race.contains("course") && race["course"].is_object() && race["course"].contains("elements"))
        for (const auto& e : race["course"]["elements"]) {
          const std::string type = e.value("type", std::string("Element"));
          mark(e.value("coord1", Json()), type);
          mark(e.value("coord2", Json()), type);
        }
  for (const auto& [time, type] : maneuvers(ri)) {
    // A negative position means there is no row to place the maneuver on. The marker sits on the
    // logged track, so a row without a position drops it too.
    const auto at = asofPosition(t.index, time);
    if (at < 0 || std::isnan((*lat)[at]) || std::isnan((*lon)[at])) continue;
    out += fmt::format("<circle class=\"{}\" cx=\"{:.1f}\" cy=\"{:.1f}\" r=\"4\"><title>{} {}</title></circle>\n",
                       type == "Tack" ? "tack" : "gybe", p.x((*lat)[at], (*lon)[at]), p.y((*lat)[at], (*lon)[at]), type, clock(time));
  }
  // North is up; the scale bar.
  const double metres = niceLength((width - 2 * p.margin) / p.scale / 4);
  // Falls within the 30 pixels planeFor added below the track.
  const double barY = height - 12;
  out += fmt::format("<line class=\"scale\" x1=\"{0:.1f}\" y1=\"{1:.1f}\" x2=\"{2:.1f}\" y2=\"{1:.1f}\"/>"
                     "<text x=\"{0:.1f}\" y=\"{3:.1f}\">{4} m</text><text x=\"{5:.1f}\" y=\"16\">N &#8593;</text>\n",
                     p.margin, barY, p.margin + metres * p.scale, barY - 4, metres, width - 40);
  out += "</svg>\n";
  return (speed ? speedLegend(lo, hi) : std::string()) + out;
}

// ---- time series ------------------------------------------------------------------

struct TimeAxis {
  // One axis is shared by all charts of a page, so the same moment sits at the same x in each.
  Nanos t0, t1;
  double width = 900, left = 50;
  double x(Nanos t) const {
    // With the default width 840 pixels are usable, so the middle of the segment lands at 50 + 420
    // = 470. A segment with a single instant maps to the left edge instead of dividing by zero.
    return left + (t1 > t0 ? static_cast<double>(t - t0) / static_cast<double>(t1 - t0) : 0.0) * (width - left - 10);
  }
};

// Shades races and legs behind a chart. Items lacking a time or a numeric length are skipped.
std::string bands(const RaceInfo& ri, const TimeAxis& axis, double height) {
  std::string out;
  auto band = [&](const Json& item, const char* cls, const std::string& label, const char* lengthKey) {
    if (!item.contains("time") || !item.contains(lengthKey) || !item[lengthKey].is_number()) return;
    const Nanos from = raceInfoTime(item["time"]);
    const Nanos to = from + secondsToNanos(item[lengthKey].get<double>());
    // The axis does not clamp, so the band is cut to the segment here. On an axis from 12:00 to
    // 13:00, a race starting at 11:50 and lasting 30 minutes covers 12:00 to 12:20, or 280 pixels.
    // Items wholly outside end up with b <= a and are dropped.
    const double a = axis.x(std::max(from, axis.t0)), b = axis.x(std::min(to, axis.t1));
    if (b <= a) return;
    out += fmt::format("<rect class=\"{}\" x=\"{:.1f}\" y=\"0\" width=\"{:.1f}\" height=\"{:.0f}\"><title>{}</title></rect>\n", cls,
                       a, b - a, height, esc(label));
  };
  // Races come first because SVG paints in document order; the half-transparent leg bands then lie
  // on top of them.
  if (ri.contains("races") && ri["races"].is_array())
    for (const auto& r : ri["races"]) band(r, "race", r.value("raceType", std::string("Race")), "raceDuration");
  if (ri.contains("legs") && ri["legs"].is_array())
    for (const auto& l : ri["legs"]) {
      const std::string type = l.value("eventType", std::string());
      // Other leg types have no colour in the style sheet and are not drawn.
      if (type == "Upwind" || type == "Downwind" || type == "Reach") band(l, type == "Upwind" ? "upwind" : type == "Downwind" ? "downwind" : "reach", type, "duration");
    }
  return out;
}

// Goes over the curves twice: first to find one value range common to all of them, then to draw,
// so that speed and target can be compared directly. Returns an empty string, without even the
// heading, when there are no values.
std::string seriesChart(const LogTable& t, const TimeAxis& axis, const RaceInfo& ri, const std::string& label,
                        const std::vector<std::pair<const char*, const char*>>& curves) {
  const double height = 160;
  double lo = INFINITY, hi = -INFINITY;
  for (const auto& [name, colour] : curves)
    if (const NumericData* c = column(t, name)) {
      // The running value stays the first argument on purpose: std::min and std::max return it
      // when the second is NaN, so a NaN from one column cannot spoil the range.
      lo = std::min(lo, nanMin(*c));
      hi = std::max(hi, nanMax(*c));
    }
  if (!std::isfinite(lo)) return "";
  // A constant series gets an artificial range of 1, which avoids dividing by zero and draws it
  // along the bottom.
  if (hi <= lo) hi = lo + 1;
  // Puts hi at y = 10 and lo at y = 140, leaving the lowest 20 pixels for the clock labels.
  auto y = [&](double v) { return 10 + (hi - v) / (hi - lo) * (height - 30); };
  std::string out = fmt::format("<h3>{}</h3>\n<svg class=\"series\" viewBox=\"0 0 {:.0f} {:.0f}\" width=\"{:.0f}\" height=\"{:.0f}\">\n",
                                esc(label), axis.width, height, axis.width, height);
  // Must come before the curves, which would otherwise be painted over.
  out += bands(ri, axis, height - 20);
  for (const auto& [name, colour] : curves) {
    const NumericData* c = column(t, name);
    if (!c) continue;
    std::string pts;
    // Each curve is thinned by its own values, so two curves may use different rows. Short columns
    // come back whole with their NaN rows, hence the test below.
    for (std::size_t r : thinnedRows(*c, kMaxPoints))
      if (!std::isnan((*c)[r])) pts += fmt::format("{:.1f},{:.1f} ", axis.x(t.index[r]), y((*c)[r]));
    out += fmt::format("<polyline fill=\"none\" stroke=\"{}\" stroke-width=\"1\" points=\"{}\"><title>{}</title></polyline>\n",
                       colour, pts, name);
  }
  out += fmt::format("<text x=\"2\" y=\"14\">{:.1f}</text><text x=\"2\" y=\"{:.0f}\">{:.1f}</text>\n", hi, height - 20, lo);
  out += fmt::format("<text x=\"{:.0f}\" y=\"{:.0f}\">{}</text><text x=\"{:.0f}\" y=\"{:.0f}\" text-anchor=\"end\">{}</text>\n",
                     axis.left, height - 4, clock(axis.t0), axis.width - 10, height - 4, clock(axis.t1));
  return out + "</svg>\n";
}

// ---- polar ------------------------------------------------------------------------

// Per 5-degree TWA bin, the 90th percentile of the values in the wind band.
std::vector<std::pair<double, double>> polarCurve(const NumericData& twa, const NumericData& tws, const NumericData& speed,
                                                  double from, double to) {
  // Bins of 5 degrees from 0 to 180.
  std::array<std::vector<double>, 36> bins;
  for (std::size_t i = 0; i < twa.size(); ++i) {
    // The band includes its lower bound but not its upper, so 6 kn counts for 6-10 and not for
    // 0-6.
    if (std::isnan(twa[i]) || std::isnan(tws[i]) || std::isnan(speed[i]) || tws[i] < from || tws[i] >= to) continue;
    // The sign is dropped, which merges both tacks: -42 gives 42 / 5, bin 8. Exactly 180 would
    // give 36 and is clamped to the last bin.
    const auto b = std::min<std::size_t>(35, static_cast<std::size_t>(std::fabs(twa[i]) / 5));
    bins[b].push_back(speed[i]);
  }
  std::vector<std::pair<double, double>> out;
  // Bins with fewer than three values are left out as too thin for a percentile. Points sit at the
  // middle of the bin, so bin 8 is plotted at 42.5 degrees.
  for (std::size_t b = 0; b < bins.size(); ++b)
    if (bins[b].size() >= 3) out.emplace_back(b * 5 + 2.5, quantile(bins[b], 0.9));
  return out;
}

std::string polarSvg(const LogTable& t, const char* speedName) {
  const NumericData* twa = column(t, "TWA");
  const NumericData* tws = column(t, "TWS");
  const NumericData* speed = speedName ? column(t, speedName) : nullptr;
  if (!twa || !tws || !speed) return "<p>No true wind in this segment: no polar plot.</p>\n";
  const NumericData* target = column(t, "TargetBoatSpeed");
  // Port and starboard are merged, so half a disc is enough: its centre sits near the left edge,
  // with 0 degrees up and 180 down.
  const double size = 420, cx = 30, cy = size / 2, radius = size / 2 - 20;
  // Leaves 10% of room above the highest speed; the minimum of 1 protects the divisions by top
  // when the boat never moved.
  const double top = std::max(1.0, nanMax(*speed) * 1.1);
  // Angles run clockwise from straight up, so 90 degrees at speed top lies exactly radius pixels
  // to the right of the centre.
  auto pt = [&](double angle, double v) {
    const double a = angle * M_PI / 180;
    return fmt::format("{:.1f},{:.1f} ", cx + std::sin(a) * v / top * radius, cy - std::cos(a) * v / top * radius);
  };
  const double width = cx + radius + 30;
  std::string out = fmt::format("<svg class=\"polar\" viewBox=\"0 0 {0:.0f} {1:.0f}\" width=\"{0:.0f}\" height=\"{1:.0f}\">\n",
                                width, size);
  // A half circle for every 2 kn, labelled at its upper end.
  for (double v = 2; v < top; v += 2)
    out += fmt::format("<path class=\"grid\" d=\"M {:.1f} {:.1f} A {:.1f} {:.1f} 0 0 1 {:.1f} {:.1f}\"/><text x=\"{:.1f}\" y=\"{:.1f}\">{:.0f}</text>\n",
                       cx, cy - v / top * radius, v / top * radius, v / top * radius, cx, cy + v / top * radius, cx + 2,
                       cy - v / top * radius - 2, v);
  for (double a = 0; a <= 180; a += 30) out += fmt::format("<polyline class=\"grid\" points=\"{}{}\"/>\n", pt(a, 0), pt(a, top));
  std::string legend = "<p class=\"legend\">";
  for (std::size_t b = 0; b < kWindBands.size(); ++b) {
    // The last band has no upper bound; the infinity also selects the "18+" form of the name
    // further down.
    const double from = kWindBands[b], to = b + 1 < kWindBands.size() ? kWindBands[b + 1] : INFINITY;
    const auto curve = polarCurve(*twa, *tws, *speed, from, to);
    // A band without a usable bin gets no curve, no target and no legend entry.
    if (curve.empty()) continue;
    std::string pts;
    for (const auto& [angle, v] : curve) pts += pt(angle, v);
    const std::string name = std::isfinite(to) ? fmt::format("TWS {:.0f}-{:.0f} kn", from, to) : fmt::format("TWS {:.0f}+ kn", from);
    out += fmt::format("<polyline fill=\"none\" stroke=\"{}\" stroke-width=\"2\" points=\"{}\"><title>{}</title></polyline>\n",
                       kBandColours[b], pts, name);
    if (target) {
      std::string tpts;
      // The targets go through the same bins and percentile as the measured speed, so the dashed
      // and solid curves are comparable.
      for (const auto& [angle, v] : polarCurve(*twa, *tws, *target, from, to)) tpts += pt(angle, v);
      if (!tpts.empty())
        out += fmt::format("<polyline class=\"target\" fill=\"none\" stroke=\"{}\" points=\"{}\"><title>{} polar</title></polyline>\n",
                           kBandColours[b], tpts, name);
    }
    legend += fmt::format("<span style=\"background:{}\"></span>{} ", kBandColours[b], name);
  }
  return legend + (target ? "(dashed: polar targets)" : "") + "</p>\n" + out + "</svg>\n";
}

// ---- summary ----------------------------------------------------------------------

double distanceSailed(const LogTable& t) {
  const NumericData* lat = column(t, "Lat");
  const NumericData* lon = column(t, "Lon");
  if (!lat || !lon) return kNaN;
  double metres = 0;
  // Row of the last full position. Distances are measured from there, so rows without a position
  // are bridged by a straight line rather than ending the sum.
  std::size_t prev = SIZE_MAX;
  for (std::size_t i = 0; i < t.rows(); ++i) {
    if (std::isnan((*lat)[i]) || std::isnan((*lon)[i])) continue;
    if (prev != SIZE_MAX) metres += geo::haversine_np((*lat)[prev], (*lon)[prev], (*lat)[i], (*lon)[i]);
    prev = i;
  }
  return metres / 1852.0;
}

// Metres lost over the 40 s from 10 s before a tack, against the mean VMG of
// the 20 s before that.
std::optional<double> meanTackLoss(const LogTable& t, const RaceInfo& ri) {
  // For each tack it compares VMG with a baseline from shortly before and adds up the shortfall
  // over time; the result is the average over the tacks that had a baseline, or nothing if none
  // had.
  const NumericData* vmg = column(t, "VMG");
  if (!vmg) return std::nullopt;
  double sum = 0;
  int n = 0;
  for (const auto& [time, type] : maneuvers(ri)) {
    if (type != "Tack") continue;
    // The baseline runs from 30 s to 10 s before the tack, ending early so that the turn itself
    // does not lower it.
    const auto [b0, b1] = timeRangePositions(t.index, time - secondsToNanos(30), time - secondsToNanos(10));
    const double base = nanMean(std::span(*vmg).subspan(b0, b1 - b0));
    // Without a baseline the tack is left out of both the sum and the count.
    if (std::isnan(base)) continue;
    const auto [l0, l1] = timeRangePositions(t.index, time - secondsToNanos(10), time + secondsToNanos(30));
    double lost = 0;
    // Each row is weighted by the time to the next one, so the last row of the window only closes
    // an interval. Being 2 kn below the baseline for 1 s adds about 1.03 m; rows above the
    // baseline subtract.
    for (std::size_t i = l0; i + 1 < l1; ++i)
      if (!std::isnan((*vmg)[i])) lost += (base - (*vmg)[i]) * kKnotsToMs * nanosToSeconds(t.index[i + 1] - t.index[i]);
    sum += lost;
    ++n;
  }
  if (n == 0) return std::nullopt;
  return sum / n;
}

// Needs at least one row, since it reads the first and last time.
std::string summary(const LogTable& t, const RaceInfo& ri, const char* speedName, const ParseContext* context) {
  // Does not escape its arguments; callers escape whatever could contain markup.
  auto row = [](const std::string& k, const std::string& v) { return fmt::format("<tr><th>{}</th><td>{}</td></tr>\n", k, v); };
  std::string out = "<table class=\"summary\">\n";
  out += row("Start", esc(formatIsoMicros(t.index.front())));
  out += row("Duration", duration(nanosToSeconds(t.index.back() - t.index.front())));
  const double nm = distanceSailed(t);
  out += row("Distance sailed", std::isnan(nm) ? "n/a" : fmt::format("{:.2f} nm", nm));
  if (speedName) {
    const NumericData& s = t.num(speedName);
    out += row(fmt::format("Mean / max {}", speedName), fmt::format("{:.2f} / {:.2f} kn", nanMean(s), nanMax(s)));
  }
  int tacks = 0, gybes = 0;
  // Since maneuvers returns nothing but tacks and gybes, whatever is not a tack counts as a gybe.
  for (const auto& m : maneuvers(ri)) ++(m.second == "Tack" ? tacks : gybes);
  out += row("Tacks", std::to_string(tacks));
  out += row("Gybes", std::to_string(gybes));
  const auto loss = meanTackLoss(t, ri);
  out += row("Mean loss per tack", loss ? fmt::format("{:.1f} m", *loss) : "n/a (no VMG or no tacks)");
  out += "</table>\n";
  if (context && context->warnings.is_array() && !context->warnings.empty()) {
    out += "<h3>Warnings</h3>\n<ul class=\"warnings\">\n";
    // A warning without a message is shown as its JSON text; either way it is escaped.
    for (const auto& w : context->warnings) out += "<li>" + esc(w.value("message", w.dump())) + "</li>\n";
    out += "</ul>\n";
  }
  return out;
}

// Embedded in the page, so no separate style file is needed. The class names must match those
// written by the functions above, and the band colours are repeated in the legend of htmlReport.
constexpr const char* kStyle = R"(<style>
body { font-family: sans-serif; margin: 1em 2em; color: #222; }
h1 { font-size: 1.4em; } h2 { font-size: 1.15em; margin-top: 1.5em; } h3 { font-size: 1em; margin: 0.8em 0 0.2em; }
svg { background: #fafafa; border: 1px solid #ddd; display: block; }
svg text { font-size: 11px; fill: #444; }
.summary th { text-align: left; padding-right: 1.5em; font-weight: normal; color: #555; }
.legend span { display: inline-block; width: 1.2em; height: 0.8em; margin: 0 0.2em 0 0.6em; }
.start { stroke: #000; stroke-width: 2; }
.mark { fill: #ff7f0e; stroke: #000; }
.tack { fill: #fff; stroke: #000; stroke-width: 1.5; }
.gybe { fill: #000; stroke: #fff; stroke-width: 1; }
.scale { stroke: #000; stroke-width: 2; }
.race { fill: #fff3b0; } .upwind { fill: #dbe9f6; opacity: 0.7; } .downwind { fill: #f6dbdb; opacity: 0.7; } .reach { fill: #dbf6e0; opacity: 0.7; }
.grid { stroke: #ccc; fill: none; }
.target { stroke-dasharray: 4 3; stroke-width: 1.5; }
</style>)";

}  // namespace

// Keeps the first, lowest and highest value of each bin, so short spikes survive where taking
// every nth row could lose them. For 10000 rows and a limit of 3000 there are 1000 bins of 10
// rows. Row numbers come back in ascending order without repeats.
std::vector<std::size_t> thinnedRows(std::span<const double> values, std::size_t maxPoints) {
  std::vector<std::size_t> out;
  const std::size_t n = values.size();
  const std::size_t bins = std::max<std::size_t>(1, maxPoints / 3);
  // Short input is returned whole, including NaN rows; longer input never yields a NaN row.
  if (n <= maxPoints) {
    for (std::size_t i = 0; i < n; ++i) out.push_back(i);
    return out;
  }
  for (std::size_t b = 0; b < bins; ++b) {
    // Multiplying before dividing spreads the remainder: the bins cover every row exactly once and
    // differ in size by at most one.
    const std::size_t from = n * b / bins, to = n * (b + 1) / bins;
    std::size_t first = SIZE_MAX, lo = SIZE_MAX, hi = SIZE_MAX;
    for (std::size_t i = from; i < to; ++i) {
      if (std::isnan(values[i])) continue;
      // The first valid value seeds all three picks, so lo and hi are usable as indices in the
      // comparisons that follow.
      if (first == SIZE_MAX) first = lo = hi = i;
      if (values[i] < values[lo]) lo = i;
      if (values[i] > values[hi]) hi = i;
    }
    if (first == SIZE_MAX) continue;
    std::array<std::size_t, 3> picked = {first, lo, hi};
    // Sorting restores time order and puts equal rows side by side for the test below: picks 12,
    // 17, 12 become 12, 12, 17 and give 12 and 17.
    std::sort(picked.begin(), picked.end());
    for (std::size_t k = 0; k < 3; ++k)
      if (k == 0 || picked[k] != picked[k - 1]) out.push_back(picked[k]);
  }
  return out;
}

std::string htmlReport(const LogTable& segment, const RaceInfo& ri, const ParseContext* context, const std::string& title) {
  std::string out = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>" + esc(title) + "</title>\n";
  out += kStyle;
  out += "\n</head>\n<body>\n<h1>" + esc(title) + "</h1>\n";
  // Has to come before anything that reads the first or last row; the page is still closed
  // properly.
  if (segment.empty()) return out + "<p>This segment has no rows.</p>\n</body>\n</html>\n";
  const char* speedName = speedColumn(segment);
  out += "<h2>Summary</h2>\n" + summary(segment, ri, speedName, context);
  out += "<h2>Track</h2>\n" + trackSvg(segment, ri, speedName);
  TimeAxis axis{segment.index.front(), segment.index.back()};
  out += "<h2>Over time</h2>\n<p class=\"legend\"><span class=\"race\" style=\"background:#fff3b0\"></span>races "
         "<span style=\"background:#dbe9f6\"></span>upwind <span style=\"background:#f6dbdb\"></span>downwind "
         "<span style=\"background:#dbf6e0\"></span>reaching</p>\n";
  if (speedName) {
    std::vector<std::pair<const char*, const char*>> curves = {{speedName, "#1f77b4"}};
    // The target is drawn in the same chart as the speed, and the heading changes with the number
    // of curves.
    if (segment.hasNumeric("TargetBoatSpeed")) curves.push_back({"TargetBoatSpeed", "#d62728"});
    out += seriesChart(segment, axis, ri, std::string(speedName) + (curves.size() > 1 ? " and target (kn)" : " (kn)"), curves);
  }
  // These charts need no check for the column, because seriesChart returns an empty string when
  // there is nothing to draw.
  out += seriesChart(segment, axis, ri, "TWA (deg)", {{"TWA", "#2ca02c"}});
  out += seriesChart(segment, axis, ri, "TWS (kn)", {{"TWS", "#9467bd"}});
  out += seriesChart(segment, axis, ri, "Heel (deg)", {{"Heel", "#8c564b"}});
  out += "<h2>Speed against TWA</h2>\n" + polarSvg(segment, speedName);
  return out + "</body>\n</html>\n";
}

void writeHtmlSegments(std::vector<LogTable>& segments, const RaceInfo* raceInfo, const std::string& outName,
                       const ParseContext* context, const Json* boat) {
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const std::string name = segmentFileName(outName, segments[i], i, segments.size(), true);
    const RaceInfo ri = segmentRaceInfo(segments[i], raceInfo, boat);
    // Unnamed segments are numbered from 1, so the first becomes "Segment 1".
    std::string title = segments[i].attrs.name.empty() ? "Segment " + std::to_string(i + 1) : segments[i].attrs.name;
    // Adds the date, the first ten characters of the ISO time; an empty segment has no first row
    // to take it from.
    if (!segments[i].empty()) title += " — " + formatIsoMicros(segments[i].index.front()).substr(0, 10);
    writeFileAtomic(name, htmlReport(segments[i], ri, context, title));
    message(fmt::format("Wrote report of {} records to {}", segments[i].rows(), name));
  }
}

}  // namespace wakelore
