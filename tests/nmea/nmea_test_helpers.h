#pragma once
// Helpers shared by the NMEA tests: options, and running a step with its
// messages captured (sentences with checksums are in testutil.h).
#include <gtest/gtest.h>

#include <string>

#include "testutil.h"
#include "wakelore/core/options.h"

namespace wakelore::nmeatest {

inline ParseOptions maxSampleRate(double seconds) {
  ParseOptions o;
  o.set("maxSampleRate", seconds);
  return o;
}

using testutil::captureStdout;

}  // namespace wakelore::nmeatest
