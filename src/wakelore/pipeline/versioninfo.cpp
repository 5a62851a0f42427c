/*
 * Collects label and text pairs that identify the running build: program revision, compiler with
 * platform, HDF5 and zlib. The compiler is fixed by preprocessor tests at build time, while the
 * platform, the C library and the HDF5 entry are asked for at run time. A value that cannot be
 * obtained becomes a readable text in its pair, so one failed query does not cost the caller the
 * rest. Printing goes through the same list, which keeps both in one order.
 */
#include "wakelore/pipeline/versioninfo.h"

#include <sys/utsname.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include <zlib.h>
#if defined(__GLIBC__)
#include <gnu/libc-version.h>
#endif

#include "wakelore/core/buildinfo.h"
#include "wakelore/core/messages.h"
#include "wakelore/pipeline/h5runtime.h"

namespace wakelore {

std::string formatBuildDate(long long unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  // gmtime_r returns null when the year does not fit the int in tm_year, which an extreme 64-bit
  // input can cause.
  if (!gmtime_r(&t, &tm)) return "invalid date";
  char buf[64];
  // tm_year counts from 1900 and tm_mon from 0, so 0 seconds gives 1970-01-01 00:00:00+00:00. The
  // offset can be fixed text because gmtime_r breaks the time down in UTC.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d+00:00", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

namespace {

std::pair<std::string, std::string> compilerNameAndVersion() {
  // Clang is tested first because it defines __GNUC__ as well and would otherwise be reported as
  // GCC.
  char buf[64];
#if defined(__clang__)
  std::snprintf(buf, sizeof buf, "%d.%d.%d", __clang_major__, __clang_minor__, __clang_patchlevel__);
  return {"Clang", buf};
#elif defined(__GNUC__)
  std::snprintf(buf, sizeof buf, "%d.%d.%d", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
  return {"GCC", buf};
#else
  return {"C++", "0.0.0"};
#endif
}

// Keeps the platform description on one readable line: blanks become "_".
std::string cleanPart(const char* text) {
  std::string out;
  for (const char* p = text; *p; ++p) out += (*p == ' ' || *p == '\t' || *p == '\n') ? '_' : *p;
  return out;
}

// System, release, version and machine from uname, and the C library version,
// e.g. "Linux-6.1.0-18-amd64-#1_SMP_PREEMPT_DYNAMIC-x86_64-with-glibc2.36".
std::string platformDescription() {
  struct utsname u {};
  std::string out;
  if (uname(&u) == 0) {
    out = cleanPart(u.sysname) + "-" + cleanPart(u.release) + "-" + cleanPart(u.version) + "-" +
          cleanPart(u.machine);
  } else {
    out = "unknown-platform";
  }
#if defined(__GLIBC__)
  out += std::string("-with-glibc") + gnu_get_libc_version();
#endif
  return out;
}

// The version of the HDF5 library this run loads, or why it cannot be loaded
// (the other commands still work without it).
std::string hdf5Version() {
  std::string why;
  const Hdf5Library* lib = tryHdf5Library(&why);
  return lib ? lib->version : "not available (" + why + ")";
}

}  // namespace

std::vector<std::pair<std::string, std::string>> get_version_info() {
  std::vector<std::pair<std::string, std::string>> info;
  if (builtFromGit && std::strlen(gitCommitId) > 0)
    info.emplace_back("wakelore", std::string(gitCommitId) + " (" + formatBuildDate(gitCommitDateUnix) + ")");
  else
    info.emplace_back("wakelore", "unknown revision (built outside git)");
  auto [name, version] = compilerNameAndVersion();
  // The pointer size gives the width of this build, not of the machine: 8-byte pointers print as
  // "64 bit".
  info.emplace_back(name, version + " (" + platformDescription() + ", " + std::to_string(sizeof(void*) * 8) + " bit)");
  info.emplace_back("HDF5", hdf5Version());
  info.emplace_back("zlib", zlibVersion());
  return info;
}

void print_version_info() {
  for (const auto& [label, text] : get_version_info()) message(label + " - " + text);
}

}  // namespace wakelore
