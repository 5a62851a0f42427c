/*
 * Checks how a table gets its magnetic variation: from its own column if it has one, otherwise
 * from a model file named by WMM_FILE or found beside the program. The model is evaluated once for
 * each whole-degree cell and day, at the first row that falls there, and other rows of the cell
 * share that value; one printed line per evaluation lets the tests count them. ScopedWmmFile must
 * be alive before the variation is asked for, because it decides which file is read. Pointing it
 * at a missing file proves that a path through the code never needs the model.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "testutil.h"
#include "wakelore/core/errors.h"
#include "wakelore/core/messages.h"
#include "wakelore/core/hygiene.h"
#include "wakelore/nav/heading.h"
#include "wakelore/nav/magvar.h"
#include "wakelore/nav/wmm.h"

using namespace wakelore;

namespace {

const std::string kModelFile = WAKELORE_SOURCE_DIR "/model_data/WMM.COF";
const std::string kFixtures = WAKELORE_TEST_DATA "/wmm";

// Sets (or with nullopt removes) WMM_FILE for one test and restores it after.
class ScopedWmmFile {
 public:
  // The old value is copied into a string before the change, since the pointer from getenv may not
  // outlive setenv.
  explicit ScopedWmmFile(const std::optional<std::string>& value) {
    if (const char* old = std::getenv("WMM_FILE")) saved_ = old;
    if (value) setenv("WMM_FILE", value->c_str(), 1);
    else unsetenv("WMM_FILE");
  }
  // A variable that was unset before is removed again; an empty value would not be the same state.
  ~ScopedWmmFile() {
    if (saved_) setenv("WMM_FILE", saved_->c_str(), 1);
    else unsetenv("WMM_FILE");
  }

 private:
  // Empty when WMM_FILE was not set, which differs from being set to an empty string.
  std::optional<std::string> saved_;
};

// Day 12 is the base, so at(0, 30, 13) lies 24 hours and 30 minutes after midnight of the 12th.
Nanos at(int hour, int minute, int day = 12) {
  // 2021-06-<day> hh:mm UTC
  const Nanos midnight12 = Nanos{1623456000} * kNanosPerSecond;
  // The parts become Nanos before the multiplication; a day in nanoseconds does not fit a 32-bit
  // int.
  return midnight12 + Nanos(day - 12) * 86400 * kNanosPerSecond + Nanos(hour * 3600 + minute * 60) * kNanosPerSecond;
}

LogTable positions(std::vector<Nanos> index, NumericData lat, NumericData lon) {
  LogTable t;
  t.index = std::move(index);
  t.set("Lat", std::move(lat));
  t.set("Lon", std::move(lon));
  return t;
}

// Splits the printed text at line ends. No output gives an empty list, so the size of the list is
// the number of messages.
std::vector<std::string> captureLines(const std::function<void()>& body) {
  const std::string out = testutil::stdoutOf(body);
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < out.size()) {
    std::size_t end = out.find('\n', pos);
    // A last line without a line end still counts, and a final line end adds no empty entry.
    if (end == std::string::npos) end = out.size();
    lines.push_back(out.substr(pos, end - pos));
    pos = end + 1;
  }
  return lines;
}

// The gap between 2 and 4 is interpolated to 3 and the end holds 4, but the first row stays
// missing because nothing valid comes before it.
TEST(MagneticVariation, OwnColumnIsGapFilledForwardOnly) {
  ScopedWmmFile env(kFixtures + "/no_such_file.COF");  // must not be read
  LogTable t = positions({0, 10 * kNanosPerSecond, 20 * kNanosPerSecond, 30 * kNanosPerSecond, 40 * kNanosPerSecond},
                         {50, 50, 50, 50, 50}, {1, 1, 1, 1, 1});
  t.set("MagneticVariation", {kNaN, 2.0, kNaN, 4.0, kNaN});
  std::vector<std::string> lines = captureLines([&] { geo::addMeanMagneticVariation(t); });
  EXPECT_TRUE(lines.empty());
  const NumericData& v = t.num("MagneticVariation");
  ASSERT_EQ(v.size(), 5u);
  EXPECT_TRUE(std::isnan(v[0]));
  EXPECT_EQ(v[1], 2.0);
  EXPECT_DOUBLE_EQ(v[2], 3.0);
  EXPECT_EQ(v[3], 4.0);
  EXPECT_EQ(v[4], 4.0);
}

// The positions with both coordinates round to 52 and -4, so just the change of day starts a
// second evaluation. Both days round to -1.2, and therefore the number of messages, not the
// values, shows that the day is part of the key.
TEST(MagneticVariation, OneValuePerCellAndDay) {
  ScopedWmmFile env(kModelFile);
  // Sailing inside one cell across midnight UTC, with one row lacking a position.
  LogTable t = positions({at(22, 0), at(23, 0), at(23, 30), at(0, 30, 13), at(1, 0, 13)},
                         {52.1, 52.3, kNaN, 52.2, 51.9}, {-4.2, -4.4, -4.3, -4.1, -3.8});
  std::vector<std::string> lines = captureLines([&] { geo::addMeanMagneticVariation(t); });
  // WMM2020 at sea level gives -1.195 degrees at the first row's position on
  // the 12th and -1.171 at the first position of the 13th (the model itself is
  // checked against the published test values); one decimal each.
  const double first = -1.2, second = -1.2;
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Adding MagneticVariation = -1.2 deg at Lat: +52 Lon: -4 on 2021-06-12 "
                      "(calculated using WMM2020)");
  EXPECT_NE(lines[1].find("Lat: +52 Lon: -4 on 2021-06-13"), std::string::npos) << lines[1];
  const NumericData& v = t.num("MagneticVariation");
  EXPECT_EQ(v[0], first);
  EXPECT_EQ(v[1], first);
  // The row without a latitude belongs to no cell and gets no value from its neighbours.
  EXPECT_TRUE(std::isnan(v[2]));
  EXPECT_EQ(v[3], second);
  EXPECT_EQ(v[4], second);
}

// Outside the model's five years the variation is extrapolated: said once per table.
TEST(MagneticVariation, DatesOutsideTheModelYearsAreReportedOnce) {
  ScopedWmmFile env(kModelFile);
  constexpr Nanos kDay = Nanos{86400} * kNanosPerSecond;
  constexpr Nanos k2020 = Nanos{1577836800} * kNanosPerSecond, k2025 = Nanos{1735689600} * kNanosPerSecond;
  const struct {
    Nanos day;
    // The model years are half open: the first day of 2020 is inside, the first day of 2025
    // already outside.
    bool warned;
  } cases[] = {{0, true}, {k2020 - kDay, true}, {k2020, false}, {k2025 - kDay, false}, {k2025, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.day / kDay);
    // Two cells, so the model is evaluated twice.
    LogTable t = positions({c.day, c.day + kNanosPerSecond}, {52.1, 54.1}, {-4.2, -4.2});
    std::vector<std::string> lines = captureLines([&] { geo::addMeanMagneticVariation(t); });
    const auto warnings = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.find("is extrapolated beyond the years of the magnetic model WMM-2020 (2020.0 to 2025.0)") !=
             std::string::npos;
    });
    // Two evaluations take place, so a warning given per evaluation would count 2.
    EXPECT_EQ(warnings, c.warned ? 1 : 0);
    EXPECT_FALSE(std::isnan(t.num("MagneticVariation")[1]));  // still computed
  }
}

// Halves go to the even number: 0.5 to 0, 1.5 and 2.5 both to 2. The signed zeros compare equal as
// numbers, yet -0.3 and 0.3 lie on either side of the equator and are separate cells, so eight
// rows make five messages.
TEST(MagneticVariation, CellsRoundHalvesToEvenAndKeepNegativeZero) {
  ScopedWmmFile env(kModelFile);
  const Nanos t0 = at(12, 0);
  std::vector<Nanos> index;
  for (int i = 0; i < 8; ++i) index.push_back(t0 + i * kNanosPerSecond);
  //                    cell:  +0    -0    +0(half) +2   +2   +2(half) lon -0 lon +0(half)
  LogTable t = positions(index, {0.3, -0.3, 0.5, 1.5, 2.4, 2.5, 10.0, 10.0}, {20, 20, 20, 20, 20, 20, -0.4, 0.5});
  std::vector<std::string> lines = captureLines([&] { geo::addMeanMagneticVariation(t); });
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_NE(lines[0].find("Lat: +0 Lon: +20"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("Lat: -0 Lon: +20"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("Lat: +2 Lon: +20"), std::string::npos) << lines[2];
  EXPECT_NE(lines[3].find("Lat: +10 Lon: -0"), std::string::npos) << lines[3];
  EXPECT_NE(lines[4].find("Lat: +10 Lon: +0"), std::string::npos) << lines[4];
  const NumericData& v = t.num("MagneticVariation");
  // Rows of a cached cell take the value computed at the cell's first row.
  EXPECT_EQ(v[2], v[0]);
  EXPECT_EQ(v[4], v[3]);
  EXPECT_EQ(v[5], v[3]);
  EXPECT_EQ(v[3], 1.3);  // WMM2020: 1.308 degrees at 1.5 N 20 E on 2021-06-12
}

// The heading check compares a magnetic heading with a true course through the
// variation; off Cape Farewell the variation is about -21 degrees.
TEST(MagneticVariation, ServesTheHeadingCheck) {
  ScopedWmmFile env(kModelFile);
  // Leaves out a MagneticVariation column, so the check has to call the function it is given.
  auto table = [](double headingMag) {
    LogTable t = positions({at(12, 0), at(12, 1), at(12, 2)}, {60, 60, 60}, {-45, -45, -45});
    t.set("SOG", {6, 6, 6});
    t.set("COG", {100, 100, 100});
    t.set("Heading_Mag", NumericData(3, headingMag));
    return t;
  };
  LogTable consistent = table(121);  // 121 magnetic is 100 true
  // 100 magnetic less 21 is about 79 true, some 21 degrees off the course and over the limit of
  // 10.
  LogTable inconsistent = table(100);
  captureLines([&] {
    EXPECT_FALSE(geo::dropHeadingIfInvalid(consistent, 10.0, geo::WarningSink{}, geo::getMagneticVariation));
    EXPECT_TRUE(geo::dropHeadingIfInvalid(inconsistent, 10.0, geo::WarningSink{}, geo::getMagneticVariation));
  });
  EXPECT_TRUE(consistent.has("Heading_Mag"));
  EXPECT_TRUE(inconsistent.has("Heading_Mag_Invalid"));
}

// Without a Lon column, or without rows, the answer is no variation and not an error, even though
// the model file does not exist.
TEST(MagneticVariation, NoPositionsNoVariation) {
  ScopedWmmFile env(kFixtures + "/no_such_file.COF");
  LogTable t;
  t.index = {0, kNanosPerSecond};
  t.set("Lat", {50, 50});
  t.set("BoatSpeed", {5, 6});
  EXPECT_FALSE(geo::getMagneticVariation(t).has_value());
  geo::addMeanMagneticVariation(t);
  EXPECT_FALSE(t.has("MagneticVariation"));
  LogTable empty = positions({}, {}, {});
  EXPECT_FALSE(geo::getMagneticVariation(empty).has_value());
}

// The same table is asked three times under different paths, so a model kept from an earlier call
// must not answer for a new path. The inner blocks end each setting before the next begins.
TEST(MagneticVariation, ModelFileFromEnvironment) {
  LogTable t = positions({at(12, 0)}, {0.0}, {0.0});
  {
    ScopedWmmFile env(kFixtures + "/tilted_dipole.COF");
    auto v = geo::getMagneticVariation(t);
    ASSERT_TRUE(v.has_value());
    // The angle is about -5.711 degrees and is rounded to one decimal.
    EXPECT_EQ((*v)[0], -5.7);  // atan2(-3000, 30000)
  }
  {
    ScopedWmmFile env(kFixtures + "/degree13.COF");
    // A file that exists but cannot be used raises the format error; a missing file is checked
    // against the general error below.
    EXPECT_THROW(geo::getMagneticVariation(t), FileFormatError);
  }
  {
    ScopedWmmFile env(kFixtures + "/no_such_file.COF");
    EXPECT_THROW(geo::getMagneticVariation(t), WakeloreError);
  }
}

TEST(MagneticVariation, DefaultFileIsBesideTheProgramNotInTheWorkingFolder) {
  ScopedWmmFile env(std::nullopt);
  const auto saved = std::filesystem::current_path();
  // The source folder holds model_data/WMM.COF, the test program's folder does not.
  std::filesystem::current_path(WAKELORE_SOURCE_DIR);
  LogTable t = positions({at(12, 0)}, {0.0}, {0.0});
  // The link names the running program, whatever folder it was started from.
  const auto expected = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "model_data" / "WMM.COF";
  try {
    auto v = geo::getMagneticVariation(t);
    // Either outcome is accepted, depending on whether a model lies beside the program: a result
    // requires that very file, and a failure must name its path.
    EXPECT_TRUE(std::filesystem::exists(expected)) << "computed without " << expected;
  } catch (const WakeloreError& e) {
    EXPECT_NE(std::string(e.what()).find(expected.string()), std::string::npos) << e.what();
  }
  // The working directory belongs to the whole process, so later tests would otherwise start in
  // the source folder.
  std::filesystem::current_path(saved);
}

}  // namespace
