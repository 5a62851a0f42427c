// The race scraper against a local https stand-in for the service (127.0.0.1
// only): the whole race, failures of single downloads, and the file names
// that downloaded names become.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "testutil.h"
#include "wakelore/core/json.h"
#include "wakelore/scrape/tractrac.h"

// The download tests build a LocalService from a JSON fixture, which puts its origin and
// certificate path into the environment, then run the command line program as a child that
// inherits both. They check its exit status, its output and the files in a temporary folder, and
// one then asks the server through stats() how it was called. The service has to be up before
// runCli, since the environment is the only link between the two. The file name and address tests
// call the library directly and need no server.
extern char** environ;

namespace wakelore::scrape {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testutil::readFile;
using testutil::runCli;

const std::string kEvent = "22a3b1b0-3f5b-013a-dd8c-60a44ce903c3";
const std::string kRace = "4e3c4b70-3f5c-013a-dd8f-60a44ce903c3";

// Pads to twelve digits, so uuidOf(7) ends in 000000000007. Competitors use 1 to 10 and control
// points 101 and up, which keeps their ids apart.
std::string uuidOf(int i) { return fmt::format("00000000-0000-0000-0000-{:012d}", i); }

// The stand-in server, running while the object lives; its certificate is made for the test.
class LocalService {
 public:
  // Every early return leaves port_ at 0, so up() is false and the test is skipped instead of
  // failing on a machine without the tools.
  explicit LocalService(const Json& fixture) {
    if (std::system("command -v openssl >/dev/null 2>&1 && command -v python3 >/dev/null 2>&1") != 0) return;
    const std::string cert = (dir_ / "cert.pem").string(), key = (dir_ / "key.pem").string();
    // The client connects by IP address, so the address must stand in subjectAltName for the host
    // check to pass. -nodes leaves the key without a passphrase, which nobody could type here.
    const std::string make = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                             "-addext subjectAltName=IP:127.0.0.1 -keyout " + key + " -out " + cert +
                             " >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0) return;
    const std::string fixtureFile = dir_.write("fixture.json", dumpJson(fixture)).string();
    int out[2];
    if (pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output becomes the pipe, over which it reports its port.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string script = WAKELORE_SOURCE_DIR "/tests/scrape/tractrac_server.py";
    std::vector<std::string> args = {"python3", script, cert, key, fixtureFile};
    std::vector<char*> argv;
    // These pointers refer into the strings of args, so args must not change before the spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int spawned = posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // Without this close, fgets would wait forever if the server died before printing, because the
    // parent itself would still hold a write end.
    close(out[1]);
    FILE* in = fdopen(out[0], "r");
    char line[32] = {0};
    // Blocks until the server prints a line, which must be its port number. End of file or text
    // that is no number leaves port_ at 0.
    if (spawned == 0 && in && std::fgets(line, sizeof line, in)) port_ = std::atoi(line);
    if (in) std::fclose(in);
    if (port_ > 0) {
      ::setenv("WAKELORE_SCRAPE_TEST_ORIGIN", origin().c_str(), 1);
      ::setenv("WAKELORE_SCRAPE_TEST_CA", cert.c_str(), 1);
    }
  }
  ~LocalService() {
    ::unsetenv("WAKELORE_SCRAPE_TEST_ORIGIN");
    ::unsetenv("WAKELORE_SCRAPE_TEST_CA");
    // The guard matters: kill with a pid of -1 would signal every process the user may signal.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      // Reaps the child and makes sure it has ended before dir_, destroyed after this body,
      // removes its files.
      waitpid(pid_, nullptr, 0);
    }
  }
  bool up() const { return port_ > 0; }
  std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
  // Trusts the test certificate explicitly, as no system authority signed it.
  Json stats() const {
    CurlHttpClient client(HttpLimits{}, (dir_ / "cert.pem").string());
    return Json::parse(client.get(origin() + "/stats", {}).body);
  }

 private:
  testutil::TempDir dir_;
  // Stays -1 until a child is started.
  pid_t pid_ = -1;
  // 0 means there is no usable server.
  int port_ = 0;
};

// A macro, because GTEST_SKIP returns from the function it stands in; inside a helper function the
// test would carry on.
#define REQUIRE_SERVICE(s)                                                    \
  if (!(s).up()) GTEST_SKIP() << "python3 and openssl are needed for the local https server"

Json competitor(const std::string& name, const std::string& uuid) { return Json{{"name", name}, {"uuid", uuid}}; }

// Ten competitors: one named A/B, one whose track carries used and backup positions.
Json raceFixture() {
  Json params{{"eventName", "Test Week"}, {"raceName", "Race 3"}};
  Json tracks = Json::object();
  for (int i = 1; i <= 10; ++i) {
    const std::string name = i == 1 ? "A/B" : "Boat " + std::to_string(i);
    params["competitors"][std::to_string(i)] = competitor(name, uuidOf(i));
    // The default track has 30 positions, the number the "Downloaded 30 records" check expects.
    tracks[uuidOf(i)] = Json{{"folders", Json::array({Json::array({"Track", 30})})}};
  }
  // Replaces the entry from the loop. The two sizes differ so that the row count shows what was
  // converted: 1000 for used positions, 1200 for backup ones, 2200 for both.
  tracks[uuidOf(2)] =
      Json{{"folders", Json::array({Json::array({"Used positions", 1000}), Json::array({"Backup positions", 1200})})}};
  // Two points pair with the "Gate 1 (1)" and "Gate 1 (2)" controls below and lead to files ending
  // in _1 and _2; a single point gets no suffix.
  params["controlPoints"]["1"] = Json{{"name", "Gate 1"}, {"uuid", uuidOf(101)}, {"hasTwoPoints", true}, {"shortName", "G1"}};
  params["controlPoints"]["2"] = Json{{"name", "Top"}, {"uuid", uuidOf(102)}, {"hasTwoPoints", false}, {"shortName", "T"}};
  return Json{{"eventId", kEvent},
              {"raceId", kRace},
              {"params", params},
              {"tracks", tracks},
              {"controls", Json::array({Json::array({"Gate 1 (1)", 50.70, -1.30}), Json::array({"Gate 1 (2)", 50.71, -1.31}),
                                        Json::array({"Top (T)", 50.80, -1.20})})}};
}

std::string raceAddress() {
  return "https://live.tractrac.com/viewer/index.php?target=https://em.event.tractrac.com/events/" + kEvent +
         "/races/" + kRace + ".json";
}

TEST(SafeFileName, KeepsNamesApartAndInsideTheFolder) {
  struct Case {
    const char* name;
    const char* file;
  };
  // The percent sign is escaped too, so "A/B" and a literal "A%2FB" end up in different files.
  // Only a leading dot is escaped, which is enough to defuse "..". The empty name becomes a bare
  // "%", which no other name can yield since its percent sign would turn into "%25".
  const Case cases[] = {
      {"Boat 7", "Boat 7"}, {"A/B", "A%2FB"},   {"A%2FB", "A%252FB"}, {"..", "%2E."},
      {".hidden", "%2Ehidden"}, {"a\\b", "a%5Cb"}, {"tab\there", "tab%09here"}, {"", "%"},
  };
  for (const auto& c : cases) EXPECT_EQ(safeFileName(c.name), c.file) << c.name;
  // The names differ only in their 300th character, beyond the 200 allowed, so plain truncation
  // would merge them. The same long name must still give the same file each time.
  const std::string longA(300, 'a'), longB = std::string(299, 'a') + "b";
  EXPECT_LE(safeFileName(longA).size(), 200u);
  EXPECT_NE(safeFileName(longA), safeFileName(longB));
  EXPECT_EQ(safeFileName(longA), safeFileName(std::string(300, 'a')));
}

TEST(RaceAddress, IdsAndSubdomain) {
  const ServiceHosts hosts;
  auto t = parseRaceAddress(raceAddress(), hosts);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->subdomain, "event");
  EXPECT_EQ(t->eventId, kEvent);
  EXPECT_EQ(t->raceId, kRace);
  // Encoded the way viewers pass it on, and on the club host.
  t = parseRaceAddress("https://live.tractrac.com/viewer/index.php?target=https%3A%2F%2Fem.club.tractrac.com%2Fevents%2F" +
                           kEvent + "%2Fraces%2F" + kRace + ".json",
                       hosts);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->subdomain, "club");
  // An event address without a race part gives no result.
  EXPECT_FALSE(parseRaceAddress("https://em.event.tractrac.com/events/" + kEvent, hosts));
}

TEST(Scrape, WholeRaceFourAtATime) {
  LocalService service(raceFixture());
  REQUIRE_SERVICE(service);
  testutil::TempDir out;
  const auto r = runCli({"scrape", "-o", out.path().string(), raceAddress()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("Found race Test Week / Race 3"));
  EXPECT_THAT(r.out, HasSubstr("Downloading 10 competitors..."));
  EXPECT_EQ(Json::parse(readFile(out / "params.json"))["raceName"], "Race 3");
  // Six characters are the brace, the newline and four spaces.
  EXPECT_EQ(readFile(out / "params.json").substr(0, 6), "{\n    ");  // indented by four

  const fs::path c = out / "competitors";
  for (int i = 1; i <= 10; ++i) {
    EXPECT_TRUE(fs::exists(c / (uuidOf(i) + ".kml"))) << i;
    EXPECT_TRUE(fs::exists(c / (uuidOf(i) + ".hdf5"))) << i;
  }
  // A/B stays inside the competitors folder under a name without the separator.
  EXPECT_TRUE(fs::exists(c / "A%2FB.csv"));
  EXPECT_TRUE(fs::exists(c / "A%2FB.kml"));
  // An unescaped "A/B" would have created this folder.
  EXPECT_FALSE(fs::exists(c / "A"));
  // Only the used positions are converted.
  EXPECT_EQ(testutil::csvColumn(readFile(c / "Boat 2.csv"), "Lat").size(), 1000u);
  EXPECT_THAT(r.out, HasSubstr("Downloaded 30 records for Boat 3"));

  const fs::path cp = out / "controlPoints";
  EXPECT_TRUE(fs::exists(out / "controlPoints.kml"));
  EXPECT_TRUE(fs::exists(cp / "Gate 1 (1).csv"));
  EXPECT_TRUE(fs::exists(cp / (uuidOf(101) + "_1.hdf5")));
  EXPECT_TRUE(fs::exists(cp / (uuidOf(101) + "_2.hdf5")));
  EXPECT_TRUE(fs::exists(cp / (uuidOf(102) + ".hdf5")));

  const Json stats = service.stats();
  // The upper bound is the limit on parallel downloads; the lower one fails if they ran one after
  // another.
  EXPECT_LE(stats["maxActive"].get<int>(), 4);
  EXPECT_GE(stats["maxActive"].get<int>(), 2);  // the workers did overlap
  // A set folds equal values together, so a size of 1 below means that the referers seen were all
  // the same.
  std::set<std::string> referers;
  for (const auto& ref : stats["referers"]) referers.insert(ref.get<std::string>());
  referers.erase("");  // the stats request itself
  ASSERT_EQ(referers.size(), 1u);
  // The target is percent-encoded here although raceAddress() passes it plain.
  EXPECT_THAT(*referers.begin(), HasSubstr("https://live.tractrac.com/viewer/index.php?target=https%3A%2F%2Fem.event."));
}

TEST(Scrape, FailuresEndTheRunWithTheAddressAndLeaveNoHalfFile) {
  Json fixture = raceFixture();
  // Two different failures: an error status for competitor 3 and a connection closed early for
  // competitor 4.
  fixture["tracks"][uuidOf(3)] = Json{{"status", 404}};
  fixture["tracks"][uuidOf(4)] = Json{{"close", true}};
  LocalService service(fixture);
  REQUIRE_SERVICE(service);
  testutil::TempDir out;
  const auto r = runCli({"scrape", "-o", out.path().string(), raceAddress()});
  EXPECT_EQ(r.status, 1);
  // Downloads overlap, so either competitor may fail first and the check accepts the message of
  // either one.
  const std::string said = r.out + r.err;
  // The first failure is reported; both are failures of their own competitor only.
  EXPECT_TRUE(said.find("/api/v1/events/" + kEvent + "/exports/competitor_kml failed with status code 404") !=
                  std::string::npos ||
              said.find("competitor_id=" + uuidOf(4)) != std::string::npos)
      << said;
  EXPECT_TRUE(fs::exists(out / "competitors" / (uuidOf(5) + ".hdf5")));  // the others still ran
  EXPECT_FALSE(fs::exists(out / "competitors" / (uuidOf(4) + ".kml")));   // nothing of the cut download
  // Control points come after the competitors, so a failed competitor stops the run before them.
  EXPECT_FALSE(fs::exists(out / "controlPoints.kml"));                    // not reached

  // A race the service does not know.
  const auto unknown = runCli({"scrape", "-o", out.path().string(),
                               "https://em.event.tractrac.com/events/" + kEvent + "/races/" + uuidOf(9) + ".json"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_THAT(unknown.err, HasSubstr("failed with status code 404"));
}

TEST(Scrape, AddressWithoutARaceDoesNothing) {
  testutil::TempDir out;
  const auto r = runCli({"scrape", "-o", out.path().string(), "https://em.event.tractrac.com/events/" + kEvent});
  // Counts as success with no output, and the folder stays empty.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(fs::is_empty(out.path()));
}

}  // namespace
}  // namespace wakelore::scrape
