#pragma once
// Downloads one race of the TracTrac race tracking service: its parameter
// document, every competitor's track and the course's control points, stored
// as received and converted (CSV, HDF5) in an output directory.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "wakelore/core/json.h"
#include "wakelore/scrape/http.h"

namespace wakelore::scrape {

struct ServiceHosts {
  std::string club = "em.club.tractrac.com";
  std::string event = "em.event.tractrac.com";
  std::string viewer = "live.tractrac.com";
  // Tests only: every request goes to this https origin instead (the paths,
  // queries and Referer stay those of the service).
  std::optional<std::string> testOrigin;
};

// The hosts, with the test origin taken from WAKELORE_SCRAPE_TEST_ORIGIN.
ServiceHosts serviceHosts();
// The client, trusting WAKELORE_SCRAPE_TEST_CA instead of the system's
// certificates when that is set (tests only).
CurlHttpClient defaultHttpClient();

// An example viewer address of a race, for the help text.
std::string exampleRaceAddress(const ServiceHosts& hosts);

// A name or id taken from a downloaded document as one file name component:
// no path separators, no "." or "..", no control characters, at most 200
// bytes. Equal names give equal file names and different names different
// ones (unsafe bytes are written as %XX, "%" itself included; long names are
// cut and end in a digest of the whole name).
std::string safeFileName(std::string_view name);

struct ScrapeTarget {
  std::string subdomain;  // "club" or "event"
  std::string eventId, raceId;
};
// The race an address names, or nothing when it holds no event and race id.
std::optional<ScrapeTarget> parseRaceAddress(std::string_view address, const ServiceHosts& hosts);

// Scrapes the race of the address into `outDir` (which must exist); does
// nothing when the address names no race.
void scrapeUrl(HttpClient& client, const ServiceHosts& hosts, std::string_view address,
               const std::filesystem::path& outDir);
void scrapeRace(HttpClient& client, const ServiceHosts& hosts, const ScrapeTarget& race,
                const std::filesystem::path& outDir);

}  // namespace wakelore::scrape
