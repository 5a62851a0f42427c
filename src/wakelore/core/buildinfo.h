#pragma once
namespace wakelore {
// Fixed when the program is built (see cmake/buildinfo.cmake).
extern const char* const gitCommitId;     // 7 hex digits, empty outside git
extern const long long gitCommitDateUnix;  // seconds since 1970, 0 outside git
extern const bool builtFromGit;
}  // namespace wakelore
