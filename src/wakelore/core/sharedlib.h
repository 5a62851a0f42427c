#pragma once
// Libraries that only some commands need (HDF5, the HTTP client) are opened
// when first used rather than linked, so that every other run does not load
// them and the dozens of libraries they pull in.
#include <initializer_list>
#include <string>

namespace wakelore {

// A handle on the first of `names` that loads (empty names skipped), or
// nullptr with the reason the first one failed in `why`. The library's
// symbols stay local to it: its own dependencies cannot resolve ours.
void* openSharedLibrary(std::initializer_list<std::string> names, std::string& why);

// The address of `symbol` in `library`, or nullptr with
// "<libraryName> has no <symbol> (<reason>)" in `why`.
void* sharedSymbol(void* library, const std::string& libraryName, const char* symbol, std::string& why);

}  // namespace wakelore
