#pragma once
// Helpers shared by the NMEA tests: sentences with checksums, options, and
// running a step with its messages captured.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "wakelore/core/options.h"

namespace wakelore::nmeatest {

// "$" + body + "*" + the checksum in hexadecimal.
inline std::string withChecksum(const std::string& body) {
  unsigned sum = 0;
  for (char c : body) sum ^= static_cast<unsigned char>(c);
  char cs[4];
  std::snprintf(cs, sizeof cs, "%02X", sum);
  return "$" + body + "*" + cs;
}

inline ParseOptions maxSampleRate(double seconds) {
  ParseOptions o;
  o.set("maxSampleRate", seconds);
  return o;
}

// Runs f() with standard output captured into *out (when given), also when f throws.
template <class F>
auto quietly(F&& f, std::string* out = nullptr) {
  testing::internal::CaptureStdout();
  try {
    auto r = f();
    std::string o = testing::internal::GetCapturedStdout();
    if (out) *out = o;
    return r;
  } catch (...) {
    std::string o = testing::internal::GetCapturedStdout();
    if (out) *out = o;
    throw;
  }
}

}  // namespace wakelore::nmeatest
