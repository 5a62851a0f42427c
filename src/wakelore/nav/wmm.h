#pragma once
// World Magnetic Model: reading the published coefficient file and evaluating
// the main field (spherical harmonics of degree and order 12, advanced in time
// by the secular variation) at a WGS84 position.
#include <array>
#include <filesystem>
#include <string>
#include <string_view>

namespace wakelore {

inline constexpr int kWmmMaxDegree = 12;

// Magnetic field components at a point, nanotesla, in the local geodetic frame.
struct WmmField {
  double x = 0;  // north
  double y = 0;  // east
  double z = 0;  // down
  // Declination in degrees, east positive.
  double declination() const;
};

class WmmModel {
 public:
  double epoch = 0;         // decimal year of the coefficients
  std::string name;         // e.g. "WMM-2020"
  std::string releaseDate;  // as written in the file

  // The span of decimal years the model is made for: five years from its epoch.
  // Dates outside it are extrapolated, with growing error.
  double validFrom() const { return epoch; }
  double validUntil() const { return epoch + 5.0; }
  bool isValidFor(double decimalYear) const { return decimalYear >= validFrom() && decimalYear < validUntil(); }

  // Coefficients indexed [n][m]; unused slots stay 0.
  using Table = std::array<std::array<double, kWmmMaxDegree + 1>, kWmmMaxDegree + 1>;
  Table g{}, h{}, gDot{}, hDot{};

  // Field at geodetic latitude/longitude (degrees), height above the WGS84
  // ellipsoid (km) and decimal year. Dates outside the model's span are
  // extrapolated. A latitude outside [-90, 90] or a missing input gives NaN
  // components. Keeps the time-adjusted coefficients of the last year asked for.
  WmmField evaluate(double latDeg, double lonDeg, double heightKm, double decimalYear);
  double declination(double latDeg, double lonDeg, double heightKm, double decimalYear) {
    return evaluate(latDeg, lonDeg, heightKm, decimalYear).declination();
  }

 private:
  void advanceTo(double decimalYear);
  bool haveAdjusted_ = false;
  double adjustedYear_ = 0;
  Table gt_{}, ht_{};
};

// Parses coefficient-file text. `origin` names the file in error messages.
// Throws FileFormatError on anything that is not a well-formed model file.
WmmModel parseWmmCoefficients(std::string_view text, std::string_view origin);

// Reads and parses a coefficient file; a missing or unreadable file is an error.
WmmModel loadWmmModel(const std::filesystem::path& path);

// The coefficient file to use: the environment variable WMM_FILE when set and
// not empty, else model_data/WMM.COF in the folder of the running program.
std::filesystem::path wmmCoefficientFile();

// loadWmmModel(wmmCoefficientFile()).
WmmModel loadDefaultWmmModel();

// Year plus the fraction of the year elapsed at the midnight starting that day.
double decimalYearOfDate(int year, unsigned month, unsigned day);

}  // namespace wakelore
