#pragma once
// Build and platform information: the revision the program was built from,
// the compiler and platform, and the main libraries it is built on.
#include <string>
#include <utility>
#include <vector>

namespace wakelore {

// (label, text) pairs, in the order `version` prints them:
// the program's revision and date, the compiler with the platform, then one
// pair per main library.
std::vector<std::pair<std::string, std::string>> get_version_info();
// Prints each pair as "label - text" on its own line (standard output).
void print_version_info();

// A build date in seconds since 1970 as "YYYY-MM-DD HH:MM:SS+00:00" (UTC).
std::string formatBuildDate(long long unixSeconds);

}  // namespace wakelore
