// The process command through the program: options, every output format,
// the metadata and error documents, the cache across runs, and convert's
// processing steps.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "testutil.h"
#include "wakelore/core/json.h"

namespace wakelore {
namespace {

namespace fs = std::filesystem;
using testutil::readFile;
using testutil::runCli;
using testutil::RunResult;
using testutil::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

// Drives the process command with JSON instruction documents and checks the exit status, the
// printed text and the files written, then checks the steps that convert accepts. Tests that need
// files create a Fixture, whose temporary directory holds the log, the instructions and the
// outputs, so no test sees another's files. fileSource builds the source object used at the top of
// a document and inside the steps that join or append a segment. Within a test the instructions
// file must be written before the run that reads it.
Json fileSource(const std::vector<fs::path>& paths) {
  Json files = Json::array();
  for (const auto& p : paths) files.push_back(Json{{"path", p.string()}});
  return Json{{"files", files}};
}

// The member order matters: log is initialised by writing into dir, so dir must be declared first.
// The log holds 30 fixes one second apart from second 36000 of the day, which is 10:00:00 to
// 10:00:29.
struct Fixture {
  TempDir dir;
  fs::path log = dir.write("day.nmea", testutil::nmeaFixLog(testutil::NmeaFix::RMC, 36000, 30));
  // The file name is fixed, so a second document replaces the first and a path returned earlier
  // then leads to the new content.
  fs::path instructions(const Json& doc) const { return dir.write("in.json", dumpJson(doc)); }
};

// The missing format is reported although no instructions were given either, so that check wins
// over the missing input. An unknown format name is a usage error with status 2, while a missing
// one ends with status 1.
TEST(ProcessCommand, OptionChecks) {
  EXPECT_EQ(runCli({"process", "-i", "x"}).out, "Need to specify -d and/or -m\n");
  RunResult noFormat = runCli({"process", "-d", "out.json"});
  EXPECT_EQ(noFormat.status, 1);
  EXPECT_EQ(noFormat.out, "Need to specify --outFormat with -d\n");
  EXPECT_EQ(runCli({"process", "-d", "x.gpx", "--outFormat", "gpx"}).status, 2);
}

TEST(ProcessCommand, WritesEveryFormatAndTheMetadata) {
  Fixture f;
  const fs::path in = f.instructions(Json{{"source", fileSource({f.log})}});
  for (const char* format : {"csv", "json", "jsonl", "hdf5"}) {
    SCOPED_TRACE(format);
    const fs::path data = f.dir / (std::string("out.") + format);
    const fs::path meta = f.dir / (std::string("meta-") + format + ".json");
    RunResult r = runCli({"process", "-i", in.string(), "-d", data.string(), "--outFormat", format, "-m", meta.string()});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("Wrote metadata to " + meta.string()));
    // CSV and JSON Lines name the file per segment when there are several; here there is one.
    EXPECT_TRUE(fs::exists(data)) << r.out;
    // The metadata is parsed afresh for each format, since the segment list, record count and
    // source file name must not depend on how the data was written.
    Json m = Json::parse(readFile(meta));
    ASSERT_EQ(m["segments"].size(), 1u);
    EXPECT_EQ(m["segments"][0]["records"], 30);
    EXPECT_EQ(m["segments"][0]["startTimestamp"], "2024-06-14T10:00:00+00:00");
    EXPECT_EQ(m["files"][0]["fileName"], "day.nmea");
  }
  const std::string csv = readFile(f.dir / "out.csv");
  // One heading line and 30 rows, each ended by a newline, make 31.
  EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 31);
}

TEST(ProcessCommand, FailuresWriteTheErrorDocument) {
  Fixture f;
  struct Case {
    const char* what;
    std::string document;
    std::string error;
  };
  // Each error is a fragment that the message must contain. In the last case the source is itself
  // a step, so keepColumns counts as step 2; it fails because its columns value is a string and
  // not a list.
  const Case cases[] = {
      {"empty document", "{}", "Need source or steps"},
      {"invalid JSON", "{\"steps\": [", "are not valid JSON"},
      {"unknown step", R"({"steps": [{"bogus": 1}]})", "Step 1: Unsupported process step: {\"bogus\": 1}"},
      {"missing file", dumpJson(Json{{"source", fileSource({f.dir / "gone.nmea"})}}),
       (f.dir / "gone.nmea").string()},
      {"column step", R"({"steps": [{"source": {"timeseries": {"index": [1.0], "columns": ["A"], "values": [[1]]}}},
                                    {"keepColumns": {"columns": "A"}}]})",
       "Step 2 (keepColumns): keepColumns needs a list of columns: {\"columns\": \"A\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path in = f.dir.write("in.json", c.document);
    // All cases write to the same metadata path. The expected fragments differ, so a document left
    // by the previous case could not pass for this one.
    const fs::path meta = f.dir / "meta.json";
    RunResult r = runCli({"process", "-i", in.string(), "-m", meta.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.out, HasSubstr("Wrote error metadata to " + meta.string()));
    EXPECT_THAT(r.out, HasSubstr("\nwakelore - "));  // the version information follows
    Json doc = Json::parse(readFile(meta));
    EXPECT_THAT(doc["error"].get<std::string>(), HasSubstr(c.error));
    EXPECT_TRUE(doc["stacktrace"].is_string());
    // The 13 characters are the brace, the newline, two spaces, the quoted key, the colon and a
    // space. They pin the indentation and make error the first key, which parsing alone would not
    // show.
    EXPECT_EQ(readFile(meta).substr(0, 13), "{\n  \"error\": ");
  }
  // Data in the Bravo format: the log and its description.
  const fs::path in = f.instructions(Json{{"source", fileSource({f.log})}});
  RunResult bravo = runCli({"process", "-i", in.string(), "-d", (f.dir / "o.txt").string(), "--outFormat", "bravo",
                            "-m", (f.dir / "m.json").string()});
  EXPECT_EQ(bravo.status, 0) << bravo.out << bravo.err;
  // One '#', 60 dashes and the two line-end characters make the 63 compared here.
  EXPECT_EQ(readFile(f.dir / "o.txt").substr(0, 63), "#" + std::string(60, '-') + "\r\n");
  EXPECT_THAT(readFile(f.dir / "o.txt.xml"), HasSubstr("<VarsDef Version=\"1.0\""));
}

// A run must refuse an output path that is also one of its inputs, whether that input is the
// source, a file named inside a step or the instructions themselves.
TEST(ProcessCommand, NoOutputReplacesAFileTheRunReads) {
  Fixture f;
  const fs::path joined = f.dir.write("wind.nmea", testutil::nmeaFixLog(testutil::NmeaFix::RMC, 36000, 30));
  const fs::path in = f.instructions(
      Json{{"source", fileSource({f.log})}, {"steps", Json::array({Json{{"joinSegment", {{"source", fileSource({joined})}}}}})}});
  // The contents are taken before any run, so that even a refusal that came after the file had
  // been opened and emptied would show.
  const std::string logBefore = readFile(f.log), joinedBefore = readFile(joined), inBefore = readFile(in);
  struct Case {
    const char* what;
    std::vector<std::string> outputs;
    std::string input;
  };
  // Gives the first case a harmless metadata target, so the clash can come only from the data
  // path.
  const std::string other = (f.dir / "meta.json").string();
  // The joined file is reached through an extra "." folder, so comparing the path text would miss
  // it. The message must still give the path as the instructions spell it.
  const Case cases[] = {
      {"data over the source", {"-d", f.log.string(), "--outFormat", "csv", "-m", other}, f.log.string()},
      {"data over a joined source", {"-d", (f.dir / "." / "wind.nmea").string(), "--outFormat", "json"}, joined.string()},
      {"metadata over the source", {"-m", f.log.string()}, f.log.string()},
      {"metadata over the instructions", {"-m", in.string()}, in.string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> argv = {"process", "-i", in.string()};
    argv.insert(argv.end(), c.outputs.begin(), c.outputs.end());
    RunResult r = runCli(argv);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.out, HasSubstr("is the input file " + c.input));
    EXPECT_EQ(readFile(f.log), logBefore);
    EXPECT_EQ(readFile(joined), joinedBefore);
    EXPECT_EQ(readFile(in), inBefore);
  }
}

TEST(ProcessCommand, SecondRunIsServedFromTheCacheUntilTheFileChanges) {
  Fixture f;
  const fs::path in = f.instructions(Json{{"source", fileSource({f.log})}});
  const fs::path cache = f.dir / "cache";
  // Every call passes the same arguments, so a different outcome can come only from the cache
  // directory or the log.
  auto run = [&] {
    return runCli({"process", "-i", in.string(), "-m", (f.dir / "meta.json").string(), "--cacheDir", cache.string()});
  };
  RunResult first = run();
  EXPECT_THAT(first.out, HasSubstr("GET[File]: MISS "));
  EXPECT_THAT(first.out, HasSubstr("STORE[File]: PUT "));
  const std::string firstMeta = readFile(f.dir / "meta.json");
  RunResult second = run();
  EXPECT_THAT(second.out, HasSubstr("GET[File]: HIT "));
  EXPECT_THAT(second.out, Not(HasSubstr("Input files:")));  // nothing was read
  // Metadata built from the cached value must match the first run's byte for byte.
  EXPECT_EQ(readFile(f.dir / "meta.json"), firstMeta);

  // The same size and a modification time one nanosecond later: read again.
  fs::last_write_time(f.log, fs::last_write_time(f.log) + std::chrono::nanoseconds(1));
  RunResult touched = run();
  EXPECT_THAT(touched.out, HasSubstr("GET[File]: MISS "));
  EXPECT_THAT(touched.out, HasSubstr("Input files:"));
}

TEST(ProcessCommand, ConcurrentRunsShareOneCacheDirectory) {
  Fixture f;
  const fs::path in = f.instructions(Json{{"source", fileSource({f.log})}});
  const fs::path cache = f.dir / "cache";
  // Each thread writes only its own element and the results are read after the joins, so no lock
  // is needed.
  RunResult results[4];
  std::vector<std::thread> runs;
  // The index is captured by value because the loop moves on while the threads are running. Each
  // run also gets its own metadata file, which leaves the cache directory as the only thing they
  // all write to.
  for (int i = 0; i < 4; ++i)
    runs.emplace_back([&, i] {
      results[i] = runCli({"process", "-i", in.string(), "-m", (f.dir / ("m" + std::to_string(i) + ".json")).string(),
                           "--cacheDir", cache.string()});
    });
  for (auto& t : runs) t.join();
  for (const auto& r : results) {
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // Runs that store the same value at the same time must not report that as a cache failure.
    EXPECT_THAT(r.out, Not(HasSubstr("Failed cache")));
  }
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(cache)) files += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 1u);  // one value, no temporary files left behind
}

// The second log starts at second 39600, an hour after the first. Both time ranges in the listing
// show that the appended data was there before convert divided the log into segments.
TEST(ConvertProcessSteps, StepsRunBeforePreparation) {
  Fixture f;
  const fs::path later = f.dir.write("later.nmea", testutil::nmeaFixLog(testutil::NmeaFix::RMC, 39600, 20));
  const std::string steps =
      dumpJson(Json::array({Json{{"appendSegment", Json{{"source", fileSource({later})}}}}}));
  RunResult r = runCli({"convert", f.log.string(), "--processSteps", steps});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("1: 2024-06-14T10:00:00.000000Z - 2024-06-14T10:00:29.000000Z"));
  EXPECT_THAT(r.out, HasSubstr("2: 2024-06-14T11:00:00.000000Z - 2024-06-14T11:00:19.000000Z"));

  RunResult bad = runCli({"convert", f.log.string(), "--processSteps", R"([{"bogus": 1}])"});
  EXPECT_EQ(bad.status, 1);
  // With convert a bad step is reported on standard error, whereas process puts it in the error
  // document.
  EXPECT_THAT(bad.err, HasSubstr("Step 1: Unsupported process step"));
}

}  // namespace
}  // namespace wakelore
