/*
 * Tests the magnetic model from three sides: its numbers, its file parser and the search for its
 * coefficient file. Numbers are compared with published values, with a simple dipole whose answer
 * can be worked out by hand, and with a second model instance to expose stale cached coefficients.
 * Parser tests feed malformed text and files and require errors that name the file and, for a bad
 * line, its number. Tests that evaluate a model load their own, so no cached state passes between
 * them.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "testutil.h"
#include "wakelore/core/errors.h"
#include "wakelore/nav/wmm.h"

using namespace wakelore;

namespace {

// Both macros are string literals, which the compiler joins with the text after them; a macro that
// expanded to anything else would not compile here.
const std::string kModelFile = WAKELORE_SOURCE_DIR "/model_data/WMM.COF";
const std::string kFixtures = WAKELORE_TEST_DATA "/wmm";

WmmModel publishedModel() { return loadWmmModel(kModelFile); }

// The rows below fill the fields by position, so the order year, height, latitude, longitude,
// declination must not change.
struct Reference {
  double year, heightKm, lat, lon, declination;
};

// A spread of the published WMM2020 test values: both hemispheres, near the
// poles, heights up to 98 km, and every half-year step of the model's span.
const Reference kReferences[] = {
    {2020.0, 28, 89, -121, -112.41},  {2020.0, 48, 80, -96, -37.40},   {2020.0, 51, -33, 109, -5.78},
    {2020.0, 18, 0, 21, 1.05},        {2020.5, 50, -70, -133, 57.40},  {2020.5, 8, -66, 17, -32.56},
    {2021.0, 82, -64, 87, -80.81},    {2021.0, 83, 86, -46, -36.71},   {2021.5, 12, -79, 115, -136.34},
    {2022.0, 12, -63, 178, 57.08},    {2022.5, 73, -72, 95, -101.49},  {2022.5, 0, -13, -59, -16.65},
    {2023.5, 55, 86, 70, 61.19},      {2024.0, 50, 87, -154, -82.22},  {2024.0, 49, -50, -179, 31.57},
    {2024.5, 77, -18, 138, 4.63},
};

TEST(Wmm, ReproducesPublishedDeclinations) {
  WmmModel model = publishedModel();
  EXPECT_EQ(model.epoch, 2020.0);
  EXPECT_EQ(model.name, "WMM-2020");
  for (const auto& ref : kReferences)
    EXPECT_NEAR(model.declination(ref.lat, ref.lon, ref.heightKm, ref.year), ref.declination, 0.01)
        << ref.year << " " << ref.heightKm << " km " << ref.lat << "," << ref.lon;
}

// The complete published table, read at test time: declination to 0.01 degree
// and the north, east and down components to their printed 0.1 nT.
TEST(Wmm, ReproducesWholePublishedTable) {
  const std::filesystem::path path = WAKELORE_SAMPLES_DIR "/../data/WMM2020_TEST_VALUES.txt";
  // The table is optional: without the file the test is skipped, not failed.
  if (!std::filesystem::exists(path)) GTEST_SKIP() << path << " is absent; skipping";
  WmmModel model = publishedModel();
  std::istringstream in(testutil::readFile(path));
  std::string line;
  int rows = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    // Inclination and horizontal intensity are read only to reach X, Y and Z behind them and are
    // not compared.
    double year, h, lat, lon, decl, incl, H, X, Y, Z;
    ASSERT_TRUE(fields >> year >> h >> lat >> lon >> decl >> incl >> H >> X >> Y >> Z) << line;
    WmmField f = model.evaluate(lat, lon, h, year);
    EXPECT_NEAR(f.declination(), decl, 0.01) << line;
    // The 0.11 allows one unit of the last printed digit, 0.1 nT, with a little room for
    // floating-point error.
    EXPECT_NEAR(f.x, X, 0.11) << line;
    EXPECT_NEAR(f.y, Y, 0.11) << line;
    EXPECT_NEAR(f.z, Z, 0.11) << line;
    ++rows;
  }
  // Without this a file holding nothing but comments would pass with no comparison made.
  EXPECT_GT(rows, 0);
}

TEST(Wmm, PoleAndOutOfRangeInputs) {
  WmmModel model = publishedModel();
  // At the geographic poles the east component takes its limit: the declination
  // there continues the values just beside the pole.
  for (double pole : {90.0, -90.0}) {
    const double at = model.declination(pole, 30, 0, 2022.0);
    // copysign moves the latitude towards the equator at either pole: 90 becomes 90 - 1e-7 and -90
    // becomes -90 + 1e-7. The longitude stays at 30 in both calls because the declination beside a
    // pole depends on it.
    const double near = model.declination(pole - std::copysign(1e-7, pole), 30, 0, 2022.0);
    ASSERT_TRUE(std::isfinite(at));
    EXPECT_NEAR(at, near, 1e-3) << pole;
  }
  EXPECT_TRUE(std::isnan(model.declination(90.5, 0, 0, 2022.0)));
  EXPECT_TRUE(std::isnan(model.declination(std::nan(""), 0, 0, 2022.0)));
  EXPECT_TRUE(std::isnan(model.declination(10, std::nan(""), 0, 2022.0)));
  // Dates outside the five-year span extrapolate instead of failing.
  EXPECT_TRUE(std::isfinite(model.declination(52, -4, 0, 2031.0)));
}

TEST(Wmm, CachedCoefficientsFollowTheYear) {
  WmmModel model = publishedModel();
  WmmModel fresh = publishedModel();
  // One model is asked for 2020.5, then 2024.5, then 2020.5 again. Coefficients kept from the
  // previous year would make the second or third answer wrong; the exact comparisons with a fresh
  // model and with the first answer would show it.
  const double early = model.declination(-70, -133, 50, 2020.5);
  const double late = model.declination(-70, -133, 50, 2024.5);
  EXPECT_NE(early, late);
  EXPECT_EQ(late, fresh.declination(-70, -133, 50, 2024.5));
  EXPECT_EQ(early, model.declination(-70, -133, 50, 2020.5));
}

TEST(Wmm, DecimalYearCountsFromMidnight) {
  // The fraction is the number of days gone before the date over the length of the year. January
  // to June 2020 have 182 days, so 183 have gone by at the start of 2 July; on 31 December 2021 it
  // is 364 of 365.
  EXPECT_EQ(decimalYearOfDate(2020, 1, 1), 2020.0);
  EXPECT_DOUBLE_EQ(decimalYearOfDate(2020, 7, 2), 2020.0 + 183.0 / 366.0);  // leap year
  EXPECT_DOUBLE_EQ(decimalYearOfDate(2021, 12, 31), 2021.0 + 364.0 / 365.0);
}

TEST(Wmm, OtherModelFile) {
  // g10 = -30000, h11 = 3000: on the equator at 0 E the field points north
  // with an east part of -1/10 of it.
  WmmModel model = loadWmmModel(kFixtures + "/tilted_dipole.COF");
  EXPECT_EQ(model.name, "TILTED-DIPOLE");
  // North is 30000 and east -3000, so the declination is atan2(-1, 10), about -5.71 degrees. A
  // quarter turn further east the h11 term is multiplied by cos 90 = 0, which leaves no east part.
  EXPECT_NEAR(model.declination(0, 0, 0, 2021.0), std::atan2(-1.0, 10.0) * 180 / M_PI, 1e-9);
  EXPECT_NEAR(model.declination(0, 90, 0, 2021.0), 0.0, 1e-9);
}

TEST(Wmm, RejectsMalformedFiles) {
  const std::string header = "    2020.0            WMM-2020        12/10/2019\n";
  const std::string good = "  1  0  -29404.5       0.0        6.7        0.0\n";
  // Blank lines alone count as an empty file, and the row of nines ends the data without being a
  // coefficient. The highest valid order is the line's own degree, hence 0..2 for degree 2. "nan"
  // is refused although common number parsers accept it, and 99999999999 is whole but does not fit
  // 32 bits.
  struct Case {
    std::string text, expected;
  } cases[] = {
      {"", "is empty"},
      {"\n  \n", "is empty"},
      {"WMM-2020 2020.0 12/10/2019\n" + good, "line 1: expected a header"},
      {"2020.0 WMM-2020\n" + good, "line 1: expected a header"},
      {header, "holds no coefficients"},
      {header + "999999999999999999999999999999999999999999999999\n", "holds no coefficients"},
      {header + good + " 13  0  1.0  0.0  0.0  0.0\n", "line 3: degree 13 is outside 1..12"},
      {header + "  0  0  1.0  0.0  0.0  0.0\n", "line 2: degree 0 is outside 1..12"},
      {header + "  2  3  1.0  0.0  0.0  0.0\n", "line 2: order 3 is outside 0..2"},
      {header + "  2 -1  1.0  0.0  0.0  0.0\n", "line 2: order -1 is outside 0..2"},
      {header + good + good, "line 3: coefficient n=1 m=0 is repeated"},
      {header + "  1  0  -29404.5  0.0  6.7\n", "line 2: expected 6 fields"},
      {header + "  1  0  -29404.5  0.0  6.7  0.0  1.0\n", "line 2: expected 6 fields"},
      {header + "  1  0  -29404.5  0.0  x6.7  0.0\n", "line 2: field 5 is not a number"},
      {header + "  1  0  nan  0.0  6.7  0.0\n", "line 2: field 3 is not a number"},
      {header + "  1.5  0  1.0  0.0  6.7  0.0\n", "line 2: degree and order must be whole numbers"},
      {header + "  99999999999  0  1.0  0.0  6.7  0.0\n", "line 2: degree and order must be whole numbers"},
  };
  for (const auto& c : cases) {
    try {
      parseWmmCoefficients(c.text, "test.COF");
      // Reached only if parsing did not throw. The failure is not fatal, so the remaining cases
      // still run.
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const FileFormatError& e) {
      EXPECT_NE(std::string(e.what()).find("test.COF"), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what() << " / " << c.expected;
    }
  }
}

TEST(Wmm, FileErrorsNameTheFile) {
  for (std::string name : {"degree13.COF", "order_above_degree.COF"}) {
    const std::string path = kFixtures + "/" + name;
    try {
      loadWmmModel(path);
      ADD_FAILURE() << "accepted " << path;
    } catch (const FileFormatError& e) {
      EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
    }
  }
  const std::string missing = kFixtures + "/no_such_file.COF";
  try {
    loadWmmModel(missing);
    ADD_FAILURE() << "accepted a missing file";
  } catch (const WakeloreError& e) {
    EXPECT_NE(std::string(e.what()).find(missing), std::string::npos) << e.what();
  }
}

TEST(Wmm, CoefficientFileLocation) {
  const char* saved = std::getenv("WMM_FILE");
  // Copied before the variable is changed, because setenv and unsetenv may invalidate the pointer
  // that getenv returned.
  const std::string savedValue = saved ? saved : "";
  setenv("WMM_FILE", "/some/where/model.COF", 1);
  EXPECT_EQ(wmmCoefficientFile(), std::filesystem::path("/some/where/model.COF"));
  unsetenv("WMM_FILE");
  // Beside the running program, never the working folder.
  const auto exeDir = std::filesystem::read_symlink("/proc/self/exe").parent_path();
  EXPECT_EQ(wmmCoefficientFile(), exeDir / "model_data" / "WMM.COF");
  // If the variable was not set at the start, the unsetenv above has already put things back. The
  // checks in between are non-fatal, so this line is reached even when one fails.
  if (saved) setenv("WMM_FILE", savedValue.c_str(), 1);
}

}  // namespace
