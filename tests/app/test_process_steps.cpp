// Process documents that use every column step, run through the program: the
// data written, the column origins in the metadata, and a failing formula.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>

#include "testutil.h"
#include "wakelore/core/json.h"

namespace wakelore {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testutil::csvColumn;
using testutil::readFile;
using testutil::runCli;
using testutil::TempDir;

// 20 s at 1 Hz from 2024-06-14 08:00:00 UTC: the apparent wind on the beam at
// 10 kn while sailing at 10 kn (true wind 135 degrees at sqrt(200) kn).
std::string beamReachLog() {
  std::string csv = "Utc,Lat,Lon,SOG,BoatSpeed,AWA,AWS\n";
  char lat[32];
  for (int i = 0; i < 20; ++i) {
    // A step of 0.00005 degrees is 0.003 nautical miles a second, or 10.8 kn, close to the logged
    // speed of 10. Six decimals keep neighbouring positions distinct.
    std::snprintf(lat, sizeof lat, "%.6f", 50.7 + i * 0.00005);
    csv += std::to_string(1718352000 + i) + "," + lat + ",-1.3,10,10,90,10\n";
  }
  return csv;
}

// The inner pair begins with a string, so the JSON library reads the braces as an object with one
// key and not as an array.
Json step(const char* kind, Json body) { return Json{{kind, std::move(body)}}; }

TEST(ProcessSteps, EveryColumnStepRunsThroughTheProgram) {
  TempDir dir;
  const fs::path log = dir.write("reach.csv", beamReachLog());
  // The order of the steps carries the test. The VMG formula needs the TWA that addDerivedColumns
  // supplies, and Marker is deleted before keepColumns names it, so keepColumns has to accept a
  // column that is not there. The end of the trim is written with an offset: 10:00:14+02:00 is
  // 08:00:14 UTC.
  const Json doc{
      {"source", {{"files", {{{"path", log.string()}}}}}},
      {"steps",
       {
           step("addDerivedColumns", Json::object()),
           step("calculateColumn",
                {{"outputMetricName", "VMG"}, {"type", "formula"}, {"formula", {"*", "BoatSpeed", {"cos", "TWA"}}}}),
           step("calculateColumn",
                {{"outputMetricName", "SpeedHalf"}, {"inputMetricName", "BoatSpeed"}, {"factor", 0.5}}),
           step("calculateColumn", {{"outputMetricName", "Marker"}, {"type", "fixed"}, {"offset", 7}}),
           step("deleteColumns", {{"columns", {"Marker"}}}),
           step("keepColumns", {{"columns", {"Lat", "Lon", "TWA", "VMG", "SpeedHalf", "Marker"}}}),
           step("trimSegment", {{"from", "2024-06-14T08:00:05Z"}, {"to", "2024-06-14T10:00:14+02:00"}}),
       }},
  };
  const fs::path in = dir.write("in.json", dumpJson(doc));
  const fs::path data = dir / "out.csv", meta = dir / "meta.json";
  auto r = runCli({"process", "-i", in.string(), "-d", data.string(), "--outFormat", "csv", "-m", meta.string()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("Adding calculated SpeedHalf = BoatSpeed * 0.5 + 0"));

  const std::string csv = readFile(data);
  // The two time columns are written although keepColumns does not name them. Marker is missing
  // because it was deleted, and SOG, AWA and AWS because they were not kept.
  EXPECT_EQ(csv.substr(0, csv.find('\n')), "SecondsSince1970,ISODateTimeUTC,Lat,Lon,TWA,VMG,SpeedHalf");
  const auto stamps = csvColumn(csv, "SecondsSince1970");
  // Both ends of the trim are included, so seconds 5 to 14 leave 10 of the 20 rows.
  ASSERT_EQ(stamps.size(), 10u);
  EXPECT_EQ(stamps.front(), "1718352005.0");
  EXPECT_EQ(stamps.back(), "1718352014.0");
  for (const auto& v : csvColumn(csv, "TWA")) EXPECT_NEAR(std::stod(v), 135, 1e-3);
  // BoatSpeed times the cosine of TWA is 10 * cos(135 degrees), about -7.071; the formula's cos
  // takes degrees.
  for (const auto& v : csvColumn(csv, "VMG")) EXPECT_NEAR(std::stod(v), -10 / std::sqrt(2.0), 1e-3);
  for (const auto& v : csvColumn(csv, "SpeedHalf")) EXPECT_NEAR(std::stod(v), 5, 1e-9);

  const Json origins = Json::parse(readFile(meta))["parseContext"]["columnOrigins"];
  // The extra parentheses stop the macro from splitting its arguments at the commas inside the
  // braces.
  EXPECT_EQ(origins["VMG"]["formula"], (Json{"*", "BoatSpeed", {"cos", "TWA"}}));
  // Only columns count as origins, in the order the formula uses them; the operators "*" and "cos"
  // are not listed.
  EXPECT_THAT(origins["VMG"]["origins"], ElementsAre(Json{{"column", "BoatSpeed"}}, Json{{"column", "TWA"}}));
  // A column that is gone from the data must not linger in the origins either.
  EXPECT_FALSE(origins.contains("Marker"));
  EXPECT_FALSE(origins.contains("AWS"));
}

// The source stands outside the steps here, so the formula is step 1. AWS exists in the log, which
// leaves the negative window as the only thing to complain about, and the whole message is
// compared, not a fragment.
TEST(ProcessSteps, FailingFormulaWritesTheErrorDocument) {
  TempDir dir;
  const fs::path log = dir.write("reach.csv", beamReachLog());
  const Json doc{{"source", {{"files", {{{"path", log.string()}}}}}},
                 {"steps",
                  {step("calculateColumn",
                        {{"outputMetricName", "X"}, {"type", "formula"}, {"formula", {"rollingmean", "AWS", -1}}})}}};
  const fs::path in = dir.write("in.json", dumpJson(doc)), meta = dir / "meta.json";
  auto r = runCli({"process", "-i", in.string(), "-m", meta.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(Json::parse(readFile(meta))["error"],
            "Step 1 (calculateColumn): Formula '[\"rollingmean\", \"AWS\", -1]': the window must be a finite, positive "
            "number of seconds, not -1");
}

}  // namespace
}  // namespace wakelore
