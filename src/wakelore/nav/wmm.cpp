/*
 * Loads a geomagnetic model from its coefficient text and evaluates the field at a place and date
 * as a sum of spherical harmonics. Parsing fills the coefficients at the epoch and their yearly
 * rates; evaluate first has advanceTo shift them to the requested date, then works in geocentric
 * coordinates and rotates the result back to the geodetic frame. The shifted coefficients are
 * cached in the model, so evaluate writes to it and threads must not share one model without
 * locking. Unreadable text throws, while unusable coordinates give a NaN field. Angles are in
 * degrees at the interface and lengths in km.
 */
#include "wakelore/nav/wmm.h"

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <numbers>
#include <sstream>
#include <system_error>
#include <vector>

#include "wakelore/core/errors.h"

namespace wakelore {

namespace {

constexpr int N = kWmmMaxDegree;
constexpr double kDeg = std::numbers::pi / 180.0;

// WGS84 ellipsoid and the model's reference radius, km.
constexpr double kWgs84A = 6378.137;
constexpr double kWgs84F = 1.0 / 298.257223563;
constexpr double kWgs84E2 = kWgs84F * (2.0 - kWgs84F);
constexpr double kReferenceRadius = 6371.2;

using Table = WmmModel::Table;

// Factors that turn the Gauss-normalised Legendre functions of the recursion
// below into Schmidt semi-normalised ones, and the recursion's constants.
struct LegendreConstants {
  Table schmidt{};
  Table k{};
  LegendreConstants() {
    schmidt[0][0] = 1.0;
    for (int n = 1; n <= N; ++n) {
      // Each row starts from the m = 0 entry of the row above and is then filled from left to
      // right. schmidt[2][0] is 1 * 3 / 2 = 1.5, which turns the recursion's ct * ct - 1/3 into
      // the usual (3 * ct * ct - 1) / 2.
      schmidt[n][0] = schmidt[n - 1][0] * (2.0 * n - 1.0) / n;
      for (int m = 1; m <= n; ++m)
        schmidt[n][m] = schmidt[n][m - 1] * std::sqrt((n - m + 1.0) * (m == 1 ? 2.0 : 1.0) / (n + m));
    }
    // Entries with m > n - 2 stay zero, since the recursion has no term two degrees down there.
    // k[2][0] is 1 / 3.
    for (int n = 2; n <= N; ++n)
      for (int m = 0; m <= n - 2; ++m)
        k[n][m] = (double((n - 1) * (n - 1)) - double(m * m)) / ((2.0 * n - 1.0) * (2.0 * n - 3.0));
  }
};

// Built on first use and then shared by all models; the language makes this initialisation
// thread-safe.
const LegendreConstants& legendreConstants() {
  static const LegendreConstants constants;
  return constants;
}

// Runs of blanks and tabs count as one separator, so no field is empty. The fields are views into
// the line and must not outlive its text.
std::vector<std::string_view> splitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

// from_chars rejects a leading plus, so it is skipped first. The whole field must be consumed, so
// "1.5x" fails, and so do "inf" and "nan", which from_chars itself would accept.
bool parseDouble(std::string_view s, double& out) {
  const char* first = s.data();
  const char* last = s.data() + s.size();
  if (first != last && *first == '+') ++first;
  auto [ptr, ec] = std::from_chars(first, last, out);
  return ec == std::errc() && ptr == last && std::isfinite(out);
}

bool parseInt(std::string_view s, int& out) {
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && ptr == s.data() + s.size();
}

// The published files end with one or more lines of nines.
bool isTerminator(std::string_view line) {
  auto fields = splitFields(line);
  return fields.size() == 1 && fields[0].size() >= 6 && fields[0].find_first_not_of('9') == std::string_view::npos;
}

}  // namespace

// The angle from north towards east, positive when y is positive: x = 20000 and y = 2000 give
// about 5.7 degrees.
double WmmField::declination() const { return std::atan2(y, x) / kDeg; }

void WmmModel::advanceTo(double decimalYear) {
  // Successive calls for one date reuse the cached tables. A change to g, h or their rates after
  // such a call is not seen until the year changes.
  if (haveAdjusted_ && adjustedYear_ == decimalYear) return;
  // The drift is linear and works in both directions: a coefficient of 100 with a rate of 4 per
  // year becomes 110 after 2.5 years and 90 at 2.5 years before the epoch.
  const double dt = decimalYear - epoch;
  for (int n = 1; n <= N; ++n)
    for (int m = 0; m <= n; ++m) {
      gt_[n][m] = g[n][m] + dt * gDot[n][m];
      ht_[n][m] = h[n][m] + dt * hDot[n][m];
    }
  adjustedYear_ = decimalYear;
  haveAdjusted_ = true;
}

WmmField WmmModel::evaluate(double latDeg, double lonDeg, double heightKm, double decimalYear) {
  // Written as a negated range so that a NaN latitude is refused too. Any finite longitude will
  // do, as it is used only through sines and cosines.
  if (!(latDeg >= -90.0 && latDeg <= 90.0) || !std::isfinite(lonDeg) || !std::isfinite(heightKm) ||
      !std::isfinite(decimalYear))
    return {std::nan(""), std::nan(""), std::nan("")};
  advanceTo(decimalYear);
  const LegendreConstants& lc = legendreConstants();

  // Geodetic to geocentric spherical coordinates.
  const double phi = latDeg * kDeg;
  const double lambda = lonDeg * kDeg;
  const double sinPhi = std::sin(phi), cosPhi = std::cos(phi);
  // Radius of curvature across the meridian. p and zc are then the distances from the earth's axis
  // and from the equatorial plane.
  const double rc = kWgs84A / std::sqrt(1.0 - kWgs84E2 * sinPhi * sinPhi);
  const double p = (rc + heightKm) * cosPhi;
  const double zc = (rc * (1.0 - kWgs84E2) + heightKm) * sinPhi;
  const double r = std::sqrt(p * p + zc * zc);
  // On the ellipsoid this differs from the geodetic latitude by up to about 0.19 degrees, near 45
  // degrees; the same difference is undone by the rotation at the end.
  const double phiC = std::asin(zc / r);

  // Legendre functions of the geocentric colatitude: ct = cos(colatitude), st = sin(colatitude).
  const double ct = std::sin(phiC);
  const double st = std::cos(phiC);
  Table P{}, dP{};  // Gauss-normalised, derivative with respect to colatitude
  P[0][0] = 1.0;
  // Degrees must ascend: the diagonal needs the previous diagonal, and other entries need the same
  // order one and two degrees down.
  for (int n = 1; n <= N; ++n) {
    for (int m = 0; m <= n; ++m) {
      if (m == n) {
        P[n][n] = st * P[n - 1][n - 1];
        dP[n][n] = st * dP[n - 1][n - 1] + ct * P[n - 1][n - 1];
      } else if (n == 1) {  // m == 0
        P[1][0] = ct;
        dP[1][0] = -st;
      } else {
        const double p2 = m <= n - 2 ? P[n - 2][m] : 0.0;
        const double dp2 = m <= n - 2 ? dP[n - 2][m] : 0.0;
        P[n][m] = ct * P[n - 1][m] - lc.k[n][m] * p2;
        dP[n][m] = ct * dP[n - 1][m] - st * P[n - 1][m] - lc.k[n][m] * dp2;
      }
    }
  }

  std::array<double, N + 1> cosM{}, sinM{};
  for (int m = 0; m <= N; ++m) {
    cosM[m] = std::cos(m * lambda);
    sinM[m] = std::sin(m * lambda);
  }

  // At the geographic poles the east component is the limit of P(n,1)/cos(latitude),
  // which is sqrt(n(n+1)/2) times the sign of the pole raised to n+1.
  const bool atPole = st < 1e-10;
  const double poleSign = ct >= 0 ? 1.0 : -1.0;

  double xs = 0, ys = 0, zs = 0;  // north, east, down in the geocentric frame
  const double ratio = kReferenceRadius / r;
  double ratioPower = ratio * ratio;  // (a/r)^(n+2) built up per degree
  for (int n = 1; n <= N; ++n) {
    // Multiplied before use, so degree 1 works with the cube of the ratio.
    ratioPower *= ratio;
    for (int m = 0; m <= n; ++m) {
      const double schmidtP = lc.schmidt[n][m] * P[n][m];
      const double schmidtDP = lc.schmidt[n][m] * dP[n][m];
      const double gh = gt_[n][m] * cosM[m] + ht_[n][m] * sinM[m];
      xs += ratioPower * gh * schmidtDP;  // -dP/dlatitude = dP/dcolatitude
      zs -= (n + 1) * ratioPower * gh * schmidtP;
      if (m > 0 && !atPole) ys += ratioPower * m * (gt_[n][m] * sinM[m] - ht_[n][m] * cosM[m]) * schmidtP / st;
    }
    // P(n,m) carries the factor st to the power m, so after division by st only order 1 survives
    // at a pole. North and east there refer to the meridian of lonDeg.
    if (atPole) {
      const double limit = std::sqrt(n * (n + 1) / 2.0) * std::pow(poleSign, n + 1);
      ys += ratioPower * (gt_[n][1] * sinM[1] - ht_[n][1] * cosM[1]) * limit;
    }
  }

  // Rotate from the geocentric to the geodetic frame.
  const double psi = phiC - phi;
  WmmField f;
  // A turn by psi in the plane of north and down; both frames share the meridian plane, so east is
  // unchanged.
  f.x = xs * std::cos(psi) - zs * std::sin(psi);
  f.y = ys;
  f.z = xs * std::sin(psi) + zs * std::cos(psi);
  return f;
}

WmmModel parseWmmCoefficients(std::string_view text, std::string_view origin) {
  // Throws on each call, and the checks below rely on it not returning: the range checks on n and
  // m protect the table indexes.
  auto fail = [&](std::size_t lineNo, const std::string& what) -> void {
    throw FileFormatError(fmt::format("Magnetic model coefficient file {}: line {}: {}", origin, lineNo, what));
  };
  WmmModel model;
  bool haveHeader = false;
  bool seen[N + 1][N + 1] = {};
  int coefficientLines = 0;
  std::size_t lineNo = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    // A last line without a newline is still parsed; pos then passes the end and stops the loop.
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    ++lineNo;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto fields = splitFields(line);
    if (fields.empty()) continue;
    if (!haveHeader) {
      if (fields.size() != 3 || !parseDouble(fields[0], model.epoch))
        fail(lineNo, "expected a header of epoch, model name and release date");
      model.name = std::string(fields[1]);
      model.releaseDate = std::string(fields[2]);
      haveHeader = true;
      continue;
    }
    // Nothing after the first line of nines is read, so trailing text there cannot cause an error.
    if (isTerminator(line)) break;
    if (fields.size() != 6) fail(lineNo, fmt::format("expected 6 fields (n m g h dg dh), found {}", fields.size()));
    int n = 0, m = 0;
    if (!parseInt(fields[0], n) || !parseInt(fields[1], m)) fail(lineNo, "degree and order must be whole numbers");
    if (n < 1 || n > N) fail(lineNo, fmt::format("degree {} is outside 1..{}", n, N));
    if (m < 0 || m > n) fail(lineNo, fmt::format("order {} is outside 0..{}", m, n));
    if (seen[n][m]) fail(lineNo, fmt::format("coefficient n={} m={} is repeated", n, m));
    double values[4];
    for (int i = 0; i < 4; ++i)
      if (!parseDouble(fields[2 + i], values[i]))
        fail(lineNo, fmt::format("field {} is not a number", 3 + i));
    seen[n][m] = true;
    model.g[n][m] = values[0];
    model.h[n][m] = values[1];
    model.gDot[n][m] = values[2];
    model.hDot[n][m] = values[3];
    ++coefficientLines;
  }
  // Blank lines are skipped, so a file of nothing else is reported as empty as well.
  if (!haveHeader) throw FileFormatError(fmt::format("Magnetic model coefficient file {} is empty", origin));
  if (coefficientLines == 0)
    throw FileFormatError(fmt::format("Magnetic model coefficient file {} holds no coefficients", origin));
  return model;
}

WmmModel loadWmmModel(const std::filesystem::path& path) {
  // Binary mode leaves carriage returns in place; the parser strips them.
  std::ifstream in(path, std::ios::binary);
  if (!in)
    throw WakeloreError(
        fmt::format("Magnetic model coefficient file {} cannot be read: {}", path.string(), std::strerror(errno)));
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad())
    throw WakeloreError(fmt::format("Magnetic model coefficient file {} cannot be read", path.string()));
  // The parser only holds views of this temporary string while it runs; name and release date are
  // copied into the model.
  return parseWmmCoefficients(buffer.str(), path.string());
}

// An empty WMM_FILE counts as unset. Otherwise the path is built from the program's own folder,
// not the working directory. Whether the file exists only shows when loadWmmModel opens it.
std::filesystem::path wmmCoefficientFile() {
  if (const char* env = std::getenv("WMM_FILE"); env != nullptr && *env != '\0') return env;
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec)
    throw WakeloreError(
        fmt::format("Cannot find the magnetic model coefficient file: the program's folder is unknown ({})",
                    ec.message()));
  return exe.parent_path() / "model_data" / "WMM.COF";
}

WmmModel loadDefaultWmmModel() { return loadWmmModel(wmmCoefficientFile()); }

// Whole days since 1 January over the length of that year: 2 July 2024 is 183 / 366, giving
// 2024.5, and 1 January gives the bare year. The date must be a valid one, as it is not checked
// here.
double decimalYearOfDate(int year, unsigned month, unsigned day) {
  using namespace std::chrono;
  const sys_days date{std::chrono::year{year} / std::chrono::month{month} / std::chrono::day{day}};
  const sys_days start{std::chrono::year{year} / January / 1};
  const sys_days next{std::chrono::year{year + 1} / January / 1};
  return year + double((date - start).count()) / double((next - start).count());
}

}  // namespace wakelore
