// The mapping command over real Expedition logs and an unsupported type.
#include <gtest/gtest.h>

#include <sstream>

#include "testutil.h"
#include "wakelore/pipeline/mapping.h"

using namespace wakelore;
using wakelore::testutil::runCli;
using wakelore::testutil::samplesDir;

// Checks the table that pairs metric names with the columns they are read from, first by calling
// mappingReport directly, then by running the mapping command on sample logs and on a small
// database export. The table opens with a heading that names the file types, followed by mapped
// metrics and then the columns no mapping claims. File types without a mapping are left out of the
// table, and the command prints a warning for them.
TEST(MappingReport, RowsSortedByKeyWithUnmappedColumnsAndLaterFilesWinning) {
  // Built from the Expedition mapping itself, so the test does not restate its entries.
  const auto& entries = mappingSources().front().mapping().entries();
  ASSERT_FALSE(entries.empty());
  const auto& e = entries.front();
  std::vector<MappingFile> files = {
      {"csv.expedition", {"zzz", e.source, "Extra"}},
      {"csv.expedition", {"Extra"}},
      {"xml.gpx", {"ignored"}},
  };
  // "Extra" occurs in both Expedition entries but yields one row, and the GPX entry adds neither a
  // heading nor a row, so the heading and three rows make four lines.
  auto lines = mappingReport(files);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "Quorl Metric,csv.expedition");
  EXPECT_EQ(lines[1], e.target + "," + e.source);
  EXPECT_EQ(lines[2], "(unmapped),Extra");  // "__csv.expedition_Extra" sorts before "..._zzz"
  EXPECT_EQ(lines[3], "(unmapped),zzz");
}

TEST(MappingCommand, ExpeditionLogsAndSkippedTypes) {
  WAKELORE_REQUIRE_SAMPLES();
  auto exp = (samplesDir() / "expedition" / "exp_2022May31_dense_v11.15.csv").string();
  auto gpx = (samplesDir() / "gpx" / "gpsbabel_garminconnect.gpx").string();
  auto r = runCli({"mapping", exp, gpx});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Warning: skipping file type xml.gpx\n"), std::string::npos) << r.out;
  // The skip warning is printed as well, so the table is cut out from its heading on. If the
  // heading is absent, find returns npos and substr throws, which fails the test here.
  std::istringstream in(r.out.substr(r.out.find("Quorl Metric,")));
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "Quorl Metric,csv.expedition");
  bool mappedBsp = false, unmapped = false;
  std::vector<std::string> keys;
  while (std::getline(in, line)) {
    if (line == "BoatSpeed,BSP") mappedBsp = true;
    // rfind from position 0 can match only at the start of the line, so this is a prefix test. The
    // else belongs to this condition alone, so the BoatSpeed row also goes into keys.
    if (line.rfind("(unmapped),", 0) == 0) unmapped = true;
    else keys.push_back(line.substr(0, line.find(',')));
  }
  EXPECT_TRUE(mappedBsp) << r.out;
  EXPECT_TRUE(unmapped) << r.out;
  // Only mapped names are compared, because an unmapped row shows a label and not the key it is
  // sorted by.
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));

  auto usage = runCli({"mapping"});
  EXPECT_EQ(usage.status, 2);
}

// The whole text is compared, so nothing may follow the table. The unmapped names come in byte
// order, which puts the lower-case fk_datasource_id after the upper-case ones.
TEST(MappingCommand, BravoDatabaseExportColumns) {
  testutil::TempDir dir;
  const auto psql = dir.write("export.csv",
                              "THEDATETIME,SECONDSMIDNIGHT,bs,BSPercentage,fk_datasource_id\n"
                              "2023-05-14 13:05:00,47100,6.5,0.97,1\n");
  auto r = runCli({"mapping", psql.string()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string report = r.out.substr(r.out.find("Quorl Metric,"));
  EXPECT_EQ(report,
            "Quorl Metric,csv.bravo.psql\n"
            "BoatSpeed,bs\n"
            "BoatSpeedPercOfTarget,BSPercentage\n"
            "(unmapped),SECONDSMIDNIGHT\n"
            "(unmapped),THEDATETIME\n"
            "(unmapped),fk_datasource_id\n");
}
