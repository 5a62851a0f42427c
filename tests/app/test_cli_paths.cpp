// Command-line paths users run every day: the output format chosen from the
// output name, the race-information and NMEA-source reports, and the failures
// of kmlSplit and mapping, each checked through the program itself.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "testutil.h"

namespace wakelore {
namespace {

using testutil::readFile;
using testutil::runCli;
using testutil::TempDir;
namespace fs = std::filesystem;

const std::string kExample = std::string(WAKELORE_SOURCE_DIR) + "/examples/sample.nmea";

// The example log holds 30 seconds at 1 Hz from 2024-06-14T10:15:00Z.
constexpr double kFirstSecond = 1718360100.0;

// No --outFormat is given in these runs, so the name after -o alone decides. Content is inspected
// as well as status, since a file with the right name could still hold another format.
TEST(ConvertOutputName, ExtensionChoosesTheFormat) {
  TempDir dir;
  {
    auto r = runCli({"convert", kExample, "-o", (dir / "day.json").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto doc = nlohmann::json::parse(readFile(dir / "day.json"));
    ASSERT_TRUE(doc.is_array());
    // One element for the whole log; its "index" array holds one time per second, 30 in all.
    ASSERT_EQ(doc.size(), 1u);
    EXPECT_EQ(doc[0]["index"].size(), 30u);
    EXPECT_DOUBLE_EQ(doc[0]["index"][0].get<double>(), kFirstSecond);
  }
  {
    auto r = runCli({"convert", kExample, "-o", (dir / "day.jsonl").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream lines(readFile(dir / "day.jsonl"));
    std::string line;
    std::size_t n = 0;
    while (std::getline(lines, line)) {
      const auto rec = nlohmann::json::parse(line);
      // n is both the line count and the expected offset in seconds: the third line (n = 2) must
      // hold 1718360102. This catches missing, repeated and reordered records.
      EXPECT_DOUBLE_EQ(rec["t"].get<double>(), kFirstSecond + static_cast<double>(n)) << line;
      EXPECT_TRUE(rec["r"].contains("Lat")) << line;
      ++n;
    }
    EXPECT_EQ(n, 30u);
  }
  {
    auto r = runCli({"convert", kExample, "-o", (dir / "day.hdf5").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    // These eight bytes are the signature that opens an HDF5 file. Comparing them tells a real
    // HDF5 file from text saved under that name.
    EXPECT_EQ(readFile(dir / "day.hdf5").substr(0, 8), std::string("\x89HDF\r\n\x1a\n", 8));
  }
  // ".h5" is not one of the names: refused like any other, with the option help.
  for (const std::string name : {"day.h5", "day.txt"}) {
    SCOPED_TRACE(name);
    auto r = runCli({"convert", kExample, "-o", (dir / name).string()});
    EXPECT_EQ(r.status, 1);
    // substr(4) drops "day.", leaving "h5" or "txt". The message and the help are looked for on
    // standard output, although the status is 1.
    EXPECT_NE(r.out.find("Unrecognized output file type: " + name.substr(4) + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("--outFormat"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(dir / name));
  }
}

TEST(ConvertReports, RaceInfoAndNmeaSources) {
  auto race = runCli({"convert", kExample, "--printRaceInfo"});
  ASSERT_EQ(race.status, 0) << race.err;
  // 30 s of steady reaching: one training segment, nothing else.
  EXPECT_NE(race.out.find("Races:\n\n{\n  \"time\": \"2024-06-14T10:15:00.000000Z\",\n  \"raceType\": \"Training\",\n"
                          "  \"raceDuration\": 29.0\n}\nNo legs detected\nNo events detected\nNo marks detected\n"),
            std::string::npos)
      << race.out;

  auto sources = runCli({"convert", kExample, "--printNmeaSources"});
  ASSERT_EQ(sources.status, 0) << sources.err;
  // Matched as literal text, so the alphabetical order of the metrics and the quoting count. A
  // metric offered by two sources appears in both 'metrics' sets but is preferred in only one:
  // MagneticVariation is preferred here and absent from the preferred set of II below.
  EXPECT_NE(sources.out.find("NMEA Source    GP: {'modelId': 'Global Positioning System (GPS)', 'metrics': {'COG', "
                             "'Lat', 'Lon', 'MagneticVariation', 'SOG', 'Time'}, 'preferredForMetrics': {'COG', 'Lat', "
                             "'Lon', 'MagneticVariation', 'SOG', 'Time'}}"),
            std::string::npos)
      << sources.out;
  // The instruments' HDG variation lost to the GPS's RMC one.
  EXPECT_NE(sources.out.find("NMEA Source    II: {'modelId': 'Integrated Instrumentation', 'metrics': {'AWA', 'AWS', "
                             "'BoatSpeed', 'Heading', 'Heading_Mag', 'MagneticVariation'}, 'preferredForMetrics': "
                             "{'AWA', 'AWS', 'BoatSpeed', 'Heading', 'Heading_Mag'}}"),
            std::string::npos)
      << sources.out;
}

TEST(KmlSplitCommand, UsageAndMissingFolder) {
  TempDir dir;
  const std::string kml = std::string(WAKELORE_TEST_DATA) + "/tracks/folders.kml";
  // Leaving out -o is a usage error with status 2, while a folder that does not exist, tried next,
  // is a run failure with status 1.
  auto noOut = runCli({"kmlSplit", kml});
  EXPECT_EQ(noOut.status, 2);
  EXPECT_NE(noOut.err.find("the following arguments are required: -o"), std::string::npos) << noOut.err;

  auto missing = runCli({"kmlSplit", kml, "-o", (dir / "absent").string()});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("Output directory does not exist: " + (dir / "absent").string()), std::string::npos)
      << missing.err;
  // The command must refuse, not create the folder on the user's behalf.
  EXPECT_FALSE(fs::exists(dir / "absent"));

  // The same input now succeeds, which shows that the failure above came from the folder and not
  // from the KML file.
  fs::create_directory(dir / "out");
  auto ok = runCli({"kmlSplit", kml, "-o", (dir / "out").string()});
  ASSERT_EQ(ok.status, 0) << ok.err;
  // The output name keeps the full input name, extension included, then adds the part's name with
  // its space unchanged, then ".csv".
  EXPECT_TRUE(fs::exists(dir / "out" / "folders.kml.Boat B.csv"));
}

// The full path has to appear on standard error, so that a user who passes a wrong name can see
// which one failed.
TEST(MappingCommand, MissingFileFailsNamingIt) {
  TempDir dir;
  auto r = runCli({"mapping", (dir / "nope.csv").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find((dir / "nope.csv").string()), std::string::npos) << r.err;
}

}  // namespace
}  // namespace wakelore
