#pragma once
// Helpers shared by the NMEA tests: options, and running a step with its
// messages captured (sentences with checksums are in testutil.h).
#include <gtest/gtest.h>

#include <string>

#include "wakelore/core/options.h"

namespace wakelore::nmeatest {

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
