// The scrape command: one race of the TracTrac race tracking service.
#include "app/argparse.h"
#include "app/cli.h"
#include "wakelore/core/outputpaths.h"
#include "wakelore/scrape/tractrac.h"

namespace wakelore::app {

int WakeloreCli::scrape() {
  // Fetched ahead of the parser because the help text of the url argument is built from them; the
  // scrape then uses the same hosts.
  const scrape::ServiceHosts hosts = scrape::serviceHosts();
  ArgumentParser p(subProg("scrape"), "Scrape event data");
  p.positional("url").help("The URL to scrape. Currently supported format: " + scrape::exampleRaceAddress(hosts));
  p.option({"-o"}).required().help(
      "output directory. (For testing only: the environment variables WAKELORE_SCRAPE_TEST_ORIGIN and "
      "WAKELORE_SCRAPE_TEST_CA send every download to another https origin and trust its certificate.)");
  const ParsedArgs a = p.parse(subArgs());
  // The output directory is checked before the client exists, so an unusable one ends the run
  // before a download starts.
  requireOutputDirectory(a.str("o"));
  scrape::CurlHttpClient client = scrape::defaultHttpClient();
  scrape::scrapeUrl(client, hosts, a.str("url"), a.str("o"));
  return 0;
}

}  // namespace wakelore::app
